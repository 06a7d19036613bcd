// On Windows the event log does not say which process reported a record,
// and debug output goes to the debugger of the machine, which a viewer of
// its own reads; this program does not take that place.
#include "tools/kvspool/outcome.h"
#include "tools/kvspool/viewers_target.h"

#include <chrono>
#include <csignal>
#include <thread>

#include "tools/kvspool/viewer_text.h"

namespace kvspool {

namespace viewer {

namespace {
volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }
}  // namespace

void CatchInterrupt() { std::signal(SIGINT, OnInterrupt); }
bool InterruptRequested() { return g_interrupted != 0; }
void WaitForMore() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

}  // namespace viewer

bool EventProcessId(const std::wstring &log, DWORD recordNumber, DWORD *processId) { return false; }

int ShowDebugOutput(const DebugViewOptions &options) {
    return ReportProblem(
        "debugview is not available on Windows: debug output goes to the machine's debugger; "
        "watch it with a debug-output viewer");
}

int ClearDebugOutput() { return ShowDebugOutput({}); }

}  // namespace kvspool
