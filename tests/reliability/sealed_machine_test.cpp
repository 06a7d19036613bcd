// The machine is sealed against a printer's data: a "DriverPackage" spelled
// so that it could be taken for a host path loads nothing from the host and
// starts nothing there, a link planted in an install folder or in its place
// sends no file out of the machine, and a damaged configuration module is
// refused by the loader instead of crashing the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "reliability_machine.h"
#include "samples/record_file/record_file.h"

namespace {

namespace fs = std::filesystem;

using reliability::Dispatcher;
using reliability::SampleDriver;

std::wstring CommonFolder() { return kvtest::ProgramFilesFolder() + L"\\Kovrane\\Printer Drivers\\Common"; }

std::string ReadText(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

fs::path BuiltFile(const std::wstring &relative) {
    return fs::path(reliability::Narrow(kvtest::BinDir())) / reliability::Narrow(relative);
}

// Whether this process has a file of `folder` mapped (a loaded module).
bool MapsFileBelow(const fs::path &folder) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const std::string prefix = folder.string() + "/";
    while (std::getline(maps, line)) {
        if (line.find(prefix) != std::string::npos) return true;
    }
    return false;
}

class SealedMachine : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dispatcher.Loaded()) << "cannot load the dispatcher";
        ASSERT_FALSE(outside.Path().empty());
        ASSERT_TRUE(kvtest::SetDispatcherMask(0xF0000000u));
        ASSERT_TRUE(events.Open());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(reliability::MachineRoot() / "network", ignored);
    }

    bool SetPackage(const std::wstring &printer, const std::wstring &value) {
        kv::unique_hprinter all = reliability::OpenPrinterForAll(printer);
        std::wstring copy = value;
        return SetPrinterDataW(all.get(), const_cast<LPWSTR>(L"DriverPackage"), REG_SZ,
                               reinterpret_cast<LPBYTE>(copy.data()),
                               static_cast<DWORD>((copy.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    }
    DWORD Papers(const std::wstring &printer) {
        return static_cast<DWORD>(dispatcher.DrvDeviceCapabilities(nullptr, const_cast<LPWSTR>(printer.c_str()),
                                                                   DC_PAPERS, nullptr, nullptr));
    }
    BOOL Event(const std::wstring &printer, INT event) {
        return dispatcher.DrvPrinterEvent(const_cast<LPWSTR>(printer.c_str()), event, 0, 0);
    }
    // A share of the machine's network folder with the sample module in it.
    fs::path MakeShare() {
        fs::path share = reliability::MachineRoot() / "network" / "srv" / "share";
        fs::create_directories(share);
        fs::copy_file(BuiltFile(kvtest::kSampleConfigFile), share / reliability::Narrow(kvtest::kSampleConfigFile),
                      fs::copy_options::overwrite_existing);
        return share;
    }

    // A printer of a new sample driver whose install folder is `relative`
    // (under Program Files); empty when it cannot be made.
    std::wstring AddPrinter(const std::wstring &tag, const std::wstring &relative) {
        driver_ = std::make_unique<SampleDriver>(L"Kovrane Sealed " + tag, L"SEALED" + tag + L".GPD");
        if (!driver_->Install(relative)) {
            ADD_FAILURE() << "AddPrinterDriverExW failed with " << driver_->LastError();
            return {};
        }
        std::wstring printer = driver_->AddPrinter(L"Kv Sealed " + tag);
        if (printer.empty()) ADD_FAILURE() << "AddPrinterW failed with " << driver_->LastError();
        return printer;
    }

    Dispatcher dispatcher;
    reliability::EventFollower events;
    kvtest::OutsideFolder outside;
    std::unique_ptr<SampleDriver> driver_;
};

// A package value that starts with "//" or is a host path names no host
// folder: the module planted there is never mapped into the process. A UNC
// package is legal and loads from the machine's network folder.
TEST_F(SealedMachine, PackageValuesLoadNoModuleFromTheHost) {
    std::wstring printer = AddPrinter(L"Module", L"Kovrane\\Sealed\\Unused");
    ASSERT_FALSE(printer.empty());
    fs::copy_file(BuiltFile(kvtest::kSampleConfigFile),
                  outside.Path() / reliability::Narrow(kvtest::kSampleConfigFile));
    const std::wstring host = reliability::Widen(outside.Path().string());
    std::wstring backslashed = L"\\" + host;
    std::replace(backslashed.begin(), backslashed.end(), L'/', L'\\');

    for (const std::wstring &value : {L"/" + host, host, backslashed, std::wstring(L"\\\\srv\\noshare")}) {
        SCOPED_TRACE(reliability::Narrow(value));
        ASSERT_TRUE(SetPackage(printer, value));
        EXPECT_EQ(Papers(printer), GDI_ERROR);
        EXPECT_FALSE(MapsFileBelow(outside.Path())) << "a host module was loaded";
    }
    MakeShare();
    for (const wchar_t *value : {L"\\\\srv\\share", L"//srv/share"}) {
        SCOPED_TRACE(reliability::Narrow(value));
        ASSERT_TRUE(SetPackage(printer, value));
        EXPECT_NE(Papers(printer), GDI_ERROR);
    }
    EXPECT_FALSE(MapsFileBelow(outside.Path()));
}

// The clean-up of a package on a share that is not there starts nothing,
// not even a program at that path below the host's current folder; on a
// share that is there it runs.
TEST_F(SealedMachine, CleanupOnAMissingShareStartsNoHostProgram) {
    std::wstring printer = AddPrinter(L"Cleanup", L"Kovrane\\Sealed\\Cleanup");
    ASSERT_FALSE(printer.empty());
    const fs::path planted = outside.Path() / "srv" / "share";
    fs::create_directories(planted);
    const fs::path program = BuiltFile(L"../package/DriverEnvironmentCleanup.exe");
    fs::copy_file(program, planted / "DriverEnvironmentCleanup.exe");
    const std::wstring record = record_file::CleanupRecordPath(CommonFolder());
    SHCreateDirectoryExW(nullptr, CommonFolder().c_str(), nullptr);
    DeleteFileW(record.c_str());
    ASSERT_TRUE(SetPackage(printer, L"\\\\srv\\share"));
    events.NextTexts();

    const fs::path before = fs::current_path();
    fs::current_path(outside.Path());
    Event(printer, PRINTER_EVENT_DELETE);
    fs::current_path(before);
    EXPECT_EQ(GetFileAttributesW(record.c_str()), INVALID_FILE_ATTRIBUTES) << "a program ran";
    std::vector<std::wstring> records = events.NextTexts();
    EXPECT_NE(std::find(records.begin(), records.end(),
                        L"Error EnvironmentSetup::CleanupDriverEnvironment: CreateProcess failed with GetLastError "
                        L"code = 53"),
              records.end());

    fs::path share = MakeShare();
    fs::copy_file(program, share / "DriverEnvironmentCleanup.exe");
    Event(printer, PRINTER_EVENT_DELETE);
    EXPECT_EQ(record_file::ReadLines(record),
              (std::vector<std::wstring>{L"\\\\srv\\share\\DriverEnvironmentCleanup.exe", CommonFolder(),
                                         L"\\\\srv\\share"}));
}

// A link planted at "Defaults.sds" in the install folder, leading to a host
// file: the deployment does not write through it.
TEST_F(SealedMachine, DeploymentDoesNotCopyOntoAPlantedLink) {
    const std::wstring relative = L"Kovrane\\Sealed\\Link";
    std::wstring printer = AddPrinter(L"Link", relative);
    ASSERT_FALSE(printer.empty());
    const std::wstring install = kvtest::ProgramFilesFolder() + L"\\" + relative;
    std::error_code ignored;
    fs::remove_all(reliability::HostPath(install), ignored);  // an earlier run's
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, install.c_str(), nullptr), ERROR_SUCCESS);
    const fs::path victim = outside.Path() / "victim.txt";
    std::ofstream(victim) << "host data";
    fs::create_symlink(victim, reliability::HostPath(install) / "Defaults.sds");

    Event(printer, PRINTER_EVENT_INITIALIZE);
    EXPECT_EQ(ReadText(victim), "host data");
    EXPECT_EQ(outside.Contents(), std::vector<std::string>{"victim.txt"});
}

