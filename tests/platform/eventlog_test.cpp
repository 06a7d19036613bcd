// What only the layer shows of its event log and debug-output channel: an
// event's origin (process and thread), handle counts, the backup it does not
// write, fault points, the debug-output reader, and two processes reporting
// at once. What a Win32 program reads back of its events is in the portable
// suite (tests/portable/event_log_records_test.cpp).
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
#include "support/event_log_fixture.h"
#include "support/fault_scope.h"

namespace {

using kvtest::OfSource;
using kvtest::ReadLog;
using kvtest::ReadRest;
using kvtest::RegisterSource;
using kvtest::Report;
using Record = kvtest::EventRecord;

// Each byte becomes one wide character with no decoding, so the result is right only for ASCII
// text. The tags and the log name reach the child as narrow strings and come back to wide text
// through here.
std::wstring Widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }

// The tests take `source`, `logName`, `sourceName` and `OpenOwnLog()` from the fixture. They read
// the whole log and expect exactly the records they reported, so a log that already held events
// would break their counts.
class EventLogTest : public kvtest::EventLogFixture {};

TEST_F(EventLogTest, OriginNamesTheReportingProcessAndThread) {
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 7, {L"origin"}));
    const std::vector<Record> records = ReadLog(logName);
    ASSERT_EQ(1u, records.size());

    DWORD processId = 0;
    DWORD threadId = 0;
    ASSERT_TRUE(KvEventOrigin(logName.c_str(), records[0].header.RecordNumber, &processId, &threadId));
    EXPECT_EQ(GetCurrentProcessId(), processId);
    // Ties the layer's process id to the host's own pid. The two-process test below relies on this
    // when it compares an event's origin with the pids that fork returned.
    EXPECT_EQ(static_cast<DWORD>(getpid()), processId);
    EXPECT_EQ(GetCurrentThreadId(), threadId);
    // A source name finds its log, as with OpenEventLogW.
    EXPECT_TRUE(KvEventOrigin(sourceName.c_str(), records[0].header.RecordNumber, &processId, &threadId));

    SetLastError(0);
    // The log holds a single record, so a number 1000 past it names none. Clearing the last error
    // first shows that the code checked next was set by this call.
    EXPECT_FALSE(KvEventOrigin(logName.c_str(), records[0].header.RecordNumber + 1000, &processId, &threadId));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// The layer writes no backup file: a backup name is refused and the log is
