// The spooler's calls into a driver's configuration file: DrvPrinterEvent for
// a printer's initialisation, deletion and attribute changes, and
// DrvUpgradePrinter after a driver was replaced.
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

#include "machine.h"
#include "spooler.h"
#include "store.h"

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
    event.strings.push_back(L"The printer driver \"" + driver.name + L"\" could not upgrade printer \"" +
                            printerName + L"\": DrvUpgradePrinter failed at level 2 and at level 1 (error " +
                            std::to_wstring(error) + L").");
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
    } catch (...) {
    }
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
    } catch (...) {
    }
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
    } catch (...) {
    }
}

}  // namespace kvp::spooler
