#include "tools/kvspool/dispatcher_calls.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tools/kvspool/host_text.h"
#include "tools/kvspool/win32_errors.h"

namespace kvspool {

namespace {

template <typename Function>
void Resolve(HMODULE module, const char *name, Function *function) {
    // FARPROC stands for any function; through void* the cast says so.
    *function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

std::string Returned(long long value) { return "returned " + std::to_string(value); }

std::string ReturnedBool(BOOL value) {
    if (value) return Returned(value) + " (TRUE)";
    return Returned(value) + " (FALSE), last error " + DescribeWin32Error(GetLastError());
}

ExportCall Missing(const std::string &what, const char *exportName) {
    ExportCall call;
    call.what = what;
    call.result = std::string("not called: the dispatcher does not export ") + exportName;
    call.failed = true;
    return call;
}

std::string Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

const char *OrientationName(short orientation) {
    switch (orientation) {
        case DMORIENT_PORTRAIT: return "portrait";
        case DMORIENT_LANDSCAPE: return "landscape";
        default: return "unset";
    }
}

// The public fields of a DEVMODE that say what a document will get.
std::vector<std::string> DescribeDevMode(const DEVMODEW &devmode, size_t bufferBytes) {
    std::vector<std::string> lines;
    lines.push_back("device " + Quoted(FromBuffer(devmode.dmDeviceName, CCHDEVICENAME)) +
                    Printf(", version 0x%04X, %u + %u private = %u bytes", devmode.dmSpecVersion, devmode.dmSize,
                           devmode.dmDriverExtra, devmode.dmSize + devmode.dmDriverExtra) +
                    " (buffer " + std::to_string(bufferBytes) + ")");
    lines.push_back(Printf("fields 0x%08lX, paper %d, %d x %d (0.1 mm), form ",
                           static_cast<unsigned long>(devmode.dmFields), devmode.dmPaperSize, devmode.dmPaperWidth,
                           devmode.dmPaperLength) +
                    Quoted(FromBuffer(devmode.dmFormName, CCHFORMNAME)));
    lines.push_back(Printf("%s, %d cop%s, %d x %d dpi", OrientationName(devmode.dmOrientation), devmode.dmCopies,
                           devmode.dmCopies == 1 ? "y" : "ies", devmode.dmPrintQuality, devmode.dmYResolution));
    return lines;
}

enum class CapabilityKind { Value, Extent, Words, Dwords, Points, Resolutions, Names };

struct CapabilityInfo {
    CapabilityName name;
    CapabilityKind kind;
    size_t nameChars;  // for Names: characters per entry
};

const CapabilityInfo kCapabilities[] = {
    {{"fields", DC_FIELDS}, CapabilityKind::Value, 0},
    {{"papers", DC_PAPERS}, CapabilityKind::Words, 0},
    {{"papersize", DC_PAPERSIZE}, CapabilityKind::Points, 0},
    {{"minextent", DC_MINEXTENT}, CapabilityKind::Extent, 0},
    {{"maxextent", DC_MAXEXTENT}, CapabilityKind::Extent, 0},
    {{"bins", DC_BINS}, CapabilityKind::Words, 0},
    {{"duplex", DC_DUPLEX}, CapabilityKind::Value, 0},
    {{"size", DC_SIZE}, CapabilityKind::Value, 0},
    {{"extra", DC_EXTRA}, CapabilityKind::Value, 0},
    {{"version", DC_VERSION}, CapabilityKind::Value, 0},
    {{"driver", DC_DRIVER}, CapabilityKind::Value, 0},
    {{"binnames", DC_BINNAMES}, CapabilityKind::Names, 24},
    {{"resolutions", DC_ENUMRESOLUTIONS}, CapabilityKind::Resolutions, 0},
    {{"filedependencies", DC_FILEDEPENDENCIES}, CapabilityKind::Names, 64},
    {{"truetype", DC_TRUETYPE}, CapabilityKind::Value, 0},
    {{"papernames", DC_PAPERNAMES}, CapabilityKind::Names, 64},
    {{"orientation", DC_ORIENTATION}, CapabilityKind::Value, 0},
    {{"copies", DC_COPIES}, CapabilityKind::Value, 0},
    {{"collate", DC_COLLATE}, CapabilityKind::Value, 0},
    {{"personality", DC_PERSONALITY}, CapabilityKind::Names, 32},
    {{"printermem", DC_PRINTERMEM}, CapabilityKind::Value, 0},
    {{"mediaready", DC_MEDIAREADY}, CapabilityKind::Names, 64},
    {{"staple", DC_STAPLE}, CapabilityKind::Value, 0},
    {{"colordevice", DC_COLORDEVICE}, CapabilityKind::Value, 0},
    {{"nup", DC_NUP}, CapabilityKind::Dwords, 0},
    {{"mediatypenames", DC_MEDIATYPENAMES}, CapabilityKind::Names, 64},
    {{"mediatypes", DC_MEDIATYPES}, CapabilityKind::Dwords, 0},
};

const CapabilityInfo *FindCapability(WORD code) {
    for (const CapabilityInfo &info : kCapabilities) {
        if (info.name.code == code) return &info;
    }
    return nullptr;
}

std::string CapabilityLabel(WORD code) {
    const CapabilityInfo *info = FindCapability(code);
    if (info == nullptr) return "DC " + std::to_string(code);
    std::string label = "DC_";
    for (const char *c = info->name.name; *c; ++c) label.push_back(static_cast<char>(*c - 'a' + 'A'));
    if (code == DC_ENUMRESOLUTIONS) label = "DC_ENUMRESOLUTIONS";
    return label;
}

size_t ElementBytes(const CapabilityInfo &info) {
    switch (info.kind) {
        case CapabilityKind::Words: return sizeof(WORD);
        case CapabilityKind::Dwords: return sizeof(DWORD);
        case CapabilityKind::Points: return sizeof(POINT);
        case CapabilityKind::Resolutions: return 2 * sizeof(LONG);
        case CapabilityKind::Names: return info.nameChars * sizeof(WCHAR);
        default: return 0;
    }
}

std::string DescribeElements(const CapabilityInfo &info, const std::vector<BYTE> &buffer, DWORD count) {
    std::string list;
    auto add = [&](const std::string &item) { list += (list.empty() ? "" : ", ") + item; };
    for (DWORD i = 0; i < count; ++i) {
        const BYTE *element = buffer.data() + i * ElementBytes(info);
        switch (info.kind) {
            case CapabilityKind::Words: {
                WORD word;
                std::memcpy(&word, element, sizeof word);
                add(std::to_string(word));
                break;
            }
            case CapabilityKind::Dwords: {
                DWORD dword;
                std::memcpy(&dword, element, sizeof dword);
                add(std::to_string(dword));
                break;
            }
            case CapabilityKind::Points: {
                POINT point;
                std::memcpy(&point, element, sizeof point);
                add(Printf("%ld x %ld", static_cast<long>(point.x), static_cast<long>(point.y)));
                break;
            }
            case CapabilityKind::Resolutions: {
                LONG pair[2];
                std::memcpy(pair, element, sizeof pair);
                add(Printf("%ld x %ld dpi", static_cast<long>(pair[0]), static_cast<long>(pair[1])));
                break;
            }
            case CapabilityKind::Names:
                add(Quoted(FromBuffer(reinterpret_cast<const WCHAR *>(element), info.nameChars)));
                break;
            default: break;
        }
    }
    if (info.kind == CapabilityKind::Points) list += " (0.1 mm)";
    return list;
}

}  // namespace

Outcome DispatcherModule::Load(const std::wstring &path) {
    module_.reset(LoadLibraryW(path.c_str()));
    if (!module_) return Outcome::LastError("LoadLibraryW");
    path_ = path;
    HMODULE module = module_.get();
    Resolve(module, "DevQueryPrintEx", &DevQueryPrintEx);
    Resolve(module, "DrvDocumentEvent", &DrvDocumentEvent);
    Resolve(module, "DrvConvertDevMode", &DrvConvertDevMode);
    Resolve(module, "DrvDeviceCapabilities", &DrvDeviceCapabilities);
    Resolve(module, "DrvDocumentPropertySheets", &DrvDocumentPropertySheets);
    Resolve(module, "DrvDevicePropertySheets", &DrvDevicePropertySheets);
    Resolve(module, "DrvPrinterEvent", &DrvPrinterEvent);
    Resolve(module, "DrvUpgradePrinter", &DrvUpgradePrinter);
    return Outcome::Ok();
}

ExportCall CallDevQueryPrintEx(const DispatcherModule &dispatcher, const CallTarget &target) {
    const std::string what = "DevQueryPrintEx";
    if (!dispatcher.DevQueryPrintEx) return Missing(what, "DevQueryPrintEx");
    WCHAR reason[256] = {};
    DEVQUERYPRINT_INFO info = {};
    info.cbSize = sizeof info;
    info.Level = 1;
    info.hPrinter = target.printer;
    info.pszErrorStr = reason;
    info.cchErrorStr = sizeof reason / sizeof reason[0];
    SetLastError(ERROR_SUCCESS);
    BOOL printable = dispatcher.DevQueryPrintEx(&info);
    ExportCall call;
    call.what = what;
    call.result = ReturnedBool(printable);
    if (printable) {
        call.details.push_back("the job may print");
    } else {
        call.failed = true;
        call.details.push_back("the job is held: " + Quoted(FromBuffer(reason, info.cchErrorStr)));
    }
    return call;
}

const std::vector<CapabilityName> &DeviceCapabilityNames() {
    static const std::vector<CapabilityName> names = [] {
        std::vector<CapabilityName> list;
        for (const CapabilityInfo &info : kCapabilities) list.push_back(info.name);
        return list;
    }();
    return names;
}

WORD ParseDeviceCapability(const std::string &name) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower.rfind("dc_", 0) == 0) lower = lower.substr(3);
    if (lower == "enumresolutions") lower = "resolutions";
    for (const CapabilityInfo &info : kCapabilities) {
        if (lower == info.name.name) return info.name.code;
    }
    return 0;
}

