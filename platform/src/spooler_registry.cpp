// Where the spooler keeps printers and drivers: keys under
// HKLM\SYSTEM\CurrentControlSet\Control\Print, read and written through the
// machine store.
#include <algorithm>

#include "machine.h"
#include "spooler.h"
#include "text.h"

namespace kvp::spooler {

namespace {

// A printer or driver name is one key name: it holds no backslash.
bool IsKeyName(std::wstring_view name) { return !name.empty() && name.find(L'\\') == std::wstring_view::npos; }

const store::Value *Find(const std::vector<store::Value> &values, std::wstring_view name) {
    for (const auto &value : values) {
        if (IEquals(value.name, name)) return &value;
    }
    return nullptr;
}

std::wstring TextNamed(const std::vector<store::Value> &values, std::wstring_view name) {
    const store::Value *value = Find(values, name);
    return value != nullptr ? TextOf(*value) : std::wstring();
}

DWORD DwordNamed(const std::vector<store::Value> &values, std::wstring_view name) {
    const store::Value *value = Find(values, name);
    DWORD result = 0;
    if (value != nullptr && value->type == REG_DWORD && value->data.size() >= sizeof(DWORD)) {
        std::memcpy(&result, value->data.data(), sizeof(DWORD));
    }
    return result;
}

DWORD SubKeyNames(const wchar_t *path, std::vector<std::wstring> *names) {
    names->clear();
    store::KeyId key = store::kNoKey;
    DWORD error = store::OpenKey(store::kHKLM, path, &key);
    if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // none yet
    if (error != ERROR_SUCCESS) return error;
    return store::SubKeys(key, names);
}

// A printer whose add was cut short by the death of the adding process (its
// creation mark outlived the process, see AddLocalPrinter) is removed.
DWORD RemoveIfAddCutShort(const std::wstring &printerPath, bool *removed) {
    *removed = false;
    bool cutShort = false;
    if (DWORD error = store::CreationCutShort(printerPath, &cutShort)) return error;
    if (!cutShort) return ERROR_SUCCESS;
    DWORD error = store::Transaction([&]() -> DWORD {
        bool still = false;
        if (DWORD failed = store::CreationCutShort(printerPath, &still)) return failed;
        if (!still) return ERROR_SUCCESS;  // another process removed it first
        DWORD deleted = store::DeleteTree(store::kHKLM, printerPath);
        if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) return deleted;
        return store::EndCreation(printerPath);
    });
    if (error != ERROR_SUCCESS) return error;
    *removed = true;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD OpenPrinterKey(std::wstring_view printerName, store::KeyId *key) {
    if (!IsKeyName(printerName)) return ERROR_INVALID_PRINTER_NAME;
    std::wstring path = std::wstring(kPrintersKey) + L"\\" + std::wstring(printerName);
    // A store that cannot be read answers its own error, not "no such printer".
    DWORD error = store::OpenKey(store::kHKLM, path, key);
    if (error == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_PRINTER_NAME;
    if (error != ERROR_SUCCESS) return error;
    bool removed = false;
    if (DWORD failed = RemoveIfAddCutShort(path, &removed)) return failed;
    return removed ? static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME) : ERROR_SUCCESS;
}

DWORD ReadPrinter(std::wstring_view printerName, PrinterRecord *printer, PrinterFields fields) {
    store::KeyId key = store::kNoKey;
    if (DWORD error = OpenPrinterKey(printerName, &key)) return error;
    // The name first: the values below are seen in place, each good only
    // until the next call into the store.
    if (DWORD error = store::KeyName(key, &printer->name)) return error;
    if (fields == PrinterFields::NameAndAttributes) {
        store::Value read;
        store::ValueView attributes;
        DWORD error = store::QueryValueInPlace(key, L"Attributes", &read, &attributes);
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return error;
        printer->attributes = 0;
        if (error == ERROR_SUCCESS && attributes.type == REG_DWORD && attributes.size >= sizeof(DWORD))
            std::memcpy(&printer->attributes, attributes.data, sizeof(DWORD));
        return ERROR_SUCCESS;
    }
    std::vector<store::Value> read;
    const std::vector<store::Value> *seen = nullptr;
    if (DWORD error = store::ValuesInPlace(key, &read, &seen)) return error;
    const std::vector<store::Value> &values = *seen;
    printer->shareName = TextNamed(values, L"Share Name");
    printer->port = TextNamed(values, L"Port");
    printer->driver = TextNamed(values, L"Printer Driver");
    printer->comment = TextNamed(values, L"Description");
    printer->location = TextNamed(values, L"Location");
    printer->sepFile = TextNamed(values, L"Separator File");
    printer->printProcessor = TextNamed(values, L"Print Processor");
    printer->datatype = TextNamed(values, L"Datatype");
    printer->parameters = TextNamed(values, L"Parameters");
    printer->attributes = DwordNamed(values, L"Attributes");
    printer->priority = DwordNamed(values, L"Priority");
    printer->defaultPriority = DwordNamed(values, L"Default Priority");
    printer->startTime = DwordNamed(values, L"StartTime");
    printer->untilTime = DwordNamed(values, L"UntilTime");
    printer->devMode.clear();
    for (const store::Value &value : values) {
        if (IEquals(value.name, kDefaultDevModeValue) && value.type == REG_BINARY &&
            IsDevMode(value.data.data(), value.data.size()))
            printer->devMode.assign(value.data.begin(), value.data.end());
    }
    return ERROR_SUCCESS;
}

DWORD OpenDriverKey(std::wstring_view driverName, store::KeyId *key) {
    if (!IsKeyName(driverName)) return ERROR_UNKNOWN_PRINTER_DRIVER;
    std::wstring path = std::wstring(kDriversKey) + L"\\" + std::wstring(driverName);
    if (store::OpenKey(store::kHKLM, path, key) != ERROR_SUCCESS) return ERROR_UNKNOWN_PRINTER_DRIVER;
    return ERROR_SUCCESS;
}

DWORD ReadDriver(std::wstring_view driverName, DriverRecord *driver) {
    store::KeyId key = store::kNoKey;
    if (DWORD error = OpenDriverKey(driverName, &key)) return error;
    std::vector<store::Value> values;
    if (DWORD error = store::Values(key, &values)) return error;
    if (DWORD error = store::KeyName(key, &driver->name)) return error;
    driver->version = DwordNamed(values, L"Version");
    driver->driverFile = TextNamed(values, L"Driver");
    driver->dataFile = TextNamed(values, L"Data File");
    driver->configFile = TextNamed(values, L"Configuration File");
    driver->helpFile = TextNamed(values, L"Help File");
    const store::Value *dependent = Find(values, L"Dependent Files");
    driver->dependentFiles = dependent != nullptr ? MultiTextOf(*dependent) : std::vector<std::wstring>();
    driver->monitor = TextNamed(values, L"Monitor");
    driver->datatype = TextNamed(values, L"Datatype");
    return ERROR_SUCCESS;
}

DWORD PrinterNames(std::vector<std::wstring> *names) { return SubKeyNames(kPrintersKey, names); }

DWORD DriverNames(std::vector<std::wstring> *names) { return SubKeyNames(kDriversKey, names); }

DWORD PrintersOfDriver(std::wstring_view driverName, std::vector<std::wstring> *names) {
    names->clear();
    std::vector<std::wstring> printers;
    if (DWORD error = PrinterNames(&printers)) return error;
    for (const auto &name : printers) {
        PrinterRecord printer;
        if (ReadPrinter(name, &printer) != ERROR_SUCCESS) continue;  // removed meanwhile
        if (IEquals(printer.driver, driverName)) names->push_back(printer.name);
    }
    return ERROR_SUCCESS;
}

std::wstring VersionDirectory() { return std::wstring(kDriverDirectory) + L"\\3"; }

std::wstring DriverFilePath(const std::wstring &fileName) {
    if (fileName.empty()) return fileName;
    return VersionDirectory() + L"\\" + fileName;
}

bool IsLocalServerName(LPCWSTR name) {
    if (name == nullptr || name[0] == L'\0') return true;
    std::wstring_view text(name);
    if (text.substr(0, 2) != L"\\\\") return false;
    text.remove_prefix(2);
    return IEquals(text, kComputerName) || IEquals(text, L"localhost");
}

bool IsOwnEnvironment(LPCWSTR environment) { return environment == nullptr || IEquals(environment, kEnvironment); }

std::wstring TextOf(const store::Value &value) {
    std::wstring text(value.data.size() / sizeof(WCHAR), L'\0');
    if (!text.empty()) std::memcpy(text.data(), value.data.data(), text.size() * sizeof(WCHAR));
    size_t end = text.find(L'\0');
    if (end != std::wstring::npos) text.resize(end);
    return text;
}

std::vector<std::wstring> MultiTextOf(const store::Value &value) {
    std::wstring all(value.data.size() / sizeof(WCHAR), L'\0');
    if (!all.empty()) std::memcpy(all.data(), value.data.data(), all.size() * sizeof(WCHAR));
    std::vector<std::wstring> texts;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(L'\0', start);
        if (end == std::wstring::npos) end = all.size();
        if (end == start) break;  // the empty string that ends the list
        texts.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return texts;
}

DWORD SetText(store::KeyId key, std::wstring_view name, const std::wstring &text) {
    return store::SetValue(key, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

DWORD SetMultiText(store::KeyId key, std::wstring_view name, const std::vector<std::wstring> &texts) {
    std::wstring joined;
    for (const auto &text : texts) {
        joined += text;
        joined.push_back(L'\0');
    }
    if (texts.empty()) joined.push_back(L'\0');
    return store::SetValue(key, name, REG_MULTI_SZ, joined.c_str(), (joined.size() + 1) * sizeof(WCHAR));
}

DWORD SetDword(store::KeyId key, std::wstring_view name, DWORD value) {
    return store::SetValue(key, name, REG_DWORD, &value, sizeof(value));
}

}  // namespace kvp::spooler
