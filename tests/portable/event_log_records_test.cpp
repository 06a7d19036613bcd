// The event log as a Win32 program reads it back: every field of what was
// reported, which log a source reports to and a name opens, the record's
// layout in the buffer, the buffer contract of ReadEventLogW, sequential,
// seek and backward reads, clearing, and the refusals of ReportEventW.
// Under Wine, which keeps no event log, each test skips.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <string>
#include <vector>

#include "support/event_log_fixture.h"
#include "support/wine.h"

namespace {

using kvtest::EventTestName;
using kvtest::OfSource;
using kvtest::ReadLog;
using kvtest::ReadRest;
using kvtest::RegisterSource;
using kvtest::Report;
using Record = kvtest::EventRecord;

constexpr DWORD kServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE

Record ParseRecord(const uint8_t *at) { return kvtest::ParseEventRecord(at); }

// The size passed in counts the terminating null and the one handed back does not, so the string
// built from it ends at the last letter of the name.
std::wstring ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    EXPECT_TRUE(GetComputerNameW(name, &size)) << GetLastError();
    return std::wstring(name, size);
}

// Each test reads the log back; the fixture skips under Wine, which keeps
// none.
class EventLogRecords : public kvtest::EventLogFixture {
protected:
    // The check comes before the base set-up, which is not needed where there is no log to read.
    void SetUp() override {
        KVTEST_SKIP_IF_NO_EVENT_LOG();
        kvtest::EventLogFixture::SetUp();
    }
};

// These tests choose the log themselves, so they register their own sources instead of using the
// fixture's. System and Application are shared with the rest of the machine, so records there are
// counted by source and never in total.
class EventLogSelection : public testing::Test {
protected:
    void SetUp() override { KVTEST_SKIP_IF_NO_EVENT_LOG(); }
};

// One event as it is handed to Report. The fields have the types the record is parsed into, so
// each can be compared directly after reading back.
struct ReportedEvent {
    WORD type;
    WORD category;
    DWORD id;
    std::vector<std::wstring> strings;
    std::vector<uint8_t> data;
};

// Rounds up to a multiple of four and leaves multiples as they are: 57 becomes 60, and 60 stays
// 60.
size_t Aligned(size_t size) { return (size + 3) & ~size_t(3); }

TEST_F(EventLogRecords, EveryEventIsReadBackExactly) {
    // The events cover the edges of each field: no strings and no data, an empty string between
    // two others, characters beyond ASCII, data of zero bytes only, a line break, and the largest
    // category and id. The empty string must not be taken for the end of the strings.
    const std::vector<ReportedEvent> events = {
        {EVENTLOG_INFORMATION_TYPE, 0, 0x4FFF0100, {L"Info one record"}, std::vector<uint8_t>(56, 0xA5)},
        {EVENTLOG_ERROR_TYPE, 2, 0xCFFF0300, {}, {}},
        {EVENTLOG_WARNING_TYPE, 1, 0x8FFF0200, {L"first", L"", L"third with \u00e9\u4e2d"}, {0x00}},
        {EVENTLOG_AUDIT_FAILURE, 0xFFFF, 0xFFFFFFFF, {L"x"}, {1, 2, 3, 4, 5}},
        {EVENTLOG_SUCCESS, 0, 0, {L"line\nbreak"}, {0, 0, 0}},
    };
    // Event times are whole seconds since 1970, as std::time gives them. All the calls may fall
    // within one second, so the bounds are compared inclusively.
    const DWORD before = static_cast<DWORD>(std::time(nullptr));
    for (const ReportedEvent &event : events) {
        ASSERT_TRUE(Report(source.get(), event.type, event.id, event.strings, event.data, event.category))
            << GetLastError();
    }
    const DWORD after = static_cast<DWORD>(std::time(nullptr));

    const std::vector<Record> records = ReadLog(logName);
    // The log belongs to this test alone, so the total count can be compared. It is asserted
    // because the loop indexes both vectors together.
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
        EXPECT_EQ(ComputerName(), record.computer);
        EXPECT_GE(record.header.TimeGenerated, before);
        EXPECT_LE(record.header.TimeGenerated, after);
        EXPECT_EQ(record.header.TimeGenerated, record.header.TimeWritten);
        EXPECT_EQ(0u, record.header.UserSidLength);
        // Record numbers are only required to grow; the test does not rely on where they start.
        if (i > 0) {
            EXPECT_GT(record.header.RecordNumber, records[i - 1].header.RecordNumber);
        }
    }
}

