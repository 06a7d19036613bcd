// The configuration exports of the sample label printer's module. Each one
// records the call it received, then answers as a driver for this printer.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/win32.h"
#include "call_log.h"
#include "label_printer.h"

namespace {

// The decimal text of a number, as std::to_wstring writes it. Written out
// here because the C library's wide formatting, which std::to_wstring uses,
// takes a lock of the library's own on every call: recording calls on many
// threads at once would queue on it.
std::wstring Number(long long value) {
    wchar_t digits[24];
    size_t at = sizeof(digits) / sizeof(digits[0]);
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        digits[--at] = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--at] = L'-';
    return std::wstring(digits + at, sizeof(digits) / sizeof(digits[0]) - at);
}

// Copies one capability array into pvOutput (when given) and returns its
// element count, as DrvDeviceCapabilities does for array queries.
template <typename Fill>
DWORD AnswerArray(PVOID pvOutput, DWORD count, Fill fill) {
    if (pvOutput != nullptr) fill();
    return count;
}

}  // namespace

extern "C" KV_EXPORT BOOL WINAPI DevQueryPrintEx(PDEVQUERYPRINT_INFO pDQPInfo) {
    sample::RecordCall(L"DevQueryPrintEx", nullptr);
    return TRUE;
}

extern "C" KV_EXPORT INT WINAPI DrvDocumentEvent(HANDLE hPrinter, HDC hdc, INT iEsc, ULONG cbIn, PVOID pvIn,
                                                 ULONG cbOut, PVOID pvOut) {
    sample::RecordCall(L"DrvDocumentEvent", nullptr,
                       [&] { return L"iEsc=" + Number(iEsc) + L" cbIn=" + Number(cbIn); });
    // The high word carries flags (a spooled job); the event is the low word.
    switch (iEsc & 0xFFFF) {
        case DOCUMENTEVENT_CREATEDCPRE:
        case DOCUMENTEVENT_CREATEDCPOST:
        case DOCUMENTEVENT_RESETDCPRE:
        case DOCUMENTEVENT_RESETDCPOST:
        case DOCUMENTEVENT_STARTDOCPRE:
        case DOCUMENTEVENT_STARTDOCPOST:
        case DOCUMENTEVENT_STARTPAGE:
        case DOCUMENTEVENT_ENDPAGE:
        case DOCUMENTEVENT_ENDDOCPRE:
        case DOCUMENTEVENT_ENDDOCPOST:
        case DOCUMENTEVENT_ABORTDOC:
        case DOCUMENTEVENT_DELETEDC: return DOCUMENTEVENT_SUCCESS;
        default:
            // Escapes and the event filter are not handled by a label printer.
            return DOCUMENTEVENT_UNSUPPORTED;
    }
}

extern "C" KV_EXPORT BOOL WINAPI DrvPrinterEvent(LPWSTR pPrinterName, INT DriverEvent, DWORD Flags, LPARAM lParam) {
    sample::RecordCall(L"DrvPrinterEvent", pPrinterName,
                       [&] { return L"DriverEvent=" + Number(DriverEvent) + L" Flags=" + Number(Flags); });
    return TRUE;
}

extern "C" KV_EXPORT BOOL WINAPI DrvUpgradePrinter(DWORD Level, LPBYTE pDriverUpgradeInfo) {
    LPCWSTR printerName = nullptr;
    if (pDriverUpgradeInfo != nullptr)
        printerName = reinterpret_cast<DRIVER_UPGRADE_INFO_1 *>(pDriverUpgradeInfo)->pPrinterName;
    sample::RecordCall(L"DrvUpgradePrinter", printerName, [&] { return L"Level=" + Number(Level); });
    return TRUE;
}

