#include "dispatch/config_interface_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/path_rules.h"

namespace {

constexpr const wchar_t *kConfigModuleName = L"Kovrane_V3_Config.dll";
constexpr DWORD kDriverPackageBufferBytes = 4096;

// Exists from process attach to process detach.
ConfigInterfaceTable *g_table = nullptr;

// The records stored so far, for lookups that take no lock: the spooler
// calls in on many threads, and every forwarded call looks its module up,
// so one lock taken by every call is where those threads would queue. Each
// store made outside any load publishes a new sorted copy of the table's
// paths (pointing at the keys in `entries`) and records; records are never
// changed or removed once stored, until the table is destroyed, and every
// list published stays until then too, since a reader may still be in an
// older one. A path not in the list is looked up under the lock as before,
// so the list never changes an answer, and loads stay under the lock.
struct PublishedRecords {
    std::vector<std::pair<const std::wstring *, ConfigInterface *>> byPath;
};
std::atomic<const PublishedRecords *> g_published{nullptr};
// Under entriesLock: every list published, and the loads now running (a
// store made by a call nested in a load may be replaced when the load ends,
// so it is not published).
std::vector<std::unique_ptr<PublishedRecords>> g_allPublished;
int g_loadsInProgress = 0;

// Holds a critical section for one scope.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION *section) : section_(section) { EnterCriticalSection(section_); }
    ~CriticalSectionLock() { LeaveCriticalSection(section_); }
    CriticalSectionLock(const CriticalSectionLock &) = delete;
    CriticalSectionLock &operator=(const CriticalSectionLock &) = delete;

private:
    CRITICAL_SECTION *section_;
};

template <typename Entry>
void Resolve(HMODULE module, const char *name, Entry *field) {
    *field = reinterpret_cast<Entry>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

void FreeRecord(ConfigInterface *record) {
    if (record->module != nullptr) FreeLibrary(record->module);
    delete record;
}

ConfigInterface *FindPublished(const std::wstring &modulePath) {
    const PublishedRecords *published = g_published.load(std::memory_order_acquire);
    if (published == nullptr) return nullptr;
    const auto &list = published->byPath;
    auto found = std::lower_bound(list.begin(), list.end(), modulePath,
                                  [](const auto &entry, const std::wstring &path) { return *entry.first < path; });
    if (found == list.end() || *found->first != modulePath) return nullptr;
    return found->second;
}

// Under entriesLock. Without memory for a new list the old one stays: the
// lookups it lacks take the lock.
void PublishRecords() {
    try {
        auto published = std::make_unique<PublishedRecords>();
        published->byPath.reserve(g_table->entries.size());
        for (const auto &[path, record] : g_table->entries) {
            if (record != nullptr) published->byPath.emplace_back(&path, record);
        }
        g_allPublished.push_back(std::move(published));
        g_published.store(g_allPublished.back().get(), std::memory_order_release);
    } catch (const std::bad_alloc &) {}
}

// Counts a load as running for one scope, under entriesLock.
class LoadInProgress {
public:
    LoadInProgress() { ++g_loadsInProgress; }
    ~LoadInProgress() { --g_loadsInProgress; }
    LoadInProgress(const LoadInProgress &) = delete;
    LoadInProgress &operator=(const LoadInProgress &) = delete;
};

}  // namespace

std::wstring ReadDriverPackage(LPCWSTR printerName) {
    if (printerName == nullptr) return std::wstring();

    PRINTER_DEFAULTSW defaults = {nullptr, nullptr, PRINTER_ACCESS_USE};
    kv::unique_hprinter printer;
    if (!OpenPrinterW(const_cast<LPWSTR>(printerName), printer.put(), &defaults)) return std::wstring();
    if (!printer) return std::wstring();

    // WCHAR-aligned storage for the 4096 bytes the value may take, on the
    // stack: every forwarded call reads it. Only what the call wrote is
    // read back.
    WCHAR value[kDriverPackageBufferBytes / sizeof(WCHAR)];
    DWORD type = REG_NONE;
    DWORD needed = 0;
    DWORD status = GetPrinterDataW(printer.get(), const_cast<LPWSTR>(kDriverPackageValue), &type,
                                   reinterpret_cast<LPBYTE>(value), kDriverPackageBufferBytes, &needed);
    if (status != ERROR_SUCCESS || type != REG_SZ || needed > kDriverPackageBufferBytes) return std::wstring();
    // A value stored without its terminator still ends where its data end;
    // a last character the data fill only in part is completed with zeros.
    size_t units = (needed + sizeof(WCHAR) - 1) / sizeof(WCHAR);
    std::memset(reinterpret_cast<BYTE *>(value) + needed, 0, units * sizeof(WCHAR) - needed);
    std::wstring_view text(value, units);
    return std::wstring(text.substr(0, text.find(L'\0')));
}

std::wstring GetModulePath(LPCWSTR printerName) {
    std::wstring package = ReadDriverPackage(printerName);
    if (package.empty()) return std::wstring();
    // A value that ends in a backslash still gets one more: the path is
    // formed exactly as the value was written.
    return package + L"\\" + kConfigModuleName;
}