// 31839 characters is the most one string may have; ReportRejectsBadArgumentsAndStoresNothing
// shows that one more is refused. The short string in front makes sure the long one is found
// behind another.
TEST_F(EventLogRecords, LongestInsertionStringIsKeptWhole) {
    const std::wstring longest(31839, L'w');
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"short", longest}));
    const std::vector<Record> records = ReadLog(logName);
    ASSERT_EQ(1u, records.size());
    ASSERT_EQ(2u, records[0].strings.size());
    EXPECT_EQ(longest, records[0].strings[1]);
}

TEST_F(EventLogSelection, RegisteredSourceReportsToItsLogAndOthersToApplication) {
    const std::wstring systemSource = EventTestName(L".SystemSource");
    const std::wstring applicationSource = EventTestName(L".ApplicationSource");
    const std::wstring unregistered = EventTestName(L".Unregistered");
    RegisterSource(L"System", systemSource);
    RegisterSource(L"Application", applicationSource);

    // The third name was never registered, so its events are expected in Application.
    for (const std::wstring &name : {systemSource, applicationSource, unregistered}) {
        kv::unique_event_source source(RegisterEventSourceW(nullptr, name.c_str()));
        ASSERT_TRUE(source) << GetLastError();
        ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {name}));
    }

    // Both logs are read after all three reports, so each source can be checked for presence in
    // one log and for absence in the other.
    const std::vector<Record> system = ReadLog(L"System");
    const std::vector<Record> application = ReadLog(L"Application");
    EXPECT_EQ(1u, OfSource(system, systemSource).size());
    EXPECT_EQ(0u, OfSource(application, systemSource).size());
    EXPECT_EQ(1u, OfSource(application, applicationSource).size());
    EXPECT_EQ(0u, OfSource(system, applicationSource).size());
    EXPECT_EQ(1u, OfSource(application, unregistered).size());
    EXPECT_EQ(0u, OfSource(system, unregistered).size());
}

TEST_F(EventLogSelection, SourceNameMatchesRegistrationInAnyCase) {
    const std::wstring source = EventTestName(L".Source");
    RegisterSource(L"System", source);
    // The suffix has small letters, so the upper-case name is sure to differ from the registered
    // one and a comparison by exact case would miss it.
    std::wstring shouted = source;
    for (wchar_t &c : shouted) c = static_cast<wchar_t>(towupper(c));

    kv::unique_event_source handle(RegisterEventSourceW(nullptr, shouted.c_str()));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(Report(handle.get(), EVENTLOG_WARNING_TYPE, 2, {L"loud"}));
    // The record carries the name as the reporter gave it.
    EXPECT_EQ(1u, OfSource(ReadLog(L"System"), shouted).size());
}

