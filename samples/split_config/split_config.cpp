// A configuration module split in two, as many driver packages ship theirs:
// the entry points here, the label stock in "Kovrane_V3_LabelCore.dll", a DLL
// of the package that this module imports and that lies beside it. Windows
// resolves that import through the DLL search order, so the module loads only
// where its folder is searched: with LOAD_WITH_ALTERED_SEARCH_PATH, or when
// the folder is on PATH, as the dispatcher puts it before loading a package's
// module.
#include <cwchar>

#include "label_core.h"
#include "platform/win32.h"

namespace {

constexpr DWORD kPaperNameChars = 64;

}  // namespace

extern "C" KV_EXPORT BOOL WINAPI DrvPrinterEvent(LPWSTR pPrinterName, int DriverEvent, DWORD Flags, LPARAM lParam) {
    return TRUE;
}

extern "C" KV_EXPORT DWORD WINAPI DrvDeviceCapabilities(HANDLE hPrinter, PWSTR pDeviceName, WORD iDevCap,
                                                        PVOID pvOutput, PDEVMODEW pDevMode) {
    DWORD count = KvLabelCoreStockCount();
    switch (iDevCap) {
        case DC_PAPERS:
            if (pvOutput != nullptr) {
                auto *papers = static_cast<WORD *>(pvOutput);
                for (DWORD i = 0; i < count; ++i) papers[i] = KvLabelCorePaper(i);
            }
            return count;
        case DC_PAPERNAMES:
            if (pvOutput != nullptr) {
                auto *names = static_cast<WCHAR *>(pvOutput);
                for (DWORD i = 0; i < count; ++i) {
                    WCHAR *slot = names + i * kPaperNameChars;
                    std::wmemset(slot, L'\0', kPaperNameChars);
                    std::wcsncpy(slot, KvLabelCoreStockName(i), kPaperNameChars - 1);
                }
            }
            return count;
        default: return GDI_ERROR;
    }
}
