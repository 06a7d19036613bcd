// The store's schema: its tables, the statements on them, and what a new
// store or one of an older schema gets when a process first opens it.
#include "store_internal.h"

#include <string>

namespace kvp::store {

namespace {

// ---------------------------------------------------------------------------
// Schema and statements.
const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused: a handle to a deleted key stays dead
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, name_fold);"
    "CREATE INDEX IF NOT EXISTS keys_in_order ON keys(parent, id);"
    // A key's values lie together in the order they were made (`id` counts
    // up within the key), so that enumerating them reads one run of the
    // tree, with no look-up from an index into the table for each value.
    "CREATE TABLE IF NOT EXISTS registry_values("
    "  key_id INTEGER NOT NULL,"
    "  id INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"  // string data as text (see KeptAsText), all else as blobs
    "  PRIMARY KEY(key_id, id)) WITHOUT ROWID;"
    "CREATE UNIQUE INDEX IF NOT EXISTS registry_value_names ON registry_values(key_id, name_fold);"
    // Each event log gets a number once, the first time a source reports to
    // it; the number is never given to another log.
    "CREATE TABLE IF NOT EXISTS event_logs("
    "  id INTEGER PRIMARY KEY,"
    "  log_fold TEXT NOT NULL UNIQUE,"
    "  log TEXT NOT NULL);"
    // An event's id is its log's number times 2^32 plus its record number:
    // the events of a log are one range of the table's own integer key, in
    // record order, so adding one appends to the end of that range and
    // writes as few pages as can be (no second index, and an interior page
    // holds hundreds of keys).
    "CREATE TABLE IF NOT EXISTS log_events("
    "  id INTEGER PRIMARY KEY,"
    "  source TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  category INTEGER NOT NULL,"
    "  event_id INTEGER NOT NULL,"
    "  strings BLOB NOT NULL,"
    "  data BLOB NOT NULL,"
    "  time_generated INTEGER NOT NULL,"
    "  process_id INTEGER NOT NULL,"
    "  thread_id INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS debug_lines("
    "  sequence INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  process_id INTEGER NOT NULL,"
    "  thread_id INTEGER NOT NULL,"
    "  time_ms INTEGER NOT NULL,"
    "  text TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS creations("
    "  what_fold TEXT PRIMARY KEY,"
    "  process_id INTEGER NOT NULL,"
    "  process_start INTEGER NOT NULL);";

// What older stores kept their events in, each with the log's name in every
// row: version 2 and older in "events", version 3 in "event_records".
const char *const kOldEventTables[] = {"events", "event_records"};

// The values of a store of version 3 or older, kept in one table in the
// order of their creation across all keys (the same order within each key).
const char *const kMoveOldValues =
    "INSERT INTO registry_values(key_id, id, name, name_fold, type, data) "
    "SELECT key_id, id, name, name_fold, type, data FROM key_values;"
    "DROP TABLE key_values;";

}  // namespace

