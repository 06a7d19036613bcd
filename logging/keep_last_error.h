// Logging happens between a failed call and its caller's look at the last
// error: what the logging code calls must leave that error as it found it.
#pragma once

#include "platform/win32.h"

namespace kv {

class KeepLastError {
public:
    KeepLastError() : error_(GetLastError()) {}
    ~KeepLastError() { SetLastError(error_); }
    KeepLastError(const KeepLastError &) = delete;
    KeepLastError &operator=(const KeepLastError &) = delete;

private:
    DWORD error_;
};

}  // namespace kv
