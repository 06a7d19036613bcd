// The event-log sink: which records become events, with which type,
// identifier, text and raw data, in which log; the source key its factory
// and RegisterEventLogSource create; and what happens without the registry.
//
// Every test reads the events back through OpenEventLogW/ReadEventLogW and
// keeps to its own event sources (named after the test), so tests that run
// together in one process on one machine do not see each other's events.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/event_log_sink.h"
#include "logging/log_storage.h"
#include "logging/logger.h"
#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/fault_scope.h"

namespace {

using kv::LogChannel;

// Ends in a backslash, so SourceKey can append the log name directly. The path is relative to
// HKEY_LOCAL_MACHINE, which the registry helpers below pass as the root.
constexpr wchar_t kEventlogRoot[] = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\";
constexpr wchar_t kDispatcherLoggerName[] = L"Kovrane V3 Config Dispatcher";
// Bits 31, 30 and 29: Error (0x80000000), Warning (0x40000000) and Info (0x20000000). DetailInfo
// (0x10000000) is outside it, so tests that need DetailInfo must add its bit themselves.
constexpr uint32_t kDefaultMask = 0xE0000000u;
// Seven fields of 8 bytes each, read as DataField(0) to DataField(6).
constexpr DWORD kRawDataBytes = 56;

// Widens one byte at a time, which is right for the ASCII names of suites and tests but does not
// decode UTF-8. The step through unsigned char keeps a byte above 0x7F from being sign-extended
// into a large wide character.
std::wstring Widen(const char *text) {
    std::wstring wide;
    for (const char *c = text; *c != '\0'; ++c) wide += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return wide;
}

// Counts the tests started in this process, so that a test run again on the
// same machine (--gtest_repeat) still gets sources of its own.
int g_testsStarted = 0;
// The count goes up before the test body runs, so the number stays the same through one test, and
// every OwnName call in that test agrees on it.
struct TestStartCounter : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { ++g_testsStarted; }
};
// The comma expression appends the listener while the globals are initialised, before any test
// starts, and yields true only to have a value to store. The listener list takes ownership of the
// pointer, so nothing here deletes it.
const bool g_counting = (testing::UnitTest::GetInstance()->listeners().Append(new TestStartCounter), true);

// A source name of the running test's own: "<Suite> <Test> <n> <suffix>".
std::wstring OwnName(const wchar_t *suffix = L"") {
    // There is a current test only while one is running, so OwnName must not be called from a
    // global initialiser.
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::wstring name = Widen(info->test_suite_name()) + L" " + Widen(info->name()) + L" " +
                        std::to_wstring(g_testsStarted);
    // The names of parameterised suites and tests contain '/', which becomes '.' in the source
    // name.
    for (wchar_t &c : name) {
        if (c == L'/') c = L'.';
    }
    // With no suffix the name ends in the counter, without a trailing space. In the fifth test
    // started, suffix "0" gives a name ending in " 5 0".
    return *suffix != L'\0' ? name + L" " + suffix : name;
}

std::wstring SourceKey(const wchar_t *log, const std::wstring &source) {
    return std::wstring(kEventlogRoot) + log + L"\\" + source;
}

// Builds the expected path from the system directory of the running machine, so the comparison
// does not depend on where the system is installed.
std::wstring MessageFilePath() {
    WCHAR folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder) + L"\\Kovrane_EventMessages.dll";
}

// An event as a reader takes it apart, following the offsets in its header.
struct Event {
    // A copy, like the other members, so an Event stays valid after the read buffer is filled
    // again.
    EVENTLOGRECORD header = {};
    std::wstring source;
    std::vector<std::wstring> strings;
    std::vector<uint8_t> data;

    // Field `index` (0-based) of the raw data: little-endian 64 bits.
    uint64_t DataField(size_t index) const {
        // Each byte is widened to 64 bits before the shift, because shifting a promoted int by 32
        // or more is undefined. Index 3 covers bytes 24 to 31: there 00 00 00 20 00 00 00 00 gives
        // 0x20000000. Data that is too short makes at() throw, which fails the test instead of
        // reading past the end.
        uint64_t value = 0;
        for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(data.at(index * 8 + i)) << (8 * i);
        return value;
    }
};

