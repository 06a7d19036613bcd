// The event-log tests' reader and fixture: records taken apart by the
// offsets in their headers, and a log and a source of the test's own (a log
// key under the Eventlog key), so that a test reading a whole log sees only
// its own records even when the whole suite shares one machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/driver_fixture.h"

namespace kvtest {

inline constexpr wchar_t kEventlogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\";

// A name unique to the running test in this process and run, usable as a
// registry key name, so that a machine used again (KV_MACHINE set,
// --gtest_repeat) still gives each run empty logs of its own.
inline std::wstring EventTestName(const wchar_t *suffix = L"") {
    return RunFolderName() + L"." + std::to_wstring(GetCurrentProcessId()) + suffix;
}

// Registers `source` under `log` the way an installer does: a key of the
// source's name under the log's key.
inline void RegisterSource(const std::wstring &log, const std::wstring &source) {
    kv::unique_hkey key;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kEventlogKey + log + L"\\" + source).c_str(), 0,
                                             nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), &disposition));
}

// An event as a reader takes it apart, following the offsets in its header.
struct EventRecord {
    EVENTLOGRECORD header = {};
    std::wstring source;
    std::wstring computer;
    std::vector<std::wstring> strings;
    std::vector<uint8_t> data;
    DWORD trailingLength = 0;
};

inline EventRecord ParseEventRecord(const uint8_t *at) {
    EventRecord record;
    std::memcpy(&record.header, at, sizeof(EVENTLOGRECORD));
    const auto *source = reinterpret_cast<const wchar_t *>(at + sizeof(EVENTLOGRECORD));
    record.source = source;
    record.computer = source + record.source.size() + 1;
    const auto *text = reinterpret_cast<const wchar_t *>(at + record.header.StringOffset);
    for (WORD i = 0; i < record.header.NumStrings; ++i) {
        record.strings.emplace_back(text);
        text += record.strings.back().size() + 1;
    }
    record.data.assign(at + record.header.DataOffset, at + record.header.DataOffset + record.header.DataLength);
    std::memcpy(&record.trailingLength, at + record.header.Length - sizeof(DWORD), sizeof(DWORD));
    return record;
}

// Reads on from where the reader stands until the end of the log, with a
// buffer of `bufferSize` bytes per call.
inline std::vector<EventRecord> ReadRest(HANDLE log, DWORD flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ,
                                         DWORD bufferSize = 0x7FFFF) {
    std::vector<EventRecord> records;
    std::vector<uint8_t> buffer(bufferSize);
    for (;;) {
        DWORD read = 0;
        DWORD needed = 0;
        if (!ReadEventLogW(log, flags, 0, buffer.data(), bufferSize, &read, &needed)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
            return records;
        }
        for (DWORD at = 0; at < read;) {
            records.push_back(ParseEventRecord(buffer.data() + at));
            at += records.back().header.Length;
        }
        // No test reports this many: a reader that never reaches the end.
        if (records.size() > 10000) {
            ADD_FAILURE() << "the log does not end";
            return records;
        }
    }
}

inline std::vector<EventRecord> ReadLog(const std::wstring &logOrSource) {
    kv::unique_event_log log(OpenEventLogW(nullptr, logOrSource.c_str()));
    EXPECT_TRUE(log);
    return ReadRest(log.get());
}

inline std::vector<EventRecord> OfSource(const std::vector<EventRecord> &records, const std::wstring &source) {
    std::vector<EventRecord> mine;
    for (const EventRecord &record : records) {
        if (record.source == source) mine.push_back(record);
    }
    return mine;
}

inline BOOL Report(HANDLE source, WORD type, DWORD id, std::vector<std::wstring> strings = {},
                   std::vector<uint8_t> data = {}, WORD category = 0) {
    std::vector<LPCWSTR> texts;
    for (const std::wstring &text : strings) texts.push_back(text.c_str());
    return ReportEventW(source, type, category, id, nullptr, static_cast<WORD>(texts.size()),
                        static_cast<DWORD>(data.size()), texts.empty() ? nullptr : texts.data(),
                        data.empty() ? nullptr : data.data());
}

// A log and a source of the test's own.
class EventLogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        logName = EventTestName(L".Log");
        sourceName = EventTestName(L".Source");
        RegisterSource(logName, sourceName);
        source.reset(RegisterEventSourceW(nullptr, sourceName.c_str()));
        ASSERT_TRUE(source);
    }
    HANDLE OpenOwnLog() { return OpenEventLogW(nullptr, logName.c_str()); }

    std::wstring logName;
    std::wstring sourceName;
    kv::unique_event_source source;
};

}  // namespace kvtest