ExportCall CallDrvDeviceCapabilities(const DispatcherModule &dispatcher, const CallTarget &target, WORD capability) {
    const std::string what = "DrvDeviceCapabilities " + CapabilityLabel(capability);
    if (!dispatcher.DrvDeviceCapabilities) return Missing(what, "DrvDeviceCapabilities");
    const CapabilityInfo *info = FindCapability(capability);
    std::wstring deviceName = target.printerName;

    ExportCall call;
    call.what = what;
    // Array capabilities answer a null output with their count; the rest
    // answer with their value.
    DWORD result = dispatcher.DrvDeviceCapabilities(target.printer, deviceName.data(), capability, nullptr, nullptr);
    if (result == GDI_ERROR) {
        call.result = Returned(-1) + " (GDI_ERROR)";
        call.failed = true;
        return call;
    }
    if (info == nullptr || info->kind == CapabilityKind::Value) {
        call.result = Returned(result);
        // Versions read as the hex their headers write them in.
        if (capability == DC_VERSION || capability == DC_DRIVER)
            call.result += Printf(" (0x%04lX)", static_cast<unsigned long>(result));
        return call;
    }
    if (info->kind == CapabilityKind::Extent) {
        call.result = Returned(result);
        call.details.push_back(
            Printf("%d x %d (0.1 mm)", static_cast<short>(LOWORD(result)), static_cast<short>(HIWORD(result))));
        return call;
    }
    // One spare element of zeros: a module that writes one too many does not
    // run over the buffer.
    std::vector<BYTE> buffer((static_cast<size_t>(result) + 1) * ElementBytes(*info));
    DWORD count = dispatcher.DrvDeviceCapabilities(target.printer, deviceName.data(), capability, buffer.data(),
                                                   nullptr);
    if (count == GDI_ERROR) {
        call.result = Returned(-1) + " (GDI_ERROR) when asked to fill " + std::to_string(result) + " entries";
        call.failed = true;
        return call;
    }
    call.result = Returned(count);
    if (count > 0) call.details.push_back(DescribeElements(*info, buffer, count <= result ? count : result));
    return call;
}

