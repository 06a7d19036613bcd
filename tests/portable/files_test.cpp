// Files, folders and the shell's folder calls as a Win32 program sees them:
// the creation dispositions and their last errors, positions and sizes,
// what a handle's access allows, sharing between the handles of a process,
// copies, deletes, attributes, SHCreateDirectoryExW's return codes, names
// that resolve case-insensitively and the Windows folder queries.
//
// Each test works in a folder of its own below C:\KvFiles, new for every
// run of the test (a repeated run gets the next free one), so that tests
// never see each other's files in any order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cwctype>
#include <string>

#include "platform/win32.h"
#include "support/driver_fixture.h"
#include "support/wine.h"

namespace {

// Checks Win32 file behaviour by making real calls and comparing the result, the file's content
// and the thread's last error with fixed expectations. A fixture creates a fresh folder below this
// root, and its helpers build paths, write short texts and read them back through handles of their
// own. Three suites derive from that fixture and run one test body over a table of rows, while the
// other tests walk through a fixed sequence of calls. Last errors are read straight after the call
// they belong to, since a later API call may overwrite them. Where Wine is known to differ, a test
// or row is skipped, or a second answer is accepted.
constexpr const wchar_t *kRoot = L"C:\\KvFiles";

// Takes the text by value and changes that copy, so the caller's string stays as it was. The tests
// use it both to spell a path differently and to compare folder names without regard to case.
std::wstring Upper(std::wstring text) {
    for (wchar_t &c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

class Files : public testing::Test {
protected:
    // Googletest runs this before the body of each test, and a fatal failure here keeps the body
    // from running, so tests may rely on work_ being a folder that exists.
    void SetUp() override {
        // The result is ignored on purpose: once one test has made the root, the call fails for
        // the next ones, and that is fine. If the root really can't be made, the loop below finds
        // no folder and the assertion reports it.
        CreateDirectoryW(kRoot, nullptr);
        const std::wstring base = std::wstring(kRoot) + L"\\" + kvtest::ShortTestTag();
        // CreateDirectoryW fails on a name that is taken, so success proves the folder is new.
        // With ".0" and ".1" left from earlier runs, the third run gets ".2". The loop ends at the
        // first success, because work_ is then no longer empty, or after 1000 tries.
        for (int run = 0; run < 1000 && work_.empty(); ++run) {
            std::wstring candidate = base + L"." + std::to_wstring(run);
            if (CreateDirectoryW(candidate.c_str(), nullptr)) work_ = candidate;
        }
        ASSERT_FALSE(work_.empty()) << "no folder of its own for the test below " << kvtest::Narrow(kRoot);
    }

    // A path below the test's folder.
    std::wstring At(const std::wstring &name) const { return work_ + L"\\" + name; }

    // CREATE_ALWAYS replaces earlier content, and share mode 0 makes the call fail while another
    // handle to the file is open. A failed assertion leaves only this helper: the failure is
    // recorded, but the calling test goes on.
    static void WriteText(const std::wstring &path, const std::string &text) {
        kv::unique_hfile file(
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        // A successful WriteFile is not enough here; the count shows that the whole text went out.
        // The handle closes on return, so the caller can open the file again at once.
        ASSERT_EQ(written, text.size());
    }

    // Returns at most the first 256 bytes, which is enough for the short texts used here. It
    // shares reading only, so a handle still open for writing makes it fail; tests close such
    // handles first.
    static std::string ReadText(const std::wstring &path) {
        kv::unique_hfile file(
            CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        // Failures come back as marker texts instead of an empty string, so that an empty file and
        // a file that could not be opened compare differently.
        if (!file) return "<unopened>";
        char buffer[256];
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) return "<unread>";
        return std::string(buffer, read);
    }

    // Empty until SetUp has created the folder, and SetUp's loop uses that as its stop condition.
    // There is no TearDown, so the folder stays behind after the test.
    std::wstring work_;
};

// ---------------------------------------------------------------------------
// Dispositions.

struct DispositionCase {
    // Serves as the printed value and as the test name's suffix, so it must be unique within the
    // table and hold only letters, digits and underscores.
    const char *label;
    DWORD disposition;
    // Whether the file is written with "old" before the call under test.
    bool exists;
    bool opens;
    // Checked on success too: the two "always" dispositions succeed on an existing file and still
    // report ERROR_ALREADY_EXISTS.
    DWORD lastError;
    const char *contentAfter;  // the file's content once closed; nullptr: no file
};

// Googletest finds this overload by the argument's type and prints the label in its messages;
// without it the row would be shown as raw bytes.
void PrintTo(const DispositionCase &c, std::ostream *out) { *out << c.label; }

class Dispositions : public Files, public testing::WithParamInterface<DispositionCase> {};

// Prepares the file or leaves it missing, makes one CreateFileW call with the row's disposition,
// then checks the handle, the last error and what is left on disk.
TEST_P(Dispositions, OpenCreateTruncateAndTheirLastErrors) {
    const DispositionCase &c = GetParam();
    std::wstring path = At(L"disposition.txt");
    if (c.exists) WriteText(path, "old");
    // A value that no row expects. Rows that expect ERROR_SUCCESS therefore show that a successful
    // CreateFileW resets the last error, not that it was zero beforehand.
    SetLastError(12345);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.lastError);
    // The handle has to be closed before the content check: it was opened with share mode 0, so
    // ReadText would otherwise get "<unopened>".
    if (file != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(CloseHandle(file));
    }
    if (c.contentAfter == nullptr) {
        EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    } else {
        EXPECT_EQ(ReadText(path), c.contentAfter);
    }
}

// The "old" content tells the dispositions apart. For create_always_existing the file opens with
// ERROR_ALREADY_EXISTS and ends up empty; open_always_existing gives the same handle result and
// error but keeps "old". The lambda turns each label into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dispositions,
    testing::Values(DispositionCase{"create_new_missing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
                    DispositionCase{"create_new_existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
                    DispositionCase{"create_always_missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
                    DispositionCase{"create_always_existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
                    DispositionCase{"open_existing_missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND,
                                    nullptr},
                    DispositionCase{"open_existing_existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
                    DispositionCase{"open_always_missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
                    DispositionCase{"open_always_existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
                    DispositionCase{"truncate_missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
                    DispositionCase{"truncate_existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""}),
    [](const testing::TestParamInfo<DispositionCase> &info) { return info.param.label; });

TEST_F(Files, MissingFolderIsPathNotFound) {
    HANDLE file = CreateFileW(L"C:\\NoSuchFolder\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    // The error depends on which part of the path is missing: an absent parent folder gives
    // ERROR_PATH_NOT_FOUND, while an absent last name in an existing folder gives
    // ERROR_FILE_NOT_FOUND, as the last check below shows.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(L"C:\\NoSuchFolder\\f.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(At(L"missing.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, AnInvalidCharacterInANameIsRefused) {
    // The bar is reserved in Windows file names, so the name is refused before the question of
    // creating a file arises.
    EXPECT_EQ(CreateFileW(At(L"bad|name.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(Files, AFolderIsNotOpenedAsAFile) {
    // Windows opens a folder through CreateFileW only with FILE_FLAG_BACKUP_SEMANTICS. The flags
    // are 0 here, so the call is denied although the folder exists and reading is shared.
    EXPECT_EQ(CreateFileW(work_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// ---------------------------------------------------------------------------
// Reading, writing, positions and sizes.

TEST_F(Files, PointerSizeAndEndOfFile) {
    kv::unique_hfile file(
        CreateFileW(At(L"data.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file.get(), "0123456789", 10, &done, nullptr));
    // Starts at a nonzero value to show that GetFileSize writes the high half itself; for 10 bytes
    // it must become 0.
    DWORD high = 99;
    EXPECT_EQ(GetFileSize(file.get(), &high), 10u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(SetFilePointer(file.get(), 4, nullptr, FILE_BEGIN), 4u);
    char buffer[16] = {};
    // From position 4 this reads bytes 4 to 6, "456". The two moves after it start from the end
    // and from the current position: 10 - 2 = 8, then 8 - 1 = 7.
    ASSERT_TRUE(ReadFile(file.get(), buffer, 3, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "456");
    EXPECT_EQ(SetFilePointer(file.get(), -2, nullptr, FILE_END), 8u);
    EXPECT_EQ(SetFilePointer(file.get(), -1, nullptr, FILE_CURRENT), 7u);
    // Cuts the file at the pointer, which stands at 7, so "0123456" remains. The pointer does not
    // move and is now exactly at the end, which the next read depends on.
    ASSERT_TRUE(SetEndOfFile(file.get()));
    EXPECT_EQ(GetFileSize(file.get(), nullptr), 7u);
    // Reading at the end succeeds with nothing read.
    EXPECT_TRUE(ReadFile(file.get(), buffer, 4, &done, nullptr));
    EXPECT_EQ(done, 0u);
    // Without a high part the distance is a signed 32-bit number, so -1 from the beginning would
    // land before the file and is refused.
    EXPECT_EQ(SetFilePointer(file.get(), -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), 131u);  // ERROR_NEGATIVE_SEEK
}

// Every handle has a pointer of its own, which each read and write moves
// past what it did, whatever another handle of the same file does; a
// pointer beyond the end reads nothing, and a write there fills the gap
// with zeros. Far positions (beyond 2 GiB) are kept with their high part.
TEST_F(Files, EveryHandleHasItsOwnPointerMovedByItsReadsAndWrites) {
    const std::wstring path = At(L"pointer.bin");
    // Three handles are open on the file at once: first, second and the lambda's reader. Each one
    // must share the access the others hold, or the later opens would fail with a sharing
    // violation.
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    kv::unique_hfile first(
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(first);
    kv::unique_hfile second(
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(second);
    // The file as a third handle reads it from its start.
    auto contents = [&path] {
        // Opens a new handle on each call, so it starts at position 0 and leaves the pointers of
        // first and second alone. It returns up to 64 bytes, more than this test's file holds when
        // it is called.
        kv::unique_hfile reader(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
        char bytes[64];
        DWORD read = 0;
        if (!reader || !ReadFile(reader.get(), bytes, sizeof bytes, &read, nullptr)) return std::string("<unread>");
        return std::string(bytes, read);
    };
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(first.get(), "abcdef", 6, &done, nullptr));
    EXPECT_EQ(SetFilePointer(first.get(), 0, nullptr, FILE_CURRENT), 6u);
    // The other handle's pointer is still at the start.
    EXPECT_EQ(SetFilePointer(second.get(), 0, nullptr, FILE_CURRENT), 0u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(second.get(), buffer, 2, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "ab");
    // The read left this pointer at 2, so "XY" overwrites "cd" and the pointer moves to 4. The
    // first handle still stands at 6, and its "gh" therefore lands at the end: "abXYef" becomes
    // "abXYefgh".
    ASSERT_TRUE(WriteFile(second.get(), "XY", 2, &done, nullptr));
    EXPECT_EQ(SetFilePointer(second.get(), 0, nullptr, FILE_CURRENT), 4u);
    EXPECT_EQ(SetFilePointer(first.get(), 0, nullptr, FILE_CURRENT), 6u);
    ASSERT_TRUE(WriteFile(first.get(), "gh", 2, &done, nullptr));
    EXPECT_EQ(contents(), "abXYefgh");

    // Reads move the pointer by what they found: the last one stops at the end.
    EXPECT_EQ(SetFilePointer(second.get(), -3, nullptr, FILE_CURRENT), 1u);
    ASSERT_TRUE(ReadFile(second.get(), buffer, 3, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "bXY");
    // Asks for 10 bytes from position 4 of an 8-byte file. The read succeeds with the 4 that
    // exist, and the pointer moves by 4, not by 10.
    ASSERT_TRUE(ReadFile(second.get(), buffer, 10, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "efgh");
    EXPECT_EQ(SetFilePointer(second.get(), 0, nullptr, FILE_CURRENT), 8u);

    // Beyond the end: nothing to read, and a write leaves zeros before it.
    EXPECT_EQ(SetFilePointer(first.get(), 10, nullptr, FILE_BEGIN), 10u);
    ASSERT_TRUE(ReadFile(first.get(), buffer, 4, &done, nullptr));
    EXPECT_EQ(done, 0u);
    // The file has 8 bytes and the pointer is at 10, so the write makes it 11 bytes long, with
    // bytes 8 and 9 as zeros.
    ASSERT_TRUE(WriteFile(first.get(), "z", 1, &done, nullptr));
    // The length 11 must be given: a string built from the literal alone would stop at the first
    // zero byte.
    EXPECT_EQ(contents(), std::string("abXYefgh\0\0z", 11));
    // The end is cut where the pointer is.
    EXPECT_EQ(SetFilePointer(first.get(), -7, nullptr, FILE_CURRENT), 4u);
    // The pointer came to 4 from 11 by moving back 7, so the cut drops everything after "abXY",
    // the zero gap included.
    ASSERT_TRUE(SetEndOfFile(first.get()));
    EXPECT_EQ(contents(), "abXY");

    // A failed move leaves the pointer where it was.
    EXPECT_EQ(SetFilePointer(first.get(), -5, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), 131u);  // ERROR_NEGATIVE_SEEK
    EXPECT_EQ(SetFilePointer(first.get(), 0, nullptr, FILE_CURRENT), 4u);

    // 3 GiB and back, by the high part and from the current position.
    LONG high = 0;
    // With a high part given, the two halves form one signed 64-bit distance and the low half
    // counts as unsigned. The cast to LONG looks negative, yet with high 0 it means plus 3 GiB.
    EXPECT_EQ(SetFilePointer(first.get(), static_cast<LONG>(0xC0000000u), &high, FILE_BEGIN), 0xC0000000u);
    EXPECT_EQ(high, 0);
    // The high part is both input and output: the call replaces it with the upper half of the new
    // position. It is set again before each move, so that no move depends on what the last one
    // left there.
    high = 0;
    EXPECT_EQ(SetFilePointer(first.get(), 4, &high, FILE_CURRENT), 0xC0000004u);
    EXPECT_EQ(high, 0);
    high = -1;
    // High -1 with low 0x40000000 is the 64-bit value -0xC0000000, that is 3 GiB back: 0xC0000004
    // - 0xC0000000 = 4.
    EXPECT_EQ(SetFilePointer(first.get(), static_cast<LONG>(0x40000000u), &high, FILE_CURRENT), 4u);
    EXPECT_EQ(high, 0);
    high = 0;
    EXPECT_EQ(SetFilePointer(first.get(), static_cast<LONG>(0x80000000u), &high, FILE_CURRENT), 0x80000004u);
    EXPECT_EQ(high, 0);
    high = -1;
    // The low half 0x80000000 is the same as in the move before, and the high part alone sets the
    // direction: with 0 it went 2 GiB forward to 0x80000004, with -1 it comes 2 GiB back to 4.
    EXPECT_EQ(SetFilePointer(first.get(), static_cast<LONG>(0x80000000u), &high, FILE_CURRENT), 4u);
    EXPECT_EQ(high, 0);
    // Position 4 is the end of "abXY", so nothing is read. This also shows that the far moves did
    // not lengthen the file; moving a pointer never does that without a write or SetEndOfFile.
    ASSERT_TRUE(ReadFile(first.get(), buffer, 4, &done, nullptr));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(SetFilePointer(first.get(), 0, nullptr, FILE_BEGIN), 0u);
    ASSERT_TRUE(ReadFile(first.get(), buffer, 4, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "abXY");
}

TEST_F(Files, AccessDecidesWhatAHandleMayDo) {
    WriteText(At(L"ro.txt"), "text");
    kv::unique_hfile reader(
        CreateFileW(At(L"ro.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader);
    DWORD done = 0;
    // The access asked for at opening binds the handle for its lifetime. The file itself is
    // writable, so the refusal comes from the handle's GENERIC_READ alone; the second half checks
    // the reverse with a write-only handle.
    EXPECT_FALSE(WriteFile(reader.get(), "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    kv::unique_hfile writer(CreateFileW(At(L"wo.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(writer);
    char byte;
    EXPECT_FALSE(ReadFile(writer.get(), &byte, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Files, TruncateExistingNeedsWriteAccess) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << "Wine's CreateFileW truncates a file opened for reading only";
    WriteText(At(L"t.txt"), "keep");
    // Truncating changes the file, so Windows demands GENERIC_WRITE with this disposition and
    // rejects the combination as a bad parameter. The content check afterwards shows that the
    // refused call cut nothing.
    EXPECT_EQ(CreateFileW(At(L"t.txt").c_str(), GENERIC_READ, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ReadText(At(L"t.txt")), "keep");
}

// ---------------------------------------------------------------------------
// Sharing between the handles of the process.

struct SharingCase {
    const char *label;
    // What each of the two opens asks for and what it lets others do, in the order in which the
    // opens happen.
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    // True only if each side's share mode covers the access the other side asked for.
    bool secondOpens;
};

void PrintTo(const SharingCase &c, std::ostream *out) { *out << c.label; }

class Sharing : public Files, public testing::WithParamInterface<SharingCase> {};

// Keeps the first handle open while it tries the second, since sharing is judged against the
// handles open at that moment. WriteText has closed its own handle by then and plays no part.
TEST_P(Sharing, ConflictingOpensFailWithSharingViolation) {
    const SharingCase &c = GetParam();
    const std::wstring path = At(L"shared.txt");
    WriteText(path, "x");
    kv::unique_hfile first(CreateFileW(path.c_str(), c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(first);
    HANDLE second = CreateFileW(path.c_str(), c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
    } else {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
}

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The check runs both ways. In writer_needs_share_write the first open shares reading only, so the
// second one's write access is refused. In second_must_share_first_access the first shares
// everything needed, but the second does not share the writing already going on. An open with
// access 0 asks for neither reading nor writing, so even a first share mode of 0 lets it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sharing,
    testing::Values(
        SharingCase{"exclusive_blocks_reader", GENERIC_WRITE, 0, GENERIC_READ, kShareRW, false},
        SharingCase{"readers_share_read", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        SharingCase{"writer_needs_share_write", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareRW, false},
        SharingCase{"second_must_share_first_access", GENERIC_WRITE, kShareRW, GENERIC_READ, FILE_SHARE_READ, false},
        SharingCase{"full_sharing", kRW, kShareRW, kRW, kShareRW, true},
        SharingCase{"no_access_conflicts_with_nothing", GENERIC_READ, 0, 0, kShareRW, true}),
    [](const testing::TestParamInfo<SharingCase> &info) { return info.param.label; });

TEST_F(Files, ClosingEndsTheSharingConflict) {
    const std::wstring path = At(L"lock.txt");
    HANDLE first = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Neither a truncating create nor a delete gets past an exclusive open,
    // and the file keeps what it had.
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, kShareRW, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The copy has to read its source, which the exclusive handle does not share, so it fails in
    // the same way as the open and the delete above.
    EXPECT_FALSE(CopyFileW(path.c_str(), At(L"copy.txt").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The same delete that was refused above succeeds once this handle is gone, which shows that
    // the open handle was the only obstacle.
    ASSERT_TRUE(CloseHandle(first));
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

// ---------------------------------------------------------------------------
// Handles.

TEST_F(Files, ClosingTwiceOrClosingJunkFails) {
    HANDLE file = CreateFileW(At(L"c.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(file));
    // The first entry is a handle that was valid a moment ago. Windows may give a freed handle
    // value out again, so no new handle may be opened between the first close and the last use of
    // file, or these calls could hit a live object.
    for (HANDLE junk : {file, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x1234)}) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(junk));
        // Cleared in each round, so that the error of one round can't pass for that of the next.
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(junk));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    DWORD done;
    // A closed handle is refused for writing as well, with the same error as for closing it again.
    EXPECT_FALSE(WriteFile(file, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Files, InformationByHandleFailures) {
    WriteText(At(L"info.txt"), "x");
    BY_HANDLE_FILE_INFORMATION answer{};
    struct Row {
        const char *label;
        HANDLE handle;
    };
    // Three values that name no open file, each with a text for the trace, so that a failure tells
    // which one was accepted.
    const Row rows[] = {
        {"no handle", nullptr},
        {"the invalid value", INVALID_HANDLE_VALUE},
        {"a handle never given", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FF0))},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(GetFileInformationByHandle(row.handle, &answer));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // A closed handle is no longer a file.
    HANDLE closed = CreateFileW(At(L"info.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    // Closing comes right before the query, with no other open between them, so that the handle
    // value can't already belong to something else.
    ASSERT_TRUE(CloseHandle(closed));
    EXPECT_FALSE(GetFileInformationByHandle(closed, &answer));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// ---------------------------------------------------------------------------
// Copies, deletes, attributes.

TEST_F(Files, CopyFileRules) {
    const std::wstring src = At(L"src.txt"), dst = At(L"dst.txt");
    WriteText(src, "payload");
    // The last argument means "fail if the target exists". The same call therefore succeeds now,
    // while dst is missing, and fails when it is repeated.
    EXPECT_TRUE(CopyFileW(src.c_str(), dst.c_str(), TRUE));
    EXPECT_EQ(ReadText(dst), "payload");
    EXPECT_FALSE(CopyFileW(src.c_str(), dst.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // The new text is shorter than the old one on purpose: a copy that overwrote without
    // truncating would leave "newerad" in dst.
    WriteText(src, "newer");
    EXPECT_TRUE(CopyFileW(src.c_str(), dst.c_str(), FALSE));
    EXPECT_EQ(ReadText(dst), "newer");
    // A missing source gives ERROR_FILE_NOT_FOUND, while a missing target folder gives
    // ERROR_PATH_NOT_FOUND, so the two errors tell which side of the copy failed.
    EXPECT_FALSE(CopyFileW(At(L"nothing.txt").c_str(), At(L"dst2.txt").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(CopyFileW(src.c_str(), L"C:\\NoFolder\\dst.txt", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, ReadOnlyAttributeIsKeptAndHonoured) {
    if (kvtest::RunningUnderWine())
        GTEST_SKIP() << "Wine keeps the read-only attribute as the host file's mode, which a process run as root "
                        "writes through";
    const std::wstring locked = At(L"locked.txt"), other = At(L"other.txt"), copy = At(L"locked-copy.txt");
    WriteText(locked, "v1");
    EXPECT_EQ(GetFileAttributesW(locked.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_NE(GetFileAttributesW(locked.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // The attribute blocks opening for writing, overwriting by a copy and deleting, each with
    // ERROR_ACCESS_DENIED. Reading stays allowed, which is why the file can still serve as a
    // copy's source further down.
    EXPECT_EQ(CreateFileW(locked.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    WriteText(other, "v2");
    EXPECT_FALSE(CopyFileW(other.c_str(), locked.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(locked.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The copy of a read-only file is read-only too.
    ASSERT_TRUE(CopyFileW(locked.c_str(), copy.c_str(), TRUE));
    EXPECT_NE(GetFileAttributesW(copy.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // The attribute must go before the delete, which was refused above while it was set. The copy
    // inherited it and is reset as well, so that no read-only file stays behind in the test's
    // folder.
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(locked.c_str()));
    ASSERT_TRUE(SetFileAttributesW(copy.c_str(), FILE_ATTRIBUTE_NORMAL));
}

TEST_F(Files, AttributesOfFilesAndFolders) {
    WriteText(At(L"a.txt"), "a");
    // Compares the whole value, so the folder must carry no attribute bit besides the directory
    // one.
    EXPECT_EQ(GetFileAttributesW(work_.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    DWORD attributes = GetFileAttributesW(At(L"a.txt").c_str());
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // Accepts either bit: a new file usually gets the archive bit, and NORMAL is reported only
    // when no other attribute is set.
    EXPECT_NE(attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL), 0u);
}

TEST_F(Files, DeleteAndRemoveDirectoryErrors) {
    EXPECT_FALSE(DeleteFileW(At(L"gone.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // DeleteFileW removes files only and answers a folder with access denied, whereas
    // RemoveDirectoryW below answers a file with ERROR_DIRECTORY.
    EXPECT_FALSE(DeleteFileW(work_.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(CreateDirectoryW(At(L"Full").c_str(), nullptr));
    WriteText(At(L"Full\\f.txt"), "f");
    EXPECT_FALSE(RemoveDirectoryW(At(L"Full").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(RemoveDirectoryW(At(L"Full\\f.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    // The folder was refused while it held f.txt, so the file goes first; only then can
    // RemoveDirectoryW succeed.
    ASSERT_TRUE(DeleteFileW(At(L"Full\\f.txt").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(At(L"Full").c_str()));
    EXPECT_EQ(GetFileAttributesW(At(L"Full").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Files, CreateDirectoryErrors) {
    EXPECT_FALSE(CreateDirectoryW(work_.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // CreateDirectoryW makes just the last level, so a missing parent is an error.
    // SHCreateDirectoryExW, tested further down, makes the levels in between too.
    EXPECT_FALSE(CreateDirectoryW(L"C:\\Missing\\Child", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// ---------------------------------------------------------------------------
// SHCreateDirectoryExW.

struct ShellCase {
    // More than a name here: the test body compares it with two fixed labels to build special
    // paths, so renaming those rows changes what they test.
    const char *label;
    const wchar_t *path;
    bool belowWork;  // the path is taken below the test's folder
    // The function returns its error code directly, so this is compared with the return value and
    // not with GetLastError.
    int result;
    // Under Wine: a second answer that the documentation gives for the same
    // case (it lists ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS alike for
    // "the directory exists"); 0: none.
    int alsoDocumented = 0;
    // Under Wine: why the case is skipped; nullptr: it runs.
    const char *wineDeparts = nullptr;
};

void PrintTo(const ShellCase &c, std::ostream *out) { *out << c.label; }

class ShellCreateDirectory : public Files, public testing::WithParamInterface<ShellCase> {};

TEST_P(ShellCreateDirectory, ReturnCodes) {
    // Every row finds the same start: a file named "plainfile" and a folder named "Existing". Rows
    // that need neither are not affected by them.
    WriteText(At(L"plainfile"), "f");
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, At(L"Existing").c_str(), nullptr), ERROR_SUCCESS);
    const ShellCase &c = GetParam();
    if (c.wineDeparts != nullptr && kvtest::RunningUnderWine()) GTEST_SKIP() << c.wineDeparts;
    std::wstring path = c.belowWork ? At(c.path) : std::wstring(c.path);
    // Uppercases the whole path, the test's folder included, so each level must be matched without
    // regard to case.
    if (std::string(c.label) == "existing_folder_other_case") path = Upper(path);
    // The row's own path is empty and is replaced here. The 250 letters alone exceed the 248
    // characters the function accepts, so the case holds however long the test's folder name is.
    if (std::string(c.label) == "too_long") path = At(std::wstring(250, L'n'));
    const int result = SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    // Returning early counts as a pass. The second answer is accepted under Wine only; on Windows
    // the row's main result must match exactly.
    if (c.alsoDocumented != 0 && kvtest::RunningUnderWine() && result == c.alsoDocumented) return;
    EXPECT_EQ(result, c.result);
}

// The optional fields come last, so a row with a reason for skipping must first write 0 for "no
// second answer". In file_in_the_way a file stands where a folder is needed, and the expected
// result is that of a missing path.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellCreateDirectory,
    testing::Values(ShellCase{"creates_every_level", L"a\\b\\c", true, ERROR_SUCCESS},
                    ShellCase{"existing_folder", L"Existing", true, ERROR_ALREADY_EXISTS},
                    ShellCase{"existing_folder_other_case", L"existing", true, ERROR_ALREADY_EXISTS},
                    ShellCase{"existing_file", L"plainfile", true, ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS},
                    ShellCase{"file_in_the_way", L"plainfile\\sub", true, ERROR_PATH_NOT_FOUND},
                    ShellCase{"relative", L"Work\\rel", false, ERROR_BAD_PATHNAME},
                    ShellCase{"too_long", L"", true, ERROR_FILENAME_EXCED_RANGE, 0,
                              "Wine's SHCreateDirectoryExW takes paths past its 248 characters"},
                    ShellCase{"other_drive", L"Q:\\Work", false, ERROR_PATH_NOT_FOUND, 0,
                              "Wine answers ERROR_FILE_NOT_FOUND for a drive that is not there"}),
    [](const testing::TestParamInfo<ShellCase> &info) { return info.param.label; });

TEST_F(Files, ShellCreateDirectoryMakesTheFolders) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << "Wine's SHCreateDirectoryExW takes \"/\" for no separator";
    // Mixes both separators in one path. Looking up "x\\y\\z" afterwards shows that the slash
    // split the name into two levels.
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, At(L"x\\y/z").c_str(), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(GetFileAttributesW(At(L"x\\y\\z").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

// ---------------------------------------------------------------------------
// Names resolve case-insensitively.

TEST_F(Files, NamesResolveCaseInsensitively) {
    WriteText(At(L"MixedCase.TXT"), "mixed");
    EXPECT_EQ(ReadText(Upper(work_) + L"\\mixedcase.txt"), "mixed");
    // A second spelling that changes the case and then turns every backslash into a slash, so both
    // rules are tried in one path.
    std::wstring slashes = Upper(work_) + L"/MIXEDCASE.txt";
    for (wchar_t &c : slashes) {
        if (c == L'\\') c = L'/';
    }
    EXPECT_EQ(ReadText(slashes), "mixed");
    // Writing through another spelling reaches the same file, not a new one.
    WriteText(Upper(work_) + L"\\mixedcase.txt", "again");
    // Reads under the original spelling: had the uppercase path made a second file, this would
    // still return "mixed".
    EXPECT_EQ(ReadText(At(L"MixedCase.TXT")), "again");
    // The machine's own folders answer to any spelling.
    EXPECT_EQ(GetFileAttributesW(L"C:\\windows\\system32\\spool\\DRIVERS\\x64\\3"),
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

// ---------------------------------------------------------------------------
// Folder queries.

TEST_F(Files, FolderQueriesAndTheirSizeContract) {
    wchar_t buffer[MAX_PATH];
    // On success the length excludes the terminator: "C:\\Windows" has 10 characters, and
    // "\\System32" adds 9 to make 19.
    EXPECT_EQ(GetWindowsDirectoryW(buffer, MAX_PATH), 10u);
    EXPECT_EQ(Upper(buffer), L"C:\\WINDOWS");
    EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
    EXPECT_EQ(Upper(buffer), L"C:\\WINDOWS\\SYSTEM32");
    // When the buffer is too small, the result is the size needed with the terminator, so 10 + 1 =
    // 11. A caller can tell the cases apart because a successful result is smaller than the size
    // passed in.
    EXPECT_EQ(GetWindowsDirectoryW(buffer, 10), 11u);  // no room for the terminator
    // Asking with size 0 is the usual way to learn the size to allocate: 19 characters and the
    // terminator make 20.
    EXPECT_EQ(GetSystemDirectoryW(nullptr, 0), 20u);

    struct Case {
        int csidl;
        const wchar_t *path;
    } cases[] = {{CSIDL_PROGRAM_FILES, L"C:\\PROGRAM FILES"},
                 {CSIDL_WINDOWS, L"C:\\WINDOWS"},
                 {CSIDL_SYSTEM, L"C:\\WINDOWS\\SYSTEM32"}};
    for (const Case &c : cases) {
        // The last argument is FALSE, so the folder is only looked up and not created if missing.
        ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, buffer, c.csidl, FALSE));
        EXPECT_EQ(Upper(buffer), c.path);
        EXPECT_NE(GetFileAttributesW(buffer) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    }
}

}  // namespace
