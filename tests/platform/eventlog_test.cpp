// The layer's event log and debug-output channel, as the event-log sink, the
// host's event viewer and a debug-output viewer use them.
//
// Tests that read a whole log give themselves a log of their own (a log key
// under the Eventlog key), so they see only their own records even when the
// whole suite shares one machine.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/fault_scope.h"

namespace {

constexpr DWORD kServerUnavailable = 1722;
constexpr wchar_t kEventlogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\";

std::wstring Widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }

// A name unique to the running test in this process, usable as a registry
// key name, so that a machine used again (KV_MACHINE set, --gtest_repeat)
// still gives each run empty logs of its own.
int g_testsStarted = 0;
struct TestStartCounter : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { ++g_testsStarted; }
};
const bool g_counting = (::testing::UnitTest::GetInstance()->listeners().Append(new TestStartCounter), true);

std::wstring TestName(const wchar_t *suffix = L"") {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(getpid()) +
                       "." + std::to_string(g_testsStarted);
    for (char &c : name) {
        if (c == '/') c = '.';
    }
    return Widen(name) + suffix;
}

// Registers `source` under `log` the way an installer does: a key of the
// source's name under the log's key.
void RegisterSource(const std::wstring &log, const std::wstring &source) {
    kv::unique_hkey key;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kEventlogKey + log + L"\\" + source).c_str(), 0,
                                             nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), &disposition));
}

// An event as a reader takes it apart, following the offsets in its header.
struct Record {
    EVENTLOGRECORD header = {};
    std::wstring source;
    std::wstring computer;
    std::vector<std::wstring> strings;
    std::vector<uint8_t> data;
    DWORD trailingLength = 0;
};

Record ParseRecord(const uint8_t *at) {
    Record record;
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
std::vector<Record> ReadRest(HANDLE log, DWORD flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ,
                             DWORD bufferSize = 0x7FFFF) {
    std::vector<Record> records;
    std::vector<uint8_t> buffer(bufferSize);
    for (;;) {
        DWORD read = 0;
        DWORD needed = 0;
        if (!ReadEventLogW(log, flags, 0, buffer.data(), bufferSize, &read, &needed)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
            return records;
        }
        for (DWORD at = 0; at < read;) {
            records.push_back(ParseRecord(buffer.data() + at));
            at += records.back().header.Length;
        }
        // No test reports this many: a reader that never reaches the end.
        if (records.size() > 10000) {
            ADD_FAILURE() << "the log does not end";
            return records;
        }
    }
}

std::vector<Record> ReadLog(const std::wstring &logOrSource) {
    kv::unique_event_log log(OpenEventLogW(nullptr, logOrSource.c_str()));
    EXPECT_TRUE(log);
    return ReadRest(log.get());
}

std::vector<Record> OfSource(const std::vector<Record> &records, const std::wstring &source) {
    std::vector<Record> mine;
    for (const Record &record : records) {
        if (record.source == source) mine.push_back(record);
    }
    return mine;
}

BOOL Report(HANDLE source, WORD type, DWORD id, std::vector<std::wstring> strings = {},
            std::vector<uint8_t> data = {}, WORD category = 0) {
    std::vector<LPCWSTR> texts;
    for (const std::wstring &text : strings) texts.push_back(text.c_str());
    return ReportEventW(source, type, category, id, nullptr, static_cast<WORD>(texts.size()),
                        static_cast<DWORD>(data.size()), texts.empty() ? nullptr : texts.data(),
                        data.empty() ? nullptr : data.data());
}

// A log and a source of the test's own.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        logName = TestName(L".Log");
        sourceName = TestName(L".Source");
        RegisterSource(logName, sourceName);
        source.reset(RegisterEventSourceW(nullptr, sourceName.c_str()));
        ASSERT_TRUE(source);
    }
    HANDLE OpenOwnLog() { return OpenEventLogW(nullptr, logName.c_str()); }

    std::wstring logName;
    std::wstring sourceName;
    kv::unique_event_source source;
};

// ---------------------------------------------------------------------------
// What is reported is read back exactly.

struct ReportedEvent {
    WORD type;
    WORD category;
    DWORD id;
    std::vector<std::wstring> strings;
    std::vector<uint8_t> data;
};