std::vector<ExportCall> CallDrvConvertDevModeDefault(const DispatcherModule &dispatcher, const CallTarget &target) {
    const std::string what = "DrvConvertDevMode CDM_DRIVER_DEFAULT";
    if (!dispatcher.DrvConvertDevMode) return {Missing(what, "DrvConvertDevMode")};
    std::wstring printerName = target.printerName;
    std::vector<ExportCall> calls;

    // The size query: no output buffer, a size of 0.
    LONG needed = 0;
    SetLastError(ERROR_SUCCESS);
    BOOL converted = dispatcher.DrvConvertDevMode(printerName.data(), nullptr, nullptr, &needed, CDM_DRIVER_DEFAULT);
    ExportCall query;
    query.what = what + " (size query)";
    query.result = ReturnedBool(converted);
    query.details.push_back("needs " + std::to_string(needed) + " bytes");
    bool sized = !converted && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > 0;
    if (!sized) query.failed = !converted;
    calls.push_back(query);
    if (!sized) return calls;

    std::vector<BYTE> buffer(static_cast<size_t>(needed));
    LONG size = needed;
    SetLastError(ERROR_SUCCESS);
    converted = dispatcher.DrvConvertDevMode(printerName.data(), nullptr, reinterpret_cast<DEVMODEW *>(buffer.data()),
                                             &size, CDM_DRIVER_DEFAULT);
    ExportCall fill;
    fill.what = what;
    fill.result = ReturnedBool(converted);
    fill.failed = !converted;
    if (converted && buffer.size() >= sizeof(DEVMODEW))
        fill.details = DescribeDevMode(*reinterpret_cast<const DEVMODEW *>(buffer.data()), buffer.size());
    calls.push_back(fill);
    return calls;
}

