// The configuration exports. Most only forward: each finds the printer the
// call concerns, finds that printer's configuration module through the
// printer's own name, and calls the module's entry point of the same name
// with the arguments exactly as received. A printer that cannot be read, a
// module that is missing or failed to load, and a missing entry point all
// end in the export's own failure value. The printer events and the driver
// upgrade are handed to the driver environment, which does its own work
// before it forwards.
#include "platform/win32.h"
#include "dispatch/config_interface_table.h"
#include "dispatch/dispatcher_logger.h"
#include "dispatch/export_guard.h"
#include "dispatch/printer_info.h"
#include "environment/printer_events.h"

namespace {

// The module record of the printer described by info, or null.
ConfigInterface *ConfigInterfaceOf(const kv::unique_buffer &info) {
    return GetConfigInterface(AsPrinterInfo4(info)->pPrinterName);
}

// The printer handle of a property-sheet call: the header is reached
// through lParamInit, or (for a direct call without property sheets)
// through lParam.
template <typename Header>
const Header *PropertyHeader(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam) {
    if (pPSUIInfo != nullptr) return reinterpret_cast<const Header *>(pPSUIInfo->lParamInit);
    return reinterpret_cast<const Header *>(lParam);
}

}  // namespace

// Every job is printable; no module is asked.
extern "C" KV_EXPORT BOOL WINAPI DevQueryPrintEx(PDEVQUERYPRINT_INFO pDQPInfo) {
    return GuardExport<BOOL>(TRUE, [&]() -> BOOL {
        EnsureDispatcherLogger();
        return TRUE;
    });
}

extern "C" KV_EXPORT INT WINAPI DrvDocumentEvent(HANDLE hPrinter, HDC hdc, INT iEsc, ULONG cbIn, PVOID pvIn,
                                                 ULONG cbOut, PVOID pvOut) {
    return GuardExport<INT>(DOCUMENTEVENT_FAILURE, [&]() -> INT {
        EnsureDispatcherLogger();
        kv::unique_buffer info = GetPrinterInfoByHandle(hPrinter);
        if (!info) return DOCUMENTEVENT_FAILURE;
        ConfigInterface *config = ConfigInterfaceOf(info);
        if (config == nullptr || config->DrvDocumentEvent == nullptr) return DOCUMENTEVENT_FAILURE;
        return config->DrvDocumentEvent(hPrinter, hdc, iEsc, cbIn, pvIn, cbOut, pvOut);
    });
}

extern "C" KV_EXPORT BOOL WINAPI DrvConvertDevMode(LPWSTR pPrinterName, PDEVMODEW pdmIn, PDEVMODEW pdmOut,
                                                   PLONG pcbNeeded, DWORD fMode) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        EnsureDispatcherLogger();
        if (pPrinterName == nullptr) return FALSE;
        kv::unique_buffer info = QueryPrinterInfo(pPrinterName);
        if (!info) return FALSE;
        ConfigInterface *config = ConfigInterfaceOf(info);
        if (config == nullptr || config->DrvConvertDevMode == nullptr) return FALSE;
        // The module gets the name as received (a connection name stays one).
        return config->DrvConvertDevMode(pPrinterName, pdmIn, pdmOut, pcbNeeded, fMode);
    });
}

extern "C" KV_EXPORT LONG WINAPI DrvDevicePropertySheets(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam) {
    return GuardExport<LONG>(-1, [&]() -> LONG {
        EnsureDispatcherLogger();
        if (pPSUIInfo == nullptr || pPSUIInfo->lParamInit == 0) return -1;
        const auto *header = reinterpret_cast<const DEVICEPROPERTYHEADER *>(pPSUIInfo->lParamInit);
        kv::unique_buffer info = GetPrinterInfoByHandle(header->hPrinter);
        if (!info) return -1;
        ConfigInterface *config = ConfigInterfaceOf(info);
        if (config == nullptr || config->DrvDevicePropertySheets == nullptr) return -1;
        return config->DrvDevicePropertySheets(pPSUIInfo, lParam);
    });
}

extern "C" KV_EXPORT LONG WINAPI DrvDocumentPropertySheets(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam) {
    return GuardExport<LONG>(-1, [&]() -> LONG {
        EnsureDispatcherLogger();
        const auto *header = PropertyHeader<DOCUMENTPROPERTYHEADER>(pPSUIInfo, lParam);
        if (header == nullptr) return 0;
        kv::unique_buffer info = GetPrinterInfoByHandle(header->hPrinter);
        if (!info) return -1;
        ConfigInterface *config = ConfigInterfaceOf(info);
        if (config == nullptr || config->DrvDocumentPropertySheets == nullptr) return -1;
        return config->DrvDocumentPropertySheets(pPSUIInfo, lParam);
    });
}

extern "C" KV_EXPORT DWORD WINAPI DrvDeviceCapabilities(HANDLE hPrinter, PWSTR pDeviceName, WORD iDevCap,
                                                        PVOID pvOutput, PDEVMODEW pDevMode) {
    return GuardExport<DWORD>(GDI_ERROR, [&]() -> DWORD {
        EnsureDispatcherLogger();
        if (pDeviceName == nullptr) return GDI_ERROR;
        kv::unique_buffer info = QueryPrinterInfo(pDeviceName);
        if (!info) return GDI_ERROR;
        ConfigInterface *config = ConfigInterfaceOf(info);
        if (config == nullptr || config->DrvDeviceCapabilities == nullptr) return GDI_ERROR;
        return config->DrvDeviceCapabilities(hPrinter, pDeviceName, iDevCap, pvOutput, pDevMode);
    });
}

extern "C" KV_EXPORT BOOL WINAPI DrvPrinterEvent(LPWSTR pPrinterName, INT DriverEvent, DWORD Flags, LPARAM lParam) {
    return GuardExport<BOOL>(FALSE, [&] { return HandlePrinterEvent(pPrinterName, DriverEvent, Flags, lParam); });
}

extern "C" KV_EXPORT BOOL WINAPI DrvUpgradePrinter(DWORD Level, LPBYTE pDriverUpgradeInfo) {
    return GuardExport<BOOL>(FALSE, [&] { return HandleUpgradePrinter(pDriverUpgradeInfo); });
}
