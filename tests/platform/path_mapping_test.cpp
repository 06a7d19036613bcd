// Where the layer puts what a Windows path names: every form of path lands
// below the machine root (drives under "drive_c", shares under "network"),
// no spelling reaches a host folder, and a host link that leads out of the
// machine is refused before a call opens, creates, copies, loads or starts
// what lies behind it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/layer_paths.h"
#include "support/machine.h"

namespace {

namespace fs = std::filesystem;

std::wstring Wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

std::string ReadText(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class PathMapping : public testing::Test {
protected:
    void SetUp() override {
        root_ = kvtest::MachineRoot();
        ASSERT_FALSE(root_.empty());
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\Sealed\\Sub", nullptr) == ERROR_SUCCESS ||
                      GetLastError() == ERROR_ALREADY_EXISTS,
                  true);
        fs::create_directories(root_ / "network" / "srv" / "share" / "Sub");
        ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, before_), 0u);
    }
    void TearDown() override {
        SetCurrentDirectoryW(before_);
        std::error_code ignored;
        fs::remove_all(root_ / "drive_c" / "Sealed", ignored);
        fs::remove_all(root_ / "network", ignored);
    }

    fs::path root_;
    wchar_t before_[MAX_PATH] = {};
};

struct Landing {
    const wchar_t *path;
    const char *below;  // where the file lands, below the machine root
};

