// The per-thread home of loggers: the loggers made on this thread by name,
// and the factories that give every new logger its sinks and labelers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "logging/log_sink.h"
#include "logging/logger.h"

namespace kv {

// One per thread, so making and finding loggers takes no lock. A logger
// made here may be handed to other threads; it lives as long as any share.
class LogStorage {
public:
    LogStorage();
    LogStorage(const LogStorage &) = delete;
    LogStorage &operator=(const LogStorage &) = delete;

    // The calling thread's storage, made at the thread's first call and
    // released when the thread ends. Throws std::bad_alloc when it cannot
    // be made.
    static LogStorage &Instance();
    // Releases the calling thread's storage now (its next call makes a new
    // one).
    static void ReleaseThisThread();
    // Releases the storage of every thread, for a module that unloads while
    // threads that used it live on: afterwards no release of this module's
    // is left to run at their end.
    static void ReleaseAll();

    // The only way loggers are made. A name already known on this thread
    // gives the same logger, with defaultMask OR-ed into its current mask.
    static std::shared_ptr<Logger> GetLogger(std::wstring name, uint32_t defaultMask);

    // Exact, case-sensitive names.
    std::unordered_map<std::wstring, std::shared_ptr<Logger>> loggers;
    // Filled by the constructor and never changed.
    std::vector<LogSinkFactory> sinkFactories;
    std::vector<ChannelLabelerFactory> labelerFactories;
    // Set by the file sink's factory once the log folder exists.
    bool logFolderReady = false;
};

}  // namespace kv
