#include "tools/kvspool/spooler_calls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/kvspool/host_text.h"
#include "tools/kvspool/machine.h"

namespace kvspool {

namespace {

// Win32 takes writable text where it only reads; a copy keeps ours const.
std::wstring Writable(const std::wstring &text) { return text; }

std::wstring Text(const WCHAR *text) { return text ? std::wstring(text) : std::wstring(); }

// A spooler buffer of the size that the spooler reports for `fill`, which
// is called with (buffer, size, &needed) and returns a BOOL.
template <typename Fill>
Outcome FillSizedBuffer(const char *call, Fill fill, kv::unique_buffer *buffer) {
    DWORD needed = 0;
    if (fill(nullptr, 0, &needed)) {
        *buffer = kv::make_buffer(needed);
        return Outcome::Ok();
    }
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || needed == 0) return Outcome::Failed(call, error);
    kv::unique_buffer filled = kv::make_buffer(needed);
    if (!filled) return Outcome::Failed(call, ERROR_NOT_ENOUGH_MEMORY);
    if (!fill(filled.get(), needed, &needed)) return Outcome::LastError(call);
    *buffer = std::move(filled);
    return Outcome::Ok();
}

// Like FillSizedBuffer for the Enum* calls, which also count entries.
template <typename Fill>
Outcome FillEnumBuffer(const char *call, Fill fill, kv::unique_buffer *buffer, DWORD *count) {
    DWORD needed = 0;
    *count = 0;
    if (fill(nullptr, 0, &needed, count)) {
        *buffer = kv::make_buffer(needed);
        *count = 0;
        return Outcome::Ok();
    }
    // Another process may add printers or drivers between the size query and
    // the fill: the list then needs more than was asked for, so ask again with
    // the new size until it fits.
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER || needed == 0) return Outcome::Failed(call, error);
        kv::unique_buffer filled = kv::make_buffer(needed);
        if (!filled) return Outcome::Failed(call, ERROR_NOT_ENOUGH_MEMORY);
        if (fill(filled.get(), needed, &needed, count)) {
            *buffer = std::move(filled);
            return Outcome::Ok();
        }
    }
    return Outcome::LastError(call);
}

PrinterSummary Summarise(const PRINTER_INFO_2W &info) {
    PrinterSummary summary;
    summary.name = Text(info.pPrinterName);
    summary.port = Text(info.pPortName);
    summary.driver = Text(info.pDriverName);
    summary.printProcessor = Text(info.pPrintProcessor);
    summary.datatype = Text(info.pDatatype);
    summary.comment = Text(info.pComment);
    summary.location = Text(info.pLocation);
    summary.shareName = Text(info.pShareName);
    summary.attributes = info.Attributes;
    summary.priority = info.Priority;
    summary.status = info.Status;
    return summary;
}

DriverSummary Summarise(const DRIVER_INFO_2W &info) {
    DriverSummary summary;
    summary.version = info.cVersion;
    summary.name = Text(info.pName);
    summary.environment = Text(info.pEnvironment);
    summary.driverPath = Text(info.pDriverPath);
    summary.dataFile = Text(info.pDataFile);
    summary.configFile = Text(info.pConfigFile);
    return summary;
}

}  // namespace

namespace {

std::wstring FileName(const std::wstring &path) {
    size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// As an installer does before AddPrinterDriverExW: the package's files are
// put into the printer-driver directory, from which the spooler moves them
// into the folder of the driver's version. Gives the files' new paths.
Outcome StageDriverFile(const std::wstring &driverDirectory, const std::wstring &source, std::wstring *staged) {
    *staged = driverDirectory + L"\\" + FileName(source);
    if (_wcsicmp(staged->c_str(), source.c_str()) == 0) return Outcome::Ok();
    return ImportHostFile(source, *staged);
}

}  // namespace

Outcome InstallDriver(const DriverFiles &files) {
    std::wstring driverDirectory;
    if (Outcome read = GetDriverDirectory(&driverDirectory); !read) return read;
    std::wstring name = files.name;
    std::wstring environment = kEnvironmentX64;
    std::wstring driverFile, dataFile, configFile, helpFile;
    if (Outcome staged = StageDriverFile(driverDirectory, files.driverFile, &driverFile); !staged) return staged;
    if (Outcome staged = StageDriverFile(driverDirectory, files.dataFile, &dataFile); !staged) return staged;
    if (Outcome staged = StageDriverFile(driverDirectory, files.configFile, &configFile); !staged) return staged;
    if (!files.helpFile.empty()) {
        if (Outcome staged = StageDriverFile(driverDirectory, files.helpFile, &helpFile); !staged) return staged;
    }
    // Dependent files are one MULTI_SZ: each name ends in a NUL, the list in
    // one more.
    std::wstring dependent;
    for (const std::wstring &file : files.dependentFiles) {
        std::wstring staged;
        if (Outcome copied = StageDriverFile(driverDirectory, file, &staged); !copied) return copied;
        dependent += staged + L'\0';
    }
    dependent += L'\0';

    DRIVER_INFO_3W info = {};
    info.cVersion = 3;
    info.pName = name.data();
    info.pEnvironment = environment.data();
    info.pDriverPath = driverFile.data();
    info.pDataFile = dataFile.data();
    info.pConfigFile = configFile.data();
    info.pHelpFile = helpFile.empty() ? nullptr : helpFile.data();
    info.pDependentFiles = files.dependentFiles.empty() ? nullptr : dependent.data();
    if (!AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&info), APD_COPY_NEW_FILES))
        return Outcome::LastError("AddPrinterDriverExW");
    return Outcome::Ok();
}

