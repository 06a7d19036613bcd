// What the reliability tests share: drivers of the sample package whose
// configuration file is the sample module (so that adding a printer runs no
// set-up of its own), printers of those drivers, the dispatcher loaded the way
// the spooler loads it, and a reader that follows the Application log.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/driver_fixture.h"
#include "support/event_log_reader.h"
#include "support/layer_paths.h"
#include "support/machine.h"

namespace reliability {

inline constexpr const wchar_t *kEnvironment = L"Windows x64";
inline constexpr const wchar_t *kDispatcherSource = L"Kovrane V3 Config Dispatcher";

using kvtest::Narrow;
using kvtest::OpenPrinterForAll;

inline std::wstring Widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }

inline std::wstring DriverDirectory() {
    WCHAR folder[MAX_PATH] = {};
    DWORD needed = 0;
    GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(folder), sizeof(folder), &needed);
    return std::wstring(folder) + L"\\3";
}

// The host path of a Windows path of the machine; empty when it has none.
inline std::filesystem::path HostPath(const std::wstring &windowsPath) { return kvtest::HostPath(windowsPath); }

inline std::filesystem::path MachineRoot() { return kvtest::MachineRoot(); }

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
        if (!kvtest::WriteBytes(dataFile, kvtest::SampleDataFileText(installRelative, changes))) {
            lastError_ = GetLastError();
            return false;
        }
        std::wstring dependent;
        for (const std::wstring &file : kvtest::SamplePackageFiles()) dependent += kvtest::SamplePackageFile(file) + L'\0';
        for (const std::wstring &file : extraFiles) dependent += file + L'\0';
        dependent += L'\0';
        std::wstring config = kvtest::SampleConfigPath();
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
    bool MoveInstallFolder(const std::wstring &installRelative, const std::map<std::wstring, std::wstring> &changes = {}) {
        return kvtest::WriteBytes(DriverDirectory() + L"\\" + dataFileName_,
                                  kvtest::SampleDataFileText(installRelative, changes));
    }

    // Adds a printer of the driver; empty on failure.
    std::wstring AddPrinter(const std::wstring &printerName, const std::wstring &port = L"FILE:") {
        kv::unique_hprinter printer = kvtest::AddLocalPrinter(printerName, name_, port);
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
struct Dispatcher : kvtest::LoadedDispatcher {
    Dispatcher() {
        if (module != nullptr)
            DllGetClassObject = reinterpret_cast<PFN_DllGetClassObject>(
                reinterpret_cast<void *>(GetProcAddress(module, "DllGetClassObject")));
    }
    PFN_DllGetClassObject DllGetClassObject = nullptr;
};

// One event of the Application log, taken apart.
struct Event {
    DWORD recordNumber = 0;
    DWORD processId = 0;
    std::wstring source;
    std::vector<std::wstring> strings;
};

// Follows the Application log: each call gives the events written since the
// previous one. It holds one event-log handle for its whole life.
class EventFollower {
public:
    EventFollower() : log_(OpenEventLogW(nullptr, L"Application")) {}
    bool Open() const { return static_cast<bool>(log_); }

    std::vector<Event> Next(const std::wstring &source = kDispatcherSource) {
        std::vector<Event> events;
        for (kvtest::LoggedEvent &logged : kvtest::ReadEventsOf(log_.get(), source)) {
            Event event;
            event.recordNumber = logged.recordNumber;
            event.source = std::move(logged.source);
            event.strings = std::move(logged.strings);
            DWORD thread = 0;
            KvEventOrigin(L"Application", event.recordNumber, &event.processId, &thread);
            events.push_back(std::move(event));
        }
        return events;
    }

    // Only the texts.
    std::vector<std::wstring> NextTexts(const std::wstring &source = kDispatcherSource) {
        std::vector<std::wstring> texts;
        for (Event &event : Next(source))
            for (std::wstring &text : event.strings) texts.push_back(std::move(text));
        return texts;
    }

private:
    kv::unique_event_log log_;
};

}  // namespace reliability