TEST_F(EventLogTest, EveryEventIsReadBackExactly) {
    const std::vector<ReportedEvent> events = {
        {EVENTLOG_INFORMATION_TYPE, 0, 0x4FFF0100, {L"Info one record"}, std::vector<uint8_t>(56, 0xA5)},
        {EVENTLOG_ERROR_TYPE, 2, 0xCFFF0300, {}, {}},
        {EVENTLOG_WARNING_TYPE, 1, 0x8FFF0200, {L"first", L"", L"third with \u00e9\u4e2d"}, {0x00}},
        {EVENTLOG_AUDIT_FAILURE, 0xFFFF, 0xFFFFFFFF, {L"x"}, {1, 2, 3, 4, 5}},
        {EVENTLOG_SUCCESS, 0, 0, {L"line\nbreak"}, {0, 0, 0}},
    };
    const DWORD before = static_cast<DWORD>(std::time(nullptr));
    for (const ReportedEvent &event : events) {
        ASSERT_TRUE(Report(source.get(), event.type, event.id, event.strings, event.data, event.category))
            << GetLastError();
    }
    const DWORD after = static_cast<DWORD>(std::time(nullptr));

    const std::vector<Record> records = ReadLog(logName);
    ASSERT_EQ(events.size(), records.size());
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const Record &record = records[i];
        EXPECT_EQ(events[i].type, record.header.EventType);
        EXPECT_EQ(events[i].category, record.header.EventCategory);
        EXPECT_EQ(events[i].id, record.header.EventID);
        EXPECT_EQ(events[i].strings, record.strings);
        EXPECT_EQ(events[i].data, record.data);
        EXPECT_EQ(sourceName, record.source);
        EXPECT_EQ(L"KVMACHINE", record.computer);
        EXPECT_GE(record.header.TimeGenerated, before);
        EXPECT_LE(record.header.TimeGenerated, after);
        EXPECT_EQ(record.header.TimeGenerated, record.header.TimeWritten);
        EXPECT_EQ(0u, record.header.UserSidLength);
        if (i > 0) {
            EXPECT_GT(record.header.RecordNumber, records[i - 1].header.RecordNumber);
        }
    }
}

TEST_F(EventLogTest, LongestInsertionStringIsKeptWhole) {
    const std::wstring longest(31839, L'w');
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"short", longest}));
    const std::vector<Record> records = ReadLog(logName);
    ASSERT_EQ(1u, records.size());
    ASSERT_EQ(2u, records[0].strings.size());
    EXPECT_EQ(longest, records[0].strings[1]);
}

TEST_F(EventLogTest, OriginNamesTheReportingProcessAndThread) {
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 7, {L"origin"}));
    const std::vector<Record> records = ReadLog(logName);
    ASSERT_EQ(1u, records.size());

    DWORD processId = 0;
    DWORD threadId = 0;
    ASSERT_TRUE(KvEventOrigin(logName.c_str(), records[0].header.RecordNumber, &processId, &threadId));
    EXPECT_EQ(GetCurrentProcessId(), processId);
    EXPECT_EQ(static_cast<DWORD>(getpid()), processId);
    EXPECT_EQ(GetCurrentThreadId(), threadId);
    // A source name finds its log, as with OpenEventLogW.
    EXPECT_TRUE(KvEventOrigin(sourceName.c_str(), records[0].header.RecordNumber, &processId, &threadId));

    SetLastError(0);
    EXPECT_FALSE(KvEventOrigin(logName.c_str(), records[0].header.RecordNumber + 1000, &processId, &threadId));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// ---------------------------------------------------------------------------
// Which log an event goes to, and which log a name opens.

TEST(EventLogSelection, RegisteredSourceReportsToItsLogAndOthersToApplication) {
    const std::wstring systemSource = TestName(L".SystemSource");
    const std::wstring applicationSource = TestName(L".ApplicationSource");
    const std::wstring unregistered = TestName(L".Unregistered");
    RegisterSource(L"System", systemSource);
    RegisterSource(L"Application", applicationSource);

    for (const std::wstring &name : {systemSource, applicationSource, unregistered}) {
        kv::unique_event_source source(RegisterEventSourceW(nullptr, name.c_str()));
        ASSERT_TRUE(source) << GetLastError();
        ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {name}));
    }

    const std::vector<Record> system = ReadLog(L"System");
    const std::vector<Record> application = ReadLog(L"Application");
    EXPECT_EQ(1u, OfSource(system, systemSource).size());
    EXPECT_EQ(0u, OfSource(application, systemSource).size());
    EXPECT_EQ(1u, OfSource(application, applicationSource).size());
    EXPECT_EQ(0u, OfSource(system, applicationSource).size());
    EXPECT_EQ(1u, OfSource(application, unregistered).size());
    EXPECT_EQ(0u, OfSource(system, unregistered).size());
}

TEST(EventLogSelection, SourceNameMatchesRegistrationInAnyCase) {
    const std::wstring source = TestName(L".Source");
    RegisterSource(L"System", source);
    std::wstring shouted = source;
    for (wchar_t &c : shouted) c = static_cast<wchar_t>(towupper(c));

    kv::unique_event_source handle(RegisterEventSourceW(nullptr, shouted.c_str()));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(Report(handle.get(), EVENTLOG_WARNING_TYPE, 2, {L"loud"}));
    // The record carries the name as the reporter gave it.
    EXPECT_EQ(1u, OfSource(ReadLog(L"System"), shouted).size());
}

