// The event log's rows in the store.
#include "store_internal.h"

#include <algorithm>

namespace kvp::store {

namespace {

// Event strings are kept in one blob: each string as its byte length
// (32 bits, little-endian) followed by its encoded bytes.
std::string PackStrings(const std::vector<std::wstring> &strings) {
    std::string packed;
    for (const std::wstring &s : strings) {
        std::string bytes = Encode(s);
        uint32_t size = static_cast<uint32_t>(bytes.size());
        for (int i = 0; i < 4; ++i) packed.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
        packed += bytes;
    }
    return packed;
}

std::vector<std::wstring> UnpackStrings(const unsigned char *bytes, size_t size) {
    std::vector<std::wstring> strings;
    size_t i = 0;
    while (i + 4 <= size) {
        uint32_t length = bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (uint32_t(bytes[i + 3]) << 24);
        i += 4;
        length = static_cast<uint32_t>(std::min<size_t>(length, size - i));
        strings.push_back(Decode(bytes + i, length));
        i += length;
    }
    return strings;
}

}  // namespace

// ---------------------------------------------------------------------------
// Event log.
DWORD AppendEvent(Event *event) {
    return WriteLog([&](Connection &connection) -> DWORD {
        // The texts live until the statements' scopes end: bound without a copy.
        const std::string logFold = Folded(event->log);
        const std::string log = Encode(event->log);
        const std::string source = Encode(event->source);
        const std::string strings = PackStrings(event->strings);
        Statement next(connection, kNextRecord);
        if (next.BindKept(1, logFold).Step() != SQLITE_ROW) return next.Error();
        int64_t record = next.Int(0);
        Statement insert(connection, kInsertEvent);
        insert.BindKept(1, log).BindKept(2, logFold).Bind(3, record).BindKept(4, source);
        insert.Bind(5, event->type).Bind(6, event->category).Bind(7, static_cast<int64_t>(event->eventId));
        insert.BindBlobKept(8, strings.data(), strings.size()).BindBlobKept(9, event->data.data(), event->data.size());
        insert.Bind(10, static_cast<int64_t>(event->timeGenerated)).Bind(11, static_cast<int64_t>(event->processId));
        if (DWORD error = insert.Bind(12, static_cast<int64_t>(event->threadId)).Run()) return error;
        event->recordNumber = static_cast<DWORD>(record);
        return ERROR_SUCCESS;
    });
}

DWORD ReadEvents(std::wstring_view log, DWORD first, size_t limit, std::vector<Event> *events) {
    return WithConnection([&](Connection &connection) -> DWORD {
        std::vector<Event> found;
        Statement rows(connection, kReadEvents);
        // A limit of 0 reads them all.
        int64_t most = limit == 0 || limit > static_cast<size_t>(INT64_MAX) ? -1 : static_cast<int64_t>(limit);
        int rc = rows.Bind(1, Folded(log)).Bind(2, static_cast<int64_t>(first)).Bind(3, most).Step();
        for (; rc == SQLITE_ROW; rc = rows.Step()) {
            Event event;
            event.log = rows.Text(0);
            event.recordNumber = static_cast<DWORD>(rows.Int(1));
            event.source = rows.Text(2);
            event.type = static_cast<WORD>(rows.Int(3));
            event.category = static_cast<WORD>(rows.Int(4));
            event.eventId = static_cast<DWORD>(rows.Int(5));
            event.strings = UnpackStrings(rows.BlobData(6), rows.BlobSize(6));
            event.data = rows.Blob(7);
            event.timeGenerated = static_cast<DWORD>(rows.Int(8));
            event.processId = static_cast<DWORD>(rows.Int(9));
            event.threadId = static_cast<DWORD>(rows.Int(10));
            found.push_back(std::move(event));
        }
        if (rc != SQLITE_DONE) return rows.Error();
        *events = std::move(found);
        return ERROR_SUCCESS;
    });
}

DWORD ClearEvents(std::wstring_view log) {
    return WriteLog(
        [&](Connection &connection) { return Statement(connection, kClearEvents).Bind(1, Folded(log)).Run(); });
}

}  // namespace kvp::store
