// A driver of the sample package for tests that set printers up
// themselves: its configuration file is the sample module, so that adding a
// printer sets nothing up, and the tests call the dispatcher's exports as the
// spooler does. Win32 calls only: the same source serves on Linux and under
// Wine.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/driver_fixture.h"
#include "support/machine.h"

namespace kvtest {

inline constexpr const wchar_t *kEnvironment = L"Windows x64";

inline std::wstring Widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }

inline std::wstring DriverDirectory() {
    WCHAR folder[MAX_PATH] = {};
    DWORD needed = 0;
    GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(folder), sizeof(folder), &needed);
    return std::wstring(folder) + L"\\3";
}

// The printer's REG_SZ data value, or empty text.
inline std::wstring PrinterText(const std::wstring &printerName, const wchar_t *valueName) {
    kv::unique_hprinter printer = OpenPrinterForAll(printerName);
    if (!printer) return {};
    WCHAR value[2048] = {};
    DWORD type = 0;
    DWORD needed = 0;
    if (GetPrinterDataW(printer.get(), const_cast<LPWSTR>(valueName), &type, reinterpret_cast<LPBYTE>(value),
                        sizeof(value) - sizeof(WCHAR), &needed) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return value;
}

// A driver of the sample package: its files as dependent files, a data file of
// its own whose "InstallFolder" can be changed in place, and the sample module
// as configuration file, which answers the layer spooler's initialisation of a
// new printer with TRUE without setting anything up. The tests then set the
// printers up themselves through the dispatcher's DrvPrinterEvent.
class SampleDriver {
public:
    SampleDriver(std::wstring name, std::wstring dataFileName)
        : name_(std::move(name)), dataFileName_(std::move(dataFileName)) {}
    ~SampleDriver() {
        for (const std::wstring &printer : printers_) {
            kv::unique_hprinter handle = OpenPrinterForAll(printer);
            if (handle) DeletePrinter(handle.get());
        }
        if (installed_)
            DeletePrinterDriverExW(nullptr, const_cast<LPWSTR>(kEnvironment), const_cast<LPWSTR>(name_.c_str()), 0, 0);
    }
    SampleDriver(const SampleDriver &) = delete;
    SampleDriver &operator=(const SampleDriver &) = delete;

    const std::wstring &Name() const { return name_; }
    DWORD LastError() const { return lastError_; }

    // Installs the driver with `installRelative` (under Program Files) as its
    // install folder and the sample's keys changed by `changes`; further
    // dependent files (full paths) come along with the package's own.
    bool Install(const std::wstring &installRelative, const std::map<std::wstring, std::wstring> &changes = {},
                 const std::vector<std::wstring> &extraFiles = {}) {
        std::wstring work = L"C:\\KvReliability\\" + name_;
        SHCreateDirectoryExW(nullptr, work.c_str(), nullptr);
        std::wstring dataFile = work + L"\\" + dataFileName_;
        if (!WriteBytes(dataFile, SampleDataFileText(installRelative, changes))) {
            lastError_ = GetLastError();
            return false;
        }
        // Staged into the printer-driver directory first, as an installer
        // stages a driver's files: Wine's spooler takes each file by its
        // name from there.
        WCHAR folder[MAX_PATH] = {};
        DWORD needed = 0;
        GetPrinterDriverDirectoryW(nullptr, const_cast<LPWSTR>(kEnvironment), 1, reinterpret_cast<LPBYTE>(folder),
                                   sizeof(folder), &needed);
        const std::wstring driverFolder = folder;
        // A file of the built package or a built module is copied from the
        // build (whose paths are the host's on Linux), any other from its
        // Windows path.
        const std::wstring separator = BinSeparator();
        auto stageAs = [this, &driverFolder](const std::wstring &name, auto copy) {
            std::wstring staged = driverFolder + L"\\" + name;
            if (!copy(staged)) {
                lastError_ = GetLastError();
                return std::wstring();
            }
            return staged;
        };
        std::wstring dependent;
        for (const std::wstring &file : SamplePackageFiles()) {
            std::wstring staged = stageAs(file, [&](const std::wstring &target) {
                return CopyBinFile(L".." + separator + L"package" + separator + file, target);
            });
            if (staged.empty()) return false;
            dependent += staged + L'\0';
        }
        auto stage = [&](const std::wstring &path) {
            return stageAs(path.substr(path.find_last_of(L'\\') + 1), [&](const std::wstring &target) {
                return CopyFileW(path.c_str(), target.c_str(), FALSE) != FALSE;
            });
        };
        for (const std::wstring &file : extraFiles) {
            std::wstring staged = stage(file);
            if (staged.empty()) return false;
            dependent += staged + L'\0';
        }
        dependent += L'\0';
        std::wstring config = stageAs(
            kSampleConfigFile, [](const std::wstring &target) { return CopyBinFile(kSampleConfigFile, target); });
        dataFile = stage(dataFile);
        if (config.empty() || dataFile.empty()) return false;
        DRIVER_INFO_3W info = {};
        info.cVersion = 3;
        info.pName = const_cast<LPWSTR>(name_.c_str());
        info.pEnvironment = const_cast<LPWSTR>(kEnvironment);
        info.pDriverPath = const_cast<LPWSTR>(config.c_str());
        info.pDataFile = const_cast<LPWSTR>(dataFile.c_str());
        info.pConfigFile = const_cast<LPWSTR>(config.c_str());
        info.pDependentFiles = dependent.data();
        if (!AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&info), APD_COPY_NEW_FILES)) {
            lastError_ = GetLastError();
            return false;
        }
        installed_ = true;
        return true;
    }

    // Points the installed driver's data file at another install folder, so
    // that the next set-up deploys into a fresh folder and the dispatcher
    // finds a module path it has not loaded yet.
    bool MoveInstallFolder(const std::wstring &installRelative,
                           const std::map<std::wstring, std::wstring> &changes = {}) {
        return WriteBytes(DriverDirectory() + L"\\" + dataFileName_, SampleDataFileText(installRelative, changes));
    }

    // Adds a printer of the driver; empty on failure.
    std::wstring AddPrinter(const std::wstring &printerName, const std::wstring &port = L"FILE:") {
        kv::unique_hprinter printer = AddLocalPrinter(printerName, name_, port);
        if (!printer) {
            lastError_ = GetLastError();
            return {};
        }
        printers_.push_back(printerName);
        return printerName;
    }

private:
    std::wstring name_;
    std::wstring dataFileName_;
    bool installed_ = false;
    DWORD lastError_ = 0;
    std::vector<std::wstring> printers_;
};

using PFN_DllGetClassObject = HRESULT(WINAPI *)(REFCLSID rclsid, REFIID riid, void **ppv);

// The dispatcher's exports, DllGetClassObject included.
struct SampleDispatcher : LoadedDispatcher {
    SampleDispatcher() {
        if (module != nullptr)
            DllGetClassObject = reinterpret_cast<PFN_DllGetClassObject>(
                reinterpret_cast<void *>(GetProcAddress(module, "DllGetClassObject")));
    }
    PFN_DllGetClassObject DllGetClassObject = nullptr;
};

}  // namespace kvtest
