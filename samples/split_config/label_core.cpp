// "Kovrane_V3_LabelCore.dll": the label stock of the split configuration
// module, in a DLL of the package's own that the module imports and finds
// beside itself.
#include "label_core.h"

namespace {

struct Stock {
    const wchar_t *name;
    WORD paper;
};

// Paper ids from DMPAPER_USER (256) up, as drivers number their own forms.
constexpr Stock kStock[] = {{L"Core 4x6", 256}, {L"Core 2x1", 257}, {L"Core 3x2", 258}};

}  // namespace

extern "C" KV_EXPORT DWORD WINAPI KvLabelCoreStockCount(void) { return sizeof kStock / sizeof kStock[0]; }

extern "C" KV_EXPORT WORD WINAPI KvLabelCorePaper(DWORD index) {
    return index < KvLabelCoreStockCount() ? kStock[index].paper : 0;
}

extern "C" KV_EXPORT LPCWSTR WINAPI KvLabelCoreStockName(DWORD index) {
    return index < KvLabelCoreStockCount() ? kStock[index].name : L"";
}
