// The event-log sink: a logger's records reported to the Windows event log
// under an event source named after the logger, and the registration of such
// a source in the registry.
#pragma once

#include <string>

#include "logging/log_sink.h"
#include "platform/win32.h"

namespace kv {

// The first sink of every logger. Registers the logger's event source
// (creating its registry key with the message-file values when the key is
// new) and reports each record that passes as one event.
LogSink MakeEventLogSink(Logger *logger);

// Creates or opens the "Application" source key of sourceName; a key made
// now gets the message-file values, and a "System" key of the same name is
// removed. True when the key could be created or opened.
bool RegisterEventLogSource(LPCWSTR sourceName);

// The event identifiers, by log (0 "Application", 1 "System") and by the
// record's channel.
DWORD EventIdentifier(int32_t eventLog, LogChannel channel);
WORD EventType(LogChannel channel);

}  // namespace kv