TEST(EventLogSelection, NameGivenToOpenEventLogSelectsTheLog) {
    const std::wstring ownLog = TestName(L".Log");
    const std::wstring ownSource = TestName(L".Source");
    const std::wstring systemSource = TestName(L".SystemSource");
    RegisterSource(ownLog, ownSource);
    RegisterSource(L"System", systemSource);
    for (const std::wstring &name : {ownSource, systemSource}) {
        kv::unique_event_source source(RegisterEventSourceW(nullptr, name.c_str()));
        ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {name}));
    }

    struct Case {
        std::wstring openedAs;
        std::wstring expectedSource;  // a record that only the selected log holds
        bool holdsIt;
    };
    std::wstring ownLogInOtherCase = ownLog;
    for (wchar_t &c : ownLogInOtherCase) c = static_cast<wchar_t>(towlower(c));
    const std::vector<Case> cases = {
        {ownLog, ownSource, true},               // a log's own name
        {ownLogInOtherCase, ownSource, true},    // in any case
        {ownSource, ownSource, true},            // a source opens its log
        {L"system", systemSource, true},
        {systemSource, systemSource, true},
        {L"No Such Source Or Log", systemSource, false},  // Application
        {L"No Such Source Or Log", ownSource, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.openedAs.begin(), c.openedAs.end()));
        EXPECT_EQ(c.holdsIt ? 1u : 0u, OfSource(ReadLog(c.openedAs), c.expectedSource).size());
    }
    // Only the test's own source writes to the test's own log.
    EXPECT_EQ(ReadLog(ownLog).size(), 1u);
}

TEST(EventLogSelection, OnlyThisComputerHasAnEventLog) {
    const std::wstring name = TestName();
    const wchar_t *thisComputer[] = {L"", L"KVMACHINE", L"\\\\KVMACHINE", L"\\\\kvmachine"};
    for (size_t i = 0; i < std::size(thisComputer); ++i) {
        kv::unique_event_source source(RegisterEventSourceW(thisComputer[i], name.c_str()));
        EXPECT_TRUE(source) << i;
        kv::unique_event_log log(OpenEventLogW(thisComputer[i], L"Application"));
        EXPECT_TRUE(log) << i;
    }
    SetLastError(0);
    EXPECT_EQ(nullptr, RegisterEventSourceW(L"\\\\ELSEWHERE", name.c_str()));
    EXPECT_EQ(kServerUnavailable, GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenEventLogW(L"\\\\ELSEWHERE", L"Application"));
    EXPECT_EQ(kServerUnavailable, GetLastError());
}

// ---------------------------------------------------------------------------
// The record as it lies in the buffer.

size_t Aligned(size_t size) { return (size + 3) & ~size_t(3); }

TEST_F(EventLogTest, RecordLaysOutNamesStringsDataPaddingAndClosingLength) {
    const std::vector<uint8_t> data = {0x11, 0x22, 0x33};
    ASSERT_TRUE(Report(source.get(), EVENTLOG_ERROR_TYPE, 0xC0FF0600, {L"a", L"bc"}, data));
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 0x40FF0400, {}, {}));

    kv::unique_event_log log(OpenOwnLog());
    std::vector<uint8_t> buffer(4096, 0xEE);
    DWORD read = 0;
    DWORD needed = 0;
    ASSERT_TRUE(ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &read, &needed));

    EVENTLOGRECORD first;
    std::memcpy(&first, buffer.data(), sizeof(first));
    const size_t w = sizeof(WCHAR);
    const size_t computerName = sizeof(EVENTLOGRECORD) + (sourceName.size() + 1) * w;
    const size_t sid = Aligned(computerName + (std::wcslen(L"KVMACHINE") + 1) * w);
    EXPECT_EQ(56u, sizeof(EVENTLOGRECORD));
    EXPECT_EQ(0x654c664cu, first.Reserved);
    EXPECT_EQ(0, std::wmemcmp(reinterpret_cast<const wchar_t *>(buffer.data() + computerName), L"KVMACHINE", 10));
    EXPECT_EQ(sid, first.UserSidOffset);
    EXPECT_EQ(0u, first.UserSidLength);
    EXPECT_EQ(sid, first.StringOffset);
    EXPECT_EQ(2u, first.NumStrings);
    EXPECT_EQ(first.StringOffset + (2 + 3) * w, first.DataOffset);
    EXPECT_EQ(3u, first.DataLength);
    EXPECT_EQ(0, std::memcmp(buffer.data() + first.DataOffset, data.data(), data.size()));
    const size_t padded = Aligned(first.DataOffset + first.DataLength);
    EXPECT_EQ(padded + sizeof(DWORD), first.Length);
    EXPECT_EQ(0u, first.Length % sizeof(DWORD));
    for (size_t at = first.DataOffset + first.DataLength; at < padded; ++at) EXPECT_EQ(0, buffer[at]) << at;
    DWORD closing = 0;
    std::memcpy(&closing, buffer.data() + first.Length - sizeof(DWORD), sizeof(DWORD));
    EXPECT_EQ(first.Length, closing);

    // The next record follows at once, laid out by the same rules.
    const Record second = ParseRecord(buffer.data() + first.Length);
    EXPECT_EQ(first.Length + second.header.Length, read);
    EXPECT_EQ(0x40FF0400u, second.header.EventID);
    EXPECT_EQ(0u, second.header.NumStrings);
    EXPECT_EQ(0u, second.header.DataLength);
    EXPECT_EQ(second.header.StringOffset, second.header.DataOffset);
    EXPECT_EQ(second.header.Length, second.trailingLength);
    EXPECT_EQ(second.header.DataOffset + sizeof(DWORD), second.header.Length);
}

