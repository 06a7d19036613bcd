// The dispatcher as the print UI and the spooler load it: by LoadLibraryW of
// the driver's configuration file, its exports found by name. Each call
// returns an account of what the export returned and what came back.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"
#include "tools/kvspool/outcome.h"

namespace kvspool {

class DispatcherModule {
public:
    Outcome Load(const std::wstring &path);
    const std::wstring &path() const { return path_; }

    PFN_DevQueryPrintEx DevQueryPrintEx = nullptr;
    PFN_DrvDocumentEvent DrvDocumentEvent = nullptr;
    PFN_DrvConvertDevMode DrvConvertDevMode = nullptr;
    PFN_DrvDeviceCapabilities DrvDeviceCapabilities = nullptr;
    PFN_DrvDocumentPropertySheets DrvDocumentPropertySheets = nullptr;
    PFN_DrvDevicePropertySheets DrvDevicePropertySheets = nullptr;
    PFN_DrvPrinterEvent DrvPrinterEvent = nullptr;
    PFN_DrvUpgradePrinter DrvUpgradePrinter = nullptr;

private:
    std::wstring path_;
    kv::unique_hmodule module_;
};

// The printer a call concerns: its name as the caller gives it and a handle
// opened with PRINTER_ACCESS_USE, as the print UI holds one.
struct CallTarget {
    std::wstring printerName;
    HANDLE printer = nullptr;
};

// What one export call gave: "DrvDeviceCapabilities DC_PAPERNAMES",
// "returned 3", and the details that came back.
struct ExportCall {
    std::string what;
    std::string result;
    std::vector<std::string> details;
    bool failed = false;  // the export returned its failure value
};

ExportCall CallDevQueryPrintEx(const DispatcherModule &dispatcher, const CallTarget &target);

// The capabilities by the name a user gives: "papernames", "DC_PAPERNAMES".
struct CapabilityName {
    const char *name;
    WORD code;
};
const std::vector<CapabilityName> &DeviceCapabilityNames();
// 0 when the name is not known.
WORD ParseDeviceCapability(const std::string &name);
ExportCall CallDrvDeviceCapabilities(const DispatcherModule &dispatcher, const CallTarget &target, WORD capability);

// CDM_DRIVER_DEFAULT: the size query, then the driver's default DEVMODE.
std::vector<ExportCall> CallDrvConvertDevModeDefault(const DispatcherModule &dispatcher, const CallTarget &target);
// pPSUIInfo NULL: the size query (fMode 0), then DM_OUT_BUFFER.
std::vector<ExportCall> CallDrvDocumentPropertySheets(const DispatcherModule &dispatcher, const CallTarget &target);

// Document events by name: "startdoc", "enddoc", ...; -1 when not known.
INT ParseDocumentEvent(const std::string &name);
const char *DocumentEventName(INT escape);
ExportCall CallDrvDocumentEvent(const DispatcherModule &dispatcher, const CallTarget &target, INT escape);

}  // namespace kvspool
