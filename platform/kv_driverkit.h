// Printer-driver declarations that no toolchain ships, ours on both targets:
// the structures the spooler and the print UI hand to a configuration module,
// the configuration exports' prototypes, and the print-ticket provider
// interface with the configuration module's "PT_" entry points.
//
// Included only through platform/win32.h.
#pragma once

// ---------------------------------------------------------------------------
// Printer events.
#ifndef PRINTER_EVENT_ADD_CONNECTION
#define PRINTER_EVENT_ADD_CONNECTION 1
#define PRINTER_EVENT_DELETE_CONNECTION 2
#define PRINTER_EVENT_INITIALIZE 3
#define PRINTER_EVENT_DELETE 4
#define PRINTER_EVENT_CACHE_REFRESH 5
#define PRINTER_EVENT_CACHE_DELETE 6
#define PRINTER_EVENT_ATTRIBUTES_CHANGED 7
#endif
#ifndef PRINTER_EVENT_CONFIGURATION_CHANGE
#define PRINTER_EVENT_CONFIGURATION_CHANGE 0
#endif
#ifndef PRINTER_EVENT_CONFIGURATION_UPDATE
#define PRINTER_EVENT_CONFIGURATION_UPDATE 8
#endif
#ifndef PRINTER_EVENT_FLAG_NO_UI
#define PRINTER_EVENT_FLAG_NO_UI 1
#endif

// Document events (DrvDocumentEvent escapes and results).
#ifndef DOCUMENTEVENT_FIRST
#define DOCUMENTEVENT_FIRST 1
#define DOCUMENTEVENT_CREATEDCPRE 1
#define DOCUMENTEVENT_CREATEDCPOST 2
#define DOCUMENTEVENT_RESETDCPRE 3
#define DOCUMENTEVENT_RESETDCPOST 4
#define DOCUMENTEVENT_STARTDOC 5
#define DOCUMENTEVENT_STARTDOCPRE 5
#define DOCUMENTEVENT_STARTPAGE 6
#define DOCUMENTEVENT_ENDPAGE 7
#define DOCUMENTEVENT_ENDDOC 8
#define DOCUMENTEVENT_ENDDOCPRE 8
#define DOCUMENTEVENT_ABORTDOC 9
#define DOCUMENTEVENT_DELETEDC 10
#define DOCUMENTEVENT_ESCAPE 11
#define DOCUMENTEVENT_ENDDOCPOST 12
#define DOCUMENTEVENT_STARTDOCPOST 13
#define DOCUMENTEVENT_QUERYFILTER 14
#define DOCUMENTEVENT_SPOOLED 0x10000
#define DOCUMENTEVENT_SUCCESS 1
#define DOCUMENTEVENT_UNSUPPORTED 0
#define DOCUMENTEVENT_FAILURE (-1)
#endif

// DrvConvertDevMode modes.
#ifndef CDM_CONVERT
#define CDM_CONVERT 0x01
#define CDM_CONVERT351 0x02
#define CDM_DRIVER_DEFAULT 0x04
#endif

#ifndef DPS_NOPERMISSION
#define DPS_NOPERMISSION 0x0001
#endif

typedef struct _DEVQUERYPRINT_INFO {
    WORD cbSize;
    WORD Level;
    HANDLE hPrinter;
    DEVMODEW *pDevMode;
    LPWSTR pszErrorStr;
    DWORD cchErrorStr;
    DWORD cchNeeded;
} DEVQUERYPRINT_INFO, *PDEVQUERYPRINT_INFO;

typedef struct _DEVICEPROPERTYHEADER {
    WORD cbSize;
    WORD Flags;
    HANDLE hPrinter;
    LPWSTR pszPrinterName;
} DEVICEPROPERTYHEADER, *PDEVICEPROPERTYHEADER;

typedef struct _DOCUMENTPROPERTYHEADER {
    WORD cbSize;
    WORD Reserved;
    HANDLE hPrinter;
    LPWSTR pszPrinterName;
    DEVMODEW *pdmIn;
    DEVMODEW *pdmOut;
    DWORD cbOut;
    DWORD fMode;
} DOCUMENTPROPERTYHEADER, *PDOCUMENTPROPERTYHEADER;

typedef struct _PRINTER_EVENT_ATTRIBUTES_INFO {
    DWORD cbSize;
    DWORD dwOldAttributes;
    DWORD dwNewAttributes;
} PRINTER_EVENT_ATTRIBUTES_INFO, *PPRINTER_EVENT_ATTRIBUTES_INFO;