// `at` must point to the start of a complete record, because the string and data offsets in the
// header count from there.
Event ParseEvent(const uint8_t *at) {
    Event event;
    std::memcpy(&event.header, at, sizeof(EVENTLOGRECORD));
    // The source name has no offset in the header: it follows the fixed part directly and ends at
    // its terminator.
    event.source = reinterpret_cast<const wchar_t *>(at + sizeof(EVENTLOGRECORD));
    const auto *text = reinterpret_cast<const wchar_t *>(at + event.header.StringOffset);
    for (WORD i = 0; i < event.header.NumStrings; ++i) {
        event.strings.emplace_back(text);
        // The strings lie back to back, each with its terminator, and the extra 1 steps over that.
        // After "Error e", 7 characters long, the next string starts 8 characters on.
        text += event.strings.back().size() + 1;
    }
    // A record without raw data has DataLength 0, which makes this an empty range and leaves
    // `data` empty.
    event.data.assign(at + event.header.DataOffset, at + event.header.DataOffset + event.header.DataLength);
    return event;
}

// The events of `source` in the log `logName`, oldest first.
std::vector<Event> EventsOf(const wchar_t *logName, const std::wstring &source) {
    std::vector<Event> events;
    kv::unique_event_log log(OpenEventLogW(nullptr, logName));
    // EXPECT with a separate return, because gtest's ASSERT macros can only be used in functions
    // that return void. A log that cannot be opened fails the test and gives an empty list.
    EXPECT_TRUE(log) << "OpenEventLogW failed with " << GetLastError();
    if (!log) return events;
    std::vector<uint8_t> buffer(0x10000);
    for (;;) {
        DWORD read = 0;
        DWORD needed = 0;
        // A sequential read goes on from where the handle's last read stopped, so each pass gets
        // the next batch of whole records and the record number 0 is ignored. The loop has no
        // other exit than a failed read: ERROR_HANDLE_EOF is the normal end, any other code fails
        // the test but still returns the events read so far.
        if (!ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &read, &needed)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
            return events;
        }
        for (DWORD at = 0; at < read;) {
            Event event = ParseEvent(buffer.data() + at);
            // Length covers the whole record with its strings, data and padding, so this lands on
            // the next header in the batch.
            at += event.header.Length;
            if (event.source == source) events.push_back(std::move(event));
        }
    }
}

std::vector<Event> ApplicationEventsOf(const std::wstring &source) { return EventsOf(L"Application", source); }

// Any failed open counts as absent, not just a missing key, so a test that changes access rights
// has to restore them before it asks.
bool KeyExists(const std::wstring &path) {
    kv::unique_hkey key;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// Makes the key without any values, so a value found there later was written by someone else. A
// failed ASSERT here returns from this helper only; the calling test is marked failed but runs on.
void CreateKey(const std::wstring &path) {
    kv::unique_hkey key;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             key.put(), &disposition));
}

void SetDword(const std::wstring &path, const wchar_t *name, DWORD value) {
    kv::unique_hkey key;
    // Opens and does not create: the key must already exist, otherwise the test fails here instead
    // of quietly getting a new key.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key.put()));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value)));
}

struct Value {
    // The defaults describe a value that is not there.
    LSTATUS status = ERROR_FILE_NOT_FOUND;
    DWORD type = REG_NONE;
    DWORD size = 0;
    std::vector<BYTE> bytes;

    std::wstring Text() const {
        // `size` is in bytes and includes the terminator, which the minus 1 drops: 5 stored
        // characters give a text of 4. The value must hold at least its terminator, or the
        // subtraction wraps around.
        return std::wstring(reinterpret_cast<const wchar_t *>(bytes.data()), size / sizeof(WCHAR) - 1);
    }
    DWORD Dword() const {
        DWORD value = 0;
        // Copied out because a byte buffer is no DWORD object to read through a cast pointer.
        // `bytes` must hold at least four bytes, which is so whenever QueryValue could open the
        // key.
        std::memcpy(&value, bytes.data(), sizeof(value));
        return value;
    }
};