Outcome ListDrivers(std::vector<DriverSummary> *drivers) {
    std::wstring environment = kEnvironmentX64;
    kv::unique_buffer buffer;
    DWORD count = 0;
    Outcome listed = FillEnumBuffer(
        "EnumPrinterDriversW",
        [&](BYTE *data, DWORD size, DWORD *needed, DWORD *returned) {
            return EnumPrinterDriversW(nullptr, environment.data(), 2, data, size, needed, returned);
        },
        &buffer, &count);
    if (!listed) return listed;
    auto *infos = reinterpret_cast<const DRIVER_INFO_2W *>(buffer.get());
    drivers->clear();
    for (DWORD i = 0; i < count; ++i) drivers->push_back(Summarise(infos[i]));
    return Outcome::Ok();
}

Outcome GetDriverDirectory(std::wstring *directory) {
    std::wstring environment = kEnvironmentX64;
    kv::unique_buffer buffer;
    Outcome read = FillSizedBuffer(
        "GetPrinterDriverDirectoryW",
        [&](BYTE *data, DWORD size, DWORD *needed) {
            return GetPrinterDriverDirectoryW(nullptr, environment.data(), 1, data, size, needed);
        },
        &buffer);
    if (!read) return read;
    *directory = reinterpret_cast<const WCHAR *>(buffer.get());
    return Outcome::Ok();
}

Outcome ListPrinters(std::vector<PrinterSummary> *printers) {
    kv::unique_buffer buffer;
    DWORD count = 0;
    Outcome listed = FillEnumBuffer(
        "EnumPrintersW",
        [&](BYTE *data, DWORD size, DWORD *needed, DWORD *returned) {
            return EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, data, size, needed, returned);
        },
        &buffer, &count);
    if (!listed) return listed;
    auto *infos = reinterpret_cast<const PRINTER_INFO_2W *>(buffer.get());
    printers->clear();
    for (DWORD i = 0; i < count; ++i) printers->push_back(Summarise(infos[i]));
    return Outcome::Ok();
}

Outcome OpenPrinterByName(const std::wstring &name, ACCESS_MASK access, kv::unique_hprinter *printer) {
    std::wstring printerName = Writable(name);
    PRINTER_DEFAULTSW defaults = {nullptr, nullptr, access};
    HANDLE opened = nullptr;
    if (!OpenPrinterW(printerName.data(), &opened, &defaults)) return Outcome::LastError("OpenPrinterW");
    printer->reset(opened);
    return Outcome::Ok();
}

Outcome AddLocalPrinter(const std::wstring &name, const std::wstring &driver, const std::wstring &port,
                        const std::wstring &printProcessor, kv::unique_hprinter *printer) {
    std::wstring printerName = name;
    std::wstring driverName = driver;
    std::wstring portName = port;
    std::wstring processor = printProcessor;
    std::wstring datatype = L"RAW";
    PRINTER_INFO_2W info = {};
    info.pPrinterName = printerName.data();
    info.pPortName = portName.data();
    info.pDriverName = driverName.data();
    info.pPrintProcessor = processor.data();
    info.pDatatype = datatype.data();
    info.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    info.Priority = 1;
    HANDLE added = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    if (added == nullptr) return Outcome::LastError("AddPrinterW");
    printer->reset(added);
    return Outcome::Ok();
}

Outcome DeletePrinterByName(const std::wstring &name) {
    kv::unique_hprinter printer;
    Outcome opened = OpenPrinterByName(name, PRINTER_ALL_ACCESS, &printer);
    if (!opened) return opened;
    if (!DeletePrinter(printer.get())) return Outcome::LastError("DeletePrinter");
    return Outcome::Ok();
}