// kept (Windows writes the backup, then clears).
TEST_F(EventLogTest, ClearWithABackupNameIsRefusedAndKeepsTheLog) {
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"kept"}));
    kv::unique_event_log log(OpenOwnLog());
    ASSERT_TRUE(log);
    WCHAR windows[MAX_PATH];
    ASSERT_NE(0u, GetWindowsDirectoryW(windows, MAX_PATH));
    const std::wstring fresh = std::wstring(windows) + L"\\" + logName + L".evt";
    SetLastError(0);
    EXPECT_FALSE(ClearEventLogW(log.get(), fresh.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    // The refusal must also leave no file behind at the backup's path, not even an empty one.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(fresh.c_str()));
    EXPECT_EQ(1u, ReadLog(logName).size());
}

// Whether Windows refuses an event-log closer on the other kind of handle
// is not documented; the layer keeps the two kinds apart.
TEST_F(EventLogTest, EachKindOfHandleHasItsOwnCloser) {
    // The fixture has handles of its own open, so the test compares differences from this count
    // rather than absolute numbers.
    const LONG openBefore = KvOpenHandleCount();
    HANDLE extraSource = RegisterEventSourceW(nullptr, sourceName.c_str());
    HANDLE reader = OpenOwnLog();
    ASSERT_NE(nullptr, extraSource);
    ASSERT_NE(nullptr, reader);
    EXPECT_EQ(openBefore + 2, KvOpenHandleCount());

    SetLastError(0);
    // A closer given the other kind of handle must fail and leave that handle open: the right
    // closers succeed on the same two handles further down.
    EXPECT_FALSE(CloseEventLog(extraSource));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    EXPECT_FALSE(DeregisterEventSource(reader));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

    // CloseHandle is not how an event-log handle is closed.
    CloseHandle(extraSource);
    // What CloseHandle returned is not looked at; that the source still takes a report is the
    // proof that it was not closed.
    EXPECT_TRUE(Report(extraSource, EVENTLOG_INFORMATION_TYPE, 1, {L"still open"}));

    EXPECT_TRUE(DeregisterEventSource(extraSource));
    EXPECT_TRUE(CloseEventLog(reader));
    EXPECT_EQ(openBefore, KvOpenHandleCount());
    // This test opens no handle after the two closes, so both old values should now be unknown to
    // their own closers as well.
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
    // The fault scope is still alive here, so this success shows that the armed fault was used up
    // by the first call and does not last as long as the scope.
    kv::unique_event_source next(RegisterEventSourceW(nullptr, sourceName.c_str()));
    EXPECT_TRUE(next);
}

TEST_F(EventLogFaultTest, FailedReportIsNotKeptAndFailedReadDoesNotMoveTheReader) {
    // Reported before the fault is armed, so that the log has one good record to tell apart from
    // the lost one.
    ASSERT_TRUE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 1, {L"kept"}));
    kvtest::FaultScope reportFault(KV_FAULT(ReportEventW), ERROR_DISK_FULL, 1, 0);
    SetLastError(0);
    EXPECT_FALSE(Report(source.get(), EVENTLOG_INFORMATION_TYPE, 2, {L"lost"}));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), GetLastError());

    kv::unique_event_log log(OpenOwnLog());
    // Armed only for the direct read below, which uses it up; the reads inside ReadRest then run
    // normally.
    kvtest::FaultScope readFault(KV_FAULT(ReadEventLogW), ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    std::vector<uint8_t> buffer(4096);
    DWORD read = 0;
    DWORD needed = 0;
    SetLastError(0);
    EXPECT_FALSE(ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(), 4096,
                               &read, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());

    // Goes on with the same handle on purpose. Had the failed read moved its position, "kept"
    // would be skipped; a freshly opened log would start at the beginning and hide that. The count
    // of one also shows that "lost" was never stored.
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
    // `lines` and `texts` run in parallel: entry i of both belongs to the same debug line, and
    // code that filters one must filter the other.
    std::vector<KV_DEBUG_LINE> lines;
    std::vector<std::wstring> texts;
    // The default never stops the reading, as no count of lines reaches it.
    size_t stopAfter = SIZE_MAX;
};

// Stores the line first and then decides whether to go on, so the line that stops the reading is
// kept too. With stopAfter 2, the first line gives 1 < 2 and goes on, the second gives 2 < 2 and
// stops.
BOOL Capture(const KV_DEBUG_LINE *line, void *context) {
    auto *capture = static_cast<DebugCapture *>(context);
    capture->lines.push_back(*line);
    capture->texts.emplace_back(line->text);
    capture->lines.back().text = nullptr;  // valid only during the call
    return capture->lines.size() < capture->stopAfter;
}