Value QueryValue(const std::wstring &path, const wchar_t *name) {
    Value value;
    kv::unique_hkey key;
    // `status` holds the first failure, whether from opening the key or from reading the value.
    // ERROR_FILE_NOT_FOUND can therefore mean either that the key or that the value is missing.
    value.status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put());
    if (value.status != ERROR_SUCCESS) return value;
    value.bytes.resize(1024);
    // Goes in as the capacity of the buffer and comes back as the number of bytes the value takes.
    value.size = static_cast<DWORD>(value.bytes.size());
    value.status = RegQueryValueExW(key.get(), name, nullptr, &value.type, value.bytes.data(), &value.size);
    return value;
}

// The four values of a source key made now: the message file for the
// events and for the categories, the event types, the two categories.
void ExpectSourceValues(const std::wstring &path) {
    const std::wstring messageFile = MessageFilePath();
    for (const wchar_t *name : {L"EventMessageFile", L"CategoryMessageFile"}) {
        SCOPED_TRACE(name);
        Value text = QueryValue(path, name);
        // Stops before Text(), which relies on a value that was really read.
        ASSERT_EQ(ERROR_SUCCESS, text.status);
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), text.type);
        // A stored REG_SZ counts its terminator, hence the plus 1, and the size is in bytes.
        EXPECT_EQ((messageFile.size() + 1) * sizeof(WCHAR), text.size);
        EXPECT_EQ(messageFile, text.Text());
    }
    const struct {
        const wchar_t *name;
        // TypesSupported is a bit mask: error 1, warning 2 and information 4 add up to 7, the
        // three types the sink reports with.
        DWORD value;
    } dwords[] = {{L"TypesSupported", 7}, {L"CategoryCount", 2}};
    for (const auto &row : dwords) {
        SCOPED_TRACE(row.name);
        Value number = QueryValue(path, row.name);
        ASSERT_EQ(ERROR_SUCCESS, number.status);
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), number.type);
        EXPECT_EQ(sizeof(DWORD), number.size);
        EXPECT_EQ(row.value, number.Dword());
    }
}

// Makes a new Logger on every call without asking LogStorage, so the sink's factory runs again
// even for a name already in use, and the caller can choose the log. The empty lists do not make
// it silent: its records still arrive as events with their channel label, such as "Error kept".
std::shared_ptr<kv::Logger> MakeLogger(const std::wstring &name, uint32_t mask, int32_t eventLog) {
    return std::make_shared<kv::Logger>(name, mask, std::vector<kv::ChannelLabeler>{}, std::vector<kv::LogSink>{},
                                        eventLog);
}

// The debug-output lines this process wrote after `after`.
struct DebugLines {
    std::vector<std::wstring> texts;
};

BOOL CollectOwnLine(const KV_DEBUG_LINE *line, void *context) {
    if (line->processId == GetCurrentProcessId()) static_cast<DebugLines *>(context)->texts.emplace_back(line->text);
    return TRUE;
}

LONGLONG LatestDebugSequence() {
    DebugLines ignored;
    // Reads from the beginning and keeps only the returned position, which serves as `after` for
    // OwnDebugLinesAfter. Take it before the step under test, or that step's lines are skipped.
    return KvReadDebugOutput(0, CollectOwnLine, &ignored);
}

std::vector<std::wstring> OwnDebugLinesAfter(LONGLONG after, const wchar_t *startingWith) {
    DebugLines all;
    KvReadDebugOutput(after, CollectOwnLine, &all);
    std::vector<std::wstring> wanted;
    for (const std::wstring &text : all.texts) {
        // A match is tried at position 0 only, so this is a prefix test. It leaves out other lines
        // of this process, such as those of the debug-output sink.
        if (text.rfind(startingWith, 0) == 0) wanted.push_back(text);
    }
    return wanted;
}

class EventLogSink : public testing::Test {
protected:
    // A failed ASSERT leaves a test body before its own KvSetAdministrator(TRUE), so the rights
    // are restored here as well for the tests that follow.
    void TearDown() override { KvSetAdministrator(TRUE); }
};

