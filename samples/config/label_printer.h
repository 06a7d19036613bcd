// What the sample label printer offers: its label stock, its resolutions and
// its default device mode.
#pragma once

#include "platform/win32.h"

namespace sample {

struct LabelStock {
    const wchar_t *name;
    WORD paperId;
    // Width and length in tenths of a millimetre.
    LONG width;
    LONG length;
};

// Label sizes carry driver-defined paper ids, above the predefined ones.
inline constexpr WORD kFirstLabelPaperId = 256;
inline constexpr LabelStock kLabelStock[] = {
    {L"Label 4x6", kFirstLabelPaperId + 0, 1016, 1524},
    {L"Label 4x4", kFirstLabelPaperId + 1, 1016, 1016},
    {L"Label 2x1", kFirstLabelPaperId + 2, 508, 254},
};
inline constexpr DWORD kLabelStockCount = sizeof(kLabelStock) / sizeof(kLabelStock[0]);

// Print-head resolutions in dots per inch, x and y.
inline constexpr LONG kResolutions[][2] = {{203, 203}, {300, 300}};
inline constexpr DWORD kResolutionCount = sizeof(kResolutions) / sizeof(kResolutions[0]);

// Entries of DC_PAPERNAMES.
inline constexpr DWORD kPaperNameChars = 64;
inline constexpr SHORT kMaxCopies = 999;
inline constexpr WORD kDriverVersion = 0x0100;
inline constexpr DWORD kDevModeFields = DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_COPIES |
                                        DM_PRINTQUALITY | DM_YRESOLUTION | DM_FORMNAME;

// The module keeps no private device-mode data.
inline constexpr LONG kDevModeSize = static_cast<LONG>(sizeof(DEVMODEW));

// The driver's default settings for the printer named (may be null).
void WriteDefaultDevMode(LPCWSTR printerName, DEVMODEW *devMode);

}  // namespace sample