typedef struct _DRIVER_UPGRADE_INFO_1 {
    LPWSTR pPrinterName;
    LPWSTR pOldDriverDirectory;
} DRIVER_UPGRADE_INFO_1, *PDRIVER_UPGRADE_INFO_1;

typedef struct _DRIVER_UPGRADE_INFO_2 {
    LPWSTR pPrinterName;
    LPWSTR pOldDriverDirectory;
    DWORD cVersion;
    LPWSTR pName;
    LPWSTR pEnvironment;
    LPWSTR pDriverPath;
    LPWSTR pDataFile;
    LPWSTR pConfigFile;
    LPWSTR pHelpFile;
    LPWSTR pDependentFiles;
    LPWSTR pMonitorName;
    LPWSTR pDefaultDataType;
    LPWSTR pszzPreviousNames;
} DRIVER_UPGRADE_INFO_2, *PDRIVER_UPGRADE_INFO_2;

// ---------------------------------------------------------------------------
// The configuration exports, as a configuration module exports them.
typedef BOOL(WINAPI *PFN_DevQueryPrintEx)(PDEVQUERYPRINT_INFO pDQPInfo);
typedef INT(WINAPI *PFN_DrvDocumentEvent)(HANDLE hPrinter, HDC hdc, INT iEsc, ULONG cbIn, PVOID pvIn, ULONG cbOut,
                                          PVOID pvOut);
typedef BOOL(WINAPI *PFN_DrvPrinterEvent)(LPWSTR pPrinterName, INT DriverEvent, DWORD Flags, LPARAM lParam);
typedef BOOL(WINAPI *PFN_DrvUpgradePrinter)(DWORD Level, LPBYTE pDriverUpgradeInfo);
typedef BOOL(WINAPI *PFN_DrvConvertDevMode)(LPWSTR pPrinterName, PDEVMODEW pdmIn, PDEVMODEW pdmOut, PLONG pcbNeeded,
                                            DWORD fMode);
typedef LONG(WINAPI *PFN_DrvDevicePropertySheets)(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam);
typedef LONG(WINAPI *PFN_DrvDocumentPropertySheets)(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam);
typedef DWORD(WINAPI *PFN_DrvDeviceCapabilities)(HANDLE hPrinter, PWSTR pDeviceName, WORD iDevCap, PVOID pvOutput,
                                                 PDEVMODEW pDevMode);

extern "C" {
BOOL WINAPI DevQueryPrintEx(PDEVQUERYPRINT_INFO pDQPInfo);
INT WINAPI DrvDocumentEvent(HANDLE hPrinter, HDC hdc, INT iEsc, ULONG cbIn, PVOID pvIn, ULONG cbOut, PVOID pvOut);
BOOL WINAPI DrvPrinterEvent(LPWSTR pPrinterName, INT DriverEvent, DWORD Flags, LPARAM lParam);
BOOL WINAPI DrvUpgradePrinter(DWORD Level, LPBYTE pDriverUpgradeInfo);
BOOL WINAPI DrvConvertDevMode(LPWSTR pPrinterName, PDEVMODEW pdmIn, PDEVMODEW pdmOut, PLONG pcbNeeded, DWORD fMode);
LONG WINAPI DrvDevicePropertySheets(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam);
LONG WINAPI DrvDocumentPropertySheets(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam);
DWORD WINAPI DrvDeviceCapabilities(HANDLE hPrinter, PWSTR pDeviceName, WORD iDevCap, PVOID pvOutput,
                                   PDEVMODEW pDevMode);
}

// ---------------------------------------------------------------------------
// The print-ticket provider.

// The print-ticket and capabilities documents are XML DOM documents that the
// dispatcher only passes along.
struct IXMLDOMDocument2;

typedef enum {
    PTSHIM_DEFAULT = 0,
    PTSHIM_NOSNAPSHOT = 1,
} SHIMOPTS;

#ifndef E_VERSION_NOT_SUPPORTED
#define E_VERSION_NOT_SUPPORTED ((HRESULT)0x80040001L)
#endif
#ifndef S_NO_CONFLICT
#define S_NO_CONFLICT ((HRESULT)0x00040001L)
#define S_CONFLICT_RESOLVED ((HRESULT)0x00040002L)
#endif

