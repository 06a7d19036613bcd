// Mutexes: CreateMutexW, OpenMutexW, ReleaseMutex, and the waits on them.
#pragma once

#include "../win32.h"

namespace kvp {

// WaitForSingleObject on a mutex handle: WAIT_OBJECT_0 once the calling
// thread owns it, WAIT_ABANDONED when it owns it after an owner ended
// without releasing it, WAIT_TIMEOUT, or WAIT_FAILED with the last error.
DWORD WaitForMutex(HANDLE mutex, DWORD milliseconds);
bool IsMutexHandle(HANDLE handle);

}  // namespace kvp
