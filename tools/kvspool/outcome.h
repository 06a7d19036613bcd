// The result of one host step made of Windows calls: either success, or the
// call that failed and the Windows error code it gave. Commands report a
// failure as "<what they tried>: <call> failed: <name> (<code>)".
#pragma once

#include <string>

#include "platform/win32.h"

namespace kvspool {

class Outcome {
public:
    static Outcome Ok() { return Outcome(nullptr, ERROR_SUCCESS); }
    static Outcome Failed(const char *call, DWORD code) { return Outcome(call, code); }
    // The call's last error, as left by a failed BOOL/HANDLE call.
    static Outcome LastError(const char *call) { return Outcome(call, GetLastError()); }

    bool ok() const { return call_ == nullptr; }
    explicit operator bool() const { return ok(); }
    const char *call() const { return call_; }
    DWORD code() const { return code_; }

    // "OpenPrinterW failed: ERROR_INVALID_PRINTER_NAME (1801)"
    std::string Describe() const;

private:
    Outcome(const char *call, DWORD code) : call_(call), code_(code) {}
    const char *call_;
    DWORD code_;
};

// Prints "kvspool: <what>: <outcome>" and its meaning to stderr; returns
// the exit code of a failed command.
int ReportFailure(const std::string &what, const Outcome &outcome);
// Prints "kvspool: <message>" to stderr; returns the exit code of a command
// that could not start (bad arguments, missing files of the host).
int ReportProblem(const std::string &message);

inline constexpr int kExitOk = 0;
inline constexpr int kExitWindowsFailure = 1;
inline constexpr int kExitHostProblem = 2;
inline constexpr int kExitExportFailed = 3;

}  // namespace kvspool