// Methods in vtable order (slots 3 to 9 after IUnknown's three): a caller
// on Windows reaches them by slot, so this order is part of the contract.
struct IPrintTicketProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetSupportedVersions(HANDLE hPrinter, INT **ppVersions, INT *cVersions) = 0;
    virtual HRESULT STDMETHODCALLTYPE BindPrinter(HANDLE hPrinter, INT version, SHIMOPTS *pOptions,
                                                  DWORD *pDevModeFlags, INT *cNamespaces, BSTR **ppNamespaces) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryDeviceNamespace(BSTR *pDefaultNamespace) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConvertPrintTicketToDevMode(IXMLDOMDocument2 *pPrintTicket, ULONG cbDevmodeIn,
                                                                  DEVMODEW *pDevmodeIn, ULONG *pcbDevmodeOut,
                                                                  DEVMODEW **ppDevmodeOut) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConvertDevModeToPrintTicket(ULONG cbDevmode, DEVMODEW *pDevmode,
                                                                  IXMLDOMDocument2 *pPrintTicket) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPrintCapabilities(IXMLDOMDocument2 *pPrintTicket,
                                                           IXMLDOMDocument2 **ppCapabilities) = 0;
    virtual HRESULT STDMETHODCALLTYPE ValidatePrintTicket(IXMLDOMDocument2 *pBaseTicket) = 0;
};

// {46AC151B-8490-4531-96CC-55BF2BF19E11}
inline constexpr GUID KV_CLSID_PTPROVIDER = {
    0x46AC151B, 0x8490, 0x4531, {0x96, 0xCC, 0x55, 0xBF, 0x2B, 0xF1, 0x9E, 0x11}};
// {BB5116DB-0A23-4C3A-A6B6-89E5558DFB5D}
inline constexpr GUID KV_IID_IPrintTicketProvider = {
    0xBB5116DB, 0x0A23, 0x4C3A, {0xA6, 0xB6, 0x89, 0xE5, 0x55, 0x8D, 0xFB, 0x5D}};
// {00000000-0000-0000-C000-000000000046} and {00000001-0000-0000-C000-000000000046}
inline constexpr GUID KV_IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID KV_IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The configuration module's print-ticket entry points. The context is the
// module's own per-binding value, opaque to the dispatcher.
typedef ULONG_PTR KV_PT_CONTEXT;
typedef HRESULT(WINAPI *PFN_PT_GetSupportedVersions)(HANDLE hPrinter, INT **ppVersions, INT *cVersions);
typedef HRESULT(WINAPI *PFN_PT_BindPrinter)(HANDLE hPrinter, INT version, SHIMOPTS *pOptions, DWORD *pDevModeFlags,
                                            INT *cNamespaces, BSTR **ppNamespaces, KV_PT_CONTEXT *pContext);
typedef HRESULT(WINAPI *PFN_PT_QueryDeviceNamespace)(LPCWSTR pPrinterName, BSTR *pDefaultNamespace);
typedef HRESULT(WINAPI *PFN_PT_GetPrintCapabilities)(LPCWSTR pPrinterName, KV_PT_CONTEXT context,
                                                     IXMLDOMDocument2 *pPrintTicket, IXMLDOMDocument2 **ppCapabilities);
typedef HRESULT(WINAPI *PFN_PT_ConvertDevModeToPrintTicket)(LPCWSTR pPrinterName, KV_PT_CONTEXT context,
                                                            ULONG cbDevmode, DEVMODEW *pDevmode,
                                                            IXMLDOMDocument2 *pPrintTicket);
typedef HRESULT(WINAPI *PFN_PT_ConvertPrintTicketToDevMode)(LPCWSTR pPrinterName, KV_PT_CONTEXT context,
                                                            IXMLDOMDocument2 *pPrintTicket, ULONG cbDevmodeIn,
                                                            DEVMODEW *pDevmodeIn, ULONG *pcbDevmodeOut,
                                                            DEVMODEW **ppDevmodeOut);
typedef HRESULT(WINAPI *PFN_PT_ValidatePrintTicket)(LPCWSTR pPrinterName, KV_PT_CONTEXT context,
                                                    IXMLDOMDocument2 *pBaseTicket);
typedef HRESULT(WINAPI *PFN_PT_ReleaseContext)(LPCWSTR pPrinterName, KV_PT_CONTEXT *pContext);

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void **ppv);