// ---------------------------------------------------------------------------
// Records as events.

TEST_F(EventLogSink, InfoRecordOfTheDispatcherLoggerIsAnInformationEventWithItsRawData) {
    auto logger = kv::LogStorage::GetLogger(kDispatcherLoggerName, kDefaultMask);
    // This logger has a fixed name, not one from OwnName, so its source may already hold events.
    // They are counted here and cut off below.
    const size_t earlier = ApplicationEventsOf(kDispatcherLoggerName).size();

    // The tick count and the performance counter are read before the first record and again after
    // the second, so both events must fall within these bounds.
    const DWORD ticksBefore = GetTickCount();
    LARGE_INTEGER counterBefore = {};
    QueryPerformanceCounter(&counterBefore);
    logger->Log(LogChannel::Info, L"from the first thread");
    DWORD otherThread = 0;
    std::thread second([&] {
        otherThread = GetCurrentThreadId();
        logger->Log(LogChannel::Info, L"from the second thread");
    });
    // Joined before anything is read, which makes `otherThread` valid and fixes the order of the
    // two events.
    second.join();
    LARGE_INTEGER counterAfter = {};
    QueryPerformanceCounter(&counterAfter);
    const DWORD ticksAfter = GetTickCount();

    std::vector<Event> events = ApplicationEventsOf(kDispatcherLoggerName);
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(earlier));
    ASSERT_EQ(2u, events.size());
    const DWORD threads[] = {GetCurrentThreadId(), otherThread};
    const wchar_t *texts[] = {L"Info from the first thread", L"Info from the second thread"};
    // With equal ids the check of field 4 could not tell the logging thread from any other.
    ASSERT_NE(threads[0], threads[1]);
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const Event &event = events[i];
        EXPECT_EQ(0x4FFF0100u, event.header.EventID);
        EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, event.header.EventType);
        EXPECT_EQ(0, event.header.EventCategory);
        EXPECT_EQ(0u, event.header.UserSidLength);
        EXPECT_EQ(std::vector<std::wstring>{texts[i]}, event.strings);
        ASSERT_EQ(kRawDataBytes, event.data.size());
        EXPECT_EQ(4u, event.DataField(0));
        EXPECT_GE(event.DataField(1), ticksBefore);
        EXPECT_LE(event.DataField(1), ticksAfter);
        EXPECT_GE(event.DataField(2), static_cast<uint64_t>(counterBefore.QuadPart));
        EXPECT_LE(event.DataField(2), static_cast<uint64_t>(counterAfter.QuadPart));
        // Field 3 is the channel of the record, here Info, and not the logger's mask, which is
        // 0xE0000000.
        EXPECT_EQ(0x20000000u, event.DataField(3));
        EXPECT_EQ(threads[i], event.DataField(4));
        EXPECT_EQ(GetCurrentProcessId(), event.DataField(5));
        EXPECT_EQ(0u, event.DataField(6));
    }
    // The performance counter moves on between reports.
    EXPECT_LE(events[0].DataField(2), events[1].DataField(2));
}

struct ChannelEvent {
    LogChannel channel;
    // 0 is the "Application" log, 1 is "System".
    int32_t eventLog;
    WORD type;
    // The top two bits of an event identifier are its severity: 0xC... is an error, 0x8... a
    // warning and 0x4... informational, in step with `type`. The rest differs by log, so an Info
    // record is 0x4FFF0100 in log 0 and 0x40FF0400 in log 1.
    DWORD id;
};

