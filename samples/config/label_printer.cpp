#include "label_printer.h"

#include <cstring>

namespace sample {

void WriteDefaultDevMode(LPCWSTR printerName, DEVMODEW *devMode) {
    std::memset(devMode, 0, sizeof(DEVMODEW));
    if (printerName != nullptr) wcsncpy(devMode->dmDeviceName, printerName, CCHDEVICENAME - 1);
    devMode->dmSpecVersion = DM_SPECVERSION;
    devMode->dmDriverVersion = kDriverVersion;
    devMode->dmSize = sizeof(DEVMODEW);
    devMode->dmDriverExtra = 0;
    devMode->dmFields = kDevModeFields;
    devMode->dmOrientation = DMORIENT_PORTRAIT;
    devMode->dmPaperSize = static_cast<short>(kLabelStock[0].paperId);
    devMode->dmPaperWidth = static_cast<short>(kLabelStock[0].width);
    devMode->dmPaperLength = static_cast<short>(kLabelStock[0].length);
    devMode->dmCopies = 1;
    devMode->dmPrintQuality = static_cast<short>(kResolutions[0][0]);
    devMode->dmYResolution = static_cast<short>(kResolutions[0][1]);
    wcsncpy(devMode->dmFormName, kLabelStock[0].name, CCHFORMNAME - 1);
}

}  // namespace sample
