// Files and folders as only the layer shows them: the machine's drive and
// its host files (links, names and changes made on the host, a forked
// child), handle counts, the administrator setting and fault points. What a
// Win32 program observes of files, folders and the shell's folder calls is
// tested in tests/portable/files_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/fault_scope.h"
#include "support/layer_paths.h"

namespace {

using kvtest::HostPath;

// The tests share one host-backed drive and one process-wide rights setting, so the fixture resets
// both around each test body. The helpers go through the layer's own calls, while the tests use
// std::filesystem on HostPath results to act behind the layer's back.
class Files : public testing::Test {
protected:
    // Every test starts from an empty C:\\Work, also when several run in
    // one process.
    void SetUp() override {
        // Set outright rather than assumed, because the setting also lives in the KV_ADMIN
        // environment variable and outlasts a single test.
        KvSetAdministrator(TRUE);
        // Removal happens on the host, so it depends on no layer function under test. remove_all
        // accepts a path that does not exist, and it deletes a link itself without touching what
        // the link leads to.
        std::filesystem::remove_all(HostPath(L"C:\\Work"));
        // The rights test creates this folder at its end. If it stayed, the next run would meet an
        // existing folder where it wants to see a creation refused.
        std::filesystem::remove_all(HostPath(L"C:\\Program Files\\Kovrane"));
        ASSERT_TRUE(CreateDirectoryW(L"C:\\Work", nullptr));
    }
    // TearDown also runs when an ASSERT has left the test body early, so a test that dropped its
    // rights cannot pass that state on to the next one.
    void TearDown() override { KvSetAdministrator(TRUE); }

    // Creates the file or replaces its whole content. The ASSERT macros need a void function and
    // leave only this helper: after a failure here the calling test is marked failed but carries
    // on.
    static void WriteText(const wchar_t *path, const std::string &text) {
        // Share mode 0 shuts out other opens only while the handle lives. It closes on return, so
        // the caller can open the file again at once.
        kv::unique_hfile file(
            CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        ASSERT_EQ(written, text.size());
    }

    // Reads at most the first 256 bytes, enough for the short texts used here. Failures come back
    // as marker strings instead of assertions, so a comparison in the test prints which step went
    // wrong. The open shares reading only, so a handle still open for writing gets in its way.
    static std::string ReadText(const wchar_t *path) {
        kv::unique_hfile file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!file) return "<unopened>";
        char buffer[256];
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) return "<unread>";
        // Built from the byte count, because ReadFile adds no terminating NUL; an empty file gives
        // an empty string.
        return std::string(buffer, read);
    }
};

