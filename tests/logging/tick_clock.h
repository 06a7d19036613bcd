// Placing the layer's tick count exactly at a refresh boundary. The tick
// count is the real monotonic clock plus the test clock's offset, so the
// real clock keeps moving underneath: the boundary is set at the start of a
// fresh millisecond, which leaves the mask test that follows the rest of
// that millisecond to read the same tick.
#pragma once

#include "logging/logger.h"
#include "platform/kv_layer.h"
#include "platform/win32.h"

namespace kvtest {

// Advances the test clock so that the tick count is exactly `elapsed`
// milliseconds past the logger's last refresh (never earlier than now).
inline void AdvanceToExactlyAfterRefresh(const kv::Logger &logger, ULONGLONG elapsed) {
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() == start) {}
    const ULONGLONG target = logger.lastRefresh.load() + elapsed;
    const ULONGLONG now = GetTickCount64();
    if (target > now) KvAdvanceTickCount(target - now);
}

}  // namespace kvtest
