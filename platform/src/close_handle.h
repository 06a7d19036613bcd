// CloseHandle serves every kernel handle kind. Each area that hands out such
// handles (files, processes and threads, ...) registers the function that
// closes its kind, once, while the library loads:
//
//     const bool g_fileCloserRegistered = (kvp::RegisterCloser(kvp::HandleKind::File, CloseFile), true);
//
// and CloseHandle dispatches on the handle's kind. Any number of kinds may
// have closers; a kind without one is not closed by CloseHandle (its handles
// have their own close function, as printers and registry keys do).
#pragma once

#include "handles.h"

// The layer's tests register closers of kinds of their own.
#pragma GCC visibility push(default)

namespace kvp {

// The closer returns false, with the last error set, when it cannot close.
using HandleCloser = bool (*)(HANDLE handle);
// Sets the closer of `kind`, replacing an earlier one; null removes it.
void RegisterCloser(HandleKind kind, HandleCloser closer);
// The closer of `kind`; null when it has none.
HandleCloser CloserOf(HandleKind kind);

}  // namespace kvp

#pragma GCC visibility pop
