// The layer's own state behind the test and host controls of kv_layer.h.
#pragma once

#include "../win32.h"

namespace kvp {

// The caller's rights (machine.cpp).
void SetAdministrator(bool administrator);
// The test clock: added to every tick count of this process (process_state.cpp).
void AdvanceTickCount(ULONGLONG milliseconds);

}  // namespace kvp