Outcome DescribePrinter(HANDLE printer, PrinterSummary *summary) {
    kv::unique_buffer buffer;
    Outcome read = FillSizedBuffer(
        "GetPrinterW",
        [&](BYTE *data, DWORD size, DWORD *needed) { return GetPrinterW(printer, 2, data, size, needed); }, &buffer);
    if (!read) return read;
    *summary = Summarise(*reinterpret_cast<const PRINTER_INFO_2W *>(buffer.get()));
    return Outcome::Ok();
}

Outcome DescribePrinterDriver(HANDLE printer, DriverSummary *driver) {
    std::wstring environment = kEnvironmentX64;
    kv::unique_buffer buffer;
    Outcome read = FillSizedBuffer(
        "GetPrinterDriverW",
        [&](BYTE *data, DWORD size, DWORD *needed) {
            return GetPrinterDriverW(printer, environment.data(), 2, data, size, needed);
        },
        &buffer);
    if (!read) return read;
    *driver = Summarise(*reinterpret_cast<const DRIVER_INFO_2W *>(buffer.get()));
    return Outcome::Ok();
}

Outcome GetPrinterOwnName(HANDLE printer, std::wstring *name) {
    kv::unique_buffer buffer;
    Outcome read = FillSizedBuffer(
        "GetPrinterW",
        [&](BYTE *data, DWORD size, DWORD *needed) { return GetPrinterW(printer, 4, data, size, needed); }, &buffer);
    if (!read) return read;
    *name = Text(reinterpret_cast<const PRINTER_INFO_4W *>(buffer.get())->pPrinterName);
    return Outcome::Ok();
}

Outcome ReadPrinterData(HANDLE printer, const std::wstring &name, PrinterDataValue *value) {
    std::wstring valueName = Writable(name);
    DWORD type = REG_NONE;
    DWORD needed = 0;
    DWORD status = GetPrinterDataW(printer, valueName.data(), &type, nullptr, 0, &needed);
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return Outcome::Failed("GetPrinterDataW", status);
    std::vector<BYTE> data(needed);
    status = GetPrinterDataW(printer, valueName.data(), &type, data.data(), static_cast<DWORD>(data.size()), &needed);
    if (status != ERROR_SUCCESS) return Outcome::Failed("GetPrinterDataW", status);
    data.resize(std::min<size_t>(needed, data.size()));
    value->name = name;
    value->type = type;
    value->data = std::move(data);
    return Outcome::Ok();
}

Outcome WritePrinterData(HANDLE printer, const PrinterDataValue &value) {
    std::wstring valueName = Writable(value.name);
    std::vector<BYTE> data = value.data;
    DWORD status = SetPrinterDataW(printer, valueName.data(), value.type, data.empty() ? nullptr : data.data(),
                                   static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS) return Outcome::Failed("SetPrinterDataW", status);
    return Outcome::Ok();
}

Outcome ListPrinterData(HANDLE printer, std::vector<PrinterDataValue> *values) {
    values->clear();
    std::vector<WCHAR> name(1024);
    std::vector<BYTE> data(4096);
    for (DWORD index = 0;;) {
        DWORD nameBytes = 0;
        DWORD dataBytes = 0;
        DWORD type = REG_NONE;
        DWORD status = EnumPrinterDataW(printer, index, name.data(), static_cast<DWORD>(name.size() * sizeof(WCHAR)),
                                        &nameBytes, &type, data.data(), static_cast<DWORD>(data.size()), &dataBytes);
        if (status == ERROR_NO_MORE_ITEMS) return Outcome::Ok();
        if (status == ERROR_MORE_DATA && (dataBytes > data.size() || nameBytes > name.size() * sizeof(WCHAR))) {
            data.resize(std::max<size_t>(data.size(), dataBytes));
            name.resize(std::max<size_t>(name.size(), nameBytes / sizeof(WCHAR) + 1));
            continue;  // the same index again, with room for it
        }
        if (status != ERROR_SUCCESS) return Outcome::Failed("EnumPrinterDataW", status);
        PrinterDataValue value;
        value.name = FromBuffer(name.data(), std::min<size_t>(name.size(), nameBytes / sizeof(WCHAR)));
        value.type = type;
        value.data.assign(data.begin(), data.begin() + std::min<size_t>(dataBytes, data.size()));
        values->push_back(std::move(value));
        ++index;
    }
}