// ---------------------------------------------------------------------------
// Reading: the buffer contract, the end, and where the next read starts.

TEST_F(EventLogTest, BufferTooSmallForTheNextRecordNamesItsSizeAndKeepsThePlace) {
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"the first record"}));
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 2, {L"the second"}));
    kv::unique_event_log log(OpenOwnLog());
    const DWORD flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;

    DWORD read = 99;
    DWORD needed = 0;
    SetLastError(0);
    ASSERT_FALSE(ReadEventLogW(log.get(), flags, 0, nullptr, 0, &read, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(0u, read);
    const DWORD firstSize = needed;
    EXPECT_GT(firstSize, sizeof(EVENTLOGRECORD));

    std::vector<uint8_t> buffer(firstSize - 1);
    needed = 0;
    ASSERT_FALSE(ReadEventLogW(log.get(), flags, 0, buffer.data(), firstSize - 1, &read, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(firstSize, needed);

    // Room for one and a half records: only the whole one is handed out,
    // and it is still the first.
    buffer.assign(firstSize + firstSize / 2, 0);
    ASSERT_TRUE(ReadEventLogW(log.get(), flags, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed));
    EXPECT_EQ(firstSize, read);
    EXPECT_EQ(1u, ParseRecord(buffer.data()).header.EventID);

    const std::vector<Record> rest = ReadRest(log.get());
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(2u, rest[0].header.EventID);
}

TEST_F(EventLogTest, EmptyAndFinishedLogsReportEndOfFileAndLaterEventsAreReadOn) {
    kv::unique_event_log log(OpenOwnLog());
    std::vector<uint8_t> buffer(4096);
    DWORD read = 0;
    DWORD needed = 0;
    const DWORD flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
    SetLastError(0);
    EXPECT_FALSE(ReadEventLogW(log.get(), flags, 0, buffer.data(), 4096, &read, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
    EXPECT_EQ(0u, read);

    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"one"}));
    EXPECT_EQ(1u, ReadRest(log.get()).size());
    SetLastError(0);
    EXPECT_FALSE(ReadEventLogW(log.get(), flags, 0, buffer.data(), 4096, &read, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());

    // A reader that reached the end picks up what is reported afterwards.
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 2, {L"two"}));
    const std::vector<Record> later = ReadRest(log.get());
    ASSERT_EQ(1u, later.size());
    EXPECT_EQ(2u, later[0].header.EventID);
}

TEST_F(EventLogTest, ClearEmptiesTheLogAndRefusesABackupBeforeClearingAnything) {
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"kept"}));
    kv::unique_event_log log(OpenOwnLog());
    ASSERT_TRUE(log);

    // The layer writes no backup file: a name is refused and the log kept.
    WCHAR windows[MAX_PATH];
    ASSERT_NE(0u, GetWindowsDirectoryW(windows, MAX_PATH));
    const std::wstring fresh = std::wstring(windows) + L"\\" + logName + L".evt";
    struct BackupCase {
        std::wstring name;
        DWORD error;
    };
    for (const BackupCase &c : {BackupCase{fresh, static_cast<DWORD>(ERROR_NOT_SUPPORTED)},
                                BackupCase{windows, static_cast<DWORD>(ERROR_ALREADY_EXISTS)}}) {
        SetLastError(0);
        EXPECT_FALSE(ClearEventLogW(log.get(), c.name.c_str()));
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(fresh.c_str()));
    EXPECT_EQ(1u, ReadLog(logName).size());

    ASSERT_TRUE(ClearEventLogW(log.get(), nullptr));
    EXPECT_TRUE(ReadLog(logName).empty());
    // Other logs keep their records.
    kv::unique_event_source other(RegisterEventSourceW(nullptr, (sourceName + L".Elsewhere").c_str()));
    ASSERT_TRUE(Report(other.get(), EVENTLOG_INFORMATION_TYPE, 5, {L"elsewhere"}));
    ASSERT_TRUE(ClearEventLogW(log.get(), nullptr));
    EXPECT_EQ(1u, OfSource(ReadLog(L"Application"), sourceName + L".Elsewhere").size());

    // The handle reads what is reported after the clear.
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 2, {L"after"}));
    const std::vector<Record> after = ReadRest(log.get());
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(2u, after[0].header.EventID);

    SetLastError(0);
    EXPECT_FALSE(ClearEventLogW(source.get(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(EventLogTest, SequentialReadsContinueAfterTheLastRecordReturned) {
    for (DWORD id = 1; id <= 5; ++id) ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, id, {L"same"}));
    kv::unique_event_log log(OpenOwnLog());
    std::vector<uint8_t> probe(1);
    DWORD read = 0;
    DWORD recordSize = 0;
    ASSERT_FALSE(ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, probe.data(), 1, &read,
                               &recordSize));

    // Room for two records a call: 2, 2, 1, then the end.
    std::vector<DWORD> ids;
    std::vector<size_t> perCall;
    std::vector<uint8_t> buffer(2 * recordSize + recordSize / 2);
    DWORD needed = 0;
    while (perCall.size() < 10 && ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0,
                                                buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
        perCall.push_back(read / recordSize);
        for (DWORD at = 0; at < read; at += recordSize) ids.push_back(ParseRecord(buffer.data() + at).header.EventID);
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
    EXPECT_EQ((std::vector<size_t>{2, 2, 1}), perCall);
    EXPECT_EQ((std::vector<DWORD>{1, 2, 3, 4, 5}), ids);

    // A second reader has a place of its own.
    kv::unique_event_log other(OpenOwnLog());
    EXPECT_EQ(5u, ReadRest(other.get()).size());
}

TEST_F(EventLogTest, SeekReadStartsAtTheRecordAndSequentialReadsGoOnFromThere) {
    for (DWORD id = 1; id <= 4; ++id) ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, id, {L"x"}));
    const std::vector<Record> all = ReadLog(logName);
    ASSERT_EQ(4u, all.size());
    kv::unique_event_log log(OpenOwnLog());

    std::vector<uint8_t> buffer(all[0].header.Length);  // one record a call
    DWORD read = 0;
    DWORD needed = 0;
    ASSERT_TRUE(ReadEventLogW(log.get(), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, all[2].header.RecordNumber,
                              buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed));
    EXPECT_EQ(3u, ParseRecord(buffer.data()).header.EventID);
    std::vector<Record> rest = ReadRest(log.get());
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(4u, rest[0].header.EventID);

    ASSERT_TRUE(ReadEventLogW(log.get(), EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, all[1].header.RecordNumber,
                              buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed));
    EXPECT_EQ(2u, ParseRecord(buffer.data()).header.EventID);
    rest = ReadRest(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ);
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(1u, rest[0].header.EventID);

    SetLastError(0);
    EXPECT_FALSE(ReadEventLogW(log.get(), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ,
                               all[3].header.RecordNumber + 1000, buffer.data(), static_cast<DWORD>(buffer.size()),
                               &read, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(EventLogTest, BackwardReadsGiveTheNewestFirst) {
    for (DWORD id = 1; id <= 3; ++id) ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, id, {L"x"}));
    kv::unique_event_log log(OpenOwnLog());
    const std::vector<Record> records = ReadRest(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ);
    std::vector<DWORD> ids;
    for (const Record &record : records) ids.push_back(record.header.EventID);
    EXPECT_EQ((std::vector<DWORD>{3, 2, 1}), ids);
}