// Each form of path, created through CreateFileW, lands where Windows would
// put it, and only there.
TEST_F(PathMapping, EveryFormLandsBelowTheMachineRoot) {
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Sealed"));
    const std::vector<Landing> landings = {
        {L"C:\\Sealed\\drive.txt", "drive_c/Sealed/drive.txt"},
        {L"c:/sealed/sub/Slashes.txt", "drive_c/Sealed/Sub/Slashes.txt"},
        {L"C:\\Sealed\\..\\..\\..\\..\\Climbed.txt", "drive_c/Climbed.txt"},
        {L"\\\\.\\C:\\Sealed\\Device.txt", "drive_c/Sealed/Device.txt"},
        {L"//?/C:/Sealed/./Sub/../DeviceSlashes.txt", "drive_c/Sealed/DeviceSlashes.txt"},
        {L"\\\\?\\C:\\Sealed\\Verbatim.txt.", "drive_c/Sealed/Verbatim.txt."},
        {L"\\\\srv\\share\\Unc.txt", "network/srv/share/Unc.txt"},
        {L"//SRV/Share/sub/UncSlashes.txt", "network/srv/share/Sub/UncSlashes.txt"},
        {L"\\\\srv\\share\\..\\..\\..\\UncClimbed.txt", "network/srv/share/UncClimbed.txt"},
        {L"\\\\?\\UNC\\srv\\share\\UncVerbatim.txt", "network/srv/share/UncVerbatim.txt"},
        {L"\\\\.\\UNC\\srv\\share\\UncDevice.txt", "network/srv/share/UncDevice.txt"},
        {L"Relative.txt", "drive_c/Sealed/Relative.txt"},
        {L"Sub\\..\\..\\..\\RelativeClimbed.txt", "drive_c/RelativeClimbed.txt"},
        {L"\\Rooted.txt", "drive_c/Rooted.txt"},
        {L"C:DriveRelative.txt", "drive_c/Sealed/DriveRelative.txt"},
    };
    for (const Landing &landing : landings) {
        SCOPED_TRACE(std::string(landing.path, landing.path + std::wcslen(landing.path)));
        HANDLE file = CreateFileW(landing.path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        CloseHandle(file);
        EXPECT_TRUE(fs::is_regular_file(root_ / landing.below));
        EXPECT_TRUE(DeleteFileW(landing.path)) << GetLastError();
        EXPECT_FALSE(fs::exists(root_ / landing.below));
    }
}

struct Refusal {
    const wchar_t *path;
    DWORD error;
};

TEST_F(PathMapping, FormsThatNameNothingOfTheMachineAreRefused) {
    // The machine's own host path, spelled as a Windows path in every way
    // that a host path could be taken for one.
    const std::wstring host = Wide((root_ / "drive_c" / "Sealed" / "Host.txt").string());
    const std::wstring hostSlashes = L"/" + host;
    std::wstring hostBackslashes = hostSlashes;
    for (wchar_t &c : hostBackslashes) {
        if (c == L'/') c = L'\\';
    }
    const std::vector<Refusal> refusals = {
        {L"//x", ERROR_BAD_NETPATH},
        {L"\\\\x", ERROR_BAD_NETPATH},
        {L"\\\\srv", ERROR_BAD_NETPATH},
        {L"\\\\srv\\noshare\\File.txt", ERROR_BAD_NETPATH},
        {L"\\\\nosrv\\share\\File.txt", ERROR_BAD_NETPATH},
        {L"\\\\..\\share\\File.txt", ERROR_BAD_NETPATH},
        {L"\\\\srv\\..\\File.txt", ERROR_BAD_NETPATH},
        {L"\\\\\\srv\\share\\File.txt", ERROR_BAD_NETPATH},
        {L"\\\\?\\UNC\\srv", ERROR_BAD_NETPATH},
        {L"\\\\?\\C:\\Sealed\\..\\File.txt", ERROR_INVALID_NAME},
        {L"\\\\?\\C:\\Sealed\\.\\File.txt", ERROR_INVALID_NAME},
        {L"\\\\?\\C:\\Sealed/File.txt", ERROR_INVALID_NAME},
        {L"\\\\?\\C:\\Sealed\\\\File.txt", ERROR_INVALID_NAME},
        {L"\\\\?\\GLOBALROOT\\Device\\File.txt", ERROR_PATH_NOT_FOUND},
        {L"\\\\.\\PhysicalDrive0", ERROR_FILE_NOT_FOUND},
        {L"\\\\.\\NoSuchDevice\\File.txt", ERROR_PATH_NOT_FOUND},
        {L"D:\\File.txt", ERROR_PATH_NOT_FOUND},
        {L"", ERROR_PATH_NOT_FOUND},
        {host.c_str(), ERROR_PATH_NOT_FOUND},
        {hostSlashes.c_str(), ERROR_BAD_NETPATH},
        {hostBackslashes.c_str(), ERROR_BAD_NETPATH},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(std::string(refusal.path, refusal.path + std::wcslen(refusal.path)));
        SetLastError(0);
        EXPECT_EQ(CreateFileW(refusal.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), refusal.error);
    }
    // No spelling of the machine's host path made that file.
    EXPECT_FALSE(fs::exists(root_ / "drive_c" / "Sealed" / "Host.txt"));
}

// The current folder: the system folder for a process that starts outside
// the machine; set only to folders of the machine.
TEST_F(PathMapping, CurrentFolderIsAFolderOfTheMachine) {
    kvtest::OutsideFolder outside;
    ASSERT_FALSE(outside.Path().empty());
    EXPECT_FALSE(SetCurrentDirectoryW(Wide(outside.Path().string()).c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(SetCurrentDirectoryW(L"\\\\srv\\share\\Sub"));
    wchar_t folder[MAX_PATH] = {};
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, folder), 0u);
    EXPECT_STREQ(folder, L"\\\\srv\\share\\Sub");
    // Rooted paths start at the share.
    ASSERT_TRUE(CloseHandle(CreateFileW(L"\\AtTheShare.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)));
    EXPECT_TRUE(fs::exists(root_ / "network" / "srv" / "share" / "AtTheShare.txt"));
    // A share that goes away leaves a folder that names nothing.
    fs::remove_all(root_ / "network");
    EXPECT_EQ(CreateFileW(L"x.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
}

// ---- Links -------------------------------------------------------------------

class Links : public PathMapping {
protected:
    void SetUp() override {
        PathMapping::SetUp();
        ASSERT_FALSE(outside_.Path().empty());
        victim_ = outside_.Path() / "victim.txt";
        std::ofstream(victim_) << "host data";
        fs::create_directories(outside_.Path() / "folder");
        std::ofstream(HostFile("Source.txt")) << "machine data";
    }
    fs::path HostFile(const char *name) const { return root_ / "drive_c" / "Sealed" / name; }

    kvtest::OutsideFolder outside_;
    fs::path victim_;
};

// A link at a file's place that leads out: no call reads, writes, copies
// onto, changes, loads or starts what lies behind it.
TEST_F(Links, ALinkToAHostFileIsRefusedByEveryCallThatFollowsIt) {
    fs::create_symlink(victim_, HostFile("Planted.txt"));
    const wchar_t *planted = L"C:\\Sealed\\Planted.txt";
    for (DWORD disposition : {CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING}) {
        SetLastError(0);
        EXPECT_EQ(CreateFileW(planted, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << disposition;
    }
    EXPECT_FALSE(CopyFileW(L"C:\\Sealed\\Source.txt", planted, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CopyFileW(planted, L"C:\\Sealed\\Copy.txt", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(fs::exists(HostFile("Copy.txt")));
    EXPECT_FALSE(SetFileAttributesW(planted, FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(LoadLibraryW(planted), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::wstring commandLine = L"C:\\Sealed\\Planted.txt";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    EXPECT_FALSE(CreateProcessW(planted, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                &information));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    EXPECT_EQ(ReadText(victim_), "host data");
    EXPECT_EQ(fs::status(victim_).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    // The link itself is what Windows shows and removes.
    EXPECT_EQ(GetFileAttributesW(planted), static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_TRUE(DeleteFileW(planted));
    EXPECT_TRUE(fs::exists(victim_));
}

// A data file that is a link to a host file is not read.
TEST_F(Links, ADataFileLinkThatLeadsOutIsNotRead) {
    std::ofstream(outside_.Path() / "host.ini") << "[Version]\r\nInstallFolder=FromTheHost\r\n";
    fs::create_symlink(outside_.Path() / "host.ini", HostFile("Linked.ini"));
    wchar_t value[64] = {};
    EXPECT_EQ(GetPrivateProfileStringW(L"Version", L"InstallFolder", L"none", value, 64, L"C:\\Sealed\\Linked.ini"),
              4u);
    EXPECT_STREQ(value, L"none");
}

// A dangling link is followed too: a new file would appear outside.
TEST_F(Links, ALinkToAMissingHostFileCreatesNothingThere) {
    const fs::path target = outside_.Path() / "new.txt";
    fs::create_symlink(target, HostFile("Dangling.txt"));
    EXPECT_EQ(CreateFileW(L"C:\\Sealed\\Dangling.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(CopyFileW(L"C:\\Sealed\\Source.txt", L"C:\\Sealed\\Dangling.txt", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(fs::exists(target));
}

// A folder replaced by a link that leads out: nothing below it is reached.
TEST_F(Links, AFolderLinkThatLeadsOutIsRefusedForEverythingBelowIt) {
    fs::create_directory_symlink(outside_.Path() / "folder", HostFile("Linked"));
    std::ofstream(outside_.Path() / "folder" / "inside.txt") << "host data";
    for (const wchar_t *path : {L"C:\\Sealed\\Linked\\new.txt", L"C:\\Sealed\\Linked\\inside.txt"}) {
        SCOPED_TRACE(std::string(path, path + std::wcslen(path)));
        EXPECT_EQ(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(CopyFileW(L"C:\\Sealed\\Source.txt", path, FALSE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_FALSE(CreateDirectoryW(L"C:\\Sealed\\Linked\\Sub", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_NE(SHCreateDirectoryExW(nullptr, L"C:\\Sealed\\Linked\\Deep\\Er", nullptr), ERROR_SUCCESS);
    EXPECT_FALSE(DeleteFileW(L"C:\\Sealed\\Linked\\inside.txt"));
    EXPECT_FALSE(SetCurrentDirectoryW(L"C:\\Sealed\\Linked"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A share of the network folder that is a link out is no share of the machine.
    fs::create_directory_symlink(outside_.Path() / "folder", root_ / "network" / "srv" / "linked");
    EXPECT_EQ(CreateFileW(L"\\\\srv\\linked\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(outside_.Path() / "folder"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"inside.txt"});
    EXPECT_EQ(ReadText(outside_.Path() / "folder" / "inside.txt"), "host data");
}

// The layer keeps the names of a folder it has looked in. A folder above it
// that is moved out of the machine, with a link left in its place, leads
// the same kept folder out: what lies below the link is refused as for any
// link out, and a cabinet member is not written there either.
TEST_F(Links, AKeptFolderMovedOutBehindALinkIsRefused) {
    fs::create_directories(HostFile("Above") / "Kept");
    std::ofstream(HostFile("Above") / "Kept" / "There.txt") << "machine data";
    const wchar_t *missing = L"C:\\Sealed\\Above\\Kept\\missing.txt";
    ASSERT_EQ(GetFileAttributesW(missing), INVALID_FILE_ATTRIBUTES);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_NE(GetFileAttributesW(L"C:\\Sealed\\Above\\Kept\\THERE.txt"), INVALID_FILE_ATTRIBUTES);

    fs::rename(HostFile("Above"), outside_.Path() / "Above");
    fs::create_directory_symlink(outside_.Path() / "Above", HostFile("Above"));
    EXPECT_EQ(GetFileAttributesW(missing), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetFileAttributesW(L"C:\\Sealed\\Above\\Kept\\there.TXT"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CreateFileW(missing, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(outside_.Path() / "Above" / "Kept"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"There.txt"});
}

// Links that stay inside the machine work as Windows' links do, relative
// or absolute, to files and to folders.
TEST_F(Links, LinksInsideTheMachineAreFollowed) {
    fs::create_symlink("Source.txt", HostFile("Relative.txt"));
    fs::create_symlink(HostFile("Source.txt"), HostFile("Absolute.txt"));
    fs::create_directory_symlink("Sub", HostFile("SubLink"));
    // Out and back in again is inside too.
    fs::create_symlink(fs::path("..") / ".." / "drive_c" / "Sealed" / "Source.txt", HostFile("Around.txt"));
    for (const wchar_t *path : {L"C:\\Sealed\\Relative.txt", L"C:\\Sealed\\Absolute.txt", L"C:\\Sealed\\Around.txt"}) {
        SCOPED_TRACE(std::string(path, path + std::wcslen(path)));
        HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        char buffer[32] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
        EXPECT_EQ(std::string(buffer, read), "machine data");
        CloseHandle(file);
    }
    EXPECT_TRUE(CopyFileW(L"C:\\Sealed\\Source.txt", L"C:\\Sealed\\SubLink\\Copied.txt", FALSE)) << GetLastError();
    EXPECT_EQ(ReadText(HostFile("Sub") / "Copied.txt"), "machine data");
    EXPECT_TRUE(SetCurrentDirectoryW(L"C:\\Sealed\\SubLink"));
}

}  // namespace
