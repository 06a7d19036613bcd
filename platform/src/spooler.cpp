// The machine's print spooler: printers, their handles, their information and
// their printer data. Printers live in the registry where Windows keeps them,
// one key per printer under ...\Control\Print\Printers, with the driver's
// private settings in its "PrinterDriverData" subkey.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <new>

#include "entry.h"
#include "handles.h"
#include "machine.h"
#include "spooler.h"
#include "store.h"
#include "text.h"

namespace kvp::spooler {

namespace {

// Rights that only an administrator is granted on a printer: administering it,
// deleting it, changing its security.
constexpr ACCESS_MASK kAdministratorRights = PRINTER_ACCESS_ADMINISTER |
                                             (STANDARD_RIGHTS_REQUIRED & ~static_cast<ACCESS_MASK>(READ_CONTROL));
// The generic rights as they apply to printers.
constexpr ACCESS_MASK kPrinterRead = READ_CONTROL | PRINTER_ACCESS_USE;
// EnumPrintersW: the printers of the server that Name gives.
constexpr DWORD kEnumByName = 0x00000008;

std::shared_ptr<PrinterHandle> PrinterOf(HANDLE handle) { return Lookup<PrinterHandle>(handle, HandleKind::Printer); }

std::wstring PrinterKeyPath(std::wstring_view printerName) {
    return std::wstring(kPrintersKey) + L"\\" + std::wstring(printerName);
}

// A printer's own name from the name a caller gives: its own name, or the
// connection form "\\server\name" of this machine.
DWORD LocalPrinterName(std::wstring_view name, std::wstring_view *local) {
    if (name.substr(0, 2) == L"\\\\") {
        size_t separator = name.find(L'\\', 2);
        // A server name alone would ask for a server handle, which this
        // spooler does not hand out.
        if (separator == std::wstring_view::npos) return ERROR_INVALID_PRINTER_NAME;
        std::wstring server(name.substr(0, separator));
        if (!IsLocalServerName(server.c_str())) return ERROR_INVALID_PRINTER_NAME;
        name.remove_prefix(separator + 1);
    }
    *local = name;
    return ERROR_SUCCESS;
}

ACCESS_MASK RequestedAccess(const PRINTER_DEFAULTSW *defaults) {
    ACCESS_MASK asked = defaults != nullptr ? defaults->DesiredAccess : 0;
    if (asked == 0) return PRINTER_ACCESS_USE;
    ACCESS_MASK access = asked & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (asked & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE)) access |= kPrinterRead;
    if (asked & GENERIC_ALL) access |= PRINTER_ALL_ACCESS;
    return access;
}

bool IsPrinterName(std::wstring_view name) {
    return !name.empty() && name.find_first_of(L"\\,") == std::wstring_view::npos;
}

DWORD WritePrinterValues(store::KeyId key, const PrinterRecord &printer) {
    if (DWORD error = SetText(key, L"Name", printer.name)) return error;
    if (DWORD error = SetText(key, L"Share Name", printer.shareName)) return error;
    if (DWORD error = SetText(key, L"Port", printer.port)) return error;
    if (DWORD error = SetText(key, L"Printer Driver", printer.driver)) return error;
    if (DWORD error = SetText(key, L"Description", printer.comment)) return error;
    if (DWORD error = SetText(key, L"Location", printer.location)) return error;
    if (DWORD error = SetText(key, L"Separator File", printer.sepFile)) return error;
    if (DWORD error = SetText(key, L"Print Processor", printer.printProcessor)) return error;
    if (DWORD error = SetText(key, L"Datatype", printer.datatype)) return error;
    if (DWORD error = SetText(key, L"Parameters", printer.parameters)) return error;
    if (DWORD error = SetDword(key, L"Attributes", printer.attributes)) return error;
    if (DWORD error = SetDword(key, L"Priority", printer.priority)) return error;
    if (DWORD error = SetDword(key, L"Default Priority", printer.defaultPriority)) return error;
    if (DWORD error = SetDword(key, L"StartTime", printer.startTime)) return error;
    if (DWORD error = SetDword(key, L"UntilTime", printer.untilTime)) return error;
    if (printer.devMode.empty()) return ERROR_SUCCESS;
    return store::SetValue(key, kDefaultDevModeValue, REG_BINARY, printer.devMode.data(), printer.devMode.size());
}

std::vector<BYTE> DevModeOf(const DEVMODEW *devMode) {
    const BYTE *bytes = reinterpret_cast<const BYTE *>(devMode);
    return std::vector<BYTE>(bytes, bytes + DevModeBytes(devMode));
}

// A printer without a default DEVMODEW gets its driver's, as the Windows
// spooler asks the configuration file for it (DrvConvertDevMode with
// CDM_DRIVER_DEFAULT), and keeps it. A driver that answers while being asked
// (through the spooler again) finds none yet and is not asked twice.
void KeepDriverDefaultDevMode(const std::wstring &printerName) {
    thread_local std::vector<std::wstring> asking;
    for (const std::wstring &name : asking) {
        if (IEquals(name, printerName)) return;
    }
    PrinterRecord printer;
    if (ReadPrinter(printerName, &printer) != ERROR_SUCCESS || !printer.devMode.empty()) return;
    asking.push_back(printerName);
    std::vector<BYTE> devMode;
    bool got = DriverDefaultDevMode(printerName, &devMode);
    asking.pop_back();
    if (!got) return;
    store::Transaction([&]() -> DWORD {
        store::KeyId key = store::kNoKey;
        if (DWORD error = OpenPrinterKey(printerName, &key)) return error;
        store::Value kept;
        // Another thread's answer, kept first, stays.
        if (store::QueryValue(key, kDefaultDevModeValue, &kept) == ERROR_SUCCESS) return ERROR_SUCCESS;
        return store::SetValue(key, kDefaultDevModeValue, REG_BINARY, devMode.data(), devMode.size());
    });
}

// Fills one PRINTER_INFO_2W (when `info` is not null) and packs its strings.
void FillPrinterInfo2(const PrinterRecord &printer, PRINTER_INFO_2W *info, StringPacker &strings) {
    PRINTER_INFO_2W out{};
    out.pServerName = nullptr;  // a local printer
    out.pPrinterName = strings.Put(printer.name);
    out.pShareName = strings.Put(printer.shareName);
    out.pPortName = strings.Put(printer.port);
    out.pDriverName = strings.Put(printer.driver);
    out.pComment = strings.Put(printer.comment);
    out.pLocation = strings.Put(printer.location);
    out.pSepFile = strings.Put(printer.sepFile);
    out.pPrintProcessor = strings.Put(printer.printProcessor);
    out.pDatatype = strings.Put(printer.datatype);
    out.pParameters = strings.Put(printer.parameters);
    out.pDevMode = printer.devMode.empty() ? nullptr : static_cast<LPDEVMODEW>(strings.PutBytes(printer.devMode));
    out.pSecurityDescriptor = nullptr;
    out.Attributes = printer.attributes;
    out.Priority = printer.priority;
    out.DefaultPriority = printer.defaultPriority;
    out.StartTime = printer.startTime;
    out.UntilTime = printer.untilTime;
    if (info != nullptr) *info = out;
}

void FillPrinterInfo4(const PrinterRecord &printer, PRINTER_INFO_4W *info, StringPacker &strings) {
    PRINTER_INFO_4W out{};
    out.pPrinterName = strings.Put(printer.name);
    out.pServerName = nullptr;
    out.Attributes = printer.attributes;
    if (info != nullptr) *info = out;
}

size_t InfoSize(DWORD level) { return level == 2 ? sizeof(PRINTER_INFO_2W) : sizeof(PRINTER_INFO_4W); }

// What a level's information needs read.
PrinterFields FieldsOf(DWORD level) { return level == 4 ? PrinterFields::NameAndAttributes : PrinterFields::All; }

// Writes the information of `printers` at `level` as an array followed by
// its strings; with a null buffer only measures. Returns the bytes used.
size_t PackPrinters(const PrinterRecord *printers, size_t count, DWORD level, LPBYTE buffer) {
    StringPacker strings(buffer, count * InfoSize(level));
    for (size_t i = 0; i < count; ++i) {
        if (level == 2) {
            auto *info = buffer != nullptr ? reinterpret_cast<PRINTER_INFO_2W *>(buffer) + i : nullptr;
            FillPrinterInfo2(printers[i], info, strings);
        } else {
            auto *info = buffer != nullptr ? reinterpret_cast<PRINTER_INFO_4W *>(buffer) + i : nullptr;
            FillPrinterInfo4(printers[i], info, strings);
        }
    }
    return strings.End();
}

// ---------------------------------------------------------------------------

BOOL OpenPrinterByName(LPWSTR pPrinterName, LPHANDLE phPrinter, LPPRINTER_DEFAULTSW pDefault) {
    if (phPrinter == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *phPrinter = nullptr;
    if (pPrinterName == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::wstring_view local;
    if (DWORD error = LocalPrinterName(pPrinterName, &local)) return Fail(error, FALSE);
    store::KeyId key = store::kNoKey;
    if (DWORD error = OpenPrinterKey(local, &key)) return Fail(error, FALSE);
    ACCESS_MASK access = RequestedAccess(pDefault);
    if ((access & kAdministratorRights) != 0 && !IsAdministrator()) return Fail(ERROR_ACCESS_DENIED, FALSE);

    auto printer = std::make_shared<PrinterHandle>();
    std::wstring ownName;
    if (DWORD error = store::KeyName(key, &ownName)) return Fail(error, FALSE);
    printer->Identify(ownName);
    printer->openedName = pPrinterName;
    printer->access = access;
    *phPrinter = RegisterHandle(printer);
    return TRUE;
}

BOOL GetPrinterInfo(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD cbBuf, LPDWORD pcbNeeded) {
    auto handle = PrinterOf(hPrinter);
    if (!handle) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (pcbNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (Level != 2 && Level != 4) return Fail(ERROR_INVALID_LEVEL, FALSE);
    if (Level == 2) KeepDriverDefaultDevMode(handle->OwnName());
    PrinterRecord printer;
    std::wstring renamed;
    if (ReadPrinter(handle->OwnName(&renamed), &printer, FieldsOf(Level)) != ERROR_SUCCESS)
        return Fail(ERROR_INVALID_HANDLE, FALSE);

    size_t needed = PackPrinters(&printer, 1, Level, nullptr);
    *pcbNeeded = static_cast<DWORD>(needed);
    if (pPrinter == nullptr || cbBuf < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    PackPrinters(&printer, 1, Level, pPrinter);
    return TRUE;
}

// Copies every value and subkey of `from` into the new key `to`.
DWORD CopyTree(store::KeyId from, store::KeyId to) {
    std::vector<store::Value> values;
    if (DWORD error = store::Values(from, &values)) return error;
    for (const store::Value &value : values) {
        if (DWORD error = store::SetValue(to, value.name, value.type, value.data.data(), value.data.size()))
            return error;
    }
    std::vector<std::wstring> names;
    if (DWORD error = store::SubKeys(from, &names)) return error;
    for (const std::wstring &name : names) {
        store::KeyId child = store::kNoKey;
        store::KeyId copy = store::kNoKey;
        DWORD disposition = 0;
        if (DWORD error = store::OpenKey(from, name, &child)) return error;
        if (DWORD error = store::CreateKey(to, name, &copy, &disposition)) return error;
        if (DWORD error = CopyTree(child, copy)) return error;
    }
    return ERROR_SUCCESS;
}

// Moves a printer's key tree to a new name, inside the caller's transaction.
DWORD MovePrinterKey(const std::wstring &from, const std::wstring &to) {
    store::KeyId existing = store::kNoKey;
    DWORD taken = OpenPrinterKey(to, &existing);
    if (taken == ERROR_SUCCESS) return ERROR_PRINTER_ALREADY_EXISTS;
    if (taken != ERROR_INVALID_PRINTER_NAME) return taken;
    store::KeyId source = store::kNoKey;
    if (OpenPrinterKey(from, &source) != ERROR_SUCCESS) return ERROR_INVALID_HANDLE;
    store::KeyId target = store::kNoKey;
    DWORD disposition = 0;
    if (DWORD error = store::CreateKey(store::kHKLM, PrinterKeyPath(to), &target, &disposition)) return error;
    if (DWORD error = CopyTree(source, target)) return error;
    return store::DeleteTree(store::kHKLM, PrinterKeyPath(from));
}

BOOL SetPrinterInfo(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD Command) {
    auto handle = PrinterOf(hPrinter);
    if (!handle) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (Level != 2) return Fail(ERROR_INVALID_LEVEL, FALSE);
    if (pPrinter == nullptr || Command != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if ((handle->access & PRINTER_ACCESS_ADMINISTER) == 0 || !IsAdministrator())
        return Fail(ERROR_ACCESS_DENIED, FALSE);
    const auto &info = *reinterpret_cast<const PRINTER_INFO_2W *>(pPrinter);
    const std::wstring ownName = handle->OwnName();
    // A new name renames the printer: its key moves, with its data, to the
    // new name; a name that differs only in case is the same printer.
    const bool renaming = IsGiven(info.pPrinterName) && !IEquals(info.pPrinterName, ownName);
    if (renaming && !IsPrinterName(info.pPrinterName)) return Fail(ERROR_INVALID_PRINTER_NAME, FALSE);

    DWORD oldAttributes = 0;
    PrinterRecord changed;
    DWORD error = store::Transaction([&]() -> DWORD {
        PrinterRecord printer;
        if (ReadPrinter(ownName, &printer) != ERROR_SUCCESS) return ERROR_INVALID_HANDLE;
        oldAttributes = printer.attributes;
        if (renaming) {
            if (DWORD failed = MovePrinterKey(ownName, info.pPrinterName)) return failed;
            printer.name = info.pPrinterName;
        }
        if (IsGiven(info.pDriverName) && !IEquals(info.pDriverName, printer.driver)) {
            store::KeyId driverKey = store::kNoKey;
            if (DWORD failed = OpenDriverKey(info.pDriverName, &driverKey)) return failed;
            printer.driver = info.pDriverName;
        }
        if (IsGiven(info.pPortName)) printer.port = info.pPortName;
        if (IsGiven(info.pPrintProcessor)) printer.printProcessor = info.pPrintProcessor;
        if (IsGiven(info.pDatatype)) printer.datatype = info.pDatatype;
        if (info.pShareName != nullptr) printer.shareName = info.pShareName;
        if (info.pComment != nullptr) printer.comment = info.pComment;
        if (info.pLocation != nullptr) printer.location = info.pLocation;
        if (info.pSepFile != nullptr) printer.sepFile = info.pSepFile;
        if (info.pParameters != nullptr) printer.parameters = info.pParameters;
        if (info.pDevMode != nullptr) {
            if (!IsDevMode(info.pDevMode, DevModeBytes(info.pDevMode))) return ERROR_INVALID_PARAMETER;
            printer.devMode = DevModeOf(info.pDevMode);
        }
        printer.attributes = info.Attributes;
        printer.priority = info.Priority;
        printer.defaultPriority = info.DefaultPriority;
        printer.startTime = info.StartTime;
        printer.untilTime = info.UntilTime;

        store::KeyId key = store::kNoKey;
        if (OpenPrinterKey(printer.name, &key) != ERROR_SUCCESS) return ERROR_INVALID_HANDLE;
        changed = printer;
        return WritePrinterValues(key, printer);
    });
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    if (renaming) RenameIdentity(ownName, changed.name);

    if (changed.attributes != oldAttributes) SendAttributesChanged(changed.name, oldAttributes, changed.attributes);
    return TRUE;
}

HANDLE AddLocalPrinter(LPWSTR pName, DWORD Level, LPBYTE pPrinter) {
    if (!IsLocalServerName(pName)) return Fail(ERROR_INVALID_NAME, nullptr);
    if (Level != 2) return Fail(ERROR_INVALID_LEVEL, nullptr);
    if (pPrinter == nullptr) return Fail(ERROR_INVALID_PARAMETER, nullptr);
    if (!IsAdministrator()) return Fail(ERROR_ACCESS_DENIED, nullptr);
    const auto &info = *reinterpret_cast<const PRINTER_INFO_2W *>(pPrinter);
    DWORD invalid = ERROR_SUCCESS;
    if (info.pPrinterName == nullptr || !IsPrinterName(info.pPrinterName))
        invalid = ERROR_INVALID_PRINTER_NAME;
    else if (!IsGiven(info.pPortName))
        invalid = ERROR_UNKNOWN_PORT;
    else if (!IsGiven(info.pDriverName))
        invalid = ERROR_UNKNOWN_PRINTER_DRIVER;
    else if (!IsGiven(info.pPrintProcessor))
        invalid = ERROR_UNKNOWN_PRINTPROCESSOR;
    if (invalid != ERROR_SUCCESS) return Fail(invalid, nullptr);

    PrinterRecord printer;
    printer.name = info.pPrinterName;
    printer.port = info.pPortName;
    printer.driver = info.pDriverName;
    printer.printProcessor = info.pPrintProcessor;
    printer.datatype = IsGiven(info.pDatatype) ? info.pDatatype : L"RAW";
    printer.shareName = info.pShareName != nullptr ? info.pShareName : L"";
    printer.comment = info.pComment != nullptr ? info.pComment : L"";
    printer.location = info.pLocation != nullptr ? info.pLocation : L"";
    printer.sepFile = info.pSepFile != nullptr ? info.pSepFile : L"";
    printer.parameters = info.pParameters != nullptr ? info.pParameters : L"";
    if (info.pDevMode != nullptr) {
        if (!IsDevMode(info.pDevMode, DevModeBytes(info.pDevMode))) return Fail(ERROR_INVALID_PARAMETER, nullptr);
        printer.devMode = DevModeOf(info.pDevMode);
    }
    printer.attributes = info.Attributes;
    printer.priority = info.Priority;
    printer.defaultPriority = info.DefaultPriority;
    printer.startTime = info.StartTime;
    printer.untilTime = info.UntilTime;

    DWORD error = store::Transaction([&]() -> DWORD {
        store::KeyId existing = store::kNoKey;
        if (OpenPrinterKey(printer.name, &existing) == ERROR_SUCCESS) return ERROR_PRINTER_ALREADY_EXISTS;
        if (!IsKnownPort(printer.port)) return ERROR_UNKNOWN_PORT;
        store::KeyId driverKey = store::kNoKey;
        if (DWORD failed = OpenDriverKey(printer.driver, &driverKey)) return failed;
        if (!IsKnownPrintProcessor(printer.printProcessor)) return ERROR_UNKNOWN_PRINTPROCESSOR;
        store::KeyId key = store::kNoKey;
        DWORD disposition = 0;
        if (DWORD failed = store::CreateKey(store::kHKLM, PrinterKeyPath(printer.name), &key, &disposition)) {
            return failed;
        }
        if (DWORD failed = WritePrinterValues(key, printer)) return failed;
        store::KeyId dataKey = store::kNoKey;
        if (DWORD failed = store::CreateKey(key, kPrinterDataKey, &dataKey, &disposition)) return failed;
        // Marked in the making until the driver's set-up is done: if this
        // process dies before that, the printer is not left looking whole
        // (the next lookup removes it); until then it is an ordinary printer,
        // which the set-up opens and changes.
        return store::BeginCreation(PrinterKeyPath(printer.name));
    });
    if (error != ERROR_SUCCESS) return Fail(error, nullptr);

    // The driver sets the printer up now; a printer it refuses is not kept.
    DWORD refused = SendPrinterInitialize(printer.name);
    if (refused == ERROR_SUCCESS) refused = store::EndCreation(PrinterKeyPath(printer.name));
    if (refused != ERROR_SUCCESS) {
        store::Transaction([&]() -> DWORD {
            DWORD deleted = store::DeleteTree(store::kHKLM, PrinterKeyPath(printer.name));
            return deleted != ERROR_SUCCESS ? deleted : store::EndCreation(PrinterKeyPath(printer.name));
        });
        return Fail(refused, nullptr);
    }

    auto handle = std::make_shared<PrinterHandle>();
    handle->Identify(printer.name);
    handle->openedName = printer.name;
    handle->access = PRINTER_ALL_ACCESS;
    return RegisterHandle(handle);
}

BOOL DeleteOpenPrinter(HANDLE hPrinter) {
    auto handle = PrinterOf(hPrinter);
    if (!handle) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if ((handle->access & DELETE) == 0 || !IsAdministrator()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    store::KeyId key = store::kNoKey;
    if (OpenPrinterKey(handle->OwnName(), &key) != ERROR_SUCCESS) return Fail(ERROR_INVALID_HANDLE, FALSE);

    // The driver cleans up while the printer and its data still exist.
    SendPrinterDelete(handle->OwnName());
    DWORD error = store::Transaction([&]() -> DWORD {
        store::KeyId still = store::kNoKey;
        if (OpenPrinterKey(handle->OwnName(), &still) != ERROR_SUCCESS) return ERROR_INVALID_HANDLE;
        return store::DeleteTree(store::kHKLM, PrinterKeyPath(handle->OwnName()));
    });
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    return TRUE;
}

BOOL EnumLocalPrinters(DWORD Flags, LPWSTR Name, DWORD Level, LPBYTE pPrinterEnum, DWORD cbBuf, LPDWORD pcbNeeded,
                       LPDWORD pcReturned) {
    if (pcbNeeded == nullptr || pcReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *pcReturned = 0;
    if (Level != 2 && Level != 4) return Fail(ERROR_INVALID_LEVEL, FALSE);
    if (!IsLocalServerName(Name)) return Fail(ERROR_INVALID_NAME, FALSE);

    std::vector<PrinterRecord> printers;
    if (Flags & (PRINTER_ENUM_LOCAL | kEnumByName)) {
        std::vector<std::wstring> names;
        if (DWORD error = PrinterNames(&names)) return Fail(error, FALSE);
        for (const auto &name : names) {
            PrinterRecord printer;
            DWORD error = ReadPrinter(name, &printer, FieldsOf(Level));
            if (error == ERROR_SUCCESS) printers.push_back(std::move(printer));
            // A printer gone meanwhile (or removed as cut short) is left out.
            else if (error != ERROR_INVALID_PRINTER_NAME && error != ERROR_KEY_DELETED)
                return Fail(error, FALSE);
        }
    }
    size_t needed = PackPrinters(printers.data(), printers.size(), Level, nullptr);
    *pcbNeeded = static_cast<DWORD>(needed);
    if (needed > 0 && (pPrinterEnum == nullptr || cbBuf < needed)) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    if (needed > 0) PackPrinters(printers.data(), printers.size(), Level, pPrinterEnum);
    *pcReturned = static_cast<DWORD>(printers.size());
    return TRUE;
}

// ---------------------------------------------------------------------------
// Printer data: values of the printer's "PrinterDriverData" key.

DWORD ChangeCheck(const PrinterHandle &handle) {
    if ((handle.access & PRINTER_ACCESS_ADMINISTER) == 0 || !IsAdministrator()) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

DWORD OpenPrinterDataKey(const PrinterHandle &handle, store::KeyId *dataKey) {
    store::KeyId key = store::kNoKey;
    std::wstring renamed;
    if (OpenPrinterKey(handle.OwnName(&renamed), &key) != ERROR_SUCCESS) return ERROR_INVALID_HANDLE;
    if (store::OpenKey(key, kPrinterDataKey, dataKey) != ERROR_SUCCESS) *dataKey = store::kNoKey;
    return ERROR_SUCCESS;
}

DWORD GetData(HANDLE hPrinter, LPWSTR pValueName, LPDWORD pType, LPBYTE pData, DWORD nSize, LPDWORD pcbNeeded) {
    auto handle = PrinterOf(hPrinter);
    if (!handle) return ERROR_INVALID_HANDLE;
    if (pValueName == nullptr || pcbNeeded == nullptr) return ERROR_INVALID_PARAMETER;
    store::KeyId dataKey = store::kNoKey;
    if (DWORD error = OpenPrinterDataKey(*handle, &dataKey)) return error;
    if (dataKey == store::kNoKey) return ERROR_FILE_NOT_FOUND;
    store::Value read;
    store::ValueView value;
    if (store::QueryValueInPlace(dataKey, pValueName, &read, &value) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;

    *pcbNeeded = static_cast<DWORD>(value.size);
    if (pType != nullptr) *pType = value.type;
    if (nSize < value.size) return ERROR_MORE_DATA;
    if (value.size == 0) return ERROR_SUCCESS;
    if (pData == nullptr) return ERROR_INVALID_PARAMETER;
    std::memcpy(pData, value.data, value.size);
    return ERROR_SUCCESS;
}

DWORD SetData(HANDLE hPrinter, LPWSTR pValueName, DWORD Type, LPBYTE pData, DWORD cbData) {
    auto handle = PrinterOf(hPrinter);
    if (!handle) return ERROR_INVALID_HANDLE;
    if (DWORD denied = ChangeCheck(*handle)) return denied;
    if (pValueName == nullptr || (pData == nullptr && cbData != 0)) return ERROR_INVALID_PARAMETER;
    return store::Transaction([&]() -> DWORD {
        store::KeyId key = store::kNoKey;
        if (OpenPrinterKey(handle->OwnName(), &key) != ERROR_SUCCESS) return ERROR_INVALID_HANDLE;
        store::KeyId dataKey = store::kNoKey;
        DWORD disposition = 0;
        if (DWORD error = store::CreateKey(key, kPrinterDataKey, &dataKey, &disposition)) return error;
        return store::SetValue(dataKey, pValueName, Type, pData, cbData);
    });
}

DWORD DeleteData(HANDLE hPrinter, LPWSTR pValueName) {
    auto handle = PrinterOf(hPrinter);
    if (!handle) return ERROR_INVALID_HANDLE;
    if (DWORD denied = ChangeCheck(*handle)) return denied;
    if (pValueName == nullptr) return ERROR_INVALID_PARAMETER;
    return store::Transaction([&]() -> DWORD {
        store::KeyId dataKey = store::kNoKey;
        if (DWORD error = OpenPrinterDataKey(*handle, &dataKey)) return error;
        if (dataKey == store::kNoKey) return ERROR_FILE_NOT_FOUND;
        if (store::DeleteValue(dataKey, pValueName) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
        return ERROR_SUCCESS;
    });
}

DWORD EnumData(HANDLE hPrinter, DWORD dwIndex, LPWSTR pValueName, DWORD cbValueName, LPDWORD pcbValueName,
               LPDWORD pType, LPBYTE pData, DWORD cbData, LPDWORD pcbData) {
    auto handle = PrinterOf(hPrinter);
    if (!handle) return ERROR_INVALID_HANDLE;
    if (pcbValueName == nullptr || (pcbData == nullptr && pData != nullptr)) return ERROR_INVALID_PARAMETER;
    store::KeyId dataKey = store::kNoKey;
    if (DWORD error = OpenPrinterDataKey(*handle, &dataKey)) return error;
    std::vector<store::Value> values;
    if (dataKey != store::kNoKey) {
        if (DWORD error = store::Values(dataKey, &values)) return error;
    }

    // Both sizes zero: the sizes that fit every value's name and data.
    if (cbValueName == 0 && cbData == 0) {
        if (values.empty()) return ERROR_NO_MORE_ITEMS;
        size_t nameBytes = 0;
        size_t dataBytes = 0;
        for (const auto &value : values) {
            nameBytes = std::max(nameBytes, (value.name.size() + 1) * sizeof(WCHAR));
            dataBytes = std::max(dataBytes, value.data.size());
        }
        *pcbValueName = static_cast<DWORD>(nameBytes);
        if (pcbData != nullptr) *pcbData = static_cast<DWORD>(dataBytes);
        return ERROR_SUCCESS;
    }
    if (dwIndex >= values.size()) return ERROR_NO_MORE_ITEMS;

    const store::Value &value = values[dwIndex];
    size_t nameBytes = (value.name.size() + 1) * sizeof(WCHAR);
    *pcbValueName = static_cast<DWORD>(nameBytes);
    if (pcbData != nullptr) *pcbData = static_cast<DWORD>(value.data.size());
    if (pType != nullptr) *pType = value.type;
    if (pValueName == nullptr || cbValueName < nameBytes) return ERROR_MORE_DATA;
    if (pData != nullptr && cbData < value.data.size()) return ERROR_MORE_DATA;
    std::memcpy(pValueName, value.name.c_str(), nameBytes);
    if (pData != nullptr && !value.data.empty()) std::memcpy(pData, value.data.data(), value.data.size());
    return ERROR_SUCCESS;
}

}  // namespace

namespace {

// The identities by folded own name, in shards with a lock each, so that
// threads opening different printers never wait for one another. An
// identity lives as long as a handle (or a thread's recent list, below)
// holds it.
struct IdentityShard {
    std::mutex lock;
    std::map<std::wstring, std::weak_ptr<PrinterIdentity>> byName;
};

constexpr size_t kIdentityShards = 16;

IdentityShard &ShardOf(const std::wstring &folded) {
    static IdentityShard *shards = new IdentityShard[kIdentityShards];
    return shards[std::hash<std::wstring>{}(folded) % kIdentityShards];
}

// Renames of identities in this process so far: a thread's recent list is
// good while this has not moved.
std::atomic<uint64_t> g_identityMoves{0};

// The identities a thread found last, so that opening a printer it opened
// lately (every spooler call opens its printer anew) takes no shared lock
// and writes no memory that other threads write: each is held through a
// holder of the thread's own, whose reference count is the one the handles
// opened on the thread count on (not the identity's, which every thread
// would write), and it keeps the name and rename count it had when it was
// found, which a rename can change only after it moved g_identityMoves.
struct RecentIdentity {
    uint64_t hash = 0;
    std::wstring folded;
    std::shared_ptr<PrinterIdentity> held;
    std::wstring name;
    uint64_t renames = 0;
};
struct RecentIdentities {
    static constexpr size_t kMost = 16;
    ~RecentIdentities() { t_gone = true; }
    uint64_t moves = 0;
    std::vector<RecentIdentity> kept;
    size_t next = 0;  // the one to give up when all are taken
    // Set when the thread's list is gone (the thread is ending): opens made
    // after that go to the shards.
    static thread_local bool t_gone;
};
thread_local bool RecentIdentities::t_gone = false;
thread_local RecentIdentities t_recentIdentities;

uint64_t FoldedHash(std::wstring_view name) {
    uint64_t hash = 14695981039346656037ull;
    for (wchar_t c : name) hash = (hash ^ static_cast<uint32_t>(FoldChar(c))) * 1099511628211ull;
    return hash;
}

bool EqualsFolded(std::wstring_view folded, std::wstring_view name) {
    if (folded.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (folded[i] != FoldChar(name[i])) return false;
    }
    return true;
}

std::shared_ptr<PrinterIdentity> SharedIdentityOf(const std::wstring &ownName, const std::wstring &folded) {
    IdentityShard &shard = ShardOf(folded);
    std::lock_guard<std::mutex> hold(shard.lock);
    std::weak_ptr<PrinterIdentity> &slot = shard.byName[folded];
    if (auto identity = slot.lock()) return identity;
    auto identity = std::make_shared<PrinterIdentity>();
    identity->name = ownName;
    slot = identity;
    // Identities no handle holds any more are let go, now and then.
    if (shard.byName.size() > 64) {
        for (auto at = shard.byName.begin(); at != shard.byName.end();) {
            at = at->second.expired() ? shard.byName.erase(at) : std::next(at);
        }
    }
    return identity;
}

}  // namespace

IdentitySeen IdentityOf(const std::wstring &ownName) {
    const bool remembers = !RecentIdentities::t_gone;
    const uint64_t hash = FoldedHash(ownName);
    if (remembers) {
        RecentIdentities &recent = t_recentIdentities;
        const uint64_t moves = g_identityMoves.load(std::memory_order_acquire);
        if (recent.moves != moves) {
            recent.kept.clear();
            recent.next = 0;
            recent.moves = moves;
        }
        for (const RecentIdentity &kept : recent.kept) {
            if (kept.hash == hash && EqualsFolded(kept.folded, ownName)) return {kept.held, kept.name, kept.renames};
        }
    }
    // The moves are read before the identity: a rename after this makes the
    // thread forget what it keeps below.
    const uint64_t moves = g_identityMoves.load(std::memory_order_acquire);
    std::wstring folded = FoldCase(ownName);
    std::shared_ptr<PrinterIdentity> identity = SharedIdentityOf(ownName, folded);
    IdentitySeen seen;
    {
        std::lock_guard<std::mutex> hold(identity->lock);
        seen.name = identity->name;
        seen.renames = identity->renames.load(std::memory_order_relaxed);
    }
    if (!remembers) {
        seen.identity = std::move(identity);
        return seen;
    }
    auto holder = std::make_shared<std::shared_ptr<PrinterIdentity>>(std::move(identity));
    seen.identity = std::shared_ptr<PrinterIdentity>(holder, holder->get());
    RecentIdentities &recent = t_recentIdentities;
    if (recent.moves != moves) return seen;
    RecentIdentity made{hash, std::move(folded), seen.identity, seen.name, seen.renames};
    if (recent.kept.size() < RecentIdentities::kMost) {
        recent.kept.push_back(std::move(made));
    } else {
        recent.kept[recent.next] = std::move(made);
        recent.next = (recent.next + 1) % RecentIdentities::kMost;
    }
    return seen;
}

void RenameIdentity(const std::wstring &from, const std::wstring &to) {
    const std::wstring foldedFrom = FoldCase(from);
    const std::wstring foldedTo = FoldCase(to);
    IdentityShard &fromShard = ShardOf(foldedFrom);
    IdentityShard &toShard = ShardOf(foldedTo);
    // Both names move at once: no open in between sees neither.
    std::unique_lock<std::mutex> holdFrom(fromShard.lock, std::defer_lock);
    std::unique_lock<std::mutex> holdTo(toShard.lock, std::defer_lock);
    if (&fromShard == &toShard)
        holdFrom.lock();
    else
        std::lock(holdFrom, holdTo);
    // Every thread's recent identities are forgotten: one may hold `from`.
    g_identityMoves.fetch_add(1, std::memory_order_acq_rel);
    auto at = fromShard.byName.find(foldedFrom);
    if (at == fromShard.byName.end()) return;
    std::shared_ptr<PrinterIdentity> identity = at->second.lock();
    fromShard.byName.erase(at);
    if (!identity) return;
    {
        std::lock_guard<std::mutex> holdName(identity->lock);
        identity->name = to;
        // Handles that took the name before now take it from here.
        identity->renames.fetch_add(1, std::memory_order_release);
    }
    toShard.byName[foldedTo] = identity;
}

}  // namespace kvp::spooler

using namespace kvp::spooler;

KV_PLATFORM_API BOOL WINAPI OpenPrinterW(LPWSTR pPrinterName, LPHANDLE phPrinter, LPPRINTER_DEFAULTSW pDefault) try {
    KVP_ENTRY(OpenPrinterW);
    return OpenPrinterByName(pPrinterName, phPrinter, pDefault);
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

KV_PLATFORM_API BOOL WINAPI ClosePrinter(HANDLE hPrinter) try {
    KVP_ENTRY(ClosePrinter);
    if (!kvp::UnregisterHandle(hPrinter, kvp::HandleKind::Printer)) return kvp::Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

KV_PLATFORM_API BOOL WINAPI GetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD cbBuf,
                                        LPDWORD pcbNeeded) try {
    KVP_ENTRY(GetPrinterW);
    return GetPrinterInfo(hPrinter, Level, pPrinter, cbBuf, pcbNeeded);
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

KV_PLATFORM_API BOOL WINAPI SetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD Command) try {
    KVP_ENTRY(SetPrinterW);
    return SetPrinterInfo(hPrinter, Level, pPrinter, Command);
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

KV_PLATFORM_API HANDLE WINAPI AddPrinterW(LPWSTR pName, DWORD Level, LPBYTE pPrinter) try {
    KVP_ENTRY(AddPrinterW);
    return AddLocalPrinter(pName, Level, pPrinter);
} catch (...) {
    return kvp::CaughtLastError(nullptr);
}

KV_PLATFORM_API BOOL WINAPI DeletePrinter(HANDLE hPrinter) try {
    KVP_ENTRY(DeletePrinter);
    return DeleteOpenPrinter(hPrinter);
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

KV_PLATFORM_API BOOL WINAPI EnumPrintersW(DWORD Flags, LPWSTR Name, DWORD Level, LPBYTE pPrinterEnum, DWORD cbBuf,
                                          LPDWORD pcbNeeded, LPDWORD pcReturned) try {
    KVP_ENTRY(EnumPrintersW);
    return EnumLocalPrinters(Flags, Name, Level, pPrinterEnum, cbBuf, pcbNeeded, pcReturned);
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

KV_PLATFORM_API DWORD WINAPI GetPrinterDataW(HANDLE hPrinter, LPWSTR pValueName, LPDWORD pType, LPBYTE pData,
                                             DWORD nSize, LPDWORD pcbNeeded) try {
    KVP_ENTRY(GetPrinterDataW);
    return GetData(hPrinter, pValueName, pType, pData, nSize, pcbNeeded);
} catch (...) {
    return kvp::CaughtCode();
}

KV_PLATFORM_API DWORD WINAPI SetPrinterDataW(HANDLE hPrinter, LPWSTR pValueName, DWORD Type, LPBYTE pData,
                                             DWORD cbData) try {
    KVP_ENTRY(SetPrinterDataW);
    return SetData(hPrinter, pValueName, Type, pData, cbData);
} catch (...) {
    return kvp::CaughtCode();
}

KV_PLATFORM_API DWORD WINAPI DeletePrinterDataW(HANDLE hPrinter, LPWSTR pValueName) try {
    KVP_ENTRY(DeletePrinterDataW);
    return DeleteData(hPrinter, pValueName);
} catch (...) {
    return kvp::CaughtCode();
}

KV_PLATFORM_API DWORD WINAPI EnumPrinterDataW(HANDLE hPrinter, DWORD dwIndex, LPWSTR pValueName, DWORD cbValueName,
                                              LPDWORD pcbValueName, LPDWORD pType, LPBYTE pData, DWORD cbData,
                                              LPDWORD pcbData) try {
    KVP_ENTRY(EnumPrinterDataW);
    return EnumData(hPrinter, dwIndex, pValueName, cbValueName, pcbValueName, pType, pData, cbData, pcbData);
} catch (...) {
    return kvp::CaughtCode();
}