const char *const kSql[kSqlCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT nested",
    "ROLLBACK TO nested",
    "RELEASE nested",
    "SELECT name, parent FROM keys WHERE id = ?1",
    "SELECT id FROM keys WHERE parent = ?1 AND name_fold = ?2",
    "INSERT INTO keys(parent, name, name_fold) VALUES (?1, ?2, ?3)",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "DELETE FROM registry_values WHERE key_id = ?1",
    "DELETE FROM keys WHERE id = ?1",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM registry_values WHERE key_id IN tree",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM keys WHERE id IN tree",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY id",
    "SELECT name, type, data FROM registry_values WHERE key_id = ?1 AND name_fold = ?2",
    // A new value goes after the key's last; a value set again keeps its place.
    "INSERT INTO registry_values(key_id, id, name, name_fold, type, data) "
    "VALUES (?1, (SELECT COALESCE(MAX(id), 0) + 1 FROM registry_values WHERE key_id = ?1), ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key_id, name_fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM registry_values WHERE key_id = ?1 AND name_fold = ?2",
    "SELECT name, type, data FROM registry_values WHERE key_id = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM registry_values WHERE key_id = ?1 ORDER BY id",
    "SELECT name, type, data, id FROM registry_values WHERE key_id = ?1 ORDER BY id LIMIT ?3 OFFSET ?2",
    "SELECT name, type, data, id FROM registry_values WHERE key_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3",
    "SELECT id FROM event_logs WHERE log_fold = ?1",
    "INSERT INTO event_logs(log_fold, log) VALUES (?1, ?2)",
    "SELECT id FROM log_events WHERE id >= ?1 AND id <= ?2 ORDER BY id DESC LIMIT 1",
    "INSERT INTO log_events(id, source, type, category, event_id, strings, data, time_generated, process_id, "
    "thread_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
    "SELECT id, source, type, category, event_id, strings, data, time_generated, process_id, thread_id "
    "FROM log_events WHERE id >= ?1 AND id <= ?2 ORDER BY id LIMIT ?3",
    "SELECT log FROM event_logs WHERE id = ?1",
    "DELETE FROM log_events WHERE id >= ?1 AND id <= ?2",
    "INSERT INTO debug_lines(process_id, thread_id, time_ms, text) VALUES (?1, ?2, ?3, ?4)",
    "DELETE FROM debug_lines WHERE sequence <= ?1",
    "SELECT sequence, process_id, thread_id, time_ms, text FROM debug_lines WHERE sequence > ?1 "
    "ORDER BY sequence LIMIT ?2",
    "SELECT process_id, process_start FROM creations WHERE what_fold = ?1",
    "INSERT OR REPLACE INTO creations(what_fold, process_id, process_start) VALUES (?1, ?2, ?3)",
    "DELETE FROM creations WHERE what_fold = ?1",
};

namespace {

bool HasTable(sqlite3 *db, const char *name, int *rc) {
    sqlite3_stmt *find = nullptr;
    *rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &find, nullptr);
    if (*rc != SQLITE_OK) return false;
    sqlite3_bind_text(find, 1, name, -1, SQLITE_STATIC);
    int step = sqlite3_step(find);
    sqlite3_finalize(find);
    *rc = step == SQLITE_ROW || step == SQLITE_DONE ? SQLITE_OK : step;
    return step == SQLITE_ROW;
}