TEST_F(EventLogTest, ReadFlagsMustNameOneWayAndOneDirection) {
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"x"}));
    kv::unique_event_log log(OpenOwnLog());
    std::vector<uint8_t> buffer(4096);
    DWORD read = 0;
    DWORD needed = 0;
    for (DWORD flags : {DWORD(0), DWORD(EVENTLOG_SEQUENTIAL_READ), DWORD(EVENTLOG_FORWARDS_READ),
                        DWORD(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ),
                        DWORD(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ)}) {
        SetLastError(0);
        EXPECT_FALSE(ReadEventLogW(log.get(), flags, 0, buffer.data(), 4096, &read, &needed)) << flags;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << flags;
    }
    // None of them moved the reader.
    EXPECT_EQ(1u, ReadRest(log.get()).size());
}

// ---------------------------------------------------------------------------
// Failures of ReportEventW leave the log as it was.

TEST_F(EventLogTest, ReportRejectsBadArgumentsAndStoresNothing) {
    const std::wstring tooLong(31840, L'x');
    LPCWSTR tooLongStrings[] = {L"fine", tooLong.c_str()};
    LPCWSTR withNull[] = {L"fine", nullptr};
    LPCWSTR one[] = {L"fine"};
    struct Case {
        const char *what;
        WORD numStrings;
        LPCWSTR *strings;
        DWORD dataSize;
        LPVOID data;
    };
    const Case cases[] = {
        {"strings missing", 1, nullptr, 0, nullptr},
        {"a string missing", 2, withNull, 0, nullptr},
        {"a string too long", 2, tooLongStrings, 0, nullptr},
        {"data missing", 1, one, 8, nullptr},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_FALSE(ReportEventW(source.get(), EVENTLOG_ERROR_TYPE, 0, 1, nullptr, c.numStrings, c.dataSize,
                                  c.strings, c.data))
            << c.what;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << c.what;
    }
    EXPECT_TRUE(ReadLog(logName).empty());
}

