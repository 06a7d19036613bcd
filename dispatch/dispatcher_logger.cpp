#include "dispatch/dispatcher_logger.h"

#include <mutex>

#include "logging/log_storage.h"

namespace {

constexpr const wchar_t *kDispatcherLoggerName = L"Kovrane V3 Config Dispatcher";
// Error | Warning | Info.
constexpr uint32_t kDispatcherDefaultMask = 0xE0000000u;

// Set once in the life of the process, released at unload.
std::once_flag g_loggerOnce;
std::shared_ptr<kv::Logger> g_dispatcherLogger;

}  // namespace

void EnsureDispatcherLogger() {
    std::call_once(g_loggerOnce, [] {
        g_dispatcherLogger = kv::LogStorage::GetLogger(kDispatcherLoggerName, kDispatcherDefaultMask);
    });
}

std::shared_ptr<kv::Logger> DispatcherLogger() {
    EnsureDispatcherLogger();
    return g_dispatcherLogger;
}
