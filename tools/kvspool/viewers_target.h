// What only one target can show to the viewers: the process that reported
// an event, and the machine's debug-output channel (the layer's on Linux;
// on Windows a debugger's own, which this program does not read).
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace kvspool {

// The process that reported record `recordNumber` of `log`; false where
// the target's event log does not keep it.
bool EventProcessId(const std::wstring &log, DWORD recordNumber, DWORD *processId);

struct DebugViewOptions {
    bool follow = false;
    DWORD processId = 0;               // 0: every process
    size_t last = 0;                   // 0: every line
    std::vector<std::string> include;  // a line must hold one of them (any case)
    std::vector<std::string> exclude;  // and none of these
    bool json = false;                 // an array; with follow, one object per line
};
// Prints the debug output of the machine; the command's exit code.
int ShowDebugOutput(const DebugViewOptions &options);
// Clears what debugview shows: lines written before now are not shown again.
int ClearDebugOutput();

}  // namespace kvspool
