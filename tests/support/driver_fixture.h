// Prepares a machine the way an administrator does, with Win32 calls only:
// a driver whose configuration file is the built dispatcher, printers on
// "FILE:", package folders of the test's own, and the printers'
// "DriverPackage" data. Every name is derived from the running test, so
// tests can share one machine (one Wine prefix).
#pragma once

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
};

// The sample module's extra exports, reached on the loaded module itself.
struct SampleModuleView {
    // Loads the module at path (one more reference); empty when it fails.
    explicit SampleModuleView(const std::wstring &path);
    ~SampleModuleView();
    SampleModuleView(const SampleModuleView &) = delete;
    SampleModuleView &operator=(const SampleModuleView &) = delete;

    std::vector<std::wstring> Calls() const;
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

    // Installs the driver (AddPrinterDriverExW level 3). False on failure,
    // with the Windows error in lastError.
    bool InstallDriver();
    // Adds a printer of the driver on "FILE:"; returns its name or empty.
    std::wstring AddTestPrinter(const std::wstring &suffix);
    // A fresh package folder "C:\Program Files\Kovrane\Test\<tag>\<suffix>"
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
    std::wstring tag_;
    std::wstring testRoot_;
    bool driverInstalled_ = false;
    std::vector<std::wstring> printers_;
};

// The path of the module the dispatcher loads for a package folder.
inline std::wstring ModulePathIn(const std::wstring &folder) { return folder + L"\\" + kSampleConfigFile; }

// An opened printer handle (PRINTER_ACCESS_USE), closed at scope end.
kv::unique_hprinter OpenPrinterForUse(const std::wstring &name);

}  // namespace kvtest