TEST_F(EventLogSelection, NameGivenToOpenEventLogSelectsTheLog) {
    const std::wstring ownLog = EventTestName(L".Log");
    const std::wstring ownSource = EventTestName(L".Source");
    const std::wstring systemSource = EventTestName(L".SystemSource");
    RegisterSource(ownLog, ownSource);
    RegisterSource(L"System", systemSource);
    // One record for each source is enough: finding it tells which log a name opened.
    for (const std::wstring &name : {ownSource, systemSource}) {
        kv::unique_event_source source(RegisterEventSourceW(nullptr, name.c_str()));
        ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {name}));
    }

    // Each case opens a log by some name and looks there for the record of one source. A count of
    // one means the right log was opened, and a count of zero that it was another.
    struct Case {
        std::wstring openedAs;
        std::wstring expectedSource;  // a record that only the selected log holds
        bool holdsIt;
    };
    std::wstring ownLogInOtherCase = ownLog;
    for (wchar_t &c : ownLogInOtherCase) c = static_cast<wchar_t>(towlower(c));
    // The last two cases open a name that is neither a log nor a source. It falls back to
    // Application, which holds neither record, so both counts must be zero.
    const std::vector<Case> cases = {
        {ownLog, ownSource, true},             // a log's own name
        {ownLogInOtherCase, ownSource, true},  // in any case
        {ownSource, ownSource, true},          // a source opens its log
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

TEST_F(EventLogSelection, OnlyThisComputerHasAnEventLog) {
    const std::wstring name = EventTestName();
    const std::wstring computer = ComputerName();
    std::wstring lower = computer;
    for (wchar_t &c : lower) c = static_cast<wchar_t>(towlower(c));
    // An empty name, the bare name, and the name after two backslashes in either case all mean the
    // local machine.
    const std::wstring thisComputer[] = {L"", computer, L"\\\\" + computer, L"\\\\" + lower};
    for (size_t i = 0; i < std::size(thisComputer); ++i) {
        kv::unique_event_source source(RegisterEventSourceW(thisComputer[i].c_str(), name.c_str()));
        EXPECT_TRUE(source) << i;
        kv::unique_event_log log(OpenEventLogW(thisComputer[i].c_str(), L"Application"));
        EXPECT_TRUE(log) << i;
    }
    // The last error is cleared first so that a code left by an earlier call cannot pass for the
    // one expected here.
    SetLastError(0);
    EXPECT_EQ(nullptr, RegisterEventSourceW(L"\\\\ELSEWHERE", name.c_str()));
    EXPECT_EQ(kServerUnavailable, GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenEventLogW(L"\\\\ELSEWHERE", L"Application"));
    EXPECT_EQ(kServerUnavailable, GetLastError());
}

// Works out every offset of a record independently and compares it with what the header says.
// After the fixed header come the source name, the computer name, the strings, the data, the
// padding and a repeat of the length.
TEST_F(EventLogRecords, RecordLaysOutNamesStringsDataPaddingAndClosingLength) {
    const std::vector<uint8_t> data = {0x11, 0x22, 0x33};
    ASSERT_TRUE(Report(source.get(), EVENTLOG_ERROR_TYPE, 0xC0FF0600, {L"a", L"bc"}, data));
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 0x40FF0400, {}, {}));

    kv::unique_event_log log(OpenOwnLog());
    // The filler is not zero, so the zero padding checked below must have been written by the read
    // itself.
    std::vector<uint8_t> buffer(4096, 0xEE);
    DWORD read = 0;
    DWORD needed = 0;
    ASSERT_TRUE(ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &read, &needed));

    EVENTLOGRECORD first;
    // The header is copied out, so reading its fields does not depend on the alignment of the byte
    // buffer.
    std::memcpy(&first, buffer.data(), sizeof(first));
    const size_t w = sizeof(WCHAR);
    const size_t computerName = sizeof(EVENTLOGRECORD) + (sourceName.size() + 1) * w;
    const std::wstring computer = ComputerName();
    // With a source name of 10 characters the computer name starts at 56 + 11 * 2 = 78. A computer
    // name of 5 characters ends at 78 + 6 * 2 = 90, which is rounded up to 92.
    const size_t sid = Aligned(computerName + (computer.size() + 1) * w);
    EXPECT_EQ(56u, sizeof(EVENTLOGRECORD));
    EXPECT_EQ(0x654c664cu, first.Reserved);
    // The extra character takes the terminating null into the comparison.
    EXPECT_EQ(0, std::wmemcmp(reinterpret_cast<const wchar_t *>(buffer.data() + computerName), computer.c_str(),
                              computer.size() + 1));
    EXPECT_EQ(sid, first.UserSidOffset);
    EXPECT_EQ(0u, first.UserSidLength);
    // No user is recorded, so the strings begin where the SID would have been.
    EXPECT_EQ(sid, first.StringOffset);
    EXPECT_EQ(2u, first.NumStrings);
    // The strings take 2 and 3 characters with their nulls, 10 bytes in all. Strings that start at
    // 92 put the data at 102.
    EXPECT_EQ(first.StringOffset + (2 + 3) * w, first.DataOffset);
    EXPECT_EQ(3u, first.DataLength);
    EXPECT_EQ(0, std::memcmp(buffer.data() + first.DataOffset, data.data(), data.size()));
    // Three bytes of data at 102 end at 105, padding brings that to 108, and the closing DWORD
    // makes a record of 112 bytes.
    const size_t padded = Aligned(first.DataOffset + first.DataLength);
    EXPECT_EQ(padded + sizeof(DWORD), first.Length);
    EXPECT_EQ(0u, first.Length % sizeof(DWORD));
    for (size_t at = first.DataOffset + first.DataLength; at < padded; ++at) EXPECT_EQ(0, buffer[at]) << at;
    DWORD closing = 0;
    // The length stands at the end as well, so a reader can step backwards from one record to the
    // one before.
    std::memcpy(&closing, buffer.data() + first.Length - sizeof(DWORD), sizeof(DWORD));
    EXPECT_EQ(first.Length, closing);

    // The next record follows at once, laid out by the same rules.
    const Record second = ParseRecord(buffer.data() + first.Length);
    EXPECT_EQ(first.Length + second.header.Length, read);
    EXPECT_EQ(0x40FF0400u, second.header.EventID);
    EXPECT_EQ(0u, second.header.NumStrings);
    EXPECT_EQ(0u, second.header.DataLength);
    // Without strings and data both offsets are the same. That offset is already a multiple of
    // four, so only the closing length follows it.
    EXPECT_EQ(second.header.StringOffset, second.header.DataOffset);
    EXPECT_EQ(second.header.Length, second.trailingLength);
    EXPECT_EQ(second.header.DataOffset + sizeof(DWORD), second.header.Length);
}