// The install folder replaced by a link to a host folder: nothing is
// deployed there and no program of it starts.
TEST_F(SealedMachine, DeploymentDoesNotFollowAnInstallFolderLink) {
    const std::wstring relative = L"Kovrane\\Sealed\\Folder";
    std::wstring printer = AddPrinter(L"Folder", relative);
    ASSERT_FALSE(printer.empty());
    const std::wstring install = kvtest::ProgramFilesFolder() + L"\\" + relative;
    const fs::path parent = reliability::HostPath(kvtest::ProgramFilesFolder() + L"\\Kovrane\\Sealed");
    fs::create_directories(parent);
    std::error_code ignored;
    fs::remove_all(parent / "Folder", ignored);  // an earlier run's
    fs::create_directory_symlink(outside.Path(), parent / "Folder");

    Event(printer, PRINTER_EVENT_INITIALIZE);
    EXPECT_TRUE(outside.Contents().empty()) << "the deployment reached " << outside.Path();
    // With the program planted there as well, the clean-up does not start it.
    fs::copy_file(BuiltFile(L"../package/DriverEnvironmentCleanup.exe"),
                  outside.Path() / "DriverEnvironmentCleanup.exe");
    ASSERT_TRUE(SetPackage(printer, install));
    SHCreateDirectoryExW(nullptr, CommonFolder().c_str(), nullptr);
    DeleteFileW((record_file::CleanupRecordPath(CommonFolder())).c_str());
    Event(printer, PRINTER_EVENT_DELETE);
    EXPECT_EQ(GetFileAttributesW((record_file::CleanupRecordPath(CommonFolder())).c_str()), INVALID_FILE_ATTRIBUTES);
}