// Every channel and both logs: the type is chosen by bit, the identifier by
// log and type. Error and Warning are reported even with an empty mask.
const ChannelEvent kChannelEvents[] = {
    {LogChannel::Error, 0, EVENTLOG_ERROR_TYPE, 0xCFFF0300u},
    {LogChannel::Warning, 0, EVENTLOG_WARNING_TYPE, 0x8FFF0200u},
    {LogChannel::Info, 0, EVENTLOG_INFORMATION_TYPE, 0x4FFF0100u},
    {LogChannel::DetailInfo, 0, EVENTLOG_INFORMATION_TYPE, 0x4FFF0100u},
    {LogChannel::DetailInfoP, 0, EVENTLOG_INFORMATION_TYPE, 0x4FFF0100u},
    {LogChannel::Error, 1, EVENTLOG_ERROR_TYPE, 0xC0FF0600u},
    {LogChannel::Warning, 1, EVENTLOG_WARNING_TYPE, 0x80FF0500u},
    {LogChannel::Info, 1, EVENTLOG_INFORMATION_TYPE, 0x40FF0400u},
    {LogChannel::DetailInfoA, 1, EVENTLOG_INFORMATION_TYPE, 0x40FF0400u},
};

TEST_F(EventLogSink, TypeAndIdentifierFollowTheChannelAndTheLog) {
    for (const ChannelEvent &row : kChannelEvents) {
        SCOPED_TRACE(testing::Message() << "channel 0x" << std::hex << kv::ToBits(row.channel) << " log "
                                        << row.eventLog);
        // Both functions are called directly, with no logger or event involved, so a failure here
        // points to the mapping and not to the reporting.
        EXPECT_EQ(row.type, kv::EventType(row.channel));
        EXPECT_EQ(row.id, kv::EventIdentifier(row.eventLog, row.channel));
    }
    // By bit: a value with bit 31 is an error, with bit 30 (and not 31) a warning.
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, kv::EventType(LogChannel::Error | LogChannel::Info));
    EXPECT_EQ(EVENTLOG_WARNING_TYPE, kv::EventType(LogChannel::Warning | LogChannel::DetailInfo));
}

TEST_F(EventLogSink, ErrorAndWarningAreReportedEvenWithAnEmptyMask) {
    const std::wstring name = OwnName();
    auto logger = kv::LogStorage::GetLogger(name, 0);
    // Makes sure the logger really has the empty mask it was asked for; with any other mask the
    // test would prove nothing.
    ASSERT_EQ(0u, logger->mask.load());
    logger->LogError(L"disk gone");
    logger->Log(LogChannel::Warning, L"low paper");
    logger->Log(LogChannel::Info, L"not reported");

    std::vector<Event> events = ApplicationEventsOf(name);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(0xCFFF0300u, events[0].header.EventID);
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, events[0].header.EventType);
    EXPECT_EQ(std::vector<std::wstring>{L"Error disk gone"}, events[0].strings);
    // The mask is 0 here, so the bit in field 3 can only come from the record's own channel.
    EXPECT_EQ(0x80000000u, events[0].DataField(3));
    EXPECT_EQ(0x8FFF0200u, events[1].header.EventID);
    EXPECT_EQ(EVENTLOG_WARNING_TYPE, events[1].header.EventType);
    EXPECT_EQ(std::vector<std::wstring>{L"Warning low paper"}, events[1].strings);
    EXPECT_EQ(0x40000000u, events[1].DataField(3));
}

TEST_F(EventLogSink, DetailInfoIsReportedOnlyWhileItsBitIsSet) {
    const std::wstring name = OwnName();
    auto logger = kv::LogStorage::GetLogger(name, kDefaultMask);
    logger->Log(LogChannel::DetailInfo, L"bit clear");
    // The sink applies the same rule when it is handed the record directly.
    ASSERT_FALSE(logger->sinks.empty());
    // The first sink is the event-log sink. Calling it directly goes around the check in Log, so
    // only the sink's own check can drop this record.
    logger->sinks.front()(logger.get(), LogChannel::DetailInfo, L"DetailInfo handed over directly");
    EXPECT_TRUE(ApplicationEventsOf(name).empty());

    // Changes the mask of the living logger to 0xF0000000; the sink reads it for each record, so
    // nothing has to be made again.
    logger->mask.store(kDefaultMask | kv::ToBits(LogChannel::DetailInfo));
    logger->Log(LogChannel::DetailInfo, L"bit set");
    std::vector<Event> events = ApplicationEventsOf(name);
    // Exactly one event also shows that neither of the two earlier records was kept back and
    // reported later.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0x4FFF0100u, events[0].header.EventID);
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, events[0].header.EventType);
    EXPECT_EQ(std::vector<std::wstring>{L"DetailInfo bit set"}, events[0].strings);
    EXPECT_EQ(0x10000000u, events[0].DataField(3));
}

