// The spooler's calls into a driver's configuration file: DrvPrinterEvent for
// a printer's initialisation, deletion and attribute changes,
// DrvUpgradePrinter after a driver was replaced, DrvConvertDevMode for a
// printer's default DEVMODEW; and the application calls that Windows answers
// from the configuration file: DocumentPropertiesW (DrvDocumentPropertySheets)
// and DeviceCapabilitiesW (DrvDeviceCapabilities).
//
// The configuration file is loaded with the layer's own loader, the way the
// Windows spooler loads it, and stays loaded for the rest of the process: the
// spooler holds one reference to each file it has loaded. The driver is
// called on the caller's thread, outside any store transaction, so that it
// may use the spooler, the registry and child processes as it likes.
//
// A configuration file that cannot be loaded, or that has no DrvPrinterEvent,
// is told nothing about its printers: Windows requires the entry point, but
// refusing a printer for its absence would only hide the driver's real
// problem from the administrator, who sees it at the first configuration
// call instead. DrvUpgradePrinter is optional and is looked up on its own.
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "entry.h"
#include "machine.h"
#include "spooler.h"
#include "store.h"
#include "text.h"

namespace kvp::spooler {

namespace {

// The upgrade failure goes where the Windows spooler reports it: the System
// log, under the spooler's own source.
constexpr const wchar_t *kSpoolerEventLog = L"System";
constexpr const wchar_t *kSpoolerEventSource = L"Print";
constexpr const wchar_t *kSpoolerSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\System\\Print";
constexpr DWORD kUpgradeFailedEventId = 1;

// A configuration file as the spooler keeps it loaded. The file is known by
// its host path and by the file it was when it was loaded: a driver
// installation puts the new file in place by a rename, so a replaced file is
// a different file (another inode) at the same path, and is loaded anew,
// while the old copy stays loaded.
struct ConfigurationModule {
    std::string hostPath;
    dev_t device = 0;
    ino_t inode = 0;
    HMODULE module = nullptr;
    PFN_DrvPrinterEvent printerEvent = nullptr;
    PFN_DrvUpgradePrinter upgradePrinter = nullptr;
    PFN_DrvConvertDevMode convertDevMode = nullptr;
    PFN_DrvDocumentPropertySheets documentPropertySheets = nullptr;
    PFN_DrvDeviceCapabilities deviceCapabilities = nullptr;
};

struct LoadedConfigurations {
    std::mutex lock;
    std::vector<ConfigurationModule> modules;
};

// Never destroyed: its modules stay loaded until the process ends.
LoadedConfigurations &TheConfigurations() {
    static auto *loaded = new LoadedConfigurations;
    return *loaded;
}

// Keeps the caller's last error across a call into the driver.
class LastErrorKept {
public:
    LastErrorKept() : saved_(GetLastError()) {}
    ~LastErrorKept() { SetLastError(saved_); }
    LastErrorKept(const LastErrorKept &) = delete;
    LastErrorKept &operator=(const LastErrorKept &) = delete;

private:
    DWORD saved_;
};

template <typename Function>
void Resolve(HMODULE module, const char *name, Function *function) {
    // FARPROC stands for any function; through void* the cast says so.
    *function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

ConfigurationModule *FindLoaded(LoadedConfigurations &loaded, const std::string &hostPath, const struct stat &file) {
    for (ConfigurationModule &entry : loaded.modules) {
        if (entry.hostPath == hostPath && entry.device == file.st_dev && entry.inode == file.st_ino) return &entry;
    }
    return nullptr;
}

// The configuration file at `windowsPath`, loaded on first use. False when it
// cannot be loaded; the loader's last error is not kept.
bool LoadConfiguration(const std::wstring &windowsPath, ConfigurationModule *result) {
    std::string hostPath;
    DWORD error = ERROR_SUCCESS;
    if (!MapPath(windowsPath, &hostPath, &error)) return false;
    struct stat file;
    if (stat(hostPath.c_str(), &file) != 0) return false;

    LoadedConfigurations &loaded = TheConfigurations();
    {
        std::lock_guard<std::mutex> guard(loaded.lock);
        if (ConfigurationModule *known = FindLoaded(loaded, hostPath, file)) {
            *result = *known;
            return true;
        }
    }

    // Loaded without the lock: the module's DllMain may itself add or
    // delete printers, which comes back here.
    LastErrorKept kept;
    ConfigurationModule fresh;
    fresh.hostPath = hostPath;
    fresh.device = file.st_dev;
    fresh.inode = file.st_ino;
    fresh.module = LoadLibraryW(windowsPath.c_str());
    if (fresh.module == nullptr) return false;
    Resolve(fresh.module, "DrvPrinterEvent", &fresh.printerEvent);
    Resolve(fresh.module, "DrvUpgradePrinter", &fresh.upgradePrinter);
    Resolve(fresh.module, "DrvConvertDevMode", &fresh.convertDevMode);
    Resolve(fresh.module, "DrvDocumentPropertySheets", &fresh.documentPropertySheets);
    Resolve(fresh.module, "DrvDeviceCapabilities", &fresh.deviceCapabilities);

    bool raced = false;
    {
        std::lock_guard<std::mutex> guard(loaded.lock);
        if (ConfigurationModule *known = FindLoaded(loaded, hostPath, file)) {
            *result = *known;
            raced = true;
        } else {
            // The entry of a replaced file gives way; its module keeps the
            // spooler's reference and stays loaded.
            for (ConfigurationModule &entry : loaded.modules) {
                if (entry.hostPath == hostPath) entry.hostPath.clear();
            }
            loaded.modules.push_back(fresh);
            *result = fresh;
        }
    }
    // Another thread loaded the same file first: the loader gave us the
    // same module, so only our extra reference goes.
    if (raced) FreeLibrary(fresh.module);
    return true;
}

// The driver of a printer and its configuration file, loaded.
bool ConfigurationOfPrinter(const std::wstring &printerName, DriverRecord *driver, ConfigurationModule *module) {
    PrinterRecord printer;
    if (ReadPrinter(printerName, &printer) != ERROR_SUCCESS) return false;
    if (ReadDriver(printer.driver, driver) != ERROR_SUCCESS) return false;
    if (driver->configFile.empty()) return false;
    return LoadConfiguration(DriverFilePath(driver->configFile), module);
}

// A driver that throws answers FALSE: nothing it raises reaches the caller
// of the spooler.
BOOL CallPrinterEvent(const ConfigurationModule &module, std::wstring printerName, INT event, LPARAM lParam) {
    try {
        return module.printerEvent(printerName.data(), event, 0, lParam);
    } catch (...) {
        return FALSE;
    }
}

BOOL CallUpgradePrinter(const ConfigurationModule &module, DWORD level, void *info) {
    try {
        return module.upgradePrinter(level, static_cast<LPBYTE>(info));
    } catch (...) {
        return FALSE;
    }
}

// Tells the administrator, in the System log, that a printer kept settings
// its new driver could not take over.
void ReportUpgradeFailure(const std::wstring &printerName, const DriverRecord &driver, DWORD error) {
    store::Transaction([&]() -> DWORD {
        store::KeyId key = store::kNoKey;
        DWORD disposition = 0;
        return store::CreateKey(store::kHKLM, kSpoolerSourceKey, &key, &disposition);
    });
    store::Event event;
    event.log = kSpoolerEventLog;
    event.source = kSpoolerEventSource;
    event.type = EVENTLOG_ERROR_TYPE;
    event.eventId = kUpgradeFailedEventId;
    event.strings.push_back(L"The printer driver \"" + driver.name + L"\" could not upgrade printer \"" + printerName +
                            L"\": DrvUpgradePrinter failed at level 2 and at level 1 (error " + std::to_wstring(error) +
                            L").");
    event.timeGenerated = static_cast<DWORD>(std::time(nullptr));
    event.processId = GetCurrentProcessId();
    event.threadId = GetCurrentThreadId();
    store::AppendEvent(&event);
}

// The strings of a DRIVER_UPGRADE_INFO_2, owned while the driver reads them.
struct UpgradeStrings {
    std::wstring printerName;
    std::wstring oldDirectory;
    std::wstring driverName;
    std::wstring environment = kEnvironment;
    std::wstring driverPath;
    std::wstring dataFile;
    std::wstring configFile;
    std::wstring helpFile;
    std::wstring dependentFiles;  // each full path with its terminator, then one more
    std::wstring monitor;
    std::wstring datatype;
};

UpgradeStrings UpgradeStringsOf(const std::wstring &printerName, const std::wstring &oldDriverDirectory,
                                const DriverRecord &driver) {
    UpgradeStrings strings;
    strings.printerName = printerName;
    strings.oldDirectory = oldDriverDirectory;
    strings.driverName = driver.name;
    strings.driverPath = DriverFilePath(driver.driverFile);
    strings.dataFile = DriverFilePath(driver.dataFile);
    strings.configFile = DriverFilePath(driver.configFile);
    strings.helpFile = DriverFilePath(driver.helpFile);
    for (const auto &file : driver.dependentFiles) {
        strings.dependentFiles += DriverFilePath(file);
        strings.dependentFiles.push_back(L'\0');
    }
    strings.dependentFiles.push_back(L'\0');
    strings.monitor = driver.monitor;
    strings.datatype = driver.datatype;
    return strings;
}

}  // namespace

DWORD SendPrinterInitialize(const std::wstring &printerName) {
    try {
        DriverRecord driver;
        ConfigurationModule module;
        if (!ConfigurationOfPrinter(printerName, &driver, &module) || module.printerEvent == nullptr) {
            return ERROR_SUCCESS;
        }
        LastErrorKept kept;
        // Cleared so that a refusal can be told from one that gives no reason.
        SetLastError(ERROR_SUCCESS);
        if (CallPrinterEvent(module, printerName, PRINTER_EVENT_INITIALIZE, 0)) return ERROR_SUCCESS;
        DWORD reason = GetLastError();
        return reason != ERROR_SUCCESS ? reason : static_cast<DWORD>(ERROR_GEN_FAILURE);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

void SendPrinterDelete(const std::wstring &printerName) {
    try {
        DriverRecord driver;
        ConfigurationModule module;
        if (!ConfigurationOfPrinter(printerName, &driver, &module) || module.printerEvent == nullptr) return;
        LastErrorKept kept;
        // The printer goes whatever the driver answers.
        CallPrinterEvent(module, printerName, PRINTER_EVENT_DELETE, 0);
    } catch (...) {}
}

void SendAttributesChanged(const std::wstring &printerName, DWORD oldAttributes, DWORD newAttributes) {
    try {
        DriverRecord driver;
        ConfigurationModule module;
        if (!ConfigurationOfPrinter(printerName, &driver, &module) || module.printerEvent == nullptr) return;
        LastErrorKept kept;
        PRINTER_EVENT_ATTRIBUTES_INFO change{};
        change.cbSize = sizeof(change);
        change.dwOldAttributes = oldAttributes;
        change.dwNewAttributes = newAttributes;
        CallPrinterEvent(module, printerName, PRINTER_EVENT_ATTRIBUTES_CHANGED, reinterpret_cast<LPARAM>(&change));
    } catch (...) {}
}

void UpgradePrinter(const std::wstring &printerName, const std::wstring &oldDriverDirectory) {
    try {
        DriverRecord driver;
        ConfigurationModule module;
        if (!ConfigurationOfPrinter(printerName, &driver, &module) || module.upgradePrinter == nullptr) return;
        LastErrorKept kept;
        UpgradeStrings strings = UpgradeStringsOf(printerName, oldDriverDirectory, driver);

        DRIVER_UPGRADE_INFO_2 full{};
        full.pPrinterName = strings.printerName.data();
        full.pOldDriverDirectory = strings.oldDirectory.data();
        full.cVersion = driver.version;
        full.pName = strings.driverName.data();
        full.pEnvironment = strings.environment.data();
        full.pDriverPath = strings.driverPath.data();
        full.pDataFile = strings.dataFile.data();
        full.pConfigFile = strings.configFile.data();
        full.pHelpFile = strings.helpFile.data();
        full.pDependentFiles = strings.dependentFiles.data();
        full.pMonitorName = strings.monitor.data();
        full.pDefaultDataType = strings.datatype.data();
        full.pszzPreviousNames = nullptr;
        if (CallUpgradePrinter(module, 2, &full)) return;

        // A driver that does not take level 2 is asked again with the
        // level of older spoolers.
        DRIVER_UPGRADE_INFO_1 basic{};
        basic.pPrinterName = strings.printerName.data();
        basic.pOldDriverDirectory = strings.oldDirectory.data();
        if (CallUpgradePrinter(module, 1, &basic)) return;
        ReportUpgradeFailure(printerName, driver, GetLastError());
    } catch (...) {}
}

size_t DevModeBytes(const DEVMODEW *devMode) {
    return devMode == nullptr ? 0 : static_cast<size_t>(devMode->dmSize) + devMode->dmDriverExtra;
}

bool IsDevMode(const void *bytes, size_t size) {
    if (bytes == nullptr || size < offsetof(DEVMODEW, dmFields) + sizeof(DWORD)) return false;
    DEVMODEW head{};
    std::memcpy(&head, bytes, std::min(size, sizeof head));
    return head.dmSize >= offsetof(DEVMODEW, dmFields) + sizeof(DWORD) && DevModeBytes(&head) <= size;
}

bool DriverDefaultDevMode(const std::wstring &printerName, std::vector<BYTE> *devMode) {
    try {
        DriverRecord driver;
        ConfigurationModule module;
        if (!ConfigurationOfPrinter(printerName, &driver, &module) || module.convertDevMode == nullptr) return false;
        LastErrorKept kept;
        std::wstring name = printerName;
        // The size the driver asks for, then its answer; a driver asks once.
        std::vector<BYTE> buffer(sizeof(DEVMODEW), 0);
        for (int attempt = 0; attempt < 2; ++attempt) {
            LONG size = static_cast<LONG>(buffer.size());
            BOOL done = module.convertDevMode(name.data(), nullptr, reinterpret_cast<DEVMODEW *>(buffer.data()), &size,
                                              CDM_DRIVER_DEFAULT);
            if (done) {
                size_t used = DevModeBytes(reinterpret_cast<const DEVMODEW *>(buffer.data()));
                if (!IsDevMode(buffer.data(), buffer.size()) || used > static_cast<size_t>(size)) return false;
                devMode->assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
                return true;
            }
            constexpr LONG kLargestDevMode = 0x10000 + sizeof(DEVMODEW);
            if (size <= static_cast<LONG>(buffer.size()) || size > kLargestDevMode) return false;
            buffer.assign(static_cast<size_t>(size), 0);
        }
        return false;
    } catch (...) {
        return false;
    }
}

namespace {

// The printer that an application names: by its handle, or else by name
// (opened for the call only).
bool NamedPrinter(HANDLE hPrinter, LPCWSTR name, std::wstring *printerName) {
    if (hPrinter != nullptr) {
        auto handle = Lookup<PrinterHandle>(hPrinter, HandleKind::Printer);
        if (!handle) return false;
        *printerName = handle->OwnName();
        return true;
    }
    if (name == nullptr) return false;
    PrinterRecord printer;
    if (ReadPrinter(name, &printer) != ERROR_SUCCESS) return false;
    *printerName = printer.name;
    return true;
}

// The printer an application call names and its configuration file, with
// the export the call needs (a member of ConfigurationModule); false with
// the last error set when there is none.
template <typename Export>
bool ConfigurationForCall(HANDLE hPrinter, LPCWSTR name, Export ConfigurationModule::*wanted, std::wstring *printerName,
                          ConfigurationModule *module) {
    if (!NamedPrinter(hPrinter, name, printerName)) {
        return Fail(hPrinter != nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PRINTER_NAME, false);
    }
    DriverRecord driver;
    if (!ConfigurationOfPrinter(*printerName, &driver, module) || module->*wanted == nullptr) {
        return Fail(ERROR_MOD_NOT_FOUND, false);
    }
    return true;
}

}  // namespace

}  // namespace kvp::spooler

using namespace kvp::spooler;

// Without property sheets (this spooler shows no window, DM_IN_PROMPT
// included), as Windows calls the configuration file when no sheet is shown:
// DrvDocumentPropertySheets(NULL, DOCUMENTPROPERTYHEADER). fMode 0 asks for
// the size of the printer's DEVMODEW; otherwise IDOK, or a negative value.
KV_PLATFORM_API LONG WINAPI DocumentPropertiesW(HWND hWnd, HANDLE hPrinter, LPWSTR pDeviceName,
                                                PDEVMODEW pDevModeOutput, PDEVMODEW pDevModeInput, DWORD fMode) try {
    KVP_ENTRY(DocumentPropertiesW);
    std::wstring printerName;
    ConfigurationModule module;
    if (!ConfigurationForCall(hPrinter, pDeviceName, &ConfigurationModule::documentPropertySheets, &printerName,
                              &module))
        return -1;
    std::wstring name = pDeviceName != nullptr ? std::wstring(pDeviceName) : printerName;
    DOCUMENTPROPERTYHEADER header{};
    header.cbSize = sizeof header;
    header.hPrinter = hPrinter;
    header.pszPrinterName = name.data();
    header.fMode = 0;
    // The size first: the output buffer is taken to hold that much.
    LONG size = module.documentPropertySheets(nullptr, reinterpret_cast<LPARAM>(&header));
    if (fMode == 0 || size <= 0) return size;
    header.pdmIn = (fMode & DM_IN_BUFFER) ? pDevModeInput : nullptr;
    header.pdmOut = (fMode & DM_OUT_BUFFER) ? pDevModeOutput : nullptr;
    header.cbOut = static_cast<DWORD>(size);
    header.fMode = fMode & ~static_cast<DWORD>(DM_IN_PROMPT);
    LONG answer = module.documentPropertySheets(nullptr, reinterpret_cast<LPARAM>(&header));
    return answer > 0 ? IDOK : answer;
} catch (...) {
    return kvp::CaughtLastError(-1);
}

// The configuration file's DrvDeviceCapabilities for the printer named
// pDevice; -1 (GDI_ERROR as an int) when there is none to ask.
KV_PLATFORM_API int WINAPI DeviceCapabilitiesW(LPCWSTR pDevice, LPCWSTR pPort, WORD fwCapability, LPWSTR pOutput,
                                               const DEVMODEW *pDevMode) try {
    KVP_ENTRY(DeviceCapabilitiesW);
    std::wstring printerName;
    ConfigurationModule module;
    if (!ConfigurationForCall(nullptr, pDevice, &ConfigurationModule::deviceCapabilities, &printerName, &module))
        return -1;
    // The driver is given a handle of its own, closed however the call ends:
    // a driver that throws, or a copy of the name that finds no memory,
    // leaves no printer open.
    kv::unique_hprinter printer;
    PRINTER_DEFAULTSW use = {nullptr, nullptr, PRINTER_ACCESS_USE};
    if (!OpenPrinterW(printerName.data(), printer.put(), &use)) return -1;
    std::wstring name = pDevice;
    DWORD answer = module.deviceCapabilities(printer.get(), name.data(), fwCapability, pOutput,
                                             const_cast<DEVMODEW *>(pDevMode));
    return static_cast<int>(answer);
} catch (...) {
    return kvp::CaughtLastError(-1);
}