// Calls that fail for lack of room must leave the reader where it was. The same handle is
// therefore used throughout, and the first record must still come out once the buffer is large
// enough.
TEST_F(EventLogRecords, BufferTooSmallForTheNextRecordNamesItsSizeAndKeepsThePlace) {
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"the first record"}));
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 2, {L"the second"}));
    kv::unique_event_log log(OpenOwnLog());
    const DWORD flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;

    // The odd starting value shows that the failing call sets the count to zero and does not
    // merely leave it alone.
    DWORD read = 99;
    DWORD needed = 0;
    SetLastError(0);
    ASSERT_FALSE(ReadEventLogW(log.get(), flags, 0, nullptr, 0, &read, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(0u, read);
    const DWORD firstSize = needed;
    EXPECT_GT(firstSize, sizeof(EVENTLOGRECORD));

    // One byte short is the nearest miss, and the size asked for must be the same as before.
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

    // Reads on with the same handle, so only the record that did not fit is left.
    const std::vector<Record> rest = ReadRest(log.get());
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(2u, rest[0].header.EventID);
}

TEST_F(EventLogRecords, EmptyAndFinishedLogsReportEndOfFileAndLaterEventsAreReadOn) {
    kv::unique_event_log log(OpenOwnLog());
    std::vector<uint8_t> buffer(4096);
    DWORD read = 0;
    DWORD needed = 0;
    const DWORD flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
    SetLastError(0);
    // An empty log and a log read to its end give the same answer, so a reading loop needs only
    // one condition to stop.
    EXPECT_FALSE(ReadEventLogW(log.get(), flags, 0, buffer.data(), 4096, &read, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
    EXPECT_EQ(0u, read);

    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"one"}));
    // ReadRest takes the handle to the end, which the next call confirms with another end of file.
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

TEST_F(EventLogRecords, ClearEmptiesTheLogAndRefusesABackupBeforeClearingAnything) {
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"kept"}));
    kv::unique_event_log log(OpenOwnLog());
    ASSERT_TRUE(log);

    // A backup file that exists already is refused before anything is
    // cleared (ClearEventLogW: "the function fails" when it exists).
    WCHAR windows[MAX_PATH];
    // The Windows folder is a path that is sure to exist, so it serves as a backup name that must
    // be refused.
    ASSERT_NE(0u, GetWindowsDirectoryW(windows, MAX_PATH));
    SetLastError(0);
    EXPECT_FALSE(ClearEventLogW(log.get(), windows));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    EXPECT_EQ(1u, ReadLog(logName).size());

    // Without a backup name the records are simply dropped.
    ASSERT_TRUE(ClearEventLogW(log.get(), nullptr));
    EXPECT_TRUE(ReadLog(logName).empty());
    // Other logs keep their records.
    kv::unique_event_source other(RegisterEventSourceW(nullptr, (sourceName + L".Elsewhere").c_str()));
    ASSERT_TRUE(Report(other.get(), EVENTLOG_INFORMATION_TYPE, 5, {L"elsewhere"}));
    ASSERT_TRUE(ClearEventLogW(log.get(), nullptr));
    EXPECT_EQ(1u, OfSource(ReadLog(L"Application"), sourceName + L".Elsewhere").size());

    // The handle reads what is reported after the clear.
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 2, {L"after"}));
    // This handle was opened before both clears and has read nothing so far, so it must start with
    // the new record.
    const std::vector<Record> after = ReadRest(log.get());
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(2u, after[0].header.EventID);

    SetLastError(0);
    // A handle for reporting is not a handle to a log, so clearing through it is refused.
    EXPECT_FALSE(ClearEventLogW(source.get(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(EventLogRecords, SequentialReadsContinueAfterTheLastRecordReturned) {
    // Equal strings make records of equal size, which the divisions and steps below depend on.
    for (DWORD id = 1; id <= 5; ++id) ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, id, {L"same"}));
    kv::unique_event_log log(OpenOwnLog());
    std::vector<uint8_t> probe(1);
    DWORD read = 0;
    DWORD recordSize = 0;
    // A buffer of one byte cannot hold a record, so the call fails and leaves the size of one in
    // recordSize.
    ASSERT_FALSE(ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, probe.data(), 1, &read,
                               &recordSize));

    // Room for two records a call: 2, 2, 1, then the end.
    std::vector<DWORD> ids;
    std::vector<size_t> perCall;
    // The half record of extra room must stay unused: with records of 120 bytes the buffer has
    // 300, and a call returns 240.
    std::vector<uint8_t> buffer(2 * recordSize + recordSize / 2);
    DWORD needed = 0;
    // The limit of ten calls ends the loop even if the reader never moved on. Nothing runs between
    // the failing read and the check of its error below.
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

TEST_F(EventLogRecords, SeekReadStartsAtTheRecordAndSequentialReadsGoOnFromThere) {
    for (DWORD id = 1; id <= 4; ++id) ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, id, {L"x"}));
    // The record numbers are taken from a first reading, because a log need not start counting at
    // one.
    const std::vector<Record> all = ReadLog(logName);
    ASSERT_EQ(4u, all.size());
    kv::unique_event_log log(OpenOwnLog());

    // All four records have the same string and so the same size, which makes this buffer hold
    // exactly one.
    std::vector<uint8_t> buffer(all[0].header.Length);  // one record a call
    DWORD read = 0;
    DWORD needed = 0;
    // The third record is returned itself, not the one after it, and the sequential read that
    // follows yields only the fourth.
    ASSERT_TRUE(ReadEventLogW(log.get(), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, all[2].header.RecordNumber,
                              buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed));
    EXPECT_EQ(3u, ParseRecord(buffer.data()).header.EventID);
    std::vector<Record> rest = ReadRest(log.get());
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(4u, rest[0].header.EventID);

    // The seek also works after the reader has reached the end. Backwards from the second record,
    // only the first one remains.
    ASSERT_TRUE(ReadEventLogW(log.get(), EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, all[1].header.RecordNumber,
                              buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed));
    EXPECT_EQ(2u, ParseRecord(buffer.data()).header.EventID);
    rest = ReadRest(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ);
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(1u, rest[0].header.EventID);

    SetLastError(0);
    // A number beyond the last record is a wrong argument and not the end of the file.
    EXPECT_FALSE(ReadEventLogW(log.get(), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ,
                               all[3].header.RecordNumber + 1000, buffer.data(), static_cast<DWORD>(buffer.size()),
                               &read, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(EventLogRecords, BackwardReadsGiveTheNewestFirst) {
    for (DWORD id = 1; id <= 3; ++id) ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, id, {L"x"}));
    kv::unique_event_log log(OpenOwnLog());
    // A newly opened handle that reads backwards starts at the newest record, with no seek needed
    // before.
    const std::vector<Record> records = ReadRest(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ);
    std::vector<DWORD> ids;
    for (const Record &record : records) ids.push_back(record.header.EventID);
    EXPECT_EQ((std::vector<DWORD>{3, 2, 1}), ids);
}