void AddModuleFolderToPath(const std::wstring &modulePath) {
    std::wstring folder = modulePath;
    size_t dot = modulePath.rfind(L'.');
    if (dot != std::wstring::npos) {
        size_t slash = modulePath.rfind(L'\\', dot);
        if (slash != std::wstring::npos) folder = modulePath.substr(0, slash);
    }
    if (folder.empty() || folder.back() != L'\\') folder += L'\\';
    // PATH is a list split at ";": a folder holding one would add folders of
    // the value's writer's choosing to the search path of every later load
    // in the process. Such a folder cannot stand as one entry; it is left
    // out, and the module itself is still loaded by its full path.
    if (folder.find(L';') != std::wstring::npos) return;

    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) return;
    std::vector<WCHAR> buffer(size, L'\0');
    DWORD length = GetEnvironmentVariableW(L"PATH", buffer.data(), size);
    if (length == 0 || length >= size) return;

    std::wstring path(buffer.data(), length);
    if (path.find(folder) == std::wstring::npos) path += L";" + folder;
    SetEnvironmentVariableW(L"PATH", path.c_str());
}

void LoadConfigInterface(const std::wstring &modulePath, ConfigInterface *record) {
    *record = ConfigInterface{};
    if (!path_rules::IsAbsoluteWindowsPath(modulePath)) return;
    AddModuleFolderToPath(modulePath);
    record->module = LoadLibraryW(modulePath.c_str());
    if (record->module == nullptr) return;

    HMODULE module = record->module;
    Resolve(module, "DevQueryPrintEx", &record->DevQueryPrintEx);
    Resolve(module, "DrvDocumentEvent", &record->DrvDocumentEvent);
    Resolve(module, "DrvPrinterEvent", &record->DrvPrinterEvent);
    Resolve(module, "DrvUpgradePrinter", &record->DrvUpgradePrinter);
    Resolve(module, "DrvConvertDevMode", &record->DrvConvertDevMode);
    Resolve(module, "DrvDevicePropertySheets", &record->DrvDevicePropertySheets);
    Resolve(module, "DrvDocumentPropertySheets", &record->DrvDocumentPropertySheets);
    Resolve(module, "DrvDeviceCapabilities", &record->DrvDeviceCapabilities);
    Resolve(module, "PT_GetSupportedVersions", &record->PT_GetSupportedVersions);
    Resolve(module, "PT_BindPrinter", &record->PT_BindPrinter);
    Resolve(module, "PT_QueryDeviceNamespace", &record->PT_QueryDeviceNamespace);
    Resolve(module, "PT_GetPrintCapabilities", &record->PT_GetPrintCapabilities);
    Resolve(module, "PT_ConvertDevModeToPrintTicket", &record->PT_ConvertDevModeToPrintTicket);
    Resolve(module, "PT_ConvertPrintTicketToDevMode", &record->PT_ConvertPrintTicketToDevMode);
    Resolve(module, "PT_ValidatePrintTicket", &record->PT_ValidatePrintTicket);
    Resolve(module, "PT_ReleaseContext", &record->PT_ReleaseContext);
}

ConfigInterface *GetConfigInterface(LPCWSTR printerName) {
    // Read before the lock: a slow spooler call must not hold up the table.
    std::wstring modulePath = GetModulePath(printerName);
    if (modulePath.empty()) return nullptr;
    if (g_table == nullptr) return nullptr;
    if (ConfigInterface *published = FindPublished(modulePath)) return published;

    CriticalSectionLock hold(&g_table->entriesLock);
    auto found = g_table->entries.find(modulePath);
    if (found != g_table->entries.end() && found->second != nullptr) return found->second;

    // The table's slot for the path is made before the load: want of memory
    // then stops the call before a module is loaded that no record would
    // hold (and the next call would load again).
    ConfigInterface *&entry = g_table->entries[modulePath];
    // The PATH edit, the load and the module's own initialisation all run
    // under the lock, so a module is loaded at most once per path. The
    // record frees its module on every way out until the slot holds it.
    std::unique_ptr<ConfigInterface, void (*)(ConfigInterface *)> record(new ConfigInterface(), FreeRecord);
    {
        LoadInProgress loading;
        LoadConfigInterface(modulePath, record.get());
    }

    // Only a call nested on this thread (the lock admits its owner again)
    // can have stored a record while the module was loading.
    if (entry != nullptr) FreeRecord(entry);
    entry = record.release();
    if (g_loadsInProgress == 0) PublishRecords();
    return entry;
}

void CreateConfigInterfaceTable() {
    if (g_table != nullptr) return;
    g_table = new ConfigInterfaceTable();
    InitializeCriticalSection(&g_table->entriesLock);
}

void DestroyConfigInterfaceTable() {
    if (g_table == nullptr) return;
    g_published.store(nullptr, std::memory_order_release);
    g_allPublished.clear();
    g_loadsInProgress = 0;
    for (auto &[path, record] : g_table->entries) {
        if (record != nullptr) FreeRecord(record);
    }
    g_table->entries.clear();
    DeleteCriticalSection(&g_table->entriesLock);
    delete g_table;
    g_table = nullptr;
}
