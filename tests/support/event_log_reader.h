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
    std::wstring source;
    std::vector<std::wstring> strings;
};

// Every event of `source` in the Application log, oldest first.
std::vector<LoggedEvent> ApplicationEventsOf(const std::wstring &source);
// How many of them carry exactly `text` as their one string.
size_t CountEventsWithText(const std::vector<LoggedEvent> &events, const std::wstring &text);

}  // namespace kvtest
