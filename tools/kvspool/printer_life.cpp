#include "tools/kvspool/printer_life.h"

#include <string>

#include <cctype>

#include "tools/kvspool/spooler_calls.h"

namespace kvspool {

namespace {

std::string Lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

const std::vector<AttributeName> &AttributeNames() {
    static const std::vector<AttributeName> names = {
        {"queued", PRINTER_ATTRIBUTE_QUEUED},
        {"direct", PRINTER_ATTRIBUTE_DIRECT},
        {"default", PRINTER_ATTRIBUTE_DEFAULT},
        {"shared", PRINTER_ATTRIBUTE_SHARED},
        {"network", PRINTER_ATTRIBUTE_NETWORK},
        {"hidden", PRINTER_ATTRIBUTE_HIDDEN},
        {"local", PRINTER_ATTRIBUTE_LOCAL},
        {"enable_devq", PRINTER_ATTRIBUTE_ENABLE_DEVQ},
        {"keepprintedjobs", PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS},
        {"do_complete_first", PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST},
        {"work_offline", PRINTER_ATTRIBUTE_WORK_OFFLINE},
        {"enable_bidi", PRINTER_ATTRIBUTE_ENABLE_BIDI},
        {"raw_only", PRINTER_ATTRIBUTE_RAW_ONLY},
    };
    return names;
}

bool ParseAttributes(const std::vector<std::string> &names, DWORD *bits, std::string *problem) {
    *bits = 0;
    for (const std::string &given : names) {
        std::string name = Lower(given);
        if (name.rfind("printer_attribute_", 0) == 0) name = name.substr(18);
        if (name == "offline") name = "work_offline";  // what the print UI calls it
        bool known = false;
        for (const AttributeName &entry : AttributeNames()) {
            if (name != entry.name) continue;
            *bits |= entry.bit;
            known = true;
        }
        if (known) continue;
        *problem = "unknown printer attribute \"" + given + "\"; known: offline";
        for (const AttributeName &entry : AttributeNames()) *problem += std::string(", ") + entry.name;
        return false;
    }
    return true;
}

std::vector<std::string> AttributeBitNames(DWORD attributes) {
    std::vector<std::string> names;
    for (const AttributeName &entry : AttributeNames()) {
        if ((attributes & entry.bit) == 0) continue;
        std::string upper;
        for (const char *c = entry.name; *c; ++c) upper.push_back(static_cast<char>(std::toupper(*c)));
        names.push_back(upper);
    }
    return names;
}

namespace {

// The spooler takes back the whole level-2 record it gave.
Outcome ReadLevel2(HANDLE printer, kv::unique_buffer *buffer) {
    DWORD needed = 0;
    if (GetPrinterW(printer, 2, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return Outcome::LastError("GetPrinterW");
    *buffer = kv::make_buffer(needed);
    if (!*buffer) return Outcome::Failed("GetPrinterW", ERROR_NOT_ENOUGH_MEMORY);
    if (!GetPrinterW(printer, 2, buffer->get(), needed, &needed)) return Outcome::LastError("GetPrinterW");
    return Outcome::Ok();
}

}  // namespace

Outcome ChangePrinterFields(HANDLE printer, const PrinterFields &fields) {
    kv::unique_buffer buffer;
    if (Outcome read = ReadLevel2(printer, &buffer); !read) return read;
    auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.get());
    // The new texts live here until SetPrinterW has taken them.
    std::wstring name, port, comment, location, shareName;
    auto take = [](const std::wstring *given, std::wstring *copy, LPWSTR *field) {
        if (given == nullptr) return;
        *copy = *given;
        *field = copy->data();
    };
    take(fields.name, &name, &info->pPrinterName);
    take(fields.port, &port, &info->pPortName);
    take(fields.comment, &comment, &info->pComment);
    take(fields.location, &location, &info->pLocation);
    take(fields.shareName, &shareName, &info->pShareName);
    if (!SetPrinterW(printer, 2, buffer.get(), 0)) return Outcome::LastError("SetPrinterW");
    return Outcome::Ok();
}

Outcome ChangePrinterAttributes(HANDLE printer, DWORD set, DWORD clear, DWORD *before, DWORD *after) {
    kv::unique_buffer buffer;
    if (Outcome read = ReadLevel2(printer, &buffer); !read) return read;
    auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.get());
    *before = info->Attributes;
    *after = (info->Attributes | set) & ~clear;
    if (*after == *before) return Outcome::Ok();
    info->Attributes = *after;
    if (!SetPrinterW(printer, 2, buffer.get(), 0)) return Outcome::LastError("SetPrinterW");
    return Outcome::Ok();
}

Outcome RemoveDriver(const std::wstring &name, bool keepFiles) {
    std::wstring environment = kEnvironmentX64;
    std::wstring driverName = name;
    DWORD flags = keepFiles ? 0 : DPD_DELETE_UNUSED_FILES;
    if (!DeletePrinterDriverExW(nullptr, environment.data(), driverName.data(), flags, 0))
        return Outcome::LastError("DeletePrinterDriverExW");
    return Outcome::Ok();
}

}  // namespace kvspool
