// A named logger: a mask that decides which records are produced, the
// labelers that put the channel in front of a record, and the sinks that
// every record fans out to.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "logging/log_channel.h"
#include "logging/log_sink.h"

namespace kv {

// Held only under shared ownership (LogStorage::GetLogger, the dispatcher's
// process-wide handle); never copied.
class Logger {
public:
    // The mask is read again from the registry at most this often.
    static constexpr ULONGLONG kMaskRefreshMilliseconds = 5000;

    // Appends the calling thread's labelers and sinks to the given lists,
    // then opens the mask key and takes the initial mask from it.
    Logger(std::wstring name, uint32_t defaultMask, std::vector<ChannelLabeler> labelers, std::vector<LogSink> sinks,
           int32_t eventLog);
    ~Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // True when any of the given bits is set in the mask. This is the hot
    // path of every call site: one tick read, a relaxed load and a bit test,
    // unless the mask is due for a refresh.
    bool IsEnabled(LogChannel bits) {
        ULONGLONG now = GetTickCount64();
        if (now - lastRefresh.load(std::memory_order_relaxed) > kMaskRefreshMilliseconds) {
            lastRefresh.exchange(now);
            mask.exchange(ReadMask());
        }
        return (ToBits(bits) & mask.load(std::memory_order_relaxed)) != 0;
    }

    // Error and Warning records always pass; every other channel must be
    // enabled. Takes no lock: sinks serialise their own outputs.
    void Log(LogChannel channel, std::wstring text);
    void LogError(std::wstring text) { Log(LogChannel::Error, std::move(text)); }

    // Opens the logger's key of mask overrides and takes the initial mask
    // from it; a logger without a key keeps its default mask.
    void OpenMaskKey();
    // The mask the registry gives now; the current mask when it gives none.
    uint32_t ReadMask();

    // Held by a sink whose output must not be entered twice at once for one
    // logger; the core itself never takes it.
    std::mutex lock;
    std::atomic<ULONGLONG> lastRefresh{0};
    std::atomic<uint32_t> mask{0};
    std::wstring name;
    // Which event log the event-log sink writes to: 0 Application, 1 System.
    int32_t eventLog = 0;
    kv::unique_hkey maskKey;
    // Only read once construction is over.
    std::vector<ChannelLabeler> labelers;
    std::vector<LogSink> sinks;
};

}  // namespace kv
