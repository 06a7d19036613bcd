#include "logging/logger.h"

#include "logging/log_storage.h"

namespace kv {

namespace {

// Room for the labels in front of a record: every channel's name and its
// space fit.
constexpr size_t kLabelRoom = 16;

}  // namespace

Logger::Logger(std::wstring loggerName, uint32_t defaultMask, std::vector<ChannelLabeler> givenLabelers,
               std::vector<LogSink> givenSinks, int32_t loggerEventLog)
    : mask(defaultMask),
      name(std::move(loggerName)),
      eventLog(loggerEventLog),
      labelers(std::move(givenLabelers)),
      sinks(std::move(givenSinks)) {
    LogStorage &storage = LogStorage::Instance();
    for (const ChannelLabelerFactory &factory : storage.labelerFactories) labelers.push_back(factory(this));
    // A sink factory may look at the storage (logFolderReady) and at the
    // fields set above; the sinks list is not complete while it runs.
    for (const LogSinkFactory &factory : storage.sinkFactories) sinks.push_back(factory(this));
    OpenMaskKey();
    lastRefresh.store(GetTickCount64());
}

Logger::~Logger() = default;

void Logger::Log(LogChannel channel, std::wstring text) {
    if (channel != LogChannel::Error && channel != LogChannel::Warning && !IsEnabled(channel)) return;
    if (!labelers.empty()) {
        // The labels and the text in one string, made with room for both, so
        // that the text is copied once and not moved up behind the labels.
        std::wstring labelled;
        labelled.reserve(text.size() + kLabelRoom);
        for (const ChannelLabeler &labeler : labelers) {
            labelled += labeler(channel);
            labelled += L' ';
        }
        labelled += text;
        text.swap(labelled);
    }
    for (const LogSink &sink : sinks) sink(this, channel, text);
}

}  // namespace kv
