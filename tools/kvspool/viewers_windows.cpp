// On Windows the event log does not say which process reported a record,
// and debug output goes to the debugger of the machine, which a viewer of
// its own reads; this program does not take that place.
#include "tools/kvspool/outcome.h"
#include "tools/kvspool/viewers_target.h"

namespace kvspool {

bool EventProcessId(const std::wstring &log, DWORD recordNumber, DWORD *processId) { return false; }

int ShowDebugOutput(const DebugViewOptions &options) {
    return ReportProblem("debugview is not available on Windows: debug output goes to the machine's debugger; "
                         "watch it with a debug-output viewer");
}

}  // namespace kvspool