TEST_F(EventLogSink, SystemLoggerRegistersUnderSystemAndReportsThere) {
    const std::wstring name = OwnName();
    auto logger = MakeLogger(name, kDefaultMask, 1);
    // Nothing has been logged yet, so the key comes from making the logger and not from its first
    // record.
    EXPECT_TRUE(KeyExists(SourceKey(L"System", name)));
    EXPECT_FALSE(KeyExists(SourceKey(L"Application", name)));
    ExpectSourceValues(SourceKey(L"System", name));

    logger->LogError(L"e");
    logger->Log(LogChannel::Warning, L"w");
    logger->Log(LogChannel::Info, L"i");

    EXPECT_TRUE(ApplicationEventsOf(name).empty());
    std::vector<Event> events = EventsOf(L"System", name);
    ASSERT_EQ(3u, events.size());
    const DWORD ids[] = {0xC0FF0600u, 0x80FF0500u, 0x40FF0400u};
    const WORD types[] = {EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE, EVENTLOG_INFORMATION_TYPE};
    const wchar_t *texts[] = {L"Error e", L"Warning w", L"Info i"};
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(ids[i], events[i].header.EventID);
        EXPECT_EQ(types[i], events[i].header.EventType);
        EXPECT_EQ(std::vector<std::wstring>{texts[i]}, events[i].strings);
        EXPECT_EQ(kRawDataBytes, events[i].data.size());
    }
}

// The logger's lock keeps the reports of several threads apart: every
// record arrives once, carrying the id of the thread that logged it.
TEST_F(EventLogSink, ReportsOfSeveralThreadsEachCarryTheirOwnThread) {
    const std::wstring name = OwnName();
    auto logger = kv::LogStorage::GetLogger(name, kDefaultMask);
    constexpr int kThreads = 4;
    constexpr int kRecordsEach = 20;
    DWORD threadIds[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because all threads are joined before these variables
        // go away. Each thread writes only its own element of `threadIds`.
        threads.emplace_back([&, t] {
            threadIds[t] = GetCurrentThreadId();
            for (int r = 0; r < kRecordsEach; ++r) {
                logger->Log(LogChannel::Info, std::to_wstring(t) + L"." + std::to_wstring(r));
            }
        });
    }
    for (std::thread &thread : threads) thread.join();

    std::vector<Event> events = ApplicationEventsOf(name);
    // 4 threads with 20 records each make 80 events.
    ASSERT_EQ(static_cast<size_t>(kThreads * kRecordsEach), events.size());
    std::vector<int> nextRecord(kThreads, 0);
    for (const Event &event : events) {
        ASSERT_EQ(1u, event.strings.size());
        const std::wstring &text = event.strings[0];
        ASSERT_EQ(0u, text.rfind(L"Info ", 0)) << "text: " << testing::PrintToString(text);
        // Skips the five characters of "Info ", and stoi stops at the dot: "Info 2.13" gives
        // thread 2 and record 13.
        const int t = std::stoi(text.substr(5));
        const int r = std::stoi(text.substr(text.find(L'.') + 1));
        // `t` comes from parsed text and is used as an index below, so its range is checked first.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // One thread's records arrive in the order it logged them.
        EXPECT_EQ(nextRecord[t]++, r);
        EXPECT_EQ(threadIds[t], event.DataField(4));
    }
}

// ---------------------------------------------------------------------------
// The source key.

TEST_F(EventLogSink, FactoryCreatesTheSourceKeyWithItsFourValues) {
    const std::wstring path = SourceKey(L"Application", kDispatcherLoggerName);
    // Gone first, so that this logger's factory is the one that makes it.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    // The result of the deletion is not looked at, since the key may not have existed; what counts
    // is that it is gone now.
    ASSERT_FALSE(KeyExists(path));
    auto logger = MakeLogger(kDispatcherLoggerName, kDefaultMask, 0);
    ExpectSourceValues(path);
}

