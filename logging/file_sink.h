// The file sink: a logger's records kept as UTF-16LE text in
// "C:\Log Files\<logger name>.txt", while the logger's mask has FileOutput.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "logging/log_sink.h"

namespace kv {

// The second sink of every logger. Makes sure, once per thread's log
// storage, that the log folder exists. Every record that passes the sink's
// FileOutput test joins the sink's history, and after each record the file
// holds that whole history followed by one null character.
LogSink MakeFileSink(Logger *logger);

// The time at the front of a record: what the Windows C runtime's "%c %Z"
// gives in its default locale, "12/18/26 21:55:50" (month/day/two-digit
// year, 24-hour time), one space and the name of the local time zone. Both
// targets write the same characters apart from the zone's name.
std::wstring FileRecordTime(std::time_t when);

// Appends text as UTF-16 little-endian bytes; characters above U+FFFF become
// surrogate pairs where wide text is 32-bit.
void AppendUtf16Le(std::string *bytes, std::wstring_view text);

}  // namespace kv