TEST_F(EventLogTest, ReportNeedsAnOpenEventSource) {
    kv::unique_event_log reader(OpenOwnLog());
    HANDLE gone = RegisterEventSourceW(nullptr, sourceName.c_str());
    ASSERT_TRUE(DeregisterEventSource(gone));
    LPCWSTR one[] = {L"x"};
    for (HANDLE handle : {HANDLE(nullptr), INVALID_HANDLE_VALUE, reader.get(), gone}) {
        SetLastError(0);
        EXPECT_FALSE(ReportEventW(handle, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
    EXPECT_TRUE(ReadLog(logName).empty());
}

TEST_F(EventLogTest, EachKindOfHandleHasItsOwnCloser) {
    const LONG openBefore = KvOpenHandleCount();
    HANDLE extraSource = RegisterEventSourceW(nullptr, sourceName.c_str());
    HANDLE reader = OpenOwnLog();
    ASSERT_NE(nullptr, extraSource);
    ASSERT_NE(nullptr, reader);
    EXPECT_EQ(openBefore + 2, KvOpenHandleCount());

    SetLastError(0);
    EXPECT_FALSE(CloseEventLog(extraSource));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    EXPECT_FALSE(DeregisterEventSource(reader));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

    // CloseHandle is not how an event-log handle is closed.
    CloseHandle(extraSource);
    EXPECT_TRUE(Report(extraSource, EVENTLOG_INFORMATION_TYPE, 1, {L"still open"}));

    EXPECT_TRUE(DeregisterEventSource(extraSource));
    EXPECT_TRUE(CloseEventLog(reader));
    EXPECT_EQ(openBefore, KvOpenHandleCount());
    SetLastError(0);
    EXPECT_FALSE(DeregisterEventSource(extraSource));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    EXPECT_FALSE(CloseEventLog(reader));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

// ---------------------------------------------------------------------------
// Fault points.

class EventLogFaultTest : public EventLogTest {};

TEST_F(EventLogFaultTest, RegisterEventSourceFailsWithTheArmedErrorOnce) {
    kvtest::FaultScope fault(KV_FAULT(RegisterEventSourceW), ERROR_ACCESS_DENIED, 1, 0);
    SetLastError(0);
    EXPECT_EQ(nullptr, RegisterEventSourceW(nullptr, sourceName.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    kv::unique_event_source next(RegisterEventSourceW(nullptr, sourceName.c_str()));
    EXPECT_TRUE(next);
}

TEST_F(EventLogFaultTest, FailedReportIsNotKeptAndFailedReadDoesNotMoveTheReader) {
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"kept"}));
    kvtest::FaultScope reportFault(KV_FAULT(ReportEventW), ERROR_DISK_FULL, 1, 0);
    SetLastError(0);
    EXPECT_FALSE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 2, {L"lost"}));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), GetLastError());

    kv::unique_event_log log(OpenOwnLog());
    kvtest::FaultScope readFault(KV_FAULT(ReadEventLogW), ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    std::vector<uint8_t> buffer(4096);
    DWORD read = 0;
    DWORD needed = 0;
    SetLastError(0);
    EXPECT_FALSE(ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(), 4096,
                               &read, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());

    const std::vector<Record> records = ReadRest(log.get());
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(std::vector<std::wstring>{L"kept"}, records[0].strings);
}

TEST_F(EventLogFaultTest, OpenEventLogFailsWithTheArmedError) {
    kvtest::FaultScope fault(KV_FAULT(OpenEventLogW), ERROR_ACCESS_DENIED, 1, 0);
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenOwnLog());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

// ---------------------------------------------------------------------------
// Debug output.

struct DebugCapture {
    std::vector<KV_DEBUG_LINE> lines;
    std::vector<std::wstring> texts;
    size_t stopAfter = SIZE_MAX;
};

BOOL Capture(const KV_DEBUG_LINE *line, void *context) {
    auto *capture = static_cast<DebugCapture *>(context);
    capture->lines.push_back(*line);
    capture->texts.emplace_back(line->text);
    capture->lines.back().text = nullptr;  // valid only during the call
    return capture->lines.size() < capture->stopAfter;
}

// The lines this process wrote after `after`.
DebugCapture OwnLinesAfter(LONGLONG after) {
    DebugCapture all;
    KvReadDebugOutput(after, Capture, &all);
    DebugCapture own;
    for (size_t i = 0; i < all.lines.size(); ++i) {
        if (all.lines[i].processId != GetCurrentProcessId()) continue;
        own.lines.push_back(all.lines[i]);
        own.texts.push_back(all.texts[i]);
    }
    return own;
}

LONGLONG LatestDebugSequence() {
    DebugCapture all;
    return KvReadDebugOutput(0, Capture, &all);
}

