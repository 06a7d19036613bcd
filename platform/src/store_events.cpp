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

// An event's id in the store: its log's number in the high 32 bits, its
// record number in the low ones (record numbers start at 1).
constexpr int64_t kRecordsPerLog = int64_t{1} << 32;
int64_t FirstId(int64_t log) { return log * kRecordsPerLog; }
int64_t LastId(int64_t log) { return FirstId(log) + kRecordsPerLog - 1; }

// The number of the log of folded name `logFold` (*number 0 when it has
// none). A log keeps its number for the store's life, so a number known to be
// committed is kept: `committed` when nothing of the transaction the lookup
// runs in (if any) came before it.
DWORD FindEventLog(Connection &connection, const std::string &logFold, bool committed, int64_t *number) {
    auto kept = connection.eventLogs.find(logFold);
    if (kept != connection.eventLogs.end()) {
        *number = kept->second;
        return ERROR_SUCCESS;
    }
    Statement find(connection, kFindEventLog);
    int rc = find.BindKept(1, logFold).Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return find.Error();
    *number = rc == SQLITE_ROW ? find.Int(0) : 0;
    if (*number != 0 && committed) connection.eventLogs.emplace(logFold, *number);
    return ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Event log.
DWORD AppendEvent(Event *event) {
    return WriteLog([&](Connection &connection) -> DWORD {
        // The texts live until the statements' scopes end: bound without a copy.
        const std::string logFold = Folded(event->log);
        int64_t log = 0;
        if (DWORD error = FindEventLog(connection, logFold, connection.depth == 1, &log)) return error;
        if (log == 0) {
            // The first event of this log: the log gets the next number.
            const std::string name = Encode(event->log);
            if (DWORD error = Statement(connection, kInsertEventLog).BindKept(1, logFold).BindKept(2, name).Run()) {
                return error;
            }
            log = sqlite3_last_insert_rowid(connection.db);
            // Ids are 64 bits: the log numbers that fit them.
            if (log <= 0 || log > INT32_MAX) return ERROR_DISK_FULL;
        }
        Statement last(connection, kLastRecord);
        int rc = last.Bind(1, FirstId(log)).Bind(2, LastId(log)).Step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return last.Error();
        const int64_t id = rc == SQLITE_ROW ? last.Int(0) + 1 : FirstId(log) + 1;
        // Record numbers are 32 bits: a log that has used them all takes no more.
        if (id > LastId(log)) return ERROR_DISK_FULL;
        const std::string source = Encode(event->source);
        const std::string strings = PackStrings(event->strings);
        Statement insert(connection, kInsertEvent);
        insert.Bind(1, id).BindKept(2, source).Bind(3, event->type).Bind(4, event->category);
        insert.Bind(5, static_cast<int64_t>(event->eventId)).BindBlobKept(6, strings.data(), strings.size());
        insert.BindBlobKept(7, event->data.data(), event->data.size());
        insert.Bind(8, static_cast<int64_t>(event->timeGenerated)).Bind(9, static_cast<int64_t>(event->processId));
        if (DWORD error = insert.Bind(10, static_cast<int64_t>(event->threadId)).Run()) return error;
        event->recordNumber = static_cast<DWORD>(id - FirstId(log));
        return ERROR_SUCCESS;
    });
}

DWORD ReadEvents(std::wstring_view log, DWORD first, size_t limit, std::vector<Event> *events) {
    return WithConnection([&](Connection &connection) -> DWORD {
        int64_t number = 0;
        if (DWORD error = FindEventLog(connection, Folded(log), connection.depth == 0, &number)) return error;
        std::vector<Event> found;
        if (number == 0) {
            // No source has reported to this log yet.
            *events = std::move(found);
            return ERROR_SUCCESS;
        }
        std::wstring name;
        {
            Statement named(connection, kEventLogName);
            int rc = named.Bind(1, number).Step();
            if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_REGISTRY_CORRUPT : named.Error();
            name = named.Text(0);
        }
        Statement rows(connection, kReadEvents);
        // A limit of 0 reads them all.
        int64_t most = limit == 0 || limit > static_cast<size_t>(INT64_MAX) ? -1 : static_cast<int64_t>(limit);
        int rc = rows.Bind(1, FirstId(number) + first).Bind(2, LastId(number)).Bind(3, most).Step();
        for (; rc == SQLITE_ROW; rc = rows.Step()) {
            Event event;
            event.log = name;
            event.recordNumber = static_cast<DWORD>(rows.Int(0) - FirstId(number));
            event.source = rows.Text(1);
            event.type = static_cast<WORD>(rows.Int(2));
            event.category = static_cast<WORD>(rows.Int(3));
            event.eventId = static_cast<DWORD>(rows.Int(4));
            event.strings = UnpackStrings(rows.BlobData(5), rows.BlobSize(5));
            event.data = rows.Blob(6);
            event.timeGenerated = static_cast<DWORD>(rows.Int(7));
            event.processId = static_cast<DWORD>(rows.Int(8));
            event.threadId = static_cast<DWORD>(rows.Int(9));
            found.push_back(std::move(event));
        }
        if (rc != SQLITE_DONE) return rows.Error();
        *events = std::move(found);
        return ERROR_SUCCESS;
    });
}

DWORD ClearEvents(std::wstring_view log) {
    return WriteLog([&](Connection &connection) -> DWORD {
        int64_t number = 0;
        if (DWORD error = FindEventLog(connection, Folded(log), connection.depth == 1, &number)) return error;
        if (number == 0) return ERROR_SUCCESS;
        return Statement(connection, kClearEvents).Bind(1, FirstId(number)).Bind(2, LastId(number)).Run();
    });
}

}  // namespace kvp::store
