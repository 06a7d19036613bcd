// Nothing may escape an export into the spooler: an exception inside an
// export's body ends in that export's own failure value.
#pragma once

#include <new>
#include <utility>

#include "platform/win32.h"

template <typename Result, typename Body>
Result GuardExport(Result failureValue, Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failureValue;
    }
}

// The same for a COM method reached through an interface the dispatcher
// handed out: a failed allocation is E_OUTOFMEMORY, anything else
// E_UNEXPECTED.
template <typename Body>
HRESULT GuardComMethod(Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
