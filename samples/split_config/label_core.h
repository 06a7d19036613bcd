// The exports of "Kovrane_V3_LabelCore.dll", which the split configuration
// module imports.
#pragma once

#include "platform/win32.h"

extern "C" {
DWORD WINAPI KvLabelCoreStockCount(void);
WORD WINAPI KvLabelCorePaper(DWORD index);
LPCWSTR WINAPI KvLabelCoreStockName(DWORD index);
}