TEST(DebugOutput, LinesAreReadBackWithTheirProcessThreadAndTime) {
    const LONGLONG start = LatestDebugSequence();
    const std::vector<std::wstring> texts = {L"Info first record", L"Error with line end\n", L"",
                                             L"wide \u00fc\u4e2d\U0001F600"};
    const long long before = static_cast<long long>(std::time(nullptr)) * 1000;
    for (const std::wstring &text : texts) OutputDebugStringW(text.c_str());
    const long long after = (static_cast<long long>(std::time(nullptr)) + 1) * 1000;

    const DebugCapture own = OwnLinesAfter(start);
    EXPECT_EQ(texts, own.texts);
    ASSERT_EQ(texts.size(), own.lines.size());
    for (size_t i = 0; i < own.lines.size(); ++i) {
        EXPECT_EQ(static_cast<DWORD>(getpid()), own.lines[i].processId);
        EXPECT_EQ(GetCurrentThreadId(), own.lines[i].threadId);
        EXPECT_GE(own.lines[i].timeMs, before);
        EXPECT_LE(own.lines[i].timeMs, after);
        EXPECT_GT(own.lines[i].sequence, i == 0 ? start : own.lines[i - 1].sequence);
    }
}

TEST(DebugOutput, ReadingGoesOnFromTheSequenceReturnedAndStopsWhenAsked) {
    const LONGLONG start = LatestDebugSequence();
    OutputDebugStringW(L"one");
    OutputDebugStringW(L"two");
    OutputDebugStringW(L"three");

    DebugCapture firstTwo;
    firstTwo.stopAfter = 2;
    const LONGLONG afterTwo = KvReadDebugOutput(start, Capture, &firstTwo);
    ASSERT_EQ(2u, firstTwo.lines.size());
    EXPECT_EQ(firstTwo.lines[1].sequence, afterTwo);

    DebugCapture rest;
    const LONGLONG end = KvReadDebugOutput(afterTwo, Capture, &rest);
    ASSERT_FALSE(rest.texts.empty());
    EXPECT_EQ(L"three", rest.texts.back());
    EXPECT_EQ(rest.lines.back().sequence, end);
    // Nothing new: the same sequence comes back and no line is passed.
    DebugCapture none;
    EXPECT_EQ(end, KvReadDebugOutput(end, Capture, &none));
    EXPECT_TRUE(none.lines.empty());
}

TEST(DebugOutput, KeepsTheCallersLastError) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    OutputDebugStringW(L"does not touch the last error");
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(DebugOutput, ArmedFaultLosesTheLineSilently) {
    const LONGLONG start = LatestDebugSequence();
    kvtest::FaultScope fault(KV_FAULT(OutputDebugStringW), ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    SetLastError(ERROR_FILE_NOT_FOUND);
    OutputDebugStringW(L"lost");
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    OutputDebugStringW(L"kept");
    EXPECT_EQ(std::vector<std::wstring>{L"kept"}, OwnLinesAfter(start).texts);
}

TEST(DebugOutput, EchoesToStderrOnlyWhenAsked) {
    unsetenv("KV_DEBUG_STDERR");
    ::testing::internal::CaptureStderr();
    OutputDebugStringW(L"quiet");
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());

    setenv("KV_DEBUG_STDERR", "1", 1);
    ::testing::internal::CaptureStderr();
    OutputDebugStringW(L"Warning loud \u00e9");
    OutputDebugStringW(L"ends its own line\n");
    const std::string echoed = ::testing::internal::GetCapturedStderr();
    unsetenv("KV_DEBUG_STDERR");
    EXPECT_EQ("Warning loud \xc3\xa9\nends its own line\n", echoed);
}

// ---------------------------------------------------------------------------
// Two processes at once: each child is this test program run again (a fresh
// process, as a second spooler client would be), reporting a numbered series
// of events and debug lines as soon as the parent lets both start.

constexpr int kChildEvents = 150;
constexpr char kChildLogVar[] = "KV_EVENTLOG_CHILD_LOG";
constexpr char kChildTagVar[] = "KV_EVENTLOG_CHILD_TAG";
constexpr char kChildReadyVar[] = "KV_EVENTLOG_CHILD_READY_FD";
constexpr char kChildStartVar[] = "KV_EVENTLOG_CHILD_START_FD";

std::wstring ChildText(const std::wstring &tag, int i) { return tag + L" event " + std::to_wstring(i); }