TEST_F(EventLogRecords, ReadFlagsMustNameOneWayAndOneDirection) {
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"x"}));
    kv::unique_event_log log(OpenOwnLog());
    std::vector<uint8_t> buffer(4096);
    DWORD read = 0;
    DWORD needed = 0;
    // In turn: nothing at all, a way without a direction, a direction without a way, both ways at
    // once, and both directions at once. The casts give the list a single type.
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

TEST_F(EventLogRecords, ReportRejectsBadArgumentsAndStoresNothing) {
    // One character more than the longest string that LongestInsertionStringIsKeptWhole stores.
    const std::wstring tooLong(31840, L'x');
    // The bad string stands second here and in withNull, so checking only the first would not find
    // it.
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
    // In the first and the last case the count or size promises something that the null pointer
    // does not deliver.
    const Case cases[] = {
        {"strings missing", 1, nullptr, 0, nullptr},
        {"a string missing", 2, withNull, 0, nullptr},
        {"a string too long", 2, tooLongStrings, 0, nullptr},
        {"data missing", 1, one, 8, nullptr},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_FALSE(
            ReportEventW(source.get(), EVENTLOG_ERROR_TYPE, 0, 1, nullptr, c.numStrings, c.dataSize, c.strings, c.data))
            << c.what;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << c.what;
    }
    // The good string in front of a bad one must not leave a partial record behind.
    EXPECT_TRUE(ReadLog(logName).empty());
}

TEST_F(EventLogRecords, ReportNeedsAnOpenEventSource) {
    // The reader is opened before the source is closed, so it cannot be given the same handle
    // value as the closed one.
    kv::unique_event_log reader(OpenOwnLog());
    HANDLE gone = RegisterEventSourceW(nullptr, sourceName.c_str());
    ASSERT_TRUE(DeregisterEventSource(gone));
    LPCWSTR one[] = {L"x"};
    // None of the four can be reported to: no handle, the invalid value, a handle opened for
    // reading a log, and a source that was already closed.
    for (HANDLE handle : {HANDLE(nullptr), INVALID_HANDLE_VALUE, reader.get(), gone}) {
        SetLastError(0);
        EXPECT_FALSE(ReportEventW(handle, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    }
    EXPECT_TRUE(ReadLog(logName).empty());
}

}  // namespace