// A configuration module cut short: every call on the printer ends in its
// failure value, and the loader answers ERROR_BAD_EXE_FORMAT.
class TruncatedModule : public SealedMachine, public testing::WithParamInterface<uintmax_t> {};

TEST_P(TruncatedModule, IsRefusedByTheLoader) {
    const uintmax_t size = GetParam();
    const std::wstring folder = L"C:\\KvReliability\\Cut\\" + std::to_wstring(size);
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr) == ERROR_SUCCESS ||
                  GetLastError() == ERROR_ALREADY_EXISTS,
              true);
    const std::wstring module = folder + L"\\" + kvtest::kSampleConfigFile;
    const fs::path host = reliability::HostPath(module);
    fs::copy_file(BuiltFile(kvtest::kSampleConfigFile), host, fs::copy_options::overwrite_existing);
    ASSERT_GT(fs::file_size(host), size);
    fs::resize_file(host, size);

    std::wstring printer = AddPrinter(L"Cut" + std::to_wstring(size), L"Kovrane\\Sealed\\Cut");
    ASSERT_FALSE(printer.empty());
    ASSERT_TRUE(SetPackage(printer, folder));
    for (int call = 0; call < 2; ++call) EXPECT_EQ(Papers(printer), GDI_ERROR);

    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(module.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    // Even one byte short of the whole image is not a module.
    fs::copy_file(BuiltFile(kvtest::kSampleConfigFile), host, fs::copy_options::overwrite_existing);
    fs::resize_file(host, fs::file_size(host) - 1);
    EXPECT_EQ(LoadLibraryW(module.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

INSTANTIATE_TEST_SUITE_P(Sizes, TruncatedModule, testing::Values(1000u, 3000u, 10000u),
                         [](const testing::TestParamInfo<uintmax_t> &info) {
                             return "Bytes" + std::to_string(info.param);
                         });

}  // namespace
