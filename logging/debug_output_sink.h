// The debug-output sink: a logger's records handed to the system debugger,
// for a developer watching the spooler with a debugger or a viewer.
#pragma once

#include "logging/log_sink.h"

namespace kv {

// The third sink of every logger. Error and Warning records always reach the
// debugger; every other record only while the logger's mask has DebugOutput.
// The text goes out exactly as received: no line end, time or process added.
LogSink MakeDebugOutputSink(Logger *logger);

}  // namespace kv
