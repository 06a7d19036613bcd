// Windows' rules for the paths that file, folder and process calls take:
// without "\\?\" a full path of MAX_PATH characters or more is refused
// (CreateDirectoryW: 248), relative and rooted paths start at the process's
// current folder; with "\\?\" a path is taken as written, of any length up
// to 32,767 characters, and CreateProcessW starts a program named so.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "samples/record_file/record_file.h"
#include "support/driver_fixture.h"
#include "support/machine.h"
#include "support/wine.h"

namespace {

constexpr const wchar_t *kRoot = L"C:\\KvPathRules";

bool Exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Creates (or opens) a file and closes it again; the last error tells why not.
bool Touch(const std::wstring &path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

class PathRules : public testing::Test {
protected:
    void SetUp() override {
        folder_ = std::wstring(kRoot) + L"\\" + kvtest::ShortTestTag();
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder_.c_str(), nullptr) == ERROR_SUCCESS ||
                      GetLastError() == ERROR_ALREADY_EXISTS,
                  true);
    }

    // A chain of folders below the test's folder whose full path is 150 to
    // 200 characters long, made with "\\?\" so that no call's own limit
    // stands in the way.
    std::wstring DeepFolder() {
        std::wstring path = folder_;
        while (path.size() < 150) {
            path += L"\\" + std::wstring(40, L'd');
            std::wstring verbatim = L"\\\\?\\" + path;
            if (!CreateDirectoryW(verbatim.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
        }
        return path;
    }

    std::wstring folder_;
};

// The file name of `length` characters in total below a folder of the test.
std::wstring PathOfLength(const std::wstring &folder, size_t length) {
    return folder + L"\\" + std::wstring(length - folder.size() - 1, L'f');
}

TEST_F(PathRules, FileCallsRefuseFullPathsOfMaxPathWithoutThePrefix) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << "Wine takes paths past MAX_PATH without the \"\\\\?\\\" prefix";
    std::wstring folder = DeepFolder();
    ASSERT_FALSE(folder.empty()) << GetLastError();

    // 259 characters and the terminator fit in MAX_PATH.
    std::wstring longest = PathOfLength(folder, MAX_PATH - 1);
    EXPECT_TRUE(Touch(longest)) << GetLastError();
    EXPECT_TRUE(Exists(longest));
    for (size_t length : {size_t{MAX_PATH}, size_t{300}}) {
        std::wstring path = PathOfLength(folder, length);
        SCOPED_TRACE(length);
        SetLastError(0);
        EXPECT_FALSE(Touch(path));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        EXPECT_FALSE(CopyFileW(longest.c_str(), path.c_str(), FALSE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        // The same path with the prefix is a path like any other.
        std::wstring verbatim = L"\\\\?\\" + path;
        EXPECT_TRUE(Touch(verbatim)) << GetLastError();
        EXPECT_TRUE(Exists(verbatim));
        EXPECT_TRUE(DeleteFileW(verbatim.c_str())) << GetLastError();
    }

    // A new folder leaves room for an 8.3 name: 247 characters and the terminator.
    std::wstring fitting = PathOfLength(folder, 247);
    EXPECT_TRUE(CreateDirectoryW(fitting.c_str(), nullptr)) << GetLastError();
    EXPECT_TRUE(RemoveDirectoryW(fitting.c_str())) << GetLastError();
    for (size_t length : {size_t{248}, size_t{250}, size_t{300}}) {
        std::wstring path = PathOfLength(folder, length);
        SCOPED_TRACE(length);
        EXPECT_FALSE(CreateDirectoryW(path.c_str(), nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
        EXPECT_FALSE(Exists(L"\\\\?\\" + path));
        std::wstring verbatim = L"\\\\?\\" + path;
        EXPECT_TRUE(CreateDirectoryW(verbatim.c_str(), nullptr)) << GetLastError();
        EXPECT_TRUE(RemoveDirectoryW(verbatim.c_str())) << GetLastError();
    }
}

// With the prefix a name keeps its trailing dots and blanks; without it they go.
TEST_F(PathRules, PrefixedNamesKeepTrailingDotsAndBlanks) {
    const std::wstring verbatim = L"\\\\?\\" + folder_ + L"\\Trailing.";
    ASSERT_TRUE(Touch(verbatim)) << GetLastError();
    EXPECT_TRUE(Exists(verbatim));
    // "Trailing." normalised is "Trailing", another name.
    EXPECT_FALSE(Exists(folder_ + L"\\Trailing."));
    EXPECT_FALSE(Exists(folder_ + L"\\Trailing"));
    EXPECT_TRUE(DeleteFileW(verbatim.c_str())) << GetLastError();

    ASSERT_TRUE(Touch(L"\\\\?\\" + folder_ + L"\\Blank "));
    EXPECT_FALSE(Exists(folder_ + L"\\Blank"));
    EXPECT_TRUE(DeleteFileW((L"\\\\?\\" + folder_ + L"\\Blank ").c_str()));

    // Without the prefix the same spelling is normalised: the name has no dot.
    ASSERT_TRUE(Touch(folder_ + L"\\Plain."));
    EXPECT_TRUE(Exists(folder_ + L"\\Plain"));
    EXPECT_TRUE(DeleteFileW((folder_ + L"\\Plain").c_str()));
}

// With the prefix "/" separates nothing and ".." climbs nothing.
TEST_F(PathRules, PrefixedPathsAreNotNormalised) {
    ASSERT_TRUE(CreateDirectoryW((folder_ + L"\\Sub").c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    for (const std::wstring &rest : {std::wstring(L"\\Sub/Slash.txt"), std::wstring(L"\\Sub\\..\\Climbed.txt")}) {
        std::wstring path = L"\\\\?\\" + folder_ + rest;
        SCOPED_TRACE(std::string(rest.begin(), rest.end()));
        SetLastError(0);
        EXPECT_FALSE(Touch(path));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    }
    // Nothing was made where a normalised path would have led.
    EXPECT_FALSE(Exists(folder_ + L"\\Sub\\Slash.txt"));
    EXPECT_FALSE(Exists(folder_ + L"\\Climbed.txt"));
}

TEST_F(PathRules, CreateProcessStartsAProgramNamedWithThePrefix) {
    const std::wstring program = folder_ + L"\\Cleanup.exe";
    const std::wstring separator = kvtest::BinSeparator();
    ASSERT_TRUE(
        kvtest::CopyBinFile(L".." + separator + L"package" + separator + L"DriverEnvironmentCleanup.exe", program))
        << GetLastError();
    const std::wstring verbatim = L"\\\\?\\" + program;
    std::wstring commandLine = L"\"" + verbatim + L"\" \"" + folder_ + L"\" \"" + folder_ + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    ASSERT_TRUE(CreateProcessW(verbatim.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &information))
        << GetLastError();
    kv::unique_handle process(information.hProcess);
    kv::unique_handle thread(information.hThread);
    ASSERT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(process.get(), &code));
    EXPECT_EQ(code, 0u);
    // The program ran with the arguments it was given.
    std::vector<std::wstring> recorded = record_file::ReadLines(record_file::CleanupRecordPath(folder_));
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[1], folder_);
}

// Relative, rooted and drive-relative paths start at the current folder.
TEST_F(PathRules, RelativePathsStartAtTheCurrentFolder) {
    wchar_t before[MAX_PATH] = {};
    DWORD length = GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    ASSERT_TRUE(CreateDirectoryW((folder_ + L"\\Here").c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(SetCurrentDirectoryW((folder_ + L"\\Here").c_str())) << GetLastError();

    wchar_t current[MAX_PATH] = {};
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, current), static_cast<DWORD>(folder_.size() + 5));
    EXPECT_EQ(std::wstring(current), folder_ + L"\\Here");
    // Too small a buffer: the size needed, terminator included.
    EXPECT_EQ(GetCurrentDirectoryW(3, current), static_cast<DWORD>(folder_.size() + 6));

    const std::wstring rooted = folder_.substr(2) + L"\\Rooted.txt";  // "\KvPathRules\..."
    bool made = Touch(L"Relative.txt") && Touch(L"..\\Up.txt") && Touch(rooted) && Touch(L"C:Drive.txt");
    DWORD error = GetLastError();
    // A file is no folder to stand in.
    EXPECT_FALSE(SetCurrentDirectoryW(L"Relative.txt"));
    DWORD notAFolder = GetLastError();
    EXPECT_FALSE(SetCurrentDirectoryW(L"Missing"));
    DWORD missing = GetLastError();
    ASSERT_TRUE(SetCurrentDirectoryW(before));
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(notAFolder, static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_EQ(missing, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Exists(folder_ + L"\\Here\\Relative.txt"));
    EXPECT_TRUE(Exists(folder_ + L"\\Up.txt"));
    EXPECT_TRUE(Exists(folder_ + L"\\Rooted.txt"));
    EXPECT_TRUE(Exists(folder_ + L"\\Here\\Drive.txt"));
}

// A share that is not there is a network path not found.
TEST_F(PathRules, MissingShareIsABadNetworkPath) {
    if (kvtest::RunningUnderWine())
        GTEST_SKIP() << "Wine answers ERROR_PATH_NOT_FOUND for a share that is not there, not ERROR_BAD_NETPATH";
    for (const wchar_t *path : {L"\\\\KvNoSuchServer\\NoShare\\File.txt", L"//KvNoSuchServer/NoShare/File.txt"}) {
        SetLastError(0);
        EXPECT_FALSE(Touch(path));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH)) << std::string(path, path + 10);
    }
}

}  // namespace
