#include "logging/log_storage.h"

#include "logging/channel_labeler.h"
#include "logging/debug_output_sink.h"
#include "logging/event_log_sink.h"
#include "logging/file_sink.h"

namespace kv {

namespace {
// Empty when the thread starts; released when it ends (for the thread that
// unloads the module, at unload), which drops this storage's share of every
// logger it made.
thread_local std::shared_ptr<LogStorage> t_storage;
}  // namespace

LogStorage::LogStorage()
    : sinkFactories{MakeEventLogSink, MakeFileSink, MakeDebugOutputSink}, labelerFactories{MakeChannelNameLabeler} {}

LogStorage &LogStorage::Instance() {
    if (!t_storage) t_storage = std::make_shared<LogStorage>();
    return *t_storage;
}

std::shared_ptr<Logger> LogStorage::GetLogger(std::wstring name, uint32_t defaultMask) {
    LogStorage &storage = Instance();
    std::shared_ptr<Logger> &entry = storage.loggers[name];
    if (entry) {
        // Widened in memory only: the registry keeps its value, and the
        // next refresh may replace this mask.
        entry->mask.exchange(entry->mask.load() | defaultMask);
        return entry;
    }
    // The constructor reaches this storage again for its factories; the
    // entry stays empty until the logger is complete.
    auto logger = std::make_shared<Logger>(name, defaultMask, std::vector<ChannelLabeler>{},
                                           std::vector<LogSink>{}, 0);
    storage.loggers[name] = logger;
    return logger;
}

}  // namespace kv
