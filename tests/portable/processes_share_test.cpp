// What the processes of one machine share, seen by a Win32 program and a
// second process (the probe): sharing modes, byte-range locks, named
// mutexes and their namespaces, FILE_APPEND_DATA, programs that are being
// written, and one log file written by two processes at once.
#include <gtest/gtest.h>

#include <cwctype>
#include <map>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "probe_process.h"
#include "support/driver_fixture.h"
#include "support/wine.h"

namespace {

using namespace probetest;

class SharedTest : public ProbeTest {
protected:
    // A file written anew with `bytes` whose first ten bytes a probe process
    // holds locked until it is let go.
    Probe LockedByAProbe(const std::wstring &path, const std::string &bytes) {
        WriteAll(path, bytes);
        const std::wstring signal = Signal();
        return Start(L"lock " + Quoted(path) + L" 0 " + Hex(10) + L" " + Quoted(signal), signal);
    }

    static kv::unique_hfile OpenForReadingAndWriting(const std::wstring &path) {
        return kv::unique_hfile(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
};

// ---------------------------------------------------------------------------
// Sharing modes hold between processes.

struct SharingRow {
    const char *label;
    DWORD heldAccess;
    DWORD heldShare;
    DWORD access;
    DWORD share;
    bool opens;
};

TEST_F(SharedTest, AnotherProcesssOpenDecidesByBothSidesSharing) {
    const SharingRow rows[] = {
        {"reader that does not share writing keeps a writer out", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE,
         kShareAll, false},
        {"reader that shares writing lets a writer in", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE,
         kShareAll, true},
        {"writer is kept out by a reader that does not share writing", GENERIC_WRITE, kShareAll, GENERIC_READ,
         FILE_SHARE_READ, false},
        {"two readers that share reading", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {"exclusive opener keeps every reader out", GENERIC_READ | GENERIC_WRITE, 0, GENERIC_READ, kShareAll, false},
        {"appender counts as a writer", FILE_APPEND_DATA, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
    };
    for (const SharingRow &row : rows) {
        SCOPED_TRACE(row.label);
        const std::wstring path = File(L"sharing");
        WriteAll(path, "shared");
        const std::wstring signal = Signal();
        Probe holder = Start(
            L"open " + Quoted(path) + L" " + Hex(row.heldAccess) + L" " + Hex(row.heldShare) + L" " + Quoted(signal),
            signal);
        if (!Holding(holder)) continue;
        {
            kv::unique_hfile file(CreateFileW(path.c_str(), row.access, row.share, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
            const DWORD error = GetLastError();
            EXPECT_EQ(static_cast<bool>(file), row.opens);
            if (!row.opens) {
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            }
        }
        EXPECT_EQ(Finish(holder), 0u);
        // Once the holder is gone, its sharing is too.
        kv::unique_hfile after(
            CreateFileW(path.c_str(), row.access, row.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        EXPECT_TRUE(after) << GetLastError();
    }
}

TEST_F(SharedTest, FileOpenWithoutDeleteSharingInAnotherProcessIsNotDeleted) {
    const std::wstring path = File(L"kept");
    WriteAll(path, "kept");
    const std::wstring signal = Signal();
    Probe holder = Start(L"open " + Quoted(path) + L" " + Hex(GENERIC_READ) + L" " +
                             Hex(FILE_SHARE_READ | FILE_SHARE_WRITE) + L" " + Quoted(signal),
                         signal);
    ASSERT_TRUE(Holding(holder));
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(Finish(holder), 0u);
    EXPECT_TRUE(DeleteFileW(path.c_str())) << GetLastError();
}

// ---------------------------------------------------------------------------
// Byte-range locks hold between processes, and end with their process.

TEST_F(SharedTest, AnotherProcesssLockKeepsOverlappingLocksAndReadsOut) {
    const std::wstring path = File(L"locked");
    Probe holder = LockedByAProbe(path, std::string(64, 'd'));
    ASSERT_TRUE(Holding(holder));

    kv::unique_hfile file = OpenForReadingAndWriting(path);
    ASSERT_TRUE(file) << GetLastError();
    struct Row {
        const char *label;
        DWORD offset;
        DWORD length;
        DWORD flags;
        bool granted;
    };
    const Row rows[] = {
        {"overlapping exclusive", 8, 4, LOCKFILE_EXCLUSIVE_LOCK, false},
        {"overlapping shared", 0, 1, 0, false},
        {"right after the range", 16, 4, LOCKFILE_EXCLUSIVE_LOCK, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        OVERLAPPED at{};
        at.Offset = row.offset;
        BOOL locked = LockFileEx(file.get(), row.flags | LOCKFILE_FAIL_IMMEDIATELY, 0, row.length, 0, &at);
        EXPECT_EQ(locked != FALSE, row.granted);
        if (!row.granted) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
        }
        if (locked) {
            EXPECT_TRUE(UnlockFileEx(file.get(), 0, row.length, 0, &at));
        }
    }
    EXPECT_EQ(Finish(holder), 0u);
    OVERLAPPED at{};
    EXPECT_TRUE(LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &at))
        << GetLastError();
    EXPECT_TRUE(UnlockFileEx(file.get(), 0, 10, 0, &at));
}

// Locks of one handle: a second handle of the same process is kept out as
// another process is; each unlock names one lock's range exactly.
TEST_F(SharedTest, LocksBelongToTheirHandleAndUnlockNamesTheirRange) {
    const std::wstring path = File(L"handles");
    WriteAll(path, std::string(32, 'h'));
    kv::unique_hfile first = OpenForReadingAndWriting(path);
    kv::unique_hfile second = OpenForReadingAndWriting(path);
    ASSERT_TRUE(first && second);
    OVERLAPPED at{};
    ASSERT_TRUE(LockFileEx(first.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 8, 0, &at));
    EXPECT_FALSE(LockFileEx(second.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 8, 0, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    // Windows answers ERROR_NOT_LOCKED for a range that is not one lock of
    // the handle; Wine answers ERROR_LOCK_VIOLATION.
    const DWORD notLocked = kvtest::RunningUnderWine() ? ERROR_LOCK_VIOLATION : ERROR_NOT_LOCKED;
    EXPECT_FALSE(UnlockFileEx(first.get(), 0, 4, 0, &at));
    EXPECT_EQ(GetLastError(), notLocked);
    EXPECT_FALSE(UnlockFileEx(second.get(), 0, 8, 0, &at));
    EXPECT_EQ(GetLastError(), notLocked);
    EXPECT_TRUE(UnlockFileEx(first.get(), 0, 8, 0, &at));
    EXPECT_TRUE(LockFileEx(second.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 8, 0, &at)) << GetLastError();
    // A closed handle's locks are gone.
    second.reset();
    EXPECT_TRUE(LockFileEx(first.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 8, 0, &at))
        << GetLastError();
}

// Windows' locks are mandatory: locked bytes are not read through another
// handle while an exclusive lock holds them, and not written through any
// handle but the exclusive owner's; a shared lock makes its range read-only
// for every handle, its own included.
TEST_F(SharedTest, LockedBytesAreNotReadOrWrittenThroughOtherHandles) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << "Wine does not hold ReadFile and WriteFile to byte-range locks";
    const std::wstring path = File(L"mandatory");
    Probe holder = LockedByAProbe(path, std::string(32, 'm'));
    ASSERT_TRUE(Holding(holder));
    kv::unique_hfile file = OpenForReadingAndWriting(path);
    ASSERT_TRUE(file) << GetLastError();
    char bytes[4] = {};
    DWORD done = 0;
    ASSERT_NE(SetFilePointer(file.get(), 4, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_FALSE(ReadFile(file.get(), bytes, 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    EXPECT_FALSE(WriteFile(file.get(), "ab", 2, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    ASSERT_NE(SetFilePointer(file.get(), 12, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_TRUE(ReadFile(file.get(), bytes, 4, &done, nullptr));
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(Finish(holder), 0u);

    OVERLAPPED at{};
    at.Offset = 16;
    ASSERT_TRUE(LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &at));
    ASSERT_NE(SetFilePointer(file.get(), 16, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_TRUE(WriteFile(file.get(), "ab", 2, &done, nullptr)) << "the owner writes through its exclusive lock";
    EXPECT_TRUE(UnlockFileEx(file.get(), 0, 4, 0, &at));
    ASSERT_TRUE(LockFileEx(file.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &at));
    ASSERT_NE(SetFilePointer(file.get(), 16, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_FALSE(WriteFile(file.get(), "ab", 2, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    EXPECT_TRUE(UnlockFileEx(file.get(), 0, 4, 0, &at));
}

// ---------------------------------------------------------------------------
// FILE_APPEND_DATA without FILE_WRITE_DATA writes at the end, wherever the
// handle's position is.

TEST_F(SharedTest, AppendOnlyHandlesWriteAtTheEndOfTheFile) {
    const std::wstring path = File(L"appended");
    WriteAll(path, "first line\n");
    kv::unique_hfile one(
        CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    kv::unique_hfile two(
        CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(one && two) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(one.get(), "one\n", 4, &written, nullptr));
    ASSERT_TRUE(WriteFile(two.get(), "two\n", 4, &written, nullptr));
    SetFilePointer(one.get(), 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(one.get(), "three\n", 6, &written, nullptr));
    EXPECT_EQ(ReadAll(path), "first line\none\ntwo\nthree\n");
}

// ---------------------------------------------------------------------------
// Named mutexes are one object for every process.

TEST_F(SharedTest, NamedMutexHeldByAnotherProcessIsWaitedForAndHandedOn) {
    const std::wstring name = Unique(L"Kovrane test mutex");
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    const std::wstring signal = Signal();
    Probe holder = Start(L"mutex " + Quoted(name) + L" " + Quoted(signal) + L" release", signal);
    ASSERT_TRUE(Holding(holder));
    kv::unique_hfile opened(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
    EXPECT_TRUE(opened) << GetLastError();
    kv::unique_hfile mutex(CreateMutexW(nullptr, TRUE, name.c_str()));
    ASSERT_TRUE(mutex) << GetLastError();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // An existing mutex is not taken by its second maker.
    EXPECT_FALSE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    WriteAll(signal + L".go", "go");
    EXPECT_EQ(WaitForSingleObject(mutex.get(), kStartMilliseconds), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(Finish(holder), 0u);
}

// A name is one object however long it is: made once, found again by its
// maker's second call and by OpenMutexW, and apart from a name one character
// off (the log file's writers hold such a name of some 50 characters).
TEST_F(SharedTest, NamedMutexOfAnyLengthIsOneObject) {
    for (size_t length : {12u, 41u, 42u, 45u, 48u, 49u, 120u, 200u}) {
        SCOPED_TRACE(testing::Message() << "a name of " << length << " characters");
        std::wstring name = Unique(L"Kovrane mutex of a length");
        name.resize(length, L'x');
        name.back() = L'a';
        SetLastError(ERROR_ALREADY_EXISTS);
        kv::unique_hfile made(CreateMutexW(nullptr, FALSE, name.c_str()));
        ASSERT_TRUE(made) << GetLastError();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        kv::unique_hfile again(CreateMutexW(nullptr, FALSE, name.c_str()));
        ASSERT_TRUE(again) << GetLastError();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        kv::unique_hfile opened(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
        EXPECT_TRUE(opened) << GetLastError();
        std::wstring other = name;
        other.back() = L'b';
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, other.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

// An object name is "Global\\" or "Local\\" (or neither) and then a name
// without a backslash: "Local\\" is the namespace a name without a prefix
// lives in, a global name is one object for every process (of every session,
// which a user's program and a service need to meet), and a backslash past
// the prefix names a namespace that does not exist.
TEST_F(SharedTest, NamedMutexNamesAreANamespaceAndANameWithoutABackslash) {
    const std::wstring stem = Unique(L"Kovrane namespaced mutex");
    struct SameObject {
        std::wstring made;
        std::wstring found;
    };
    const SameObject same[] = {
        {L"Global\\" + stem + L" global", L"Global\\" + stem + L" global"},
        {L"Local\\" + stem + L" local", stem + L" local"},
        {stem + L" plain", L"Local\\" + stem + L" plain"},
    };
    for (const SameObject &row : same) {
        SCOPED_TRACE(testing::Message() << kvtest::Narrow(row.made) << " as " << kvtest::Narrow(row.found));
        kv::unique_hfile made(CreateMutexW(nullptr, FALSE, row.made.c_str()));
        ASSERT_TRUE(made) << GetLastError();
        kv::unique_hfile again(CreateMutexW(nullptr, FALSE, row.found.c_str()));
        ASSERT_TRUE(again) << GetLastError();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        kv::unique_hfile opened(OpenMutexW(SYNCHRONIZE, FALSE, row.found.c_str()));
        EXPECT_TRUE(opened) << GetLastError();
    }
    for (const std::wstring &name :
         {L"Global\\" + stem + L"\\inner", L"Local\\" + stem + L"\\inner", stem + L"\\inner", L"global\\" + stem}) {
        SCOPED_TRACE(kvtest::Narrow(name));
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateMutexW(nullptr, FALSE, name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    }

    // Held by another process under its global name.
    const std::wstring global = L"Global\\" + stem + L" held";
    const std::wstring signal = Signal();
    Probe holder = Start(L"mutex " + Quoted(global) + L" " + Quoted(signal) + L" release", signal);
    ASSERT_TRUE(Holding(holder));
    kv::unique_hfile opened(OpenMutexW(SYNCHRONIZE, FALSE, global.c_str()));
    ASSERT_TRUE(opened) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(opened.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Finish(holder), 0u);
}

TEST_F(SharedTest, MutexLeftOwnedByAnEndedProcessIsAbandonedToTheNextWaiter) {
    const std::wstring name = Unique(L"Kovrane abandoned mutex");
    kv::unique_hfile mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    ASSERT_TRUE(mutex) << GetLastError();
    const std::wstring signal = Signal();
    Probe holder = Start(L"mutex " + Quoted(name) + L" " + Quoted(signal) + L" abandon", signal);
    ASSERT_TRUE(Holding(holder));
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Finish(holder), 0u);

    EXPECT_EQ(WaitForSingleObject(mutex.get(), kStartMilliseconds), static_cast<DWORD>(WAIT_ABANDONED));
    // The waiter owns it now, and the next take is a plain one.
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST_F(SharedTest, MutexIsOwnedByAThreadAsOftenAsItTakesIt) {
    kv::unique_hfile mutex(CreateMutexW(nullptr, FALSE, Unique(L"Kovrane thread mutex").c_str()));
    ASSERT_TRUE(mutex);
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD otherWait = 0;
    BOOL otherRelease = TRUE;
    DWORD otherError = 0;
    std::thread other([&] {
        otherWait = WaitForSingleObject(mutex.get(), 0);
        otherRelease = ReleaseMutex(mutex.get());
        otherError = GetLastError();
    });
    other.join();
    EXPECT_EQ(otherWait, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_FALSE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    // A thread that ends owning it abandons it.
    std::thread owner([&] { WaitForSingleObject(mutex.get(), 0); });
    owner.join();
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

// ---------------------------------------------------------------------------
// A program is started only when no open has it for writing, and a running
// program is not written over.

TEST_F(SharedTest, ProgramBeingWrittenIsNotStartedAndARunningOneIsNotOverwritten) {
    const std::wstring copy = std::wstring(kFolder) + L"\\" + Unique(L"probe copy") + L".exe";
    ASSERT_TRUE(CopyFileW(probe.c_str(), copy.c_str(), FALSE)) << GetLastError();
    {
        kv::unique_hfile writer(CreateFileW(copy.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(writer) << GetLastError();
        EXPECT_FALSE(StartProgram(Quoted(copy) + L" none"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    const std::wstring signal = Signal();
    const std::wstring held = File(L"held");
    Probe running;
    running.process = StartProgram(Quoted(copy) + L" open " + Quoted(held) + L" " + Hex(GENERIC_READ) + L" " +
                                   Hex(kShareAll) + L" " + Quoted(signal));
    ASSERT_TRUE(running.process) << GetLastError();
    running.signal = signal;
    ASSERT_TRUE(Holding(running));
    EXPECT_FALSE(CopyFileW(probe.c_str(), copy.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(Finish(running), 0u);
}

// ---------------------------------------------------------------------------
// One log file, two processes logging at once.

// Whether a log file is well formed: UTF-16LE units, exactly one null, the last.
bool WellFormed(const std::string &bytes) {
    if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const bool null = bytes[i] == '\0' && bytes[i + 1] == '\0';
        if (null != (i + 2 == bytes.size())) return false;
    }
    return true;
}

std::wstring Text(const std::string &bytes) {
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(
            static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return text;
}

TEST_F(SharedTest, TwoProcessesLoggingToOneFileKeepEveryRecordInAWellFormedFile) {
    constexpr int kRecords = 300;
    const std::wstring logger = Unique(L"Two Writers");
    const std::wstring path = L"C:\\Log Files\\" + logger + L".txt";
    const wchar_t *tags[] = {L"A", L"B"};
    std::vector<Probe> writers;
    for (const wchar_t *tag : tags) {
        const std::wstring signal = Signal();
        writers.push_back(Start(
            L"log " + Quoted(logger) + L" " + std::to_wstring(kRecords) + L" " + tag + L" " + Quoted(signal), signal));
    }
    // Both have written their first record before either writes the rest, so
    // neither finds the file of a writer that has ended (which it would take
    // for an earlier run's and replace).
    for (Probe &writer : writers) ASSERT_TRUE(Holding(writer));
    for (Probe &writer : writers) WriteAll(writer.signal + L".go", "go");
    // Looked at while they write, under the lock the writers take turns by
    // (one byte at 2^62), so that each look sees a finished write.
    int looks = 0;
    int malformed = 0;
    for (bool running = true; running;) {
        running = false;
        for (Probe &writer : writers) {
            if (writer.process && WaitForSingleObject(writer.process.get(), 0) == WAIT_TIMEOUT) running = true;
        }
        kv::unique_hfile file(
            CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            Sleep(1);
            continue;
        }
        OVERLAPPED at{};
        at.OffsetHigh = 0x40000000u;
        if (!LockFileEx(file.get(), 0, 0, 1, 0, &at)) continue;
        std::string bytes;
        char chunk[65536];
        DWORD read = 0;
        while (ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
        UnlockFileEx(file.get(), 0, 1, 0, &at);
        if (bytes.empty()) continue;
        ++looks;
        if (!WellFormed(bytes)) ++malformed;
    }
    for (Probe &writer : writers) EXPECT_EQ(Finish(writer), 0u);

    const std::string bytes = ReadAll(path);
    ASSERT_TRUE(WellFormed(bytes));
    const std::wstring text = Text(bytes);
    int lost = 0;
    for (const wchar_t *tag : tags) {
        size_t previous = 0;
        for (int n = 0; n < kRecords; ++n) {
            const std::wstring record = std::wstring(tag) + L"#" + std::to_wstring(n) + L";";
            const size_t at = text.find(record);
            if (at == std::wstring::npos || text.find(record, at + 1) != std::wstring::npos) {
                ++lost;
                continue;
            }
            // Each writer's records stay in its order.
            EXPECT_GE(at, previous) << "record " << n << " of writer " << (tag == tags[0] ? "A" : "B");
            previous = at;
        }
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(malformed, 0) << "of " << looks << " looks";
    RecordProperty("looks", looks);
}

// A writer of the log file in another session (a print program in a user's
// session, the spooler in the services' session) is seen by the name every
// writer holds in the global namespace: a writer that starts while it lives
// keeps its records instead of taking the file for an earlier run's.
TEST_F(SharedTest, LogFileOfALiveWriterInAnotherSessionKeepsItsRecords) {
    const std::wstring logger = Unique(L"Other Session");
    const std::wstring path = L"C:\\Log Files\\" + logger + L".txt";
    // The name the writers of this file hold, as a writer in another session
    // holds it: only its global namespace is shared with this session.
    std::wstring writersName = L"Global\\Kovrane log file writers ";
    for (wchar_t c : logger) writersName.push_back(static_cast<wchar_t>(std::towupper(c)));
    kv::unique_hfile otherWriter(CreateMutexW(nullptr, FALSE, writersName.c_str()));
    ASSERT_TRUE(otherWriter) << GetLastError();
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Log Files", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    const std::wstring theirs = L"12/25/26 10:00:00 KVT -- Info the other session's record\r\n";
    std::string bytes;
    for (wchar_t c : theirs + std::wstring(1, L'\0')) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    WriteAll(path, bytes);

    Probe writer = Start(L"log " + Quoted(logger) + L" 1 A");
    EXPECT_EQ(Finish(writer), 0u);
    const std::string after = ReadAll(path);
    ASSERT_TRUE(WellFormed(after));
    const std::wstring text = Text(after);
    EXPECT_NE(text.find(L"the other session's record"), std::wstring::npos) << "the other writer's record was lost";
    EXPECT_NE(text.find(L"A#0;"), std::wstring::npos);
}

}  // namespace
