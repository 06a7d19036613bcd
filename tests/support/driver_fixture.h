// Prepares a machine the way an administrator does, with Win32 calls only:
// the sample driver package installed with the built dispatcher as its
// configuration file, printers on "FILE:", package folders of the test's
// own, and the printers' "DriverPackage" data. Every name is derived from the
// running test, so tests can share one machine (one Wine prefix).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace kvtest {

// The built modules, in the target's own path form.
std::wstring DispatcherPath();
std::wstring SampleConfigPath();
inline constexpr const wchar_t *kSampleConfigFile = L"Kovrane_V3_Config.dll";
inline constexpr const wchar_t *kDocumentSheetsOnlyFile = L"KvFixture_DocumentSheetsOnly.dll";

// "<Suite>_<Test>" with only letters, digits and "_".
std::wstring CurrentTestTag();
// The same, cut to at most 64 characters (a long tag keeps its start and
// ends in a hash of the whole), for names a spooler keeps short: Wine's
// reads a printer's driver name into 100 characters.
std::wstring ShortTestTag();
// The test's tag and a number that grows with each machine a test of the
// process makes, for package folders of its own: a test run again in the
// same process (repeated) starts with empty ones, and a module it loaded
// from the folder before is not the one its new set-up deploys.
std::wstring RunFolderName();

// The built sample driver package (<build>/package, beside the folder of the
// built programs), as AddPrinterDriverExW takes its files.
std::wstring SamplePackageFile(const std::wstring &name);
// The package's files that the driver brings as dependent files: all but
// the data file.
const std::vector<std::wstring> &SamplePackageFiles();
// The "Version" keys of the sample data file, InstallFolder aside.
std::map<std::wstring, std::wstring> SampleDataFileKeys();
// The text of a data file with the sample's keys, InstallFolder set to
// `installFolder` (relative to Program Files) and then changed by `changes`
// (an empty value stands as a key with nothing after its "=").
std::string SampleDataFileText(const std::wstring &installFolder,
                               const std::map<std::wstring, std::wstring> &changes = {});
// Installs a driver of the sample package (AddPrinterDriverExW level 3): the
// dispatcher as driver and configuration file, `dataFile` as data file and
// the package's files as dependent files. A spooler that initialises a
// printer while adding it then sets the printer's environment up from these
// files. False on failure, with the Windows error in *error.
bool InstallSamplePackageDriver(const std::wstring &driverName, const std::wstring &dataFile, DWORD *error);

// The dispatcher logger's mask override ("Kovrane V3 Config Dispatcher"
// under HKLM "SOFTWARE\Kovranex\Drivers\DebugLogMasks\"), read when the
// logger is made: set it before a process's first export call.
inline constexpr const wchar_t *kDispatcherLoggerName = L"Kovrane V3 Config Dispatcher";
bool SetDispatcherMask(DWORD mask);
void RemoveDispatcherMask();

// Program Files, as the set-up finds it.
std::wstring ProgramFilesFolder();
// Writes a file anew with the given bytes.
bool WriteBytes(const std::wstring &path, const std::string &bytes);
// Deletes a printer data value; true when the printer has no such value
// afterwards (it was deleted, or there was none).
bool DeletePrinterValue(const std::wstring &printerName, const wchar_t *valueName);
// Text for a test's messages: ASCII as it is, any other character as '?'.
std::string Narrow(const std::wstring &text);
// An opened printer handle (PRINTER_ALL_ACCESS), closed at scope end; empty
// when the printer cannot be opened so.
kv::unique_hprinter OpenPrinterForAll(const std::wstring &name);
// Adds a local printer of `driverName` on `port` (AddPrinterW level 2,
// "winprint", RAW); empty on failure, with the error in GetLastError().
kv::unique_hprinter AddLocalPrinter(const std::wstring &printerName, const std::wstring &driverName,
                                    const std::wstring &port = L"FILE:");

// The dispatcher as the spooler loads it, with its exports.
class LoadedDispatcher {
public:
    LoadedDispatcher();
    ~LoadedDispatcher();
    LoadedDispatcher(const LoadedDispatcher &) = delete;
    LoadedDispatcher &operator=(const LoadedDispatcher &) = delete;

