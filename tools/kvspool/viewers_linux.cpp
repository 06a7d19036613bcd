// The Linux machine keeps both: the layer records each event's process and
// holds every OutputDebugStringW line of the machine.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/kv_layer.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/outcome.h"
#include "tools/kvspool/viewer_text.h"
#include "tools/kvspool/viewers_target.h"

namespace kvspool {

namespace {

BOOL PrintDebugLine(const KV_DEBUG_LINE *line, void *context) {
    const auto *options = static_cast<const DebugViewOptions *>(context);
    if (options->processId != 0 && line->processId != options->processId) return TRUE;
    std::string text = Narrow(line->text != nullptr ? line->text : L"");
    // Writers end their lines themselves, or not: one line each here.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::printf("%s  %6lu  %s\n", viewer::LocalTimeTextMs(line->timeMs).c_str(),
                static_cast<unsigned long>(line->processId), text.c_str());
    return TRUE;
}

}  // namespace

namespace viewer {

namespace {
bool g_interrupted = false;
constexpr long kPollNanoseconds = 200L * 1000 * 1000;
}  // namespace

// Ctrl+C is taken synchronously: SIGINT is blocked and the wait between two
// reads is a sigtimedwait, so the interrupt ends the wait at once and needs no
// asynchronous handler (whose delivery a sanitizer's runtime may defer).
void CatchInterrupt() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
}

bool InterruptRequested() { return g_interrupted; }

void WaitForMore() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    timespec interval = {0, kPollNanoseconds};
    if (sigtimedwait(&interrupt, nullptr, &interval) == SIGINT) g_interrupted = true;
}

}  // namespace viewer

bool EventProcessId(const std::wstring &log, DWORD recordNumber, DWORD *processId) {
    return KvEventOrigin(log.c_str(), recordNumber, processId, nullptr) != FALSE;
}

int ShowDebugOutput(const DebugViewOptions &options) {
    DebugViewOptions filter = options;
    if (options.follow) viewer::CatchInterrupt();
    LONGLONG last = 0;
    for (;;) {
        LONGLONG read = KvReadDebugOutput(last, PrintDebugLine, &filter);
        std::fflush(stdout);
        if (!options.follow || viewer::InterruptRequested()) return kExitOk;
        if (read == last) viewer::WaitForMore();
        last = read;
    }
}

}  // namespace kvspool
