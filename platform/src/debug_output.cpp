// The debugger's side of OutputDebugStringW: every line any process of the
// machine sends goes into the machine's debug-output channel, where a viewer
// (the host's debugview, a test) reads it back with its process, thread and
// time. Nothing here fails visibly: a line that cannot be kept is lost, as
// it is on Windows when no debugger listens.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../kv_layer.h"
#include "entry.h"
#include "store.h"
#include "text.h"

namespace {

// A developer running the host can also watch the lines go by on stderr.
bool EchoToStderr() {
    const char *echo = std::getenv("KV_DEBUG_STDERR");
    return echo != nullptr && std::strcmp(echo, "1") == 0;
}

void WriteToStderr(std::wstring_view text) {
    std::string line = kvp::ToUtf8(text);
    // Callers usually end their lines themselves; those that do not still
    // get one line each.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

KV_PLATFORM_API void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) try {
    KVP_ENTRY(OutputDebugStringW);
    // The caller's last error survives the call, whatever happens here.
    const DWORD callersError = GetLastError();
    if (lpOutputString == nullptr) return;

    kvp::store::DebugLine line;
    line.processId = GetCurrentProcessId();
    line.threadId = GetCurrentThreadId();
    line.timeMs = NowMs();
    line.text = lpOutputString;
    if (EchoToStderr()) WriteToStderr(line.text);
    kvp::store::AppendDebugLine(&line);
    SetLastError(callersError);
} catch (...) {
    // Nothing to report: the line is lost.
}

KV_PLATFORM_API LONGLONG KvReadDebugOutput(LONGLONG afterSequence, KV_DEBUG_LINE_CALLBACK callback, void *context) {
    constexpr size_t kBatch = 256;
    LONGLONG last = afterSequence;
    if (callback == nullptr) return last;
    std::vector<kvp::store::DebugLine> lines;
    for (;;) {
        if (kvp::store::ReadDebugLines(last, kBatch, &lines) != ERROR_SUCCESS || lines.empty()) return last;
        for (const kvp::store::DebugLine &line : lines) {
            const KV_DEBUG_LINE view = {line.sequence, line.processId, line.threadId, line.timeMs, line.text.c_str()};
            last = line.sequence;
            if (!callback(&view, context)) return last;
        }
        if (lines.size() < kBatch) return last;
    }
}
