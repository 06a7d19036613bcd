// Fault points and call accounting. Every layer function starts with one of
// the macros below (or with FaultHit itself), given its own name: FaultHit
// counts the call, records it when recording is on, and tells whether an
// armed fault makes this call fail.
#pragma once

#include "../win32.h"

namespace kvp {

// Returns true when an armed fault hits this call of `function`; the error
// to report is stored in *error.
bool FaultHit(const char *function, DWORD *error);

}  // namespace kvp

// For functions that report failure through SetLastError.
#define KVP_FAULT_LASTERROR(name, failureValue) \
    do {                                        \
        DWORD kvp_fault_error_ = 0;             \
        if (::kvp::FaultHit(name, &kvp_fault_error_)) { \
            SetLastError(kvp_fault_error_);     \
            return failureValue;                \
        }                                       \
    } while (0)

// For functions that return their Windows error code (registry, printer data).
#define KVP_FAULT_RETURN(name)                  \
    do {                                        \
        DWORD kvp_fault_error_ = 0;             \
        if (::kvp::FaultHit(name, &kvp_fault_error_)) return (LONG)kvp_fault_error_; \
    } while (0)
