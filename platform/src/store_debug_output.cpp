// The debug-output channel's lines in the store.
#include "store_internal.h"

namespace kvp::store {

namespace {

// The debug channel keeps the most recent lines only, as a debug-output
// viewer's buffer does; older ones are dropped in batches.
constexpr int64_t kDebugLinesKept = 65536;
constexpr int64_t kDebugTrimEvery = 1024;

}  // namespace

// ---------------------------------------------------------------------------
// Debug-output channel.
DWORD AppendDebugLine(DebugLine *line) {
    return WriteLog([&](Connection &connection) -> DWORD {
        Statement insert(connection, kInsertDebugLine);
        insert.Bind(1, static_cast<int64_t>(line->processId)).Bind(2, static_cast<int64_t>(line->threadId));
        if (DWORD error = insert.Bind(3, line->timeMs).Bind(4, Encode(line->text)).Run()) return error;
        int64_t sequence = sqlite3_last_insert_rowid(connection.db);
        if (sequence % kDebugTrimEvery == 0 && sequence > kDebugLinesKept) {
            if (DWORD error = Statement(connection, kTrimDebugLines).Bind(1, sequence - kDebugLinesKept).Run()) {
                return error;
            }
        }
        line->sequence = sequence;
        return ERROR_SUCCESS;
    });
}

DWORD ReadDebugLines(int64_t afterSequence, size_t limit, std::vector<DebugLine> *lines) {
    return WithConnection([&](Connection &connection) -> DWORD {
        std::vector<DebugLine> found;
        Statement rows(connection, kReadDebugLines);
        int64_t most = limit == 0 || limit > static_cast<size_t>(INT64_MAX) ? -1 : static_cast<int64_t>(limit);
        int rc = rows.Bind(1, afterSequence).Bind(2, most).Step();
        for (; rc == SQLITE_ROW; rc = rows.Step()) {
            DebugLine line;
            line.sequence = rows.Int(0);
            line.processId = static_cast<DWORD>(rows.Int(1));
            line.threadId = static_cast<DWORD>(rows.Int(2));
            line.timeMs = rows.Int(3);
            line.text = rows.Text(4);
            found.push_back(std::move(line));
        }
        if (rc != SQLITE_DONE) return rows.Error();
        *lines = std::move(found);
        return ERROR_SUCCESS;
    });
}

}  // namespace kvp::store
