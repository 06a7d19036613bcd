#include "dispatch/dispatcher_logger.h"

#include <atomic>
#include <mutex>

#include "logging/log_storage.h"

namespace {

constexpr const wchar_t *kDispatcherLoggerName = L"Kovrane V3 Config Dispatcher";
// Error | Warning | Info.
constexpr uint32_t kDispatcherDefaultMask = 0xE0000000u;

// Set once in the life of the process, released at unload. Made under a
// lock rather than std::call_once: a creation that throws (no memory) must
// leave the next export free to try again, and a once-flag left "running"
// by an exception would block every later export on some thread libraries.
std::atomic<bool> g_loggerReady{false};
std::mutex g_loggerLock;
std::shared_ptr<kv::Logger> g_dispatcherLogger;

}  // namespace

void EnsureDispatcherLogger() {
    if (g_loggerReady.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(g_loggerLock);
    if (g_loggerReady.load(std::memory_order_relaxed)) return;
    g_dispatcherLogger = kv::LogStorage::GetLogger(kDispatcherLoggerName, kDispatcherDefaultMask);
    g_loggerReady.store(true, std::memory_order_release);
}

std::shared_ptr<kv::Logger> DispatcherLogger() {
    EnsureDispatcherLogger();
    return g_dispatcherLogger;
}
