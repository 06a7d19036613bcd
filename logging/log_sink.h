// The callable types that plug outputs and labels into a logger.
#pragma once

#include <functional>
#include <string>

#include "logging/log_channel.h"

namespace kv {

class Logger;

// One output of a logger. Copies share the state the output needs (a
// handle, a path, a buffer); a sink guards that state itself, since one
// logger's sinks are called from several threads at once.
using LogSink = std::function<void(Logger *logger, LogChannel channel, const std::wstring &text)>;
// Called while the logger is being constructed: name, eventLog and the
// default mask are set, the mask key is not open yet.
using LogSinkFactory = std::function<LogSink(Logger *logger)>;

// Gives the text put in front of a record for its channel.
using ChannelLabeler = std::function<std::wstring(LogChannel channel)>;
using ChannelLabelerFactory = std::function<ChannelLabeler(Logger *logger)>;

}  // namespace kv
