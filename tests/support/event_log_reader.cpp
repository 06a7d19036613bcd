#include "support/event_log_reader.h"

#include <cstring>

namespace kvtest {

std::vector<LoggedEvent> ReadEventsOf(HANDLE log, const std::wstring &source) {
    std::vector<LoggedEvent> events;
    std::vector<BYTE> buffer(0x10000);
    DWORD read = 0;
    DWORD needed = 0;
    while (ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &read, &needed)) {
        for (DWORD at = 0; at < read;) {
            EVENTLOGRECORD header;
            std::memcpy(&header, buffer.data() + at, sizeof(header));
            LoggedEvent event;
            event.recordNumber = header.RecordNumber;
            event.eventId = header.EventID;
            event.type = header.EventType;
            event.category = header.EventCategory;
            event.source = reinterpret_cast<const wchar_t *>(buffer.data() + at + sizeof(EVENTLOGRECORD));
            const auto *text = reinterpret_cast<const wchar_t *>(buffer.data() + at + header.StringOffset);
            for (WORD i = 0; i < header.NumStrings; ++i) {
                event.strings.emplace_back(text);
                text += event.strings.back().size() + 1;
            }
            event.dataLength = header.DataLength;
            if (event.source == source) events.push_back(std::move(event));
            at += header.Length;
        }
    }
    return events;
}

std::vector<LoggedEvent> EventsOf(const wchar_t *logName, const std::wstring &source, EventLogEnd *end) {
    EventLogEnd ended;
    std::vector<LoggedEvent> events;
    kv::unique_event_log log(OpenEventLogW(nullptr, logName));
    ended.opened = static_cast<bool>(log);
    if (log) events = ReadEventsOf(log.get(), source);
    ended.lastError = GetLastError();
    if (end != nullptr) *end = ended;
    return events;
}

std::vector<LoggedEvent> ApplicationEventsOf(const std::wstring &source) { return EventsOf(L"Application", source); }

size_t CountEventsWithText(const std::vector<LoggedEvent> &events, const std::wstring &text) {
    size_t count = 0;
    for (const LoggedEvent &event : events) {
        if (event.strings.size() == 1 && event.strings[0] == text) ++count;
    }
    return count;
}

}  // namespace kvtest
