// Nothing may escape an export into the spooler: an exception inside an
// export's body ends in that export's own failure value.
#pragma once

#include <utility>

template <typename Result, typename Body>
Result GuardExport(Result failureValue, Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failureValue;
    }
}
