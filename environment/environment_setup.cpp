#include "environment/environment_setup.h"

#include <cwchar>
#include <iterator>
#include <memory>

#include "dispatch/config_interface_table.h"
#include "dispatch/dispatcher_logger.h"
#include "dispatch/path_rules.h"
#include "environment/bounded_text.h"
#include "environment/environment_programs.h"
#include "environment/file_deployment.h"
#include "environment/install_folder_lock.h"
#include "environment/port_tls_setting.h"
#include "environment/setup_information.h"
#include "environment/setup_steps.h"
#include "environment/target_driver_directories.h"
#include "logging/log_message.h"

namespace {

// Opens the printer for everything the set-up writes (its printer data).
kv::unique_hprinter OpenPrinterForSetup(LPCWSTR printerName) {
    PRINTER_DEFAULTSW defaults = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    kv::unique_hprinter printer;
    if (!OpenPrinterW(const_cast<LPWSTR>(printerName), printer.put(), &defaults)) printer.release();
    return printer;
}

// SHCreateDirectoryExW's answer for a folder that is there afterwards.
bool FolderIsThere(int result) {
    return result == ERROR_SUCCESS || result == ERROR_FILE_EXISTS || result == ERROR_ALREADY_EXISTS;
}

}  // namespace

// The driver's data file (pDataFile of its DRIVER_INFO_2), which the spooler
// keeps as a full path in the printer-driver directory.
bool GetDriverDataFileName(HANDLE printer, WCHAR (&dataFileName)[MAX_PATH]) {
    DWORD needed = 0;
    if (GetPrinterDriverW(printer, nullptr, 2, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        needed == 0)
        return false;
    kv::unique_buffer buffer = kv::make_buffer(needed);
    if (!buffer || !GetPrinterDriverW(printer, nullptr, 2, buffer.get(), needed, &needed)) return false;
    const auto *driver = reinterpret_cast<const DRIVER_INFO_2W *>(buffer.get());
    if (driver->pDataFile == nullptr) return false;
    return environment_text::Assign(dataFileName, driver->pDataFile);
}

// Fills the run's folders. Only an unreadable Windows or system folder fails
// it; a missing Program Files folder is logged and leaves CommonFolder empty,
// so that creating the Common folder ends the run before anything else runs.
bool InitializeTargetDriverDirectories(TargetDriverDirectories &directories, LPCWSTR installFolder) {
    environment_text::Assign(directories.InstallFolder, installFolder);

    std::shared_ptr<kv::Logger> logger = DispatcherLogger();
    kv::FunctionLog log(logger, "InitializeTargetDriverDirectories");
    directories.CommonFolder[0] = L'\0';
    std::wstring commonFolder = GetCommonFolder();
    if (commonFolder.empty()) {
        log.Error(L"SHGetSpecialFolderPath failed to get the system's \"Program Files\" folder");
    } else if (!environment_text::Assign(directories.CommonFolder, commonFolder)) {
        log.Error(L"The Common folder ", commonFolder, L" is longer than 259 characters");
    }

    UINT windowsRead = GetWindowsDirectoryW(directories.WindowsFolder, MAX_PATH);
    UINT systemRead = GetSystemDirectoryW(directories.SystemFolder, MAX_PATH);
    return windowsRead != 0 && systemRead != 0;
}

bool EnvironmentSetup::SetupDriverEnvironment(LPCWSTR printerName) {
    if (printerName == nullptr) return false;
    std::shared_ptr<kv::Logger> logger = DispatcherLogger();
    kv::FunctionLog log(logger, "EnvironmentSetup::SetupDriverEnvironment");

    kv::unique_hprinter printer = OpenPrinterForSetup(printerName);
    if (!printer) {
        DWORD error = GetLastError();
        log.Error(L"OpenPrinter failed with GetLastError code = ", error);
        return false;
    }

    WCHAR dataFileName[MAX_PATH] = {};
    if (!GetDriverDataFileName(printer.get(), dataFileName)) {
        log.Error(L"GetDriverDataFileName failed");
        return false;
    }

    DriverSetupInformation setupInfo;
    if (!GetDriverSetupInformation(dataFileName, setupInfo)) return false;

    DWORD packageBytes = static_cast<DWORD>((std::wcslen(setupInfo.InstallFolder) + 1) * sizeof(WCHAR));
    if (SetPrinterDataW(printer.get(), const_cast<LPWSTR>(kDriverPackageValue), REG_SZ,
                        reinterpret_cast<LPBYTE>(setupInfo.InstallFolder), packageBytes) != ERROR_SUCCESS)
        return false;

    TargetDriverDirectories directories;
    if (!InitializeTargetDriverDirectories(directories, setupInfo.InstallFolder)) return false;

    // From the folders to the program's end, the folder is this set-up's.
    InstallFolderLock folderLock(directories.InstallFolder, log);
    if (!folderLock.Held()) return false;

    for (const WCHAR *folder : {static_cast<const WCHAR *>(directories.InstallFolder),
                                static_cast<const WCHAR *>(directories.CommonFolder)}) {
        if (!FolderIsThere(SHCreateDirectoryExW(nullptr, folder, nullptr))) {
            log.Error(L"Could not create directory path ", folder);
            return false;
        }
    }

    bool succeeded = CopyFilesToInstallLocation(directories, setupInfo, logger) &&
                     SetupDriverRuntimeEnvironment(directories, printerName) && CopyPortTlsSetting(printer.get());
    printer.reset();
    if (!succeeded) return false;

    log.Info(L"Driver environment successfully initialized for ", printerName);
    // One more open and close once everything is in place; its outcome
    // does not matter.
    OpenPrinterForSetup(printerName);
    return true;
}

bool EnvironmentSetup::CleanupDriverEnvironment(LPCWSTR printerName) {
    if (printerName == nullptr) return false;
    std::shared_ptr<kv::Logger> logger = DispatcherLogger();
    kv::FunctionLog log(logger, "EnvironmentSetup::CleanupDriverEnvironment");

    std::wstring packageFolder = ReadDriverPackage(printerName);
    std::wstring commonFolder = GetCommonFolder();
    if (packageFolder.empty() || commonFolder.empty()) return false;
    // The folder comes from printer data: a relative one would have Windows
    // look for the program in the spooler's own folders and along PATH.
    if (!path_rules::IsAbsoluteWindowsPath(packageFolder)) {
        log.Error(L"The package folder ", packageFolder, L" is not a full path.  ", kCleanupProgram.Name(),
                  L" is not started.");
        return false;
    }
    std::vector<WCHAR> commandLine = PackageProgramCommandLine(kCleanupProgram, packageFolder, L"The package folder ",
                                                               {commonFolder, packageFolder}, log);
    if (commandLine.empty()) return false;

    InstallFolderLock folderLock(packageFolder, log);
    if (!folderLock.Held()) return false;
    return RunPackageProgram(kCleanupProgram, commandLine, log);
}