TEST_F(Files, PathsOffTheMachineDriveAreRefused) {
    // The two refusals differ: another drive letter is a path that is not found, a server name is
    // a bad network path. Each error is read straight after its own call, before the next call can
    // replace it.
    EXPECT_EQ(CreateFileW(L"D:\\x.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(CreateFileW(L"\\\\server\\share\\x.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
}

// ---------------------------------------------------------------------------
// Handles.

// The layer refuses to close INVALID_HANDLE_VALUE. On Windows that value is
// also the current process's pseudo handle, whose close "has no effect";
// the documentation does not say what CloseHandle returns for it.
TEST_F(Files, ClosingTheInvalidValueFails) {
    // Clears the last error, so that a code left by an earlier call cannot satisfy the check
    // below.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Files, HandleValuesAreSmallMultiplesOfFourAndCounted) {
    // Counts are compared with this starting value, since the process may already hold open
    // handles of its own.
    LONG before = KvOpenHandleCount();
    kv::unique_hfile a(CreateFileW(L"C:\\Work\\h1.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    kv::unique_hfile b(CreateFileW(L"C:\\Work\\h2.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    for (HANDLE handle : {a.get(), b.get()}) {
        uintptr_t value = reinterpret_cast<uintptr_t>(handle);
        // A multiple of four leaves the two low bits clear, as in 0x100, 0x104 and 0x108.
        EXPECT_EQ(value % 4, 0u);
        EXPECT_GE(value, 0x100u);
        EXPECT_LT(value, 0x80000000u);  // far from the predefined registry keys
    }
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(KvOpenHandleCount(), before + 2);
    // Closes one handle while the other stays open, which shows that the count follows individual
    // closes. The second handle closes at the end of the test.
    a.reset();
    EXPECT_EQ(KvOpenHandleCount(), before + 1);
}

TEST_F(Files, ACaseVariantKeepsTheHostNameAsWritten) {
    WriteText(L"C:\\Work\\MixedCase.TXT", "mixed");
    // Both the folder and the file are asked for in the wrong case. The host path must carry the
    // spelling on disk in each part, since the host tells "work" from "Work".
    std::string host = HostPath(L"c:\\work\\MIXEDCASE.txt");
    EXPECT_EQ(std::filesystem::path(host).filename(), "MixedCase.TXT");
    EXPECT_EQ(std::filesystem::path(host).parent_path().filename(), "Work");
}

TEST_F(Files, AnExactMatchWinsOverACaseVariant) {
    // The twins are made on the host because the layer would take the second spelling for the file
    // that already exists. Each temporary stream is flushed and closed at its semicolon, before
    // the reads.
    std::string work = HostPath(L"C:\\Work");
    std::ofstream(work + "/Twin.txt") << "upper";
    std::ofstream(work + "/twin.txt") << "lower";
    EXPECT_EQ(ReadText(L"C:\\Work\\twin.txt"), "lower");
    EXPECT_EQ(ReadText(L"C:\\Work\\Twin.txt"), "upper");
}

// Names made, renamed and removed on the host, as another process would,
// after the layer has already looked in the folder: every later lookup in
// any spelling sees the folder as it is now.
TEST_F(Files, ChangesMadeOutsideTheLayerAreSeenByTheNextLookup) {
    std::string work = HostPath(L"C:\\Work");
    // Gives the last part of the host path the layer settles on, which shows the spelling it chose
    // where file content alone would not.
    auto hostName = [](const wchar_t *path) { return std::filesystem::path(HostPath(path)).filename().string(); };
    // This miss has to come first: it makes the layer look in the folder before the file exists,
    // so an answer remembered from here would show up as a failure below.
    ASSERT_EQ(GetFileAttributesW(L"C:\\Work\\Late.txt"), INVALID_FILE_ATTRIBUTES);

    std::ofstream(work + "/late.TXT") << "late";
    EXPECT_EQ(ReadText(L"C:\\WORK\\LATE.txt"), "late");
    EXPECT_EQ(hostName(L"C:\\Work\\Late.txt"), "late.TXT");

    // Renamed behind the layer's back: the old name must stop resolving and the new one must
    // start, with no layer call in between to announce it.
    ASSERT_EQ(std::rename((work + "/late.TXT").c_str(), (work + "/Later.txt").c_str()), 0);
    EXPECT_EQ(GetFileAttributesW(L"C:\\Work\\late.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ReadText(L"C:\\Work\\LATER.TXT"), "late");

    // A second spelling that sorts first is the one chosen, until it goes.
    std::ofstream(work + "/LATER.txt") << "upper";
    // "later.TXT" matches neither file exactly, so order decides: "LATER.txt" sorts before
    // "Later.txt" because 'A' (0x41) is less than 'a' (0x61).
    EXPECT_EQ(hostName(L"C:\\Work\\later.TXT"), "LATER.txt");
    // The spelling asked for wins over one that sorts first, as on a look at
    // the folder itself.
    EXPECT_EQ(hostName(L"C:\\Work\\Later.txt"), "Later.txt");
    EXPECT_EQ(ReadText(L"C:\\Work\\LATER.txt"), "upper");
    ASSERT_TRUE(std::filesystem::remove(work + "/LATER.txt"));
    // With the first choice gone, the same question now falls to the remaining variant.
    EXPECT_EQ(hostName(L"C:\\Work\\later.TXT"), "Later.txt");

    ASSERT_TRUE(std::filesystem::remove(work + "/Later.txt"));
    EXPECT_EQ(GetFileAttributesW(L"C:\\Work\\later.txt"), INVALID_FILE_ATTRIBUTES);
    // A name that matches nothing maps to the caller's own spelling, which is the one a newly
    // created file receives.
    EXPECT_EQ(hostName(L"C:\\Work\\later.txt"), "later.txt");  // kept as written
}

TEST_F(Files, AFolderReplacedUnderItsNameIsReadAnew) {
    std::string work = HostPath(L"C:\\Work");
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Work\\Box", nullptr));
    WriteText(L"C:\\Work\\Box\\Old.txt", "old");
    // A miss and a hit in Box come before the swap, so that anything the layer keeps about the
    // folder is in place when the folder changes.
    ASSERT_EQ(GetFileAttributesW(L"C:\\Work\\Box\\missing.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ReadText(L"C:\\Work\\BOX\\old.TXT"), "old");

    // The old folder lives on as Gone and a different one takes the name Box. Knowledge tied only
    // to the path would still find Old.txt in Box; the checks below want it gone there and found
    // under Gone.
    std::filesystem::rename(work + "/Box", work + "/Gone");
    std::filesystem::create_directory(work + "/Box");
    std::ofstream(work + "/Box/New.txt") << "new";
    EXPECT_EQ(GetFileAttributesW(L"C:\\Work\\Box\\old.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ReadText(L"C:\\Work\\box\\NEW.txt"), "new");
    EXPECT_EQ(ReadText(L"C:\\Work\\GONE\\old.txt"), "old");
}

// A child made by fork() looks up names of its own; what it does must not
// take from the parent the news of what changed.
TEST_F(Files, AForkedChildsLookupsLeaveTheParentsViewWhole) {
    std::string work = HostPath(L"C:\\Work");
    // The parent looks in the folder before the fork, so parent and child both start from a view
    // in which it holds neither file.
    ASSERT_EQ(GetFileAttributesW(L"C:\\Work\\nothing.txt"), INVALID_FILE_ATTRIBUTES);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child makes no test assertions, since a failure recorded in its copy of the process
    // would not reach the parent. It reports through its exit status instead, and _exit skips the
    // exit handlers and static destructors inherited from the parent.
    if (child == 0) {
        std::ofstream(work + "/FromChild.txt") << "child";
        bool seen = GetFileAttributesW(L"C:\\Work\\fromchild.TXT") != INVALID_FILE_ATTRIBUTES &&
                    GetFileAttributesW(L"C:\\Work\\nothing.txt") == INVALID_FILE_ATTRIBUTES;
        _exit(seen ? 0 : 1);
    }
    int status = 0;
    // Waiting first guarantees that the child has made its file and done its lookups before the
    // parent looks again.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not see its own file";
    EXPECT_EQ(ReadText(L"C:\\Work\\FROMCHILD.txt"), "child");
}

TEST_F(Files, NonAsciiNamesAreUtf8OnTheHost) {
    // The name is stored with a capital first letter and asked for below with the case of each
    // letter swapped, so matching must fold letters outside ASCII too.
    WriteText(L"C:\\Work\\\u00c9t\u00e9 \u20ac.txt", "e");
    std::string host = HostPath(L"C:\\Work\\\u00e9T\u00c9 \u20ac.TXT");
    // The expected bytes are the stored spelling in UTF-8: U+00C9 becomes C3 89, U+00E9 becomes C3
    // A9 and U+20AC becomes E2 82 AC.
    EXPECT_EQ(std::filesystem::path(host).filename(), "\xc3\x89t\xc3\xa9 \xe2\x82\xac.txt");
}

// ---------------------------------------------------------------------------
// Rights.

TEST_F(Files, NonAdministratorsCannotChangeProgramFilesOrWindows) {
    // Written while still administrator, because the copy below needs it as a source and the
    // delete needs it as a target.
    WriteText(L"C:\\Program Files\\existing.txt", "x");
    KvSetAdministrator(FALSE);
    EXPECT_FALSE(KvIsAdministrator());
    // The calls run inside the initializer, in the order listed, before any result is checked. The
    // rows vary the route: one spells the folder in lower case, one needs two levels made, and the
    // copy reads from one protected folder and writes into the other.
    struct Attempt {
        const char *label;
        bool succeeded;
    } attempts[] = {
        {"create", CreateFileW(L"C:\\Program Files\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) !=
                       INVALID_HANDLE_VALUE},
        {"folder", CreateDirectoryW(L"C:\\program files\\Kovrane", nullptr) != FALSE},
        {"shell", SHCreateDirectoryExW(nullptr, L"C:\\Program Files\\Kovrane\\Common", nullptr) == ERROR_SUCCESS},
        {"copy", CopyFileW(L"C:\\Program Files\\existing.txt", L"C:\\Windows\\copy.txt", FALSE) != FALSE},
        {"delete", DeleteFileW(L"C:\\Program Files\\existing.txt") != FALSE},
    };
    for (const Attempt &attempt : attempts) EXPECT_FALSE(attempt.succeeded) << attempt.label;
    // The table keeps only success or failure, so the codes are checked separately.
    // SHCreateDirectoryExW returns its error directly; CreateDirectoryW leaves it in the last
    // error.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\Program Files\\Kovrane", nullptr), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CreateDirectoryW(L"C:\\Windows\\Sub", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // Reading stays allowed, and so does writing elsewhere.
    EXPECT_EQ(ReadText(L"C:\\Program Files\\existing.txt"), "x");
    // The source is the one the refused copy used, so that refusal came from its destination.
    EXPECT_TRUE(CopyFileW(L"C:\\Program Files\\existing.txt", L"C:\\Work\\copy.txt", FALSE));
    KvSetAdministrator(TRUE);
    // The same call as the "shell" row now succeeds, which ties the earlier refusal to the setting
    // alone. It leaves both folder levels behind for SetUp to remove.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\Program Files\\Kovrane\\Common", nullptr), ERROR_SUCCESS);
}

TEST_F(Files, TheRightsSettingReachesChildProcesses) {
    KvSetAdministrator(FALSE);
    // The host environment is what a child process inherits, so the setting has to show there as
    // well as through the Win32 call below.
    EXPECT_STREQ(std::getenv("KV_ADMIN"), "0");
    wchar_t value[8] = {};
    // The returned length leaves out the terminating NUL, so "0" gives 1.
    EXPECT_EQ(GetEnvironmentVariableW(L"KV_ADMIN", value, 8), 1u);
    EXPECT_STREQ(value, L"0");
    KvSetAdministrator(TRUE);
    EXPECT_STREQ(std::getenv("KV_ADMIN"), "1");
}

// ---------------------------------------------------------------------------
// Folder queries.

// The machine's folders as the layer spells them (Windows gives any case).
TEST_F(Files, FolderQueriesSpellTheMachinesFolders) {
    wchar_t buffer[MAX_PATH];
    // On success the length excludes the NUL: "C:\Windows" has 10 characters, and "\System32" adds
    // 9 to make the 19 expected below.
    EXPECT_EQ(GetWindowsDirectoryW(buffer, MAX_PATH), 10u);
    EXPECT_STREQ(buffer, L"C:\\Windows");
    EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
    EXPECT_STREQ(buffer, L"C:\\Windows\\System32");

    struct Case {
        int csidl;
        const wchar_t *path;
    } cases[] = {{CSIDL_PROGRAM_FILES, L"C:\\Program Files"},
                 {CSIDL_WINDOWS, L"C:\\Windows"},
                 {CSIDL_SYSTEM, L"C:\\Windows\\System32"}};
    for (const Case &c : cases) {
        // An ASSERT, because after a failure the buffer could still hold the previous path and
        // mislead the checks that follow. The final FALSE asks for no folder to be created.
        ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, buffer, c.csidl, FALSE));
        EXPECT_STREQ(buffer, c.path);
        EXPECT_EQ(GetFileAttributesW(buffer), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    }
    // Armed only after the loop, since its single failure would otherwise be spent on the first
    // row.
    kvtest::FaultScope fault(KV_FAULT(SHGetSpecialFolderPathW), ERROR_ACCESS_DENIED, 1, 0);
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_PROGRAM_FILES, FALSE));
}

TEST_F(Files, FaultPointsReachEveryFileFunction) {
    WriteText(L"C:\\Work\\f.txt", "f");
    // Each scope here lasts to the end of the test, but its one failure is used up by the next
    // call of its function. The faults therefore pile up without disturbing one another.
    kvtest::FaultScope copy(KV_FAULT(CopyFileW), ERROR_DISK_FULL, 1, 0);
    EXPECT_FALSE(CopyFileW(L"C:\\Work\\f.txt", L"C:\\Work\\g.txt", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    kvtest::FaultScope attributes(KV_FAULT(GetFileAttributesW), ERROR_NOT_READY, 1, 0);
    EXPECT_EQ(GetFileAttributesW(L"C:\\Work\\f.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    kvtest::FaultScope folder(KV_FAULT(CreateDirectoryW), ERROR_ACCESS_DENIED, 1, 0);
    EXPECT_FALSE(CreateDirectoryW(L"C:\\Work\\New", nullptr));
    kv::unique_hfile file(CreateFileW(L"C:\\Work\\f.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    // Armed last, because the file has to be written and opened normally before a write to its
    // handle can be made to fail.
    kvtest::FaultScope write(KV_FAULT(WriteFile), ERROR_DISK_FULL, 1, 0);
    DWORD done = 7;
    EXPECT_FALSE(WriteFile(file.get(), "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
}

// ---------------------------------------------------------------------------
// Links: shown as themselves by GetFileAttributesW, refused by CreateFileW
// when the caller asks not to follow them, counted by
// GetFileInformationByHandle.

enum class Entry { File, Folder, LinkToFile, LinkToFolder, DanglingLink, Missing };

// Makes C:\Work\entry as `kind`; the links lead to C:\Work\target.txt
// (holding "target") or C:\Work\TargetFolder.
void MakeEntry(Entry kind) {
    // Expects an existing, empty C:\Work, as creating a link fails when the name is taken.
    // Everything is made on the host, and both targets are made for each kind, so a test can check
    // target.txt even in rows without a link to it.
    const std::string work = HostPath(L"C:\\Work");
    const std::string entry = work + "/entry";
    std::ofstream(work + "/target.txt", std::ios::binary) << "target";
    std::filesystem::create_directory(work + "/TargetFolder");
    switch (kind) {
        case Entry::File: std::ofstream(entry, std::ios::binary) << "plain"; break;
        case Entry::Folder: std::filesystem::create_directory(entry); break;
        case Entry::LinkToFile: std::filesystem::create_symlink(work + "/target.txt", entry); break;
        case Entry::LinkToFolder: std::filesystem::create_directory_symlink(work + "/TargetFolder", entry); break;
        // The target of this link is not created, so if not-yet.txt exists later, something
        // created a file through the link.
        case Entry::DanglingLink: std::filesystem::create_symlink(work + "/not-yet.txt", entry); break;
        case Entry::Missing: break;
    }
}

TEST_F(Files, AttributesShowALinkAsAReparsePointNotAsItsTarget) {
    struct Row {
        const char *label;
        Entry kind;
        DWORD attributes;
    };
    const Row rows[] = {
        {"file", Entry::File, FILE_ATTRIBUTE_ARCHIVE},
        {"folder", Entry::Folder, FILE_ATTRIBUTE_DIRECTORY},
        {"link to a file", Entry::LinkToFile, FILE_ATTRIBUTE_REPARSE_POINT},
        {"link to a folder", Entry::LinkToFolder, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
        {"link to nothing", Entry::DanglingLink, FILE_ATTRIBUTE_REPARSE_POINT},
        {"nothing", Entry::Missing, INVALID_FILE_ATTRIBUTES},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // SetUp clears the folder once per test, not once per row, and MakeEntry needs the name
        // "entry" to be free.
        std::filesystem::remove_all(HostPath(L"C:\\Work"));
        ASSERT_TRUE(CreateDirectoryW(L"C:\\Work", nullptr));
        MakeEntry(row.kind);
        // The dangling link must give attributes and not the failure value, because the link
        // itself exists. A link to a folder shows both bits, 0x400 | 0x10 = 0x410, while a link to
        // a file shows 0x400 alone.
        EXPECT_EQ(GetFileAttributesW(L"C:\\Work\\entry"), row.attributes);
    }
    // The link's target keeps its own attributes.
    EXPECT_EQ(GetFileAttributesW(L"C:\\Work\\target.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
}

TEST_F(Files, OpenReparsePointFlagRefusesALinkAndChangesNothingElse) {
    // Each row fixes the error code as well as the outcome, because opening can succeed with a
    // code: OPEN_ALWAYS reports ERROR_ALREADY_EXISTS for an existing file and ERROR_SUCCESS for a
    // new one.
    struct Row {
        const char *label;
        Entry kind;
        DWORD flags;
        DWORD disposition;
        bool opens;
        DWORD lastError;
        const char *targetAfter;  // C:\Work\target.txt once closed
        bool notYetMade;          // whether C:\Work\not-yet.txt exists afterwards
    };
    const DWORD own = FILE_FLAG_OPEN_REPARSE_POINT;
    // The refused rows include the dispositions that empty a file, and expect "target" intact, so
    // the refusal must come before any truncation. CREATE_NEW differs from the others in its code:
    // the taken name already decides the outcome, link or not.
    const Row rows[] = {
        {"link followed without the flag", Entry::LinkToFile, 0, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "x", false},
        {"link, open always", Entry::LinkToFile, own, OPEN_ALWAYS, false, ERROR_CANT_ACCESS_FILE, "target", false},
        {"link, open existing", Entry::LinkToFile, own, OPEN_EXISTING, false, ERROR_CANT_ACCESS_FILE, "target", false},
        {"link, create always", Entry::LinkToFile, own, CREATE_ALWAYS, false, ERROR_CANT_ACCESS_FILE, "target", false},
        {"link, truncate existing", Entry::LinkToFile, own, TRUNCATE_EXISTING, false, ERROR_CANT_ACCESS_FILE, "target",
         false},
        {"link, create new", Entry::LinkToFile, own, CREATE_NEW, false, ERROR_FILE_EXISTS, "target", false},
        {"link to nothing, open always", Entry::DanglingLink, own, OPEN_ALWAYS, false, ERROR_CANT_ACCESS_FILE, "target",
         false},
        {"link to a folder", Entry::LinkToFolder, own, OPEN_ALWAYS, false, ERROR_CANT_ACCESS_FILE, "target", false},
        {"plain file with the flag", Entry::File, own, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "target", false},
        {"missing file with the flag", Entry::Missing, own, OPEN_ALWAYS, true, ERROR_SUCCESS, "target", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        std::filesystem::remove_all(HostPath(L"C:\\Work"));
        ASSERT_TRUE(CreateDirectoryW(L"C:\\Work", nullptr));
        MakeEntry(row.kind);
        // A value no row expects. The missing-file row wants ERROR_SUCCESS, which is 0, so
        // starting from 0 would hide a CreateFileW that leaves the last error untouched.
        SetLastError(12345);
        kv::unique_hfile file(CreateFileW(L"C:\\Work\\entry", GENERIC_READ | GENERIC_WRITE, 0, nullptr, row.disposition,
                                          FILE_ATTRIBUTE_NORMAL | row.flags, nullptr));
        EXPECT_EQ(static_cast<bool>(file), row.opens);
        EXPECT_EQ(GetLastError(), row.lastError);
        if (file) {
            DWORD written = 0;
            // Writes one byte at the start and cuts the file there, turning "target" into "x";
            // without the cut it would read "xarget". This shows which file the handle really
            // reached.
            EXPECT_TRUE(SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == 0 &&
                        WriteFile(file.get(), "x", 1, &written, nullptr) && SetEndOfFile(file.get()));
        }
        // Closed before reading back, since the handle was opened with share mode 0 and would
        // stand in the way of ReadText.
        file.reset();
        EXPECT_EQ(ReadText(L"C:\\Work\\target.txt"), row.targetAfter);
        EXPECT_EQ(std::filesystem::exists(HostPath(L"C:\\Work") + "/not-yet.txt"), row.notYetMade);
    }
}

// Windows counts FILETIME in 100-nanosecond intervals from 1 January 1601.
uint64_t Intervals(const FILETIME &time) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. The shift binds tighter than the OR, so no further parentheses are needed.
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

TEST_F(Files, InformationByHandleCountsNamesAndGivesSizeTimesAndIdentity) {
    WriteText(L"C:\\Work\\info.txt", "twelve bytes");
    const std::string host = HostPath(L"C:\\Work\\info.txt");
    // 2001-09-09 01:46:40.123456789 UTC, as the last access and the last write.
    const timespec when[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
    // The times are set after WriteText has closed the file, as a later write would move the last
    // write time again.
    ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), when, 0), 0);
    struct stat info;
    ASSERT_EQ(stat(host.c_str(), &info), 0);

    kv::unique_hfile file(CreateFileW(L"C:\\Work\\info.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ASSERT_TRUE(file);
    BY_HANDLE_FILE_INFORMATION answer{};
    ASSERT_TRUE(GetFileInformationByHandle(file.get(), &answer));
    EXPECT_EQ(answer.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(answer.nNumberOfLinks, 1u);
    EXPECT_EQ(answer.nFileSizeHigh, 0u);
    // The text "twelve bytes" is 12 bytes long, so the size fits in the low half and the high half
    // is 0.
    EXPECT_EQ(answer.nFileSizeLow, 12u);
    // From 1601 to 1970 is 11644473600 seconds; adding 1000000000 gives 12644473600, or
    // 126444736000000000 intervals. The 123456789 nanoseconds add 1234567 whole intervals, and the
    // last 89 nanoseconds are dropped.
    EXPECT_EQ(Intervals(answer.ftLastWriteTime), 126444736001234567ull);
    EXPECT_EQ(Intervals(answer.ftLastAccessTime), 126444736001234567ull);
    // utimensat sets only the access and write times, so the creation time has no known value to
    // compare and is merely required to be present.
    EXPECT_NE(Intervals(answer.ftCreationTime), 0u);
    // The volume number is the host's device number cut to 32 bits, and the two index halves
    // together hold the full inode number. This is how a caller can tell that two handles lead to
    // one file.
    EXPECT_EQ(answer.dwVolumeSerialNumber, static_cast<DWORD>(info.st_dev));
    EXPECT_EQ(static_cast<uint64_t>(answer.nFileIndexHigh) << 32 | answer.nFileIndexLow,
              static_cast<uint64_t>(info.st_ino));

    // A second name for the same file: both handles count two names and
    // carry the same identity.
    std::filesystem::create_hard_link(host, HostPath(L"C:\\Work") + "/second-name.txt");
    kv::unique_hfile second(CreateFileW(L"C:\\Work\\second-name.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ASSERT_TRUE(second);
    BY_HANDLE_FILE_INFORMATION again{};
    // The first handle is asked again although it was opened when the file had one name: the count
    // must be current at the time of the call, not remembered from the open.
    ASSERT_TRUE(GetFileInformationByHandle(file.get(), &answer));
    ASSERT_TRUE(GetFileInformationByHandle(second.get(), &again));
    EXPECT_EQ(answer.nNumberOfLinks, 2u);
    EXPECT_EQ(again.nNumberOfLinks, 2u);
    EXPECT_EQ(again.nFileIndexLow, answer.nFileIndexLow);
    EXPECT_EQ(again.nFileIndexHigh, answer.nFileIndexHigh);

    // A read-only file says so.
    ASSERT_TRUE(SetFileAttributesW(L"C:\\Work\\info.txt", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(GetFileInformationByHandle(file.get(), &answer));
    // The handle was opened before the attribute changed and still reports it. The archive bit
    // appears although the call above set only the read-only one.
    EXPECT_EQ(answer.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW(L"C:\\Work\\info.txt", FILE_ATTRIBUTE_NORMAL));
}

// Windows updates a file's last access time an hour late at the soonest, or
// not at all; the host would update it on a read after a write, a journalled
// change of the file's status that every log record paid for.
TEST_F(Files, ReadsThroughAHandleLeaveTheLastAccessTimeAsItWas) {
    WriteText(L"C:\\Work\\read.txt", "twelve bytes");
    const std::string host = HostPath(L"C:\\Work\\read.txt");
    const timespec when[2] = {{1000000000, 0}, {1000000000, 0}};
    // Puts both times in the past, so that any update moves them to a clearly later value.
    ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), when, 0), 0);

    kv::unique_hfile file(CreateFileW(L"C:\\Work\\read.txt", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    DWORD done = 0;
    // The write has to come before the read: it makes the last write time newer than the last
    // access time, the state in which the host would record a read.
    ASSERT_TRUE(WriteFile(file.get(), "TWELVE", 6, &done, nullptr));
    // The write left the file position at 6, and the read has to start from the beginning to
    // return the whole text.
    ASSERT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN), 0u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &done, nullptr));
    // Only the first six bytes were replaced, so the rest of the old text follows them.
    EXPECT_EQ(std::string(buffer, done), "TWELVE bytes");
    struct stat info;
    ASSERT_EQ(stat(host.c_str(), &info), 0);
    // Asked of the host while the handle is still open, so no close or reopening can have affected
    // the time.
    EXPECT_EQ(info.st_atim.tv_sec, 1000000000) << "the read changed the last access time";
    EXPECT_GT(info.st_mtim.tv_sec, 1000000000) << "the write changes the last write time";
}

TEST_F(Files, InformationByHandleFaultPoint) {
    WriteText(L"C:\\Work\\info.txt", "x");
    BY_HANDLE_FILE_INFORMATION answer{};
    kv::unique_hfile file(CreateFileW(L"C:\\Work\\info.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    // Armed after the open, for one call with none passed over. The scope is still alive at the
    // last check, so that call succeeds because the count is used up, not because the fault was
    // disarmed.
    kvtest::FaultScope fault(KV_FAULT(GetFileInformationByHandle), ERROR_NOT_READY, 1, 0);
    EXPECT_FALSE(GetFileInformationByHandle(file.get(), &answer));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_TRUE(GetFileInformationByHandle(file.get(), &answer)) << "the fault was armed for one call";
}

}  // namespace