// The events of an older store move into the tables of the current schema,
// each log numbered as it first appears, and keep their record numbers.
int MoveOldEvents(sqlite3 *db) {
    for (const char *table : kOldEventTables) {
        int rc = SQLITE_OK;
        if (!HasTable(db, table, &rc)) {
            if (rc != SQLITE_OK) return rc;
            continue;
        }
        const std::string from = table;
        const std::string move =
            "INSERT OR IGNORE INTO event_logs(log_fold, log) SELECT log_fold, MIN(log) FROM " + from +
            " GROUP BY log_fold ORDER BY log_fold;"
            "INSERT OR IGNORE INTO log_events(id, source, type, category, event_id, strings, data, time_generated, "
            "process_id, thread_id) SELECT event_logs.id * 4294967296 + old.record, old.source, old.type, "
            "old.category, old.event_id, old.strings, old.data, old.time_generated, old.process_id, old.thread_id "
            "FROM " +
            from +
            " AS old JOIN event_logs ON event_logs.log_fold = old.log_fold "
            "WHERE old.record BETWEEN 1 AND 4294967295;"
            "DROP TABLE " +
            from + ";";
        rc = sqlite3_exec(db, move.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// kv_kept_data(type, data): the data as SetValue keeps them now (see
// KeptAsText), for the values of a store of version 5 or older, whose string
// data were all kept as their wide units.
void KeptData(sqlite3_context *context, int, sqlite3_value **arguments) {
    const DWORD type = static_cast<DWORD>(sqlite3_value_int64(arguments[0]));
    const bool blob = sqlite3_value_type(arguments[1]) == SQLITE_BLOB;
    const void *data = sqlite3_value_blob(arguments[1]);  // before its size: SQLite's order
    const size_t size = static_cast<size_t>(sqlite3_value_bytes(arguments[1]));
    if (!blob || !KeptAsText(type, size)) {
        sqlite3_result_value(context, arguments[1]);
        return;
    }
    const std::string text = EncodeUnits(data, size / sizeof(wchar_t));
    sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int KeepOldStringsAsText(sqlite3 *db) {
    int rc = sqlite3_create_function_v2(db, "kv_kept_data", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, KeptData,
                                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    const std::string update = "UPDATE registry_values SET data = kv_kept_data(type, data) WHERE type IN (" +
                               std::to_string(REG_SZ) + ", " + std::to_string(REG_EXPAND_SZ) + ", " +
                               std::to_string(REG_MULTI_SZ) + ") AND typeof(data) = 'blob'";
    rc = sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "kv_kept_data", 2, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
    return rc;
}

// The rows of an older store's tables move into the tables of the current
// schema; a table that is not there (a new store, or one that another
// process brought up to date first) has nothing to move.
int MoveOldTables(sqlite3 *db) {
    int rc = MoveOldEvents(db);
    if (rc != SQLITE_OK) return rc;
    if (HasTable(db, "key_values", &rc)) rc = sqlite3_exec(db, kMoveOldValues, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    return KeepOldStringsAsText(db);
}

}  // namespace

DWORD CreateSchema(Connection &connection) {
    if (int rc = ExecRetrying(connection.db, "BEGIN IMMEDIATE")) return ErrorOf(rc);
    int rc = sqlite3_exec(connection.db, kSchema, nullptr, nullptr, nullptr);
    // The predefined roots, and the hives under HKEY_LOCAL_MACHINE and
    // HKEY_USERS that a machine has from the start (no key can be created
    // directly under those two roots).
    struct Root {
        KeyId id;
        const wchar_t *name;
    };
    static const Root kRoots[] = {{kHKLM, L"HKEY_LOCAL_MACHINE"},
                                  {kHKCU, L"HKEY_CURRENT_USER"},
                                  {kHKCR, L"HKEY_CLASSES_ROOT"},
                                  {kHKU, L"HKEY_USERS"}};
    for (const Root &root : kRoots) {
        if (rc != SQLITE_OK) break;
        sqlite3_stmt *insert = nullptr;
        rc = sqlite3_prepare_v2(connection.db,
                                "INSERT OR IGNORE INTO keys(id, parent, name, name_fold) VALUES (?1, 0, ?2, ?3)", -1,
                                &insert, nullptr);
        if (rc != SQLITE_OK) break;
        std::string name = Encode(root.name), fold = Folded(root.name);
        sqlite3_bind_int64(insert, 1, root.id);
        sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(connection.db);
        sqlite3_finalize(insert);
    }
    struct Hive {
        KeyId root;
        const wchar_t *name;
    };
    static const Hive kHives[] = {{kHKLM, L"HARDWARE"}, {kHKLM, L"SOFTWARE"}, {kHKLM, L"SYSTEM"}, {kHKU, L".DEFAULT"}};
    for (const Hive &hive : kHives) {
        if (rc != SQLITE_OK) break;
        sqlite3_stmt *insert = nullptr;
        rc = sqlite3_prepare_v2(connection.db,
                                "INSERT OR IGNORE INTO keys(parent, name, name_fold) VALUES (?1, ?2, ?3)", -1, &insert,
                                nullptr);
        if (rc != SQLITE_OK) break;
        std::string name = Encode(hive.name), fold = Folded(hive.name);
        sqlite3_bind_int64(insert, 1, hive.root);
        sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(connection.db);
        sqlite3_finalize(insert);
    }
    if (rc == SQLITE_OK) rc = MoveOldTables(connection.db);
    if (rc == SQLITE_OK) {
        std::string version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
        rc = sqlite3_exec(connection.db, version.c_str(), nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        sqlite3_exec(connection.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return ErrorOf(rc);
    }
    return ErrorOf(ExecRetrying(connection.db, "COMMIT"));
}

}  // namespace kvp::store
