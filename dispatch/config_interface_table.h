// The process-wide table of loaded configuration modules: for each module
// path, the module and its sixteen entry points, loaded once per process.
#pragma once

#include <map>
#include <string>

#include "platform/win32.h"

// One loaded configuration module. Filled once by LoadConfigInterface and
// never changed afterwards, so callers read it without a lock. Any field may
// be null: a module whose load failed, or a name the module does not export.
struct ConfigInterface {
    HMODULE module = nullptr;
    PFN_DevQueryPrintEx DevQueryPrintEx = nullptr;
    PFN_DrvDocumentEvent DrvDocumentEvent = nullptr;
    PFN_DrvPrinterEvent DrvPrinterEvent = nullptr;
    PFN_DrvUpgradePrinter DrvUpgradePrinter = nullptr;
    PFN_DrvConvertDevMode DrvConvertDevMode = nullptr;
    PFN_DrvDevicePropertySheets DrvDevicePropertySheets = nullptr;
    PFN_DrvDocumentPropertySheets DrvDocumentPropertySheets = nullptr;
    PFN_DrvDeviceCapabilities DrvDeviceCapabilities = nullptr;
    PFN_PT_BindPrinter PT_BindPrinter = nullptr;
    PFN_PT_GetSupportedVersions PT_GetSupportedVersions = nullptr;
    PFN_PT_QueryDeviceNamespace PT_QueryDeviceNamespace = nullptr;
    PFN_PT_GetPrintCapabilities PT_GetPrintCapabilities = nullptr;
    PFN_PT_ConvertDevModeToPrintTicket PT_ConvertDevModeToPrintTicket = nullptr;
    PFN_PT_ConvertPrintTicketToDevMode PT_ConvertPrintTicketToDevMode = nullptr;
    PFN_PT_ValidatePrintTicket PT_ValidatePrintTicket = nullptr;
    PFN_PT_ReleaseContext PT_ReleaseContext = nullptr;
};

// Keys compare as plain code-unit sequences: paths that differ only in
// letter case are two entries and two loads.
struct ConfigInterfaceTable {
    std::map<std::wstring, ConfigInterface *> entries;
    CRITICAL_SECTION entriesLock;
};

// The printer's configuration module, loading it at the first request for
// its path. Null when the printer has no "DriverPackage" value. A record
// whose load failed is returned as it is: the load is never tried again.
ConfigInterface *GetConfigInterface(LPCWSTR printerName);

// The printer data in which the set-up records the printer's package folder
// and through which the printer's module is found.
inline constexpr const wchar_t *kDriverPackageValue = L"DriverPackage";
// The printer's "DriverPackage" printer data, or empty text.
std::wstring ReadDriverPackage(LPCWSTR printerName);
// "DriverPackage" + "\" + "Kovrane_V3_Config.dll", or empty text.
std::wstring GetModulePath(LPCWSTR printerName);
// Loads the module at modulePath and resolves its entry points by name.
void LoadConfigInterface(const std::wstring &modulePath, ConfigInterface *record);
// Makes the module's folder (with a trailing backslash) part of PATH, so
// that the module finds the libraries beside it.
void AddModuleFolderToPath(const std::wstring &modulePath);

// Called from the process attach and detach of the dispatcher. Destroying
// frees every loaded module once.
void CreateConfigInterfaceTable();
void DestroyConfigInterfaceTable();