PrinterDataValue MakeStringValue(const std::wstring &name, const std::wstring &text, DWORD type) {
    PrinterDataValue value;
    value.name = name;
    value.type = type;
    size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    value.data.resize(bytes);
    std::memcpy(value.data.data(), text.c_str(), bytes);
    return value;
}

PrinterDataValue MakeDwordValue(const std::wstring &name, DWORD number) {
    PrinterDataValue value;
    value.name = name;
    value.type = REG_DWORD;
    value.data.resize(sizeof number);
    std::memcpy(value.data.data(), &number, sizeof number);
    return value;
}

const char *RegistryTypeName(DWORD type) {
    switch (type) {
        case REG_NONE: return "REG_NONE";
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_QWORD: return "REG_QWORD";
        default: return "REG_?";
    }
}

DWORD ParseRegistryType(const std::string &text) {
    std::string upper;
    for (char c : text) upper.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    if (upper.rfind("REG_", 0) == 0) upper = upper.substr(4);
    if (upper == "SZ") return REG_SZ;
    if (upper == "EXPAND_SZ") return REG_EXPAND_SZ;
    if (upper == "MULTI_SZ") return REG_MULTI_SZ;
    if (upper == "DWORD") return REG_DWORD;
    if (upper == "QWORD") return REG_QWORD;
    if (upper == "BINARY") return REG_BINARY;
    return REG_NONE;
}

std::string FormatValueData(const PrinterDataValue &value) {
    const std::vector<BYTE> &data = value.data;
    auto wideText = [&]() {
        return FromBuffer(reinterpret_cast<const WCHAR *>(data.data()), data.size() / sizeof(WCHAR));
    };
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: return Quoted(wideText());
        case REG_MULTI_SZ: {
            std::string list;
            const WCHAR *units = reinterpret_cast<const WCHAR *>(data.data());
            size_t count = data.size() / sizeof(WCHAR);
            for (size_t start = 0; start < count && units[start] != L'\0';) {
                std::wstring item = FromBuffer(units + start, count - start);
                list.append(list.empty() ? "" : ", ").append(Quoted(item));
                start += item.size() + 1;
            }
            return list.empty() ? "(empty list)" : list;
        }
        case REG_DWORD:
            if (data.size() == sizeof(DWORD)) {
                DWORD number = 0;
                std::memcpy(&number, data.data(), sizeof number);
                char text[40];
                std::snprintf(text, sizeof text, "%lu (0x%08lX)", static_cast<unsigned long>(number),
                              static_cast<unsigned long>(number));
                return text;
            }
            break;
        case REG_QWORD:
            if (data.size() == sizeof(ULONGLONG)) {
                ULONGLONG number = 0;
                std::memcpy(&number, data.data(), sizeof number);
                return std::to_string(number);
            }
            break;
        default: break;
    }
    // Binary, or a value whose size does not fit its type: the bytes.
    std::string hex;
    constexpr size_t kShown = 32;
    for (size_t i = 0; i < data.size() && i < kShown; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        hex.append(i ? " " : "").append(byte);
    }
    if (data.size() > kShown) hex += " ...";
    return hex + " (" + std::to_string(data.size()) + " bytes)";
}

std::string FormatAttributes(DWORD attributes) {
    static const struct {
        DWORD bit;
        const char *name;
    } kNames[] = {
        {PRINTER_ATTRIBUTE_QUEUED, "QUEUED"},
        {PRINTER_ATTRIBUTE_DIRECT, "DIRECT"},
        {PRINTER_ATTRIBUTE_DEFAULT, "DEFAULT"},
        {PRINTER_ATTRIBUTE_SHARED, "SHARED"},
        {PRINTER_ATTRIBUTE_NETWORK, "NETWORK"},
        {PRINTER_ATTRIBUTE_HIDDEN, "HIDDEN"},
        {PRINTER_ATTRIBUTE_LOCAL, "LOCAL"},
        {PRINTER_ATTRIBUTE_ENABLE_DEVQ, "ENABLE_DEVQ"},
        {PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS, "KEEPPRINTEDJOBS"},
        {PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST, "DO_COMPLETE_FIRST"},
        {PRINTER_ATTRIBUTE_WORK_OFFLINE, "WORK_OFFLINE"},
        {PRINTER_ATTRIBUTE_ENABLE_BIDI, "ENABLE_BIDI"},
        {PRINTER_ATTRIBUTE_RAW_ONLY, "RAW_ONLY"},
    };
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(attributes));
    std::string names;
    for (const auto &entry : kNames) {
        if (attributes & entry.bit) names.append(names.empty() ? "" : " | ").append(entry.name);
    }
    return names.empty() ? hex : std::string(hex) + " (" + names + ")";
}

}  // namespace kvspool
