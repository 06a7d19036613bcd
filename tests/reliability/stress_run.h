// What a stress run made, for the checks of its records that each target
// makes its own way (see stress_cases.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace stress {

constexpr int kThreads = 32;

// The kinds of calls in the mix, chosen in turn by a per-thread sequence.
enum class Call {
    DeviceCapabilities,
    ConvertDevMode,
    DocumentEvent,
    PrintTicketBind,
    AddConnection,
    CacheRefresh,
    Count
};

inline const std::wstring kAddConnectionRecord =
    L"DetailInfo _DrvPrinterEvent: Driver Event: PRINTER_EVENT_ADD_CONNECTION";
inline const std::wstring kCacheRefreshRecord =
    L"DetailInfo _DrvPrinterEvent: Driver Event: PRINTER_EVENT_CACHE_REFRESH";

struct StressRun {
    std::vector<std::map<Call, long>> made = std::vector<std::map<Call, long>>(kThreads);  // per thread
    std::vector<DWORD> threadIds = std::vector<DWORD>(kThreads, 0);
    long total = 0;
    long printerEvents = 0;  // each leaves one record
};

}  // namespace stress