TEST(EventLogChildProcess, ReportsItsSeries) {
    const char *log = std::getenv(kChildLogVar);
    const char *tag = std::getenv(kChildTagVar);
    const char *readyFd = std::getenv(kChildReadyVar);
    const char *startFd = std::getenv(kChildStartVar);
    if (log == nullptr || tag == nullptr || readyFd == nullptr || startFd == nullptr) {
        GTEST_SKIP() << "runs only as a child of EventLogConcurrency";
    }
    kv::unique_event_source source(RegisterEventSourceW(nullptr, (Widen(log) + L".Source").c_str()));
    ASSERT_TRUE(source);
    const char ready = 'r';
    ASSERT_EQ(1, write(std::atoi(readyFd), &ready, 1));
    char go = 0;
    ASSERT_EQ(0, read(std::atoi(startFd), &go, 1));  // both are ready: the parent closes its end
    const std::wstring wideTag = Widen(tag);
    for (int i = 0; i < kChildEvents; ++i) {
        const std::wstring text = ChildText(wideTag, i);
        std::vector<uint8_t> data(sizeof(int) + wideTag.size());
        std::memcpy(data.data(), &i, sizeof(int));
        std::memcpy(data.data() + sizeof(int), tag, wideTag.size());
        ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, static_cast<DWORD>(i), {text, wideTag}, data))
            << GetLastError();
        OutputDebugStringW(text.c_str());
    }
}

// Starts a child with its role in its environment; the environment is made
// before fork, so the child only execs.
pid_t StartChild(const std::wstring &log, const char *tag, int readyFd, int startFd) {
    std::vector<std::string> variables;
    for (char **entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
    variables.push_back(std::string(kChildLogVar) + "=" + std::string(log.begin(), log.end()));
    variables.push_back(std::string(kChildTagVar) + "=" + tag);
    variables.push_back(std::string(kChildReadyVar) + "=" + std::to_string(readyFd));
    variables.push_back(std::string(kChildStartVar) + "=" + std::to_string(startFd));
    std::vector<char *> envp;
    for (std::string &variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const char *argv[] = {"/proc/self/exe", "--gtest_filter=EventLogChildProcess.ReportsItsSeries", nullptr};

    const pid_t pid = fork();
    if (pid != 0) return pid;
    execve(argv[0], const_cast<char **>(argv), envp.data());
    _exit(127);
}

TEST(EventLogConcurrency, TwoProcessesReportingAtOnceLoseAndTearNothing) {
    const std::wstring log = TestName(L".Log");
    RegisterSource(log, log + L".Source");
    const LONGLONG debugStart = LatestDebugSequence();

    // Each child says when it is ready; both start when the parent closes
    // the start pipe, so their reports overlap.
    int ready[2];
    int start[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(start));
    fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    fcntl(start[1], F_SETFD, FD_CLOEXEC);
    const char *tags[] = {"alpha", "beta"};
    pid_t children[2];
    for (int c = 0; c < 2; ++c) children[c] = StartChild(log, tags[c], ready[1], start[0]);
    close(ready[1]);
    close(start[0]);
    char signals[2];
    size_t signalled = 0;
    for (ssize_t got = 0; signalled < 2 && (got = read(ready[0], signals, 2 - signalled)) > 0;) signalled += got;
    close(ready[0]);
    close(start[1]);
    EXPECT_EQ(2u, signalled);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    const std::vector<Record> records = ReadLog(log);
    ASSERT_EQ(2u * kChildEvents, records.size());
    int next[2] = {0, 0};
    for (size_t r = 0; r < records.size(); ++r) {
        const Record &record = records[r];
        if (r > 0) {
            EXPECT_GT(record.header.RecordNumber, records[r - 1].header.RecordNumber);
        }
        ASSERT_EQ(2u, record.strings.size());
        const int c = record.strings[1] == L"alpha" ? 0 : 1;
        ASSERT_EQ(Widen(tags[c]), record.strings[1]);
        // Each child's events arrive whole and in the order it reported them.
        const int i = next[c]++;
        EXPECT_EQ(static_cast<DWORD>(i), record.header.EventID);
        EXPECT_EQ(ChildText(Widen(tags[c]), i), record.strings[0]);
        ASSERT_EQ(sizeof(int) + std::strlen(tags[c]), record.data.size());
        int number = -1;
        std::memcpy(&number, record.data.data(), sizeof(int));
        EXPECT_EQ(i, number);
        EXPECT_EQ(0, std::memcmp(record.data.data() + sizeof(int), tags[c], std::strlen(tags[c])));
        DWORD processId = 0;
        ASSERT_TRUE(KvEventOrigin(log.c_str(), record.header.RecordNumber, &processId, nullptr));
        EXPECT_EQ(static_cast<DWORD>(children[c]), processId);
    }
    EXPECT_EQ(kChildEvents, next[0]);
    EXPECT_EQ(kChildEvents, next[1]);

    DebugCapture debug;
    KvReadDebugOutput(debugStart, Capture, &debug);
    int lines[2] = {0, 0};
    for (size_t i = 0; i < debug.lines.size(); ++i) {
        for (int c = 0; c < 2; ++c) {
            if (debug.lines[i].processId != static_cast<DWORD>(children[c])) continue;
            EXPECT_EQ(ChildText(Widen(tags[c]), lines[c]), debug.texts[i]);
            ++lines[c];
        }
    }
    EXPECT_EQ(kChildEvents, lines[0]);
    EXPECT_EQ(kChildEvents, lines[1]);
}

}  // namespace
