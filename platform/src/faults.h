// Fault points and call accounting. Every exported layer function reaches
// FaultHit through its entry step (KVP_ENTRY, entry.h), given its own name:
// FaultHit counts the call, records it when recording is on, and tells
// whether an armed fault makes this call fail.
#pragma once

#include "../win32.h"

namespace kvp {

// Returns true when an armed fault hits this call of `function`; the error
// to report is stored in *error.
bool FaultHit(const char *function, DWORD *error);

}  // namespace kvp
