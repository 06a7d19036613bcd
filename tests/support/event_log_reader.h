// The Application log as an event viewer reads it, for tests that check what
// a call reported.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace kvtest {

// One event, taken apart.
struct LoggedEvent {
    DWORD recordNumber = 0;
    DWORD eventId = 0;
    WORD type = 0;
    WORD category = 0;
    std::wstring source;
    std::vector<std::wstring> strings;
    DWORD dataLength = 0;
};

// How a read of a log ended: whether the log opened, and the last error the
// read left (ERROR_HANDLE_EOF after the last record; the open's error when
// the log did not open).
struct EventLogEnd {
    bool opened = false;
    DWORD lastError = 0;
};

// The events of `source` still to read through the open `log`, oldest
// first, up to the log's end or the first read that fails.
std::vector<LoggedEvent> ReadEventsOf(HANDLE log, const std::wstring &source);
// Every event of `source` in the log `logName`, oldest first; `end`, when
// given, says how the read ended.
std::vector<LoggedEvent> EventsOf(const wchar_t *logName, const std::wstring &source, EventLogEnd *end = nullptr);
// Every event of `source` in the Application log, oldest first.
std::vector<LoggedEvent> ApplicationEventsOf(const std::wstring &source);
// How many of them carry exactly `text` as their one string.
size_t CountEventsWithText(const std::vector<LoggedEvent> &events, const std::wstring &text);

}  // namespace kvtest
