// The Linux machine keeps both: the layer records each event's process and
// holds every OutputDebugStringW line of the machine.
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/kv_layer.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/json_out.h"
#include "tools/kvspool/outcome.h"
#include "tools/kvspool/viewer_text.h"
#include "tools/kvspool/viewers_target.h"

namespace kvspool {

namespace {

// Where debugview starts after a clear: the machine's own registry keeps
// the sequence of the last line cleared, for every later run.
constexpr const wchar_t *kViewerKey = L"Software\\Kovrane\\kvspool";
constexpr const wchar_t *kClearedValue = L"DebugViewClearedAt";

struct DebugLine {
    long long timeMs = 0;
    DWORD processId = 0;
    std::string text;  // escaped for the terminal
    std::wstring raw;  // as written, for JSON
};

bool ContainsNoCase(const std::string &text, const std::string &pattern) {
    auto lower = [](std::string value) {
        for (char &c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return value;
    };
    return lower(text).find(lower(pattern)) != std::string::npos;
}

struct DebugReader {
    const DebugViewOptions &options;
    std::vector<DebugLine> lines;

    bool Passes(const DebugLine &line) const {
        if (options.processId != 0 && line.processId != options.processId) return false;
        bool included = options.include.empty();
        for (const std::string &pattern : options.include) included = included || ContainsNoCase(line.text, pattern);
        if (!included) return false;
        for (const std::string &pattern : options.exclude) {
            if (ContainsNoCase(line.text, pattern)) return false;
        }
        return true;
    }
};

BOOL CollectDebugLine(const KV_DEBUG_LINE *line, void *context) {
    auto *reader = static_cast<DebugReader *>(context);
    std::wstring text = line->text != nullptr ? line->text : L"";
    // Writers end their lines themselves, or not: one line each here.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    DebugLine collected{line->timeMs, line->processId, Printable(text), text};
    if (reader->Passes(collected)) reader->lines.push_back(std::move(collected));
    return TRUE;
}

void PrintDebugLine(const DebugLine &line) {
    std::printf("%s  %6lu  %s\n", viewer::LocalTimeTextMs(line.timeMs).c_str(),
                static_cast<unsigned long>(line.processId), line.text.c_str());
}

// The line's text as written (JSON escapes what it must), its time in UTC.
std::string DebugLineJson(const DebugLine &line, const std::wstring &raw) {
    JsonWriter json;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", line.timeMs % 1000);
    std::string time = viewer::UtcTimeText(static_cast<std::time_t>(line.timeMs / 1000));
    time.insert(time.size() - 6, fraction);  // before the "+00:00"
    json.BeginObject()
        .Member("time", time)
        .Member("timeMs", line.timeMs)
        .Member("processId", static_cast<long long>(line.processId))
        .Member("text", Narrow(raw))
        .EndObject();
    return json.text();
}

LONGLONG ClearedAt() {
    kv::unique_hkey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kViewerKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return 0;
    ULONGLONG sequence = 0;
    DWORD bytes = sizeof sequence;
    DWORD type = REG_NONE;
    if (RegQueryValueExW(key.get(), kClearedValue, nullptr, &type, reinterpret_cast<LPBYTE>(&sequence), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_QWORD || bytes != sizeof sequence)
        return 0;
    return static_cast<LONGLONG>(sequence);
}

BOOL LastSequence(const KV_DEBUG_LINE *, void *) { return TRUE; }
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
    if (options.follow) viewer::CatchInterrupt();
    DebugReader reader{options, {}};
    LONGLONG last = KvReadDebugOutput(ClearedAt(), CollectDebugLine, &reader);
    size_t first = options.last != 0 && reader.lines.size() > options.last ? reader.lines.size() - options.last : 0;
    auto print = [&](const DebugLine &line, bool inArray, bool firstInArray) {
        if (!options.json) return PrintDebugLine(line);
        std::printf("%s%s%s", inArray ? (firstInArray ? "\n  " : ",\n  ") : "", DebugLineJson(line, line.raw).c_str(),
                    inArray ? "" : "\n");
    };
    if (options.json && !options.follow) {
        std::printf("[");
        for (size_t i = first; i < reader.lines.size(); ++i) print(reader.lines[i], true, i == first);
        std::printf("%s]\n", first < reader.lines.size() ? "\n" : "");
        return kExitOk;
    }
    for (size_t i = first; i < reader.lines.size(); ++i) print(reader.lines[i], false, false);
    if (reader.lines.empty() && !options.follow) {
        const bool filtered = options.processId != 0 || !options.include.empty() || !options.exclude.empty();
        std::printf("No debug output was captured on this machine%s.\n",
                    filtered ? " that matches"
                             : " (OutputDebugStringW of its processes; the dispatcher writes "
                               "there when its log mask has DebugOutput, 0x08000000)");
    }
    std::fflush(stdout);
    while (options.follow && !viewer::InterruptRequested()) {
        reader.lines.clear();
        LONGLONG read = KvReadDebugOutput(last, CollectDebugLine, &reader);
        for (const DebugLine &line : reader.lines) print(line, false, false);
        std::fflush(stdout);
        if (read == last) viewer::WaitForMore();
        last = read;
    }
    return kExitOk;
}

int ClearDebugOutput() {
    LONGLONG last = KvReadDebugOutput(ClearedAt(), LastSequence, nullptr);
    kv::unique_hkey key;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kViewerKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                     nullptr, key.put(), nullptr);
    if (status == ERROR_SUCCESS) {
        ULONGLONG sequence = static_cast<ULONGLONG>(last);
        status = RegSetValueExW(key.get(), kClearedValue, 0, REG_QWORD, reinterpret_cast<const BYTE *>(&sequence),
                                sizeof sequence);
    }
    if (status != ERROR_SUCCESS)
        return ReportFailure("cannot clear the debug output",
                             Outcome::Failed("RegSetValueExW", static_cast<DWORD>(status)));
    std::printf("Cleared: debugview shows only lines written from now on.\n");
    return kExitOk;
}

}  // namespace kvspool