TEST_F(EventLogSink, FactoryLeavesAnExistingSourceKeyUnchanged) {
    const std::wstring name = OwnName();
    const std::wstring path = SourceKey(L"Application", name);
    CreateKey(path);
    // 9 differs from the 2 the factory would write, so an overwritten value shows. The other three
    // values are left out to show that they are not filled in either.
    SetDword(path, L"CategoryCount", 9);

    auto logger = kv::LogStorage::GetLogger(name, kDefaultMask);
    EXPECT_EQ(9u, QueryValue(path, L"CategoryCount").Dword());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryValue(path, L"EventMessageFile").status);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryValue(path, L"TypesSupported").status);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryValue(path, L"CategoryMessageFile").status);
    // A registered source reports as usual.
    logger->Log(LogChannel::Info, L"still reported");
    EXPECT_EQ(1u, ApplicationEventsOf(name).size());
}

TEST_F(EventLogSink, RegisterSourceCreatesTheApplicationKeyAndRemovesTheSystemKey) {
    const std::wstring name = OwnName();
    const std::wstring application = SourceKey(L"Application", name);
    const std::wstring system = SourceKey(L"System", name);
    // Put there beforehand, so that its absence after the call is the work of
    // RegisterEventLogSource.
    CreateKey(system);

    EXPECT_TRUE(kv::RegisterEventLogSource(name.c_str()));
    ExpectSourceValues(application);
    EXPECT_FALSE(KeyExists(system));
}

TEST_F(EventLogSink, RegisterSourceAgainChangesNothing) {
    const std::wstring name = OwnName();
    const std::wstring application = SourceKey(L"Application", name);
    const std::wstring system = SourceKey(L"System", name);
    ASSERT_TRUE(kv::RegisterEventLogSource(name.c_str()));
    // Marks that a second call would undo if it wrote anything.
    SetDword(application, L"CategoryCount", 9);
    // The first call leaves no System key behind, so it is made again here; otherwise a second
    // removal would go unnoticed.
    CreateKey(system);

    EXPECT_TRUE(kv::RegisterEventLogSource(name.c_str()));
    EXPECT_EQ(9u, QueryValue(application, L"CategoryCount").Dword());
    EXPECT_EQ(7u, QueryValue(application, L"TypesSupported").Dword());
    EXPECT_TRUE(KeyExists(system));
}

TEST_F(EventLogSink, RegisterSourceWithoutAdministratorRightsFails) {
    const std::wstring name = OwnName();
    KvSetAdministrator(FALSE);
    EXPECT_FALSE(kv::RegisterEventLogSource(name.c_str()));
    // Restored before the check, because KeyExists would also take a denied open for a missing
    // key.
    KvSetAdministrator(TRUE);
    EXPECT_FALSE(KeyExists(SourceKey(L"Application", name)));
}

TEST_F(EventLogSink, RegisterSourceFailsWhenTheKeyCannotBeCreated) {
    const std::wstring name = OwnName();
    // The rights are in place here, so the armed error is the only reason for the key creation to
    // fail.
    kvtest::FaultScope fault(KV_FAULT(RegCreateKeyExW), ERROR_OUTOFMEMORY, 1, 0);
    EXPECT_FALSE(kv::RegisterEventLogSource(name.c_str()));
    EXPECT_FALSE(KeyExists(SourceKey(L"Application", name)));
}

// ---------------------------------------------------------------------------
// Without the source key: one debug-output line, and the sink works on.

struct KeyFailure {
    const char *what;
    bool administrator;
    DWORD fault;  // 0: none armed
    // The complete expected line, including its line break.
    const wchar_t *line;
};

const KeyFailure kKeyFailures[] = {
    {"no administrator rights", false, 0, L"WinEventLogSink(...) - RegCreateKeyEx(...) failed with error 5\n"},
    // ERROR_CAN_NOT_COMPLETE: the code is written in lower-case hexadecimal.
    {"armed fault 0x3EB", true, 0x3EB, L"WinEventLogSink(...) - RegCreateKeyEx(...) failed with error 3eb\n"},
    {"armed fault 0x8", true, ERROR_NOT_ENOUGH_MEMORY,
     L"WinEventLogSink(...) - RegCreateKeyEx(...) failed with error 8\n"},
};