// The lines this process wrote after `after`.
DebugCapture OwnLinesAfter(LONGLONG after) {
    // The debug output is shared between processes, so everything after the given sequence is read
    // and then filtered by process id. This lets a test compare its own lines exactly even if
    // another process writes meanwhile.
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

// Reads everything from 0 and keeps only the returned sequence, that of the last line passed.
// Tests take it as their starting mark before they write, so earlier lines stay out of their
// results.
LONGLONG LatestDebugSequence() {
    DebugCapture all;
    return KvReadDebugOutput(0, Capture, &all);
}

TEST(DebugOutput, LinesAreReadBackWithTheirProcessThreadAndTime) {
    const LONGLONG start = LatestDebugSequence();
    // Covers a plain line, one that ends in a newline, an empty one, which still counts as a line,
    // and characters outside ASCII, the last of them outside the 16-bit range.
    const std::vector<std::wstring> texts = {L"Info first record", L"Error with line end\n", L"",
                                             L"wide \u00fc\u4e2d\U0001F600"};
    const long long before = static_cast<long long>(std::time(nullptr)) * 1000;
    for (const std::wstring &text : texts) OutputDebugStringW(text.c_str());
    // std::time gives whole seconds while the lines carry milliseconds, so the upper bound is
    // rounded up by one second. A line written at 10.700 s must lie between 10000 and 11000.
    const long long after = (static_cast<long long>(std::time(nullptr)) + 1) * 1000;

    const DebugCapture own = OwnLinesAfter(start);
    EXPECT_EQ(texts, own.texts);
    ASSERT_EQ(texts.size(), own.lines.size());
    for (size_t i = 0; i < own.lines.size(); ++i) {
        EXPECT_EQ(static_cast<DWORD>(getpid()), own.lines[i].processId);
        EXPECT_EQ(GetCurrentThreadId(), own.lines[i].threadId);
        EXPECT_GE(own.lines[i].timeMs, before);
        EXPECT_LE(own.lines[i].timeMs, after);
        // Sequences rise strictly: the first line must lie past the starting mark, each later one
        // past the line before it.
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
    // The sequence returned is that of the line at which the callback stopped, so passing it back
    // as the new start neither repeats nor skips a line.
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
    // A nonzero marker, so that both clearing the last error and overwriting it would be noticed.
    SetLastError(ERROR_FILE_NOT_FOUND);
    OutputDebugStringW(L"does not touch the last error");
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(DebugOutput, ArmedFaultLosesTheLineSilently) {
    const LONGLONG start = LatestDebugSequence();
    kvtest::FaultScope fault(KV_FAULT(OutputDebugStringW), ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    // Differs from the armed error on purpose: if the fault's own code leaked into the last error,
    // the check after the call would see it.
    SetLastError(ERROR_FILE_NOT_FOUND);
    OutputDebugStringW(L"lost");
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    OutputDebugStringW(L"kept");
    EXPECT_EQ(std::vector<std::wstring>{L"kept"}, OwnLinesAfter(start).texts);
}

TEST(DebugOutput, EchoesToStderrOnlyWhenAsked) {
    // The environment the tests run in may already hold the variable. It is changed again within
    // this same process, so the layer has to notice a new value after earlier calls.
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
// These four variables carry the child's whole role. If any is missing, as in an ordinary run of
// the suite, the child's test skips itself.
constexpr char kChildLogVar[] = "KV_EVENTLOG_CHILD_LOG";
constexpr char kChildTagVar[] = "KV_EVENTLOG_CHILD_TAG";
constexpr char kChildReadyVar[] = "KV_EVENTLOG_CHILD_READY_FD";
constexpr char kChildStartVar[] = "KV_EVENTLOG_CHILD_START_FD";

// Shared by the child that writes the text and the parent that checks it; tag "alpha" and number 3
// give "alpha event 3".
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
    // Sent only once the source is open, so that setting up is over before the series of reports
    // begins.
    ASSERT_EQ(1, write(std::atoi(readyFd), &ready, 1));
    char go = 0;
    // Nothing is ever written to this pipe. The read blocks until the last write end is closed and
    // then returns 0, which releases both children together.
    ASSERT_EQ(0, read(std::atoi(startFd), &go, 1));  // both are ready: the parent closes its end
    const std::wstring wideTag = Widen(tag);
    for (int i = 0; i < kChildEvents; ++i) {
        const std::wstring text = ChildText(wideTag, i);
        std::vector<uint8_t> data(sizeof(int));
        std::memcpy(data.data(), &i, sizeof(int));
        // Widen makes one wide character per byte, so the wide tag's length is also the narrow
        // tag's. With a four-byte int, "alpha" gives 4 + 5 = 9 bytes of data.
        data.insert(data.end(), tag, tag + wideTag.size());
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
    // Pointers are taken only after the last push_back: growing the vector could move the strings
    // and leave earlier pointers dangling. `variables` must also outlive the execve call.
    for (std::string &variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const char *argv[] = {"/proc/self/exe", "--gtest_filter=EventLogChildProcess.ReportsItsSeries", nullptr};

    const pid_t pid = fork();
    if (pid != 0) return pid;
    execve(argv[0], const_cast<char **>(argv), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and buffered output copied from
    // the parent, and the nonzero status makes the parent's check on the child fail.
    _exit(127);
}

TEST(EventLogConcurrency, TwoProcessesReportingAtOnceLoseAndTearNothing) {
    const std::wstring log = kvtest::EventTestName(L".Log");
    RegisterSource(log, log + L".Source");
    const LONGLONG debugStart = LatestDebugSequence();

    // Each child says when it is ready; both start when the parent closes
    // the start pipe, so their reports overlap.
    int ready[2];
    int start[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(start));
    fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    // A child must not keep a write end of the start pipe across exec: it would hold its own read,
    // or its sibling's, open for ever. The other two ends stay open through exec, under the
    // numbers passed in the environment.
    fcntl(start[1], F_SETFD, FD_CLOEXEC);
    const char *tags[] = {"alpha", "beta"};
    pid_t children[2];
    for (int c = 0; c < 2; ++c) children[c] = StartChild(log, tags[c], ready[1], start[0]);
    // With the parent's own copy closed, the loop below sees end of file if a child dies before it
    // is ready, instead of waiting for ever.
    close(ready[1]);
    close(start[0]);
    char signals[2];
    size_t signalled = 0;
    // One read may bring one byte or both, so it asks only for what is still missing. Only the
    // number of bytes matters, so overwriting `signals` does no harm.
    for (ssize_t got = 0; signalled < 2 && (got = read(ready[0], signals, 2 - signalled)) > 0;) signalled += got;
    close(ready[0]);
    // Lets the children go. It comes after both have signalled, or after the loop gave up, in
    // which case a child still waiting is released and can be waited for.
    close(start[1]);
    EXPECT_EQ(2u, signalled);
    for (pid_t child : children) {
        int status = 0;
        // Both children must have ended before the log and the debug output are read, or the
        // counts could come up short.
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    const std::vector<Record> records = ReadLog(log);
    ASSERT_EQ(2u * kChildEvents, records.size());
    // next[c] is the number of child c's events seen so far, and so also the number its next event
    // must carry. The two series may interleave in any way.
    int next[2] = {0, 0};
    for (size_t r = 0; r < records.size(); ++r) {
        const Record &record = records[r];
        if (r > 0) {
            EXPECT_GT(record.header.RecordNumber, records[r - 1].header.RecordNumber);
        }
        ASSERT_EQ(2u, record.strings.size());
        const int c = record.strings[1] == L"alpha" ? 0 : 1;
        // Any tag other than "alpha" was taken as the second child's, so a torn tag is caught
        // here.
        ASSERT_EQ(Widen(tags[c]), record.strings[1]);
        // Each child's events arrive whole and in the order it reported them.
        const int i = next[c]++;
        EXPECT_EQ(static_cast<DWORD>(i), record.header.EventID);
        EXPECT_EQ(ChildText(Widen(tags[c]), i), record.strings[0]);
        // Stops the test before the copies below could read past the end of data that was cut
        // short.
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
            // The parent and unrelated processes may write lines too, so only those with a child's
            // pid are counted, each child's against its own running number.
            if (debug.lines[i].processId != static_cast<DWORD>(children[c])) continue;
            EXPECT_EQ(ChildText(Widen(tags[c]), lines[c]), debug.texts[i]);
            ++lines[c];
        }
    }
    EXPECT_EQ(kChildEvents, lines[0]);
    EXPECT_EQ(kChildEvents, lines[1]);
}

}  // namespace
