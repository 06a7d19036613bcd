// CloseHandle serves every kernel handle kind. Each area that hands out such
// handles (files, processes and threads, ...) registers the function that
// closes its kind; CloseHandle dispatches on the handle's kind.
#pragma once

#include "handles.h"

namespace kvp {

// The closer returns false, with the last error set, when it cannot close.
using HandleCloser = bool (*)(HANDLE handle);
void RegisterCloser(HandleKind kind, HandleCloser closer);

}  // namespace kvp