TEST_F(EventLogSink, FactoryWithoutTheSourceKeyWritesOneDebugLineAndStillReports) {
    int index = 0;
    for (const KeyFailure &row : kKeyFailures) {
        SCOPED_TRACE(row.what);
        // The three rows run within one test and share its counter, so the index keeps their
        // sources apart. Without it the second row would also find the first row's event.
        const std::wstring name = OwnName(std::to_wstring(index++).c_str());
        const LONGLONG start = LatestDebugSequence();
        KvSetAdministrator(row.administrator ? TRUE : FALSE);
        // Optional, so that a row without a fault arms none, and so that the fault can be lifted
        // in the middle of the loop body.
        std::optional<kvtest::FaultScope> fault;
        if (row.fault != 0) fault.emplace(KV_FAULT(RegCreateKeyExW), row.fault, 1, 0);
        // The caller's last error comes through the sink's making unchanged.
        SetLastError(0x1234);
        auto logger = MakeLogger(name, kDefaultMask, 0);
        // Read straight after the making, before lifting the fault and restoring the rights, since
        // those calls could change the last error.
        const DWORD afterMaking = GetLastError();
        fault.reset();
        KvSetAdministrator(TRUE);

        EXPECT_EQ(afterMaking, 0x1234u);
        // Compares the whole list, so a second line from the factory would fail the row just as a
        // missing one would.
        EXPECT_EQ(std::vector<std::wstring>{row.line}, OwnDebugLinesAfter(start, L"WinEventLogSink"));
        EXPECT_FALSE(KeyExists(SourceKey(L"Application", name)));

        // The source was registered all the same: unregistered, it reports
        // to "Application".
        logger->Log(LogChannel::Info, L"reported anyway");
        std::vector<Event> events = ApplicationEventsOf(name);
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(0x4FFF0100u, events[0].header.EventID);
        EXPECT_EQ(std::vector<std::wstring>{L"Info reported anyway"}, events[0].strings);
    }
}

// The counterpart to the failure rows: with the key created normally, the factory has nothing to
// write to the debugger.
TEST_F(EventLogSink, FactoryWithAKeyWritesNoDebugLine) {
    const LONGLONG start = LatestDebugSequence();
    auto logger = MakeLogger(OwnName(), kDefaultMask, 0);
    EXPECT_TRUE(OwnDebugLinesAfter(start, L"WinEventLogSink").empty());
}

TEST_F(EventLogSink, SinkWithoutAnEventSourceDropsEveryRecord) {
    const std::wstring name = OwnName();
    // The lambda limits the fault to the making of the logger; it is lifted before the key is
    // checked and the records are logged.
    auto logger = [&name] {
        kvtest::FaultScope fault(KV_FAULT(RegisterEventSourceW), ERROR_ACCESS_DENIED, 1, 0);
        // With every mask bit set, the mask cannot be the reason why the Info record is dropped.
        return MakeLogger(name, 0xFFFFFFFFu, 0);
    }();
    // The key is made before the source is registered.
    ExpectSourceValues(SourceKey(L"Application", name));

    logger->LogError(L"lost");
    logger->Log(LogChannel::Info, L"lost too");
    EXPECT_TRUE(ApplicationEventsOf(name).empty());
}

TEST_F(EventLogSink, FailedReportLosesOnlyThatRecord) {
    const std::wstring name = OwnName();
    auto logger = MakeLogger(name, kDefaultMask, 0);
    // Armed only after the logger is made, and kept through both reports: the first one meets the
    // error, the second goes through on the same sink.
    kvtest::FaultScope fault(KV_FAULT(ReportEventW), ERROR_DISK_FULL, 1, 0);
    logger->LogError(L"lost");
    logger->LogError(L"kept");
    std::vector<Event> events = ApplicationEventsOf(name);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<std::wstring>{L"Error kept"}, events[0].strings);
}

}  // namespace
