#include "call_log.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace sample {

namespace {
std::mutex g_logLock;
std::vector<std::wstring> g_calls;
std::atomic<LONG> g_attaches{0};
std::atomic<LONG> g_detaches{0};
}  // namespace

void AppendCall(const wchar_t *entryPoint, LPCWSTR printerName, const std::wstring &arguments) {
    std::wstring line = entryPoint;
    line += L'|';
    line += printerName != nullptr ? printerName : L"(null)";
    line += L'|';
    line += arguments;
    std::lock_guard<std::mutex> hold(g_logLock);
    g_calls.push_back(std::move(line));
}

std::wstring CallLogText() {
    std::lock_guard<std::mutex> hold(g_logLock);
    std::wstring text;
    for (const std::wstring &line : g_calls) {
        text += line;
        text += L'\n';
    }
    return text;
}

void ClearCallLog() {
    std::lock_guard<std::mutex> hold(g_logLock);
    g_calls.clear();
}

void CountAttach() { ++g_attaches; }
void CountDetach() { ++g_detaches; }
LONG AttachCount() { return g_attaches.load(); }
LONG DetachCount() { return g_detaches.load(); }

}  // namespace sample

// The call log as text, one call per line ending in "\n". Returns the
// characters the whole log needs with its terminator; copies it only when
// the buffer holds that many.
extern "C" KV_EXPORT DWORD WINAPI KvSampleCallLog(LPWSTR buffer, DWORD chars) {
    std::wstring text = sample::CallLogText();
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (buffer == nullptr || chars < needed) return needed;
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return needed;
}

extern "C" KV_EXPORT void WINAPI KvSampleClearCallLog() { sample::ClearCallLog(); }

// How often the loader attached and detached this module in this process.
extern "C" KV_EXPORT LONG WINAPI KvSampleAttachCount() { return sample::AttachCount(); }
extern "C" KV_EXPORT LONG WINAPI KvSampleDetachCount() { return sample::DetachCount(); }

extern "C" KV_EXPORT BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved) {
    if (fdwReason == DLL_PROCESS_ATTACH) sample::CountAttach();
    if (fdwReason == DLL_PROCESS_DETACH) sample::CountDetach();
    return TRUE;
}