std::vector<ExportCall> CallDrvDocumentPropertySheets(const DispatcherModule &dispatcher, const CallTarget &target) {
    const std::string what = "DrvDocumentPropertySheets without UI";
    if (!dispatcher.DrvDocumentPropertySheets) return {Missing(what, "DrvDocumentPropertySheets")};
    std::wstring printerName = target.printerName;
    std::vector<ExportCall> calls;

    // As the spooler asks for a printer's default DEVMODE: first its size
    // (fMode 0), then the DEVMODE itself (DM_OUT_BUFFER).
    DOCUMENTPROPERTYHEADER header = {};
    header.cbSize = sizeof header;
    header.hPrinter = target.printer;
    header.pszPrinterName = printerName.data();
    LONG size = dispatcher.DrvDocumentPropertySheets(nullptr, reinterpret_cast<LPARAM>(&header));
    ExportCall query;
    query.what = what + ", fMode 0 (size query)";
    query.result = Returned(size) + (size < 1 ? " (failure)" : "");
    query.failed = size < 1;
    if (size > 0)
        query.details.push_back("a DEVMODE of " + std::to_string(size) + " bytes; cbOut " +
                                std::to_string(header.cbOut));
    calls.push_back(query);
    if (size < 1) return calls;

    std::vector<BYTE> buffer(static_cast<size_t>(size));
    header.pdmIn = nullptr;
    header.pdmOut = reinterpret_cast<DEVMODEW *>(buffer.data());
    header.cbOut = static_cast<DWORD>(buffer.size());
    header.fMode = DM_OUT_BUFFER;
    LONG result = dispatcher.DrvDocumentPropertySheets(nullptr, reinterpret_cast<LPARAM>(&header));
    ExportCall fill;
    fill.what = what + ", DM_OUT_BUFFER";
    fill.result = Returned(result) + (result < 1 ? " (failure)" : " (success)");
    fill.failed = result < 1;
    if (result > 0 && buffer.size() >= sizeof(DEVMODEW))
        fill.details = DescribeDevMode(*reinterpret_cast<const DEVMODEW *>(buffer.data()), buffer.size());
    calls.push_back(fill);
    return calls;
}