extern "C" KV_EXPORT BOOL WINAPI DrvConvertDevMode(LPWSTR pPrinterName, PDEVMODEW pdmIn, PDEVMODEW pdmOut,
                                                   PLONG pcbNeeded, DWORD fMode) {
    sample::RecordCall(L"DrvConvertDevMode", pPrinterName, [&] {
        return L"fMode=" + Number(fMode) + L" cb=" + (pcbNeeded != nullptr ? Number(*pcbNeeded) : L"-");
    });
    if (pcbNeeded == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (fMode != CDM_DRIVER_DEFAULT && fMode != CDM_CONVERT && fMode != CDM_CONVERT351) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (fMode != CDM_DRIVER_DEFAULT && pdmIn == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pdmOut == nullptr || *pcbNeeded < sample::kDevModeSize) {
        *pcbNeeded = sample::kDevModeSize;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    sample::WriteDefaultDevMode(pPrinterName, pdmOut);
    if (fMode != CDM_DRIVER_DEFAULT) {
        // The public part the caller's version has in common with ours.
        size_t common = std::min<size_t>(pdmIn->dmSize, sizeof(DEVMODEW));
        std::memcpy(pdmOut, pdmIn, common);
        pdmOut->dmSize = sizeof(DEVMODEW);
        pdmOut->dmDriverExtra = 0;
        pdmOut->dmSpecVersion = DM_SPECVERSION;
    }
    *pcbNeeded = sample::kDevModeSize;
    return TRUE;
}

extern "C" KV_EXPORT LONG WINAPI DrvDevicePropertySheets(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam) {
    LPCWSTR printerName = nullptr;
    if (pPSUIInfo != nullptr && pPSUIInfo->lParamInit != 0)
        printerName = reinterpret_cast<DEVICEPROPERTYHEADER *>(pPSUIInfo->lParamInit)->pszPrinterName;
    sample::RecordCall(L"DrvDevicePropertySheets", printerName, [&] {
        return L"Reason=" + (pPSUIInfo != nullptr ? Number(pPSUIInfo->Reason) : std::wstring(L"-"));
    });
    if (pPSUIInfo == nullptr) return -1;
    // The label printer has no device settings page of its own to add.
    return CPSUI_OK;
}

extern "C" KV_EXPORT LONG WINAPI DrvDocumentPropertySheets(PPROPSHEETUI_INFO pPSUIInfo, LPARAM lParam) {
    DOCUMENTPROPERTYHEADER *header = pPSUIInfo != nullptr
                                         ? reinterpret_cast<DOCUMENTPROPERTYHEADER *>(pPSUIInfo->lParamInit)
                                         : reinterpret_cast<DOCUMENTPROPERTYHEADER *>(lParam);
    sample::RecordCall(L"DrvDocumentPropertySheets", header != nullptr ? header->pszPrinterName : nullptr, [&] {
        return L"fMode=" + (header != nullptr ? Number(header->fMode) : std::wstring(L"-")) +
               (pPSUIInfo != nullptr ? L" Reason=" + Number(pPSUIInfo->Reason) : std::wstring());
    });
    if (header == nullptr) return -1;
    if (pPSUIInfo != nullptr) return CPSUI_OK;

    // A direct call without property sheets: the size when asked for it,
    // otherwise the settings written to pdmOut (cbOut may be 0 then).
    if (header->fMode == 0 || header->pdmOut == nullptr) {
        header->cbOut = static_cast<DWORD>(sample::kDevModeSize);
        return sample::kDevModeSize;
    }
    sample::WriteDefaultDevMode(header->pszPrinterName, header->pdmOut);
    if ((header->fMode & DM_IN_BUFFER) != 0 && header->pdmIn != nullptr) {
        const DEVMODEW *in = header->pdmIn;
        DEVMODEW *out = header->pdmOut;
        if (in->dmFields & DM_ORIENTATION) out->dmOrientation = in->dmOrientation;
        if (in->dmFields & DM_COPIES) out->dmCopies = std::min<short>(in->dmCopies, sample::kMaxCopies);
        if (in->dmFields & DM_PAPERSIZE) out->dmPaperSize = in->dmPaperSize;
    }
    return CPSUI_OK;
}

extern "C" KV_EXPORT DWORD WINAPI DrvDeviceCapabilities(HANDLE hPrinter, PWSTR pDeviceName, WORD iDevCap,
                                                        PVOID pvOutput, PDEVMODEW pDevMode) {
    sample::RecordCall(L"DrvDeviceCapabilities", pDeviceName,
                       [&] { return L"iDevCap=" + Number(iDevCap) + (pvOutput == nullptr ? L" count" : L" fill"); });
    switch (iDevCap) {
        case DC_PAPERNAMES:
            return AnswerArray(pvOutput, sample::kLabelStockCount, [&] {
                auto *names = static_cast<WCHAR *>(pvOutput);
                std::memset(names, 0, sizeof(WCHAR) * sample::kPaperNameChars * sample::kLabelStockCount);
                for (DWORD i = 0; i < sample::kLabelStockCount; ++i)
                    wcsncpy(names + i * sample::kPaperNameChars, sample::kLabelStock[i].name,
                            sample::kPaperNameChars - 1);
            });
        case DC_PAPERS:
            return AnswerArray(pvOutput, sample::kLabelStockCount, [&] {
                auto *papers = static_cast<WORD *>(pvOutput);
                for (DWORD i = 0; i < sample::kLabelStockCount; ++i) papers[i] = sample::kLabelStock[i].paperId;
            });
        case DC_PAPERSIZE:
            return AnswerArray(pvOutput, sample::kLabelStockCount, [&] {
                auto *sizes = static_cast<POINT *>(pvOutput);
                for (DWORD i = 0; i < sample::kLabelStockCount; ++i)
                    sizes[i] = POINT{sample::kLabelStock[i].width, sample::kLabelStock[i].length};
            });
        case DC_ENUMRESOLUTIONS:
            return AnswerArray(pvOutput, sample::kResolutionCount, [&] {
                auto *pairs = static_cast<LONG *>(pvOutput);
                for (DWORD i = 0; i < sample::kResolutionCount; ++i) {
                    pairs[2 * i] = sample::kResolutions[i][0];
                    pairs[2 * i + 1] = sample::kResolutions[i][1];
                }
            });
        case DC_VERSION: return DM_SPECVERSION;
        case DC_DRIVER: return sample::kDriverVersion;
        case DC_SIZE: return sizeof(DEVMODEW);
        case DC_EXTRA: return 0;
        case DC_FIELDS: return sample::kDevModeFields;
        case DC_COPIES: return sample::kMaxCopies;
        case DC_ORIENTATION:
            // Landscape is portrait turned by 90 degrees.
            return 90;
        case DC_DUPLEX:
        case DC_COLLATE:
        case DC_COLORDEVICE: return 0;
        default: return GDI_ERROR;
    }
}
