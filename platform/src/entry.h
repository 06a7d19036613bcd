// The entry step and the error idiom of the layer's exported functions.
//
// An exported function that can fail is a function-try-block. It starts
// with KVP_ENTRY, given its own name, and its handler returns the failure
// value of its convention:
//
//     BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) try {
//         KVP_ENTRY(DeleteFileW);
//         ...
//         if (unlink(hostPath.c_str()) != 0) return kvp::Fail(kvp::ErrnoToWin32(errno), FALSE);
//         return TRUE;
//     } catch (...) {
//         return kvp::CaughtLastError(FALSE);
//     }
//
// KVP_ENTRY counts the call (KvCallCount), records it while recording is on
// (KvRecordCalls) and, when a test has armed a fault on the function
// (KvArmFault), fails the call: it throws the armed error, so an armed
// fault ends where any exception from the body ends, in the handler, and
// the fault tests go through every export's handler. The name is the fault
// point's and the call count's, and it must be the enclosing function's own:
// another name, or a misspelt one, does not compile.
//
// The handlers, one per failure convention. Each gives the error of what
// was caught: an armed fault's own error; for std::bad_alloc
// ERROR_NOT_ENOUGH_MEMORY (ERROR_OUTOFMEMORY as an HRESULT, that is
// E_OUTOFMEMORY); for anything else ERROR_NOT_ENOUGH_MEMORY, except that
// the registry answers ERROR_INVALID_FUNCTION.
//   CaughtLastError(value)  sets the last error, returns `value` (FALSE,
//                           NULL, INVALID_HANDLE_VALUE, 0, -1, ...)
//   CaughtStatus()          the registry's LSTATUS
//   CaughtCode()            the Windows error code (printer data)
//   CaughtHresult()         HRESULT_FROM_WIN32 of it
// A function with no failure value (void) has an empty handler. A function
// that does more when it fails (empties the caller's buffer) does it in its
// handler before it returns.
#pragma once

#include <string_view>

#include "../win32.h"
#include "faults.h"

namespace kvp {

// A failure reported through the last error: sets it and gives the
// function's failure value, `return kvp::Fail(ERROR_INVALID_HANDLE, FALSE);`.
template <typename T>
T Fail(DWORD error, T failureValue) {
    SetLastError(error);
    return failureValue;
}

// What the entry step throws when an armed fault fails the call.
struct ArmedFaultHit {
    DWORD error;
};

[[noreturn]] void ThrowArmedFault(DWORD error);

inline void Enter(const char *function) {
    DWORD error = 0;
    if (FaultHit(function, &error)) [[unlikely]]
        ThrowArmedFault(error);
}

// Only inside a handler: the error that the exception being handled stands
// for, `memory` for std::bad_alloc and `other` for anything but an armed
// fault.
DWORD CaughtError(DWORD memory = ERROR_NOT_ENOUGH_MEMORY, DWORD other = ERROR_NOT_ENOUGH_MEMORY) noexcept;

template <typename T>
T CaughtLastError(T failureValue) noexcept {
    return Fail(CaughtError(), failureValue);
}

inline LSTATUS CaughtStatus() noexcept {
    return static_cast<LSTATUS>(CaughtError(ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_FUNCTION));
}

inline DWORD CaughtCode() noexcept { return CaughtError(); }

inline HRESULT CaughtHresult() noexcept {
    return HRESULT_FROM_WIN32(CaughtError(ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY));
}

}  // namespace kvp

// The first statement of an exported function: its fault point, its call
// count and its name, checked against the function's own.
#define KVP_ENTRY(function)                                                                     \
    static_assert(std::string_view(__func__) == #function, "KVP_ENTRY names its own function"); \
    ::kvp::Enter(#function)
