// What only one target can show to the viewers: the process that reported
// an event, and the machine's debug-output channel (the layer's on Linux;
// on Windows a debugger's own, which this program does not read).
#pragma once

#include <string>

#include "platform/win32.h"

namespace kvspool {

// The process that reported record `recordNumber` of `log`; false where
// the target's event log does not keep it.
bool EventProcessId(const std::wstring &log, DWORD recordNumber, DWORD *processId);

struct DebugViewOptions {
    bool follow = false;
    DWORD processId = 0;  // 0: every process
};
// Prints the debug output of the machine; the command's exit code.
int ShowDebugOutput(const DebugViewOptions &options);

}  // namespace kvspool