namespace {

const struct {
    INT escape;
    const char *name;
} kDocumentEvents[] = {
    {DOCUMENTEVENT_CREATEDCPRE, "createdcpre"}, {DOCUMENTEVENT_CREATEDCPOST, "createdcpost"},
    {DOCUMENTEVENT_RESETDCPRE, "resetdcpre"},   {DOCUMENTEVENT_RESETDCPOST, "resetdcpost"},
    {DOCUMENTEVENT_STARTDOC, "startdoc"},       {DOCUMENTEVENT_STARTPAGE, "startpage"},
    {DOCUMENTEVENT_ENDPAGE, "endpage"},         {DOCUMENTEVENT_ENDDOC, "enddoc"},
    {DOCUMENTEVENT_ABORTDOC, "abortdoc"},       {DOCUMENTEVENT_DELETEDC, "deletedc"},
    {DOCUMENTEVENT_ENDDOCPOST, "enddocpost"},   {DOCUMENTEVENT_STARTDOCPOST, "startdocpost"},
};

}  // namespace

INT ParseDocumentEvent(const std::string &name) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower.rfind("documentevent_", 0) == 0) lower = lower.substr(14);
    if (lower == "startdocpre") lower = "startdoc";
    if (lower == "enddocpre") lower = "enddoc";
    for (const auto &event : kDocumentEvents) {
        if (lower == event.name) return event.escape;
    }
    return -1;
}

const char *DocumentEventName(INT escape) {
    switch (escape) {
        case DOCUMENTEVENT_CREATEDCPRE: return "DOCUMENTEVENT_CREATEDCPRE";
        case DOCUMENTEVENT_CREATEDCPOST: return "DOCUMENTEVENT_CREATEDCPOST";
        case DOCUMENTEVENT_RESETDCPRE: return "DOCUMENTEVENT_RESETDCPRE";
        case DOCUMENTEVENT_RESETDCPOST: return "DOCUMENTEVENT_RESETDCPOST";
        case DOCUMENTEVENT_STARTDOC: return "DOCUMENTEVENT_STARTDOC";
        case DOCUMENTEVENT_STARTPAGE: return "DOCUMENTEVENT_STARTPAGE";
        case DOCUMENTEVENT_ENDPAGE: return "DOCUMENTEVENT_ENDPAGE";
        case DOCUMENTEVENT_ENDDOC: return "DOCUMENTEVENT_ENDDOC";
        case DOCUMENTEVENT_ABORTDOC: return "DOCUMENTEVENT_ABORTDOC";
        case DOCUMENTEVENT_DELETEDC: return "DOCUMENTEVENT_DELETEDC";
        case DOCUMENTEVENT_ENDDOCPOST: return "DOCUMENTEVENT_ENDDOCPOST";
        case DOCUMENTEVENT_STARTDOCPOST: return "DOCUMENTEVENT_STARTDOCPOST";
        default: return "DOCUMENTEVENT_?";
    }
}

ExportCall CallDrvDocumentEvent(const DispatcherModule &dispatcher, const CallTarget &target, INT escape) {
    const std::string what = std::string("DrvDocumentEvent ") + DocumentEventName(escape);
    if (!dispatcher.DrvDocumentEvent) return Missing(what, "DrvDocumentEvent");
    // No device context and no document information: the host prints
    // nothing, it only announces the document's start and end.
    INT result = dispatcher.DrvDocumentEvent(target.printer, nullptr, escape, 0, nullptr, 0, nullptr);
    ExportCall call;
    call.what = what;
    call.result = Returned(result);
    switch (result) {
        case DOCUMENTEVENT_SUCCESS: call.result += " (DOCUMENTEVENT_SUCCESS)"; break;
        case DOCUMENTEVENT_UNSUPPORTED: call.result += " (DOCUMENTEVENT_UNSUPPORTED)"; break;
        case DOCUMENTEVENT_FAILURE:
            call.result += " (DOCUMENTEVENT_FAILURE)";
            call.failed = true;
            break;
        default: break;
    }
    return call;
}

}  // namespace kvspool