    bool Loaded() const { return module != nullptr; }
    // Unloads the dispatcher now (its process detach runs when this was the
    // last reference).
    void Unload();

    HMODULE module = nullptr;
    PFN_DevQueryPrintEx DevQueryPrintEx = nullptr;
    PFN_DrvDocumentEvent DrvDocumentEvent = nullptr;
    PFN_DrvConvertDevMode DrvConvertDevMode = nullptr;
    PFN_DrvDevicePropertySheets DrvDevicePropertySheets = nullptr;
    PFN_DrvDocumentPropertySheets DrvDocumentPropertySheets = nullptr;
    PFN_DrvDeviceCapabilities DrvDeviceCapabilities = nullptr;
    PFN_DrvPrinterEvent DrvPrinterEvent = nullptr;
    PFN_DrvUpgradePrinter DrvUpgradePrinter = nullptr;
};

// The sample module's extra exports, reached on the loaded module itself.
struct SampleModuleView {
    // Loads the module at path (one more reference); empty when it fails.
    explicit SampleModuleView(const std::wstring &path);
    ~SampleModuleView();
    SampleModuleView(const SampleModuleView &) = delete;
    SampleModuleView &operator=(const SampleModuleView &) = delete;

    std::vector<std::wstring> Calls() const;
    // Forgets the calls so far, so that a test sees only its own.
    void ClearCalls() const;
    LONG AttachCount() const;

    HMODULE module = nullptr;
};

// One test's driver, printers and package folders, removed at the end.
class DriverMachine {
public:
    DriverMachine();
    ~DriverMachine();
    DriverMachine(const DriverMachine &) = delete;
    DriverMachine &operator=(const DriverMachine &) = delete;

    // Installs the driver: the sample package with a data file of the test's
    // own, whose install folder is InstallFolder(). False on failure, with
    // the Windows error in lastError.
    bool InstallDriver();
    // Program Files, then "Kovrane\Test\<run>\Installed" (<run> as
    // RunFolderName() gives it when the machine is made): where the set-up
    // of the driver's printers deploys the package.
    std::wstring InstallFolder() const;
    // Adds a printer of the driver on "FILE:"; returns its name or empty. A
    // spooler that initialises printers has set its environment up.
    std::wstring AddTestPrinter(const std::wstring &suffix);
    // A printer without a "DriverPackage" value, as one that was never set
    // up: added, then the value that its initialisation wrote is deleted.
    std::wstring AddBarePrinter(const std::wstring &suffix);
    // A fresh package folder "C:\Program Files\Kovrane\Test\<run>\<suffix>"
    // (no trailing backslash); empty on failure.
    std::wstring MakePackageFolder(const std::wstring &suffix);
    // Copies a built module into the folder as "Kovrane_V3_Config.dll".
    bool CopyModuleInto(const std::wstring &folder, const std::wstring &builtFile = kSampleConfigFile);
    // Writes the printer's "DriverPackage" printer data (REG_SZ).
    bool SetDriverPackage(const std::wstring &printerName, const std::wstring &value);
    // A printer that is ready to be called: added, with a package holding
    // the given built module. Returns the printer name; folder gets the
    // package folder.
    std::wstring AddPrinterWithPackage(const std::wstring &suffix, std::wstring *folder,
                                       const std::wstring &builtFile = kSampleConfigFile);

    std::wstring driverName;
    DWORD lastError = 0;

private:
    std::wstring InstallRelative() const;

    std::wstring tag_;
    std::wstring runFolder_;
    std::wstring testRoot_;
    bool driverInstalled_ = false;
    std::vector<std::wstring> printers_;
};

// The path of the module the dispatcher loads for a package folder.
inline std::wstring ModulePathIn(const std::wstring &folder) { return folder + L"\\" + kSampleConfigFile; }

// An opened printer handle (PRINTER_ACCESS_USE), closed at scope end.
kv::unique_hprinter OpenPrinterForUse(const std::wstring &name);

// The printer's name as a connection names it, "\\<server>\<printer>": the
// server that its level-2 information names, or, for a spooler that names
// none for a local printer, the machine's computer name as the layer gives
// it ("KVMACHINE"). Empty when the printer cannot be read.
std::wstring ConnectionNameOf(const std::wstring &printerName);

}  // namespace kvtest
