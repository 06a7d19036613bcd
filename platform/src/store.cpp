// The machine store on SQLite: "<machine root>/store.db".
//
// One connection per process, opened on first use and guarded by one
// recursive mutex: a thread holds it for a whole transaction, so the store
// calls that a transaction body makes on the same thread join that
// transaction (as savepoints), while other threads of the process wait.
// Other processes are kept apart by SQLite itself: WAL journal, busy waits
// bounded per call (kBusyBoundMs, then ERROR_BUSY), and every write
// transaction begun with BEGIN IMMEDIATE (a write that starts as a read could
// meet a writer of another process and fail at once instead of waiting).
// Opening the store writes nothing unless the store is new or of an older
// schema, so readers never queue behind writers. A store that cannot be read
// answers what Windows answers for such a hive: ERROR_ACCESS_DENIED without
// the right to read it, ERROR_BADDB for a file that is no store (or is
// empty), ERROR_REGISTRY_CORRUPT for a store whose structure is damaged.
// Statements are prepared once per connection.
//
// A child made by fork() never touches the connection it inherits: SQLite
// connections must not cross fork(), so the child opens its own.
//
// Reads of keys and values are answered from a per-process cache when no
// write of any process on the machine has begun since the answer was read.
// Every process that uses the machine maps one small shared file beside the
// database ("store.db-changes") holding two counters: the registry writes in
// progress, and the registry writes finished. A write counts itself in before
// it begins and counts itself finished after it committed or rolled back; a
// cached answer is used only while no write is in progress and the finished
// count is the one it was read under. The check is two loads of shared
// memory, and each thread keeps a cache of its own, so a hit takes no lock
// at all: readers on many threads do not wait for each other or for the
// connection. Behind the threads' caches one table of the process, under a
// lock of its own, holds the answers any thread read, so a new thread does
// not go to the database for what another one already read. A process that
// dies in the middle of a write leaves it counted in progress; the next
// reader that finds no living writer holding the counters' file clears the
// count (see ClearDeadWriters), so a dead writer costs the caches nothing
// for long. Every writer of the store goes through this file's functions.
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

#include "machine.h"
#include "text.h"

namespace kvp::store {

namespace {

// ---------------------------------------------------------------------------
// Text in the store: UTF-8 as far as the text is valid Unicode, and the same
// byte patterns extended to any other wide unit (lone surrogates, values past
// U+10FFFF), so every wide string comes back exactly as it went in.
void AppendUnit(std::string *out, uint32_t u) {
    if (u < 0x80) {
        out->push_back(static_cast<char>(u));
        return;
    }
    int continuation = u < 0x800 ? 1 : u < 0x10000 ? 2 : u < 0x200000 ? 3 : u < 0x4000000 ? 4 : u < 0x80000000u ? 5 : 6;
    static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    out->push_back(static_cast<char>(kLead[continuation] | (continuation < 6 ? (u >> (6 * continuation)) : 0)));
    for (int i = continuation - 1; i >= 0; --i) out->push_back(static_cast<char>(0x80 | ((u >> (6 * i)) & 0x3F)));
}

std::string Encode(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) AppendUnit(&out, static_cast<uint32_t>(c));
    return out;
}

std::wstring Decode(const unsigned char *bytes, size_t size) {
    std::wstring out;
    out.reserve(size);
    size_t i = 0;
    while (i < size) {
        unsigned char lead = bytes[i++];
        int continuation = lead < 0xC0   ? 0
                           : lead < 0xE0 ? 1
                           : lead < 0xF0 ? 2
                           : lead < 0xF8 ? 3
                           : lead < 0xFC ? 4
                           : lead < 0xFE ? 5
                                         : 6;
        uint32_t u = continuation == 0 ? lead : continuation == 6 ? 0 : (lead & (0x7F >> (continuation + 1)));
        for (int k = 0; k < continuation && i < size; ++k) u = (u << 6) | (bytes[i++] & 0x3F);
        out.push_back(static_cast<wchar_t>(u));
    }
    return out;
}

std::string Folded(std::wstring_view name) { return Encode(FoldCase(name)); }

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

std::vector<std::wstring_view> SplitPath(std::wstring_view path) {
    std::vector<std::wstring_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L'\\', start);
        if (end == std::wstring_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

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
    "CREATE TABLE IF NOT EXISTS key_values("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"  // order of creation
    "  key_id INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS values_by_name ON key_values(key_id, name_fold);"
    "CREATE INDEX IF NOT EXISTS values_in_order ON key_values(key_id, id);"
    // Events are kept in the order of their record numbers per log, with
    // nothing beside the one tree: adding one writes as few pages as can be.
    "CREATE TABLE IF NOT EXISTS event_records("
    "  log_fold TEXT NOT NULL,"
    "  record INTEGER NOT NULL,"
    "  log TEXT NOT NULL,"
    "  source TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  category INTEGER NOT NULL,"
    "  event_id INTEGER NOT NULL,"
    "  strings BLOB NOT NULL,"
    "  data BLOB NOT NULL,"
    "  time_generated INTEGER NOT NULL,"
    "  process_id INTEGER NOT NULL,"
    "  thread_id INTEGER NOT NULL,"
    "  PRIMARY KEY(log_fold, record)) WITHOUT ROWID;"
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

// The schema's version (SQLite's user_version): a store of an older version
// gets what it lacks when a process first opens it.
constexpr int kSchemaVersion = 3;

// What a store of version 2 or older kept its events in.
const char *const kOldEventTable = "events";

constexpr int kCheckpointPages = 4000;

// The debug channel keeps the most recent lines only, as a debug-output
// viewer's buffer does; older ones are dropped in batches.
constexpr int64_t kDebugLinesKept = 65536;
constexpr int64_t kDebugTrimEvery = 1024;

enum Sql {
    kBegin,
    kCommit,
    kRollback,
    kSavepoint,
    kRollbackToSavepoint,
    kReleaseSavepoint,
    kKeyRow,
    kFindChild,
    kInsertKey,
    kHasChildren,
    kDeleteKeyValues,
    kDeleteKeyRow,
    kDeleteTreeValues,
    kDeleteTreeKeys,
    kEnumKey,
    kAllSubKeys,
    kFindValue,
    kUpsertValue,
    kDeleteValue,
    kEnumValue,
    kAllValues,
    kNextRecord,
    kInsertEvent,
    kReadEvents,
    kClearEvents,
    kInsertDebugLine,
    kTrimDebugLines,
    kReadDebugLines,
    kFindCreation,
    kInsertCreation,
    kDeleteCreation,
    kSqlCount
};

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
    "DELETE FROM key_values WHERE key_id = ?1",
    "DELETE FROM keys WHERE id = ?1",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM key_values WHERE key_id IN tree",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM keys WHERE id IN tree",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY id",
    "SELECT name, type, data FROM key_values WHERE key_id = ?1 AND name_fold = ?2",
    "INSERT INTO key_values(key_id, name, name_fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key_id, name_fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM key_values WHERE key_id = ?1 AND name_fold = ?2",
    "SELECT name, type, data FROM key_values WHERE key_id = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM key_values WHERE key_id = ?1 ORDER BY id",
    "SELECT COALESCE(MAX(record), 0) + 1 FROM event_records WHERE log_fold = ?1",
    "INSERT INTO event_records(log, log_fold, record, source, type, category, event_id, strings, data, time_generated, "
    "process_id, thread_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
    "SELECT log, record, source, type, category, event_id, strings, data, time_generated, process_id, thread_id "
    "FROM event_records WHERE log_fold = ?1 AND record >= ?2 ORDER BY record LIMIT ?3",
    "DELETE FROM event_records WHERE log_fold = ?1",
    "INSERT INTO debug_lines(process_id, thread_id, time_ms, text) VALUES (?1, ?2, ?3, ?4)",
    "DELETE FROM debug_lines WHERE sequence <= ?1",
    "SELECT sequence, process_id, thread_id, time_ms, text FROM debug_lines WHERE sequence > ?1 "
    "ORDER BY sequence LIMIT ?2",
    "SELECT process_id, process_start FROM creations WHERE what_fold = ?1",
    "INSERT OR REPLACE INTO creations(what_fold, process_id, process_start) VALUES (?1, ?2, ?3)",
    "DELETE FROM creations WHERE what_fold = ?1",
};

DWORD ErrorOf(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return ERROR_SUCCESS;
        case SQLITE_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_FULL:
            return ERROR_DISK_FULL;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        case SQLITE_CANTOPEN:
            return ERROR_CANTOPEN;
        case SQLITE_IOERR:
            return ERROR_CANTWRITE;
        // A file that is no store at all, or a store whose structure is
        // damaged: what Windows answers for a damaged hive.
        case SQLITE_NOTADB:
            return ERROR_BADDB;
        case SQLITE_CORRUPT:
            return ERROR_REGISTRY_CORRUPT;
        default:
            return ERROR_CANTREAD;
    }
}

bool IsBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// Every layer call waits for a busy store until one deadline, kBusyBoundMs
// after the call began (the outermost store call of the thread sets it):
// SQLite's busy handler and the statements that SQLite answers busy at once
// (a snapshot gone stale, a store being recovered) both stop there, and the
// call answers ERROR_BUSY.
thread_local std::chrono::steady_clock::time_point t_busyDeadline;
thread_local int t_storeCalls = 0;

class BusyDeadline {
public:
    BusyDeadline() {
        if (t_storeCalls++ == 0) {
            t_busyDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyBoundMs);
        }
    }
    ~BusyDeadline() { --t_storeCalls; }
    BusyDeadline(const BusyDeadline &) = delete;
    BusyDeadline &operator=(const BusyDeadline &) = delete;
};

// Sleeps a little before another attempt; false once the deadline passed.
bool WaitOnceMore(int attempt) {
    auto now = std::chrono::steady_clock::now();
    if (now >= t_busyDeadline) return false;
    auto pause = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(std::min(attempt + 1, 10)),
                                                              t_busyDeadline - now);
    std::this_thread::sleep_for(pause);
    return true;
}

int BusyHandler(void *, int attempt) { return WaitOnceMore(attempt) ? 1 : 0; }

class BusyRetry {
public:
    bool Again(int rc) { return IsBusy(rc) && WaitOnceMore(attempts_++); }

private:
    int attempts_ = 0;
};

struct Connection {
    sqlite3 *db = nullptr;
    sqlite3_stmt *statements[kSqlCount] = {};
    std::recursive_mutex mutex;
    int depth = 0;  // transactions open on the thread that holds `mutex`
};

int ExecRetrying(sqlite3 *db, const char *sql) {
    BusyRetry retry;
    int rc;
    do rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    while (retry.Again(rc));
    return rc;
}

// A cached statement in use: reset and unbound again when the scope ends.
class Statement {
public:
    Statement(Connection &connection, Sql which) : connection_(connection) {
        sqlite3_stmt *&cached = connection.statements[which];
        if (cached == nullptr) {
            rc_ = sqlite3_prepare_v3(connection.db, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &cached, nullptr);
        }
        stmt_ = cached;
    }
    ~Statement() {
        if (stmt_ == nullptr) return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &Bind(int index, int64_t number) {
        if (Ok()) rc_ = sqlite3_bind_int64(stmt_, index, number);
        return *this;
    }
    Statement &Bind(int index, const std::string &text) {
        if (Ok()) rc_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &BindBlob(int index, const void *data, size_t size) {
        // A zero-length blob, never NULL: the columns are NOT NULL.
        if (Ok()) rc_ = sqlite3_bind_blob64(stmt_, index, size ? data : "", size, SQLITE_TRANSIENT);
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error. Outside a transaction a busy
    // database is waited for; inside one this connection already holds the
    // write lock.
    int Step() {
        if (!Ok()) return rc_;
        BusyRetry retry;
        do {
            rc_ = sqlite3_step(stmt_);
            if (rc_ == SQLITE_ROW || rc_ == SQLITE_DONE || connection_.depth > 0) break;
            sqlite3_reset(stmt_);
        } while (retry.Again(rc_));
        return rc_;
    }
    // Runs a statement that returns no rows.
    DWORD Run() {
        int rc = Step();
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : ErrorOf(rc);
    }
    DWORD Error() const { return ErrorOf(rc_); }

    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::wstring Text(int column) const {
        const unsigned char *text = sqlite3_column_text(stmt_, column);
        return Decode(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    const unsigned char *BlobData(int column) const {
        return static_cast<const unsigned char *>(sqlite3_column_blob(stmt_, column));
    }
    size_t BlobSize(int column) const { return static_cast<size_t>(sqlite3_column_bytes(stmt_, column)); }
    std::vector<uint8_t> Blob(int column) const {
        const unsigned char *data = BlobData(column);
        return std::vector<uint8_t>(data, data + BlobSize(column));
    }

private:
    bool Ok() const { return stmt_ != nullptr && (rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE); }

    Connection &connection_;
    sqlite3_stmt *stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// ---------------------------------------------------------------------------
// The machine's change counters, shared by every process (see the top).
struct ChangeCounters {
    std::atomic<uint64_t> writesInProgress;
    std::atomic<uint64_t> writesFinished;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counters live in memory shared between processes");

std::atomic<ChangeCounters *> g_counters{nullptr};

// Who is counted in: every process holds a shared lock (flock) on the
// counters' file through `g_writerLock` for as long as one of its writes is
// counted in progress, and the kernel drops that lock when the process dies.
// `g_probeLock` is a second open of the same file: when the exclusive lock
// can be taken through it, no living process is counted in, so whatever the
// in-progress count still says was left by dead writers and is cleared.
// Each is an open file description of its own, so the two locks of one
// process exclude each other as those of two processes do.
int g_writerLock = -1;
int g_probeLock = -1;
std::mutex g_probeMutex;  // one probe at a time on the process's description

int OpenCountersFile(const std::string &path) { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }

int Flock(int file, int operation) {
    int rc;
    do rc = flock(file, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

std::string CountersPath() { return MachineRoot() + "/store.db-changes"; }

// Maps the counters' file, making it when it is not there yet (a new file
// reads as zeros). Once mapped it stays mapped for the process's life.
DWORD MapChangeCounters() {
    if (g_counters.load(std::memory_order_acquire) != nullptr) return ERROR_SUCCESS;
    std::string path = CountersPath();
    int file = OpenCountersFile(path);
    if (file < 0) return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    struct stat status = {};
    bool sized = fstat(file, &status) == 0 &&
                 (status.st_size >= static_cast<off_t>(sizeof(ChangeCounters)) ||
                  ftruncate(file, static_cast<off_t>(sizeof(ChangeCounters))) == 0);
    void *mapped = sized ? mmap(nullptr, sizeof(ChangeCounters), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0)
                         : MAP_FAILED;
    int probe = mapped != MAP_FAILED ? OpenCountersFile(path) : -1;
    if (probe < 0) {
        if (mapped != MAP_FAILED) munmap(mapped, sizeof(ChangeCounters));
        close(file);
        return ERROR_CANTOPEN;
    }
    g_writerLock = file;
    g_probeLock = probe;
    g_counters.store(static_cast<ChangeCounters *>(mapped), std::memory_order_release);
    return ERROR_SUCCESS;
}

// After fork(): the child's copies of the two descriptions are the parent's
// own, so the child opens the file again (the parent's locks stay its own).
void ReopenCounterLocksInChild() {
    if (g_writerLock < 0) return;
    close(g_writerLock);
    close(g_probeLock);
    g_writerLock = OpenCountersFile(CountersPath());
    g_probeLock = OpenCountersFile(CountersPath());
}

// Clears an in-progress count that only dead writers hold up (see above).
// The counts are changed under the exclusive lock, which no living writer
// can hold beside; the finished count moves on, since a writer that died
// after its commit left answers cached before it out of date.
void ClearDeadWriters(ChangeCounters *counters) {
    std::lock_guard<std::mutex> hold(g_probeMutex);
    if (g_probeLock < 0 || Flock(g_probeLock, LOCK_EX | LOCK_NB) != 0) return;
    if (counters->writesInProgress.load(std::memory_order_seq_cst) != 0) {
        counters->writesFinished.fetch_add(1, std::memory_order_seq_cst);
        counters->writesInProgress.store(0, std::memory_order_seq_cst);
    }
    Flock(g_probeLock, LOCK_UN);
}

// Counts one registry write from before it begins until after it ended, on
// every path (a body that throws included). A process makes one counted
// write at a time (they run under its connection's mutex).
class CountedWrite {
public:
    CountedWrite() : counters_(g_counters.load(std::memory_order_acquire)) {
        if (counters_ == nullptr) return;
        if (g_writerLock >= 0) Flock(g_writerLock, LOCK_SH);
        counters_->writesInProgress.fetch_add(1, std::memory_order_seq_cst);
    }
    ~CountedWrite() {
        if (counters_ == nullptr) return;
        counters_->writesFinished.fetch_add(1, std::memory_order_seq_cst);
        counters_->writesInProgress.fetch_sub(1, std::memory_order_seq_cst);
        if (g_writerLock >= 0) Flock(g_writerLock, LOCK_UN);
    }
    CountedWrite(const CountedWrite &) = delete;
    CountedWrite &operator=(const CountedWrite &) = delete;

private:
    ChangeCounters *counters_;
};

// What a cached read answered: its error code and whichever result it has.
struct CachedAnswer {
    DWORD error = ERROR_SUCCESS;
    KeyId key = kNoKey;
    int64_t number = 0;
    bool exists = false;
    std::wstring text;
    Value value;
    std::vector<Value> values;
    std::vector<std::wstring> names;
};

// Answers kept under one finished-write count; an answer read under an
// older count is never kept, and a newer one empties the table first.
class AnswerTable {
public:
    bool Find(uint64_t generation, const std::wstring &key, CachedAnswer *answer) const {
        if (generation != generation_) return false;
        auto found = answers_.find(key);
        if (found == answers_.end()) return false;
        *answer = found->second;
        return true;
    }

    void Keep(uint64_t generation, const std::wstring &key, const CachedAnswer &answer) {
        if (generation != generation_) {
            if (filled_ && generation < generation_) return;
            answers_.clear();
            generation_ = generation;
            filled_ = true;
        }
        if (answers_.size() >= kMostAnswers) answers_.clear();
        answers_.insert_or_assign(key, answer);
    }

private:
    static constexpr size_t kMostAnswers = 4096;

    uint64_t generation_ = 0;
    bool filled_ = false;
    std::unordered_map<std::wstring, CachedAnswer> answers_;
};

class ReadCache {
public:
    // The finished-write count under which a read may use and fill the
    // cache; false while a write is in progress anywhere on the machine.
    static bool Usable(uint64_t *generation) {
        ChangeCounters *counters = g_counters.load(std::memory_order_acquire);
        if (counters == nullptr) return false;
        if (counters->writesInProgress.load(std::memory_order_seq_cst) != 0) {
            ClearDeadWriters(counters);
            if (counters->writesInProgress.load(std::memory_order_seq_cst) != 0) return false;
        }
        *generation = counters->writesFinished.load(std::memory_order_seq_cst);
        return true;
    }

    ~ReadCache() { t_cacheGone = true; }

    bool Find(uint64_t generation, const std::wstring &key, CachedAnswer *answer) const {
        return answers_.Find(generation, key, answer);
    }
    void Keep(uint64_t generation, const std::wstring &key, const CachedAnswer &answer) {
        answers_.Keep(generation, key, answer);
    }

    // Set when the thread's cache is gone (the thread is ending): layer
    // calls made after that read the store directly.
    static thread_local bool t_cacheGone;

    // The subkeys or values of the keys the thread enumerates, each read
    // whole at its first index and used for the next ones while the
    // generation holds, so that enumerating n entries reads the key once,
    // not n times. Several keys at once, for a program that walks a tree by
    // index (the enumeration of a key goes on after that of each subkey).
    template <typename Item>
    struct Listing {
        KeyId key = kNoKey;
        uint64_t generation = 0;
        bool keyExists = false;
        std::vector<Item> items;
    };
    template <typename Item>
    class Listings {
    public:
        // The listing of `key`, or null when there is none of that generation.
        Listing<Item> *Find(KeyId key, uint64_t generation) {
            for (Listing<Item> &listing : kept_) {
                if (listing.key == key && listing.generation == generation) return &listing;
            }
            return nullptr;
        }
        // Room for the listing of `key`, the one used longest ago given up
        // when all are taken.
        Listing<Item> *Make(KeyId key) {
            Drop(key);
            if (kept_.size() >= kMostKept) kept_.erase(kept_.begin());
            kept_.emplace_back();
            kept_.back().key = key;
            return &kept_.back();
        }
        void Drop(KeyId key) {
            for (auto listing = kept_.begin(); listing != kept_.end(); ++listing) {
                if (listing->key == key) {
                    kept_.erase(listing);
                    return;
                }
            }
        }

    private:
        static constexpr size_t kMostKept = 32;
        std::vector<Listing<Item>> kept_;  // the one made last at the end
    };
    Listings<std::wstring> subKeys;
    Listings<Value> values;

private:
    AnswerTable answers_;
};

thread_local bool ReadCache::t_cacheGone = false;
thread_local ReadCache t_readCache;

// The calling thread's cache, or null once it is gone.
ReadCache *ThreadReadCache() { return ReadCache::t_cacheGone ? nullptr : &t_readCache; }

// The answers of all the process's threads, under the same rules. A thread
// asks here only when its own cache lacks an answer (a new thread, or the
// first read after a write), so a new thread learns what others read
// without queueing for the database, and the lock is rarely contended.
struct SharedAnswers {
    std::mutex lock;
    AnswerTable answers;
};

// Never destroyed: layer calls made while the process exits still read.
SharedAnswers &TheSharedAnswers() {
    static SharedAnswers *shared = new SharedAnswers;
    return *shared;
}

// Only answers that follow from the store's content are kept; a busy or
// failing database is asked again next time.
bool IsContentAnswer(DWORD error) {
    return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND || error == ERROR_KEY_DELETED;
}

// The cache's key of one read: what it reads, the key id and the folded
// name, built in one pass (it is made for every cached read, hit or miss).
std::wstring CacheKey(char what, KeyId key, std::wstring_view name) {
    static_assert(sizeof(KeyId) == 2 * sizeof(uint32_t), "a key id takes two units of the cache key");
    std::wstring text;
    text.reserve(3 + name.size());
    text.push_back(static_cast<wchar_t>(what));
    uint64_t id = static_cast<uint64_t>(key);
    text.push_back(static_cast<wchar_t>(static_cast<uint32_t>(id)));
    text.push_back(static_cast<wchar_t>(static_cast<uint32_t>(id >> 32)));
    for (wchar_t c : name) text.push_back(FoldChar(c));
    return text;
}

std::atomic<int64_t> g_databaseReads{0};

// Answers a read from the cache, or runs it and keeps its answer.
template <typename Read>
DWORD CachedRead(char what, KeyId key, std::wstring_view name, CachedAnswer *answer, Read &&read) {
    uint64_t generation = 0;
    ReadCache *cache = ReadCache::Usable(&generation) ? ThreadReadCache() : nullptr;
    std::wstring cacheKey;
    if (cache != nullptr) {
        cacheKey = CacheKey(what, key, name);
        if (cache->Find(generation, cacheKey, answer)) return answer->error;
        SharedAnswers &shared = TheSharedAnswers();
        std::unique_lock<std::mutex> hold(shared.lock);
        if (shared.answers.Find(generation, cacheKey, answer)) {
            hold.unlock();
            cache->Keep(generation, cacheKey, *answer);
            return answer->error;
        }
    }
    g_databaseReads.fetch_add(1, std::memory_order_relaxed);
    answer->error = read(answer);
    if (cache != nullptr && IsContentAnswer(answer->error)) {
        {
            SharedAnswers &shared = TheSharedAnswers();
            std::lock_guard<std::mutex> hold(shared.lock);
            shared.answers.Keep(generation, cacheKey, *answer);
        }
        cache->Keep(generation, cacheKey, *answer);
    }
    return answer->error;
}

// ---------------------------------------------------------------------------
// The process's connection.
std::atomic<Connection *> g_connection{nullptr};
std::mutex g_openMutex;

void CloseDatabase(sqlite3 *db) { sqlite3_close_v2(db); }

// The events of an older store move into the table of the current schema.
int MoveOldEvents(sqlite3 *db) {
    sqlite3_stmt *find = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &find,
                                nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_text(find, 1, kOldEventTable, -1, SQLITE_STATIC);
    rc = sqlite3_step(find);
    sqlite3_finalize(find);
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (rc != SQLITE_ROW) return rc;
    return sqlite3_exec(db,
                        "INSERT OR IGNORE INTO event_records(log_fold, record, log, source, type, category, event_id, "
                        "strings, data, time_generated, process_id, thread_id) SELECT log_fold, record, log, source, "
                        "type, category, event_id, strings, data, time_generated, process_id, thread_id FROM events;"
                        "DROP TABLE events;",
                        nullptr, nullptr, nullptr);
}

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
        rc =
            sqlite3_prepare_v2(connection.db, "INSERT OR IGNORE INTO keys(parent, name, name_fold) VALUES (?1, ?2, ?3)",
                               -1, &insert, nullptr);
        if (rc != SQLITE_OK) break;
        std::string name = Encode(hive.name), fold = Folded(hive.name);
        sqlite3_bind_int64(insert, 1, hive.root);
        sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(insert) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(connection.db);
        sqlite3_finalize(insert);
    }
    if (rc == SQLITE_OK) rc = MoveOldEvents(connection.db);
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

// The store's file as the open of a Windows program would find it: there or
// not (*missing), or the error it answers. A store is never empty: a new
// one gets its name only once it is whole (see MakeNewStore), so a file of
// no bytes is a damaged store, never one to make again.
DWORD CheckStoreFile(const std::string &path, bool *missing) {
    *missing = false;
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        if (errno == ENOENT) {
            *missing = true;
            return ERROR_SUCCESS;
        }
        return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    }
    struct stat status = {};
    bool usable = fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
    close(file);
    return usable ? ERROR_SUCCESS : ERROR_BADDB;
}

DWORD OpenDatabase(const std::string &path, int flags, sqlite3 **db) {
    int rc = sqlite3_open_v2(path.c_str(), db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        int cause = *db != nullptr ? sqlite3_system_errno(*db) : 0;
        CloseDatabase(*db);
        *db = nullptr;
        if (rc == SQLITE_NOMEM) return ERROR_NOT_ENOUGH_MEMORY;
        return cause == EACCES || cause == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    }
    sqlite3_busy_handler(*db, BusyHandler, nullptr);
    return ERROR_SUCCESS;
}

void RemoveDatabaseFiles(const std::string &path) {
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

// A new store is made whole under a name of this process's own and then
// linked to its name, which fails harmlessly when another process was first:
// no process ever opens a store that is still being made.
DWORD MakeNewStore(const std::string &path) {
    std::string making = path + ".new-" + std::to_string(getpid());
    RemoveDatabaseFiles(making);
    Connection connection;
    DWORD error = OpenDatabase(making, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &connection.db);
    if (error == ERROR_SUCCESS) {
        // WAL lets readers of every process go on while one process writes.
        int rc = ExecRetrying(connection.db, "PRAGMA journal_mode=WAL");
        error = rc != SQLITE_OK ? ErrorOf(rc) : CreateSchema(connection);
        CloseDatabase(connection.db);
        connection.db = nullptr;
    }
    if (error == ERROR_SUCCESS && link(making.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        error = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    }
    RemoveDatabaseFiles(making);
    return error;
}

// The schema version of an open store; a file that is no store answers
// ERROR_BADDB here, before any call relies on it.
DWORD ReadSchemaVersion(sqlite3 *db, int *version) {
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
    BusyRetry retry;
    while (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            *version = sqlite3_column_int(statement, 0);
            rc = SQLITE_OK;
            break;
        }
        sqlite3_reset(statement);
        if (!retry.Again(rc)) break;
        rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK && statement == nullptr) rc = sqlite3_errcode(db);
    sqlite3_finalize(statement);
    return ErrorOf(rc);
}

// Opening takes no write lock on a store of the current schema, so a new
// process's first read never waits behind another process's writer.
DWORD OpenConnection(Connection **opened) {
    std::string path = MachineRoot() + "/store.db";
    bool missing = false;
    if (DWORD error = CheckStoreFile(path, &missing)) return error;
    if (missing) {
        if (DWORD error = MakeNewStore(path)) return error;
        if (DWORD error = CheckStoreFile(path, &missing)) return error;
        if (missing) return ERROR_CANTOPEN;
    }
    auto connection = std::make_unique<Connection>();
    if (DWORD error = OpenDatabase(path, SQLITE_OPEN_READWRITE, &connection->db)) return error;
    int version = 0;
    DWORD error = ReadSchemaVersion(connection->db, &version);
    // With WAL, NORMAL synchronisation keeps every commit durable across a
    // crash of the process (only a power loss can lose the latest ones).
    if (error == ERROR_SUCCESS) error = ErrorOf(ExecRetrying(connection->db, "PRAGMA synchronous=NORMAL"));
    // A checkpoint syncs the database file; one every kCheckpointPages
    // journal pages (16 MB) instead of SQLite's 1,000, so that the event
    // log's small transactions (several pages each) do not pay a sync every
    // hundred records. Commits stay as durable as before.
    if (error == ERROR_SUCCESS) {
        std::string checkpoint = "PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointPages);
        error = ErrorOf(ExecRetrying(connection->db, checkpoint.c_str()));
    }
    if (error == ERROR_SUCCESS && version < kSchemaVersion) {
        int rc = ExecRetrying(connection->db, "PRAGMA journal_mode=WAL");
        error = rc != SQLITE_OK ? ErrorOf(rc) : CreateSchema(*connection);
    }
    if (error != ERROR_SUCCESS) {
        CloseDatabase(connection->db);
        return error;
    }
    *opened = connection.release();
    return ERROR_SUCCESS;
}

// fork(): the child forgets the parent's connection (it is never closed
// there, which would disturb the parent's locks) and opens its own.
// The counters' mapping and the forking thread's read cache are inherited
// as they are: the child checks that cache against the same shared counters.
// The shared answers' lock is held across the fork too, so the child never
// finds it taken by a thread it does not have.
void LockBeforeFork() {
    g_openMutex.lock();
    g_probeMutex.lock();
    TheSharedAnswers().lock.lock();
}
void UnlockAfterFork() {
    TheSharedAnswers().lock.unlock();
    g_probeMutex.unlock();
    g_openMutex.unlock();
}
void ForgetInChild() {
    g_connection.store(nullptr, std::memory_order_relaxed);
    ReopenCounterLocksInChild();
    TheSharedAnswers().lock.unlock();
    g_probeMutex.unlock();
    g_openMutex.unlock();
}

DWORD Acquire(Connection **connection) {
    *connection = g_connection.load(std::memory_order_acquire);
    if (*connection != nullptr) return ERROR_SUCCESS;
    static std::once_flag forkHandlers;
    std::call_once(forkHandlers, [] { pthread_atfork(LockBeforeFork, UnlockAfterFork, ForgetInChild); });
    std::lock_guard<std::mutex> lock(g_openMutex);
    *connection = g_connection.load(std::memory_order_acquire);
    if (*connection != nullptr) return ERROR_SUCCESS;
    // Before the first write: a process whose writes other processes could
    // not see counted must not write at all.
    if (DWORD error = MapChangeCounters()) return error;
    if (DWORD error = OpenConnection(connection)) return error;
    g_connection.store(*connection, std::memory_order_release);
    return ERROR_SUCCESS;
}

// Runs `body` on the process's connection, holding its mutex.
template <typename Body>
DWORD WithConnection(Body &&body) {
    try {
        BusyDeadline deadline;
        Connection *connection = nullptr;
        if (DWORD error = Acquire(&connection)) return error;
        std::lock_guard<std::recursive_mutex> lock(connection->mutex);
        return body(*connection);
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// The outermost transaction is BEGIN IMMEDIATE ... COMMIT; a nested one is a
// savepoint, so a failed inner step undoes only its own changes.
// A transaction that may change keys or values is counted on the machine's
// change counters (the outermost one only: nested ones are part of it);
// one that only adds to the event log or the debug channel is not.
enum class Changes { Registry, LogsOnly };

template <typename Body>
DWORD InTransaction(Connection &connection, Body &&body, Changes changes = Changes::Registry) {
    bool outermost = connection.depth == 0;
    std::optional<CountedWrite> counted;
    if (outermost && changes == Changes::Registry) counted.emplace();
    if (DWORD error = Statement(connection, outermost ? kBegin : kSavepoint).Run()) return error;
    ++connection.depth;
    DWORD result;
    try {
        result = body();
    } catch (...) {
        --connection.depth;
        if (outermost) {
            Statement(connection, kRollback).Run();
        } else {
            Statement(connection, kRollbackToSavepoint).Run();
            Statement(connection, kReleaseSavepoint).Run();
        }
        throw;
    }
    --connection.depth;
    if (!outermost) {
        if (result != ERROR_SUCCESS) Statement(connection, kRollbackToSavepoint).Run();
        Statement(connection, kReleaseSavepoint).Run();
        return result;
    }
    // SQLite ends a transaction on its own after some failures (a full
    // disk, an I/O error); then there is nothing left to commit.
    if (sqlite3_get_autocommit(connection.db)) return result != ERROR_SUCCESS ? result : ERROR_CANTWRITE;
    if (result != ERROR_SUCCESS) {
        Statement(connection, kRollback).Run();
        return result;
    }
    DWORD error = Statement(connection, kCommit).Run();
    if (error != ERROR_SUCCESS && !sqlite3_get_autocommit(connection.db)) Statement(connection, kRollback).Run();
    return error;
}

template <typename Body>
DWORD Write(Body &&body) {
    return WithConnection(
        [&](Connection &connection) { return InTransaction(connection, [&] { return body(connection); }); });
}

// A write to the event log or the debug channel: no cached read can change.
template <typename Body>
DWORD WriteLog(Body &&body) {
    return WithConnection([&](Connection &connection) {
        return InTransaction(connection, [&] { return body(connection); }, Changes::LogsOnly);
    });
}

// ---------------------------------------------------------------------------
// Keys.
// ERROR_SUCCESS while the key exists, ERROR_KEY_DELETED once it is gone, or
// the error of a store that cannot tell.
DWORD Present(Connection &connection, KeyId key) {
    Statement row(connection, kKeyRow);
    int rc = row.Bind(1, key).Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? static_cast<DWORD>(ERROR_KEY_DELETED) : row.Error();
}

bool Exists(Connection &connection, KeyId key) { return Present(connection, key) == ERROR_SUCCESS; }

// A key that is gone makes every call on it fail with ERROR_KEY_DELETED.
DWORD MissingOr(Connection &connection, KeyId key, DWORD error) {
    DWORD present = Present(connection, key);
    return present == ERROR_SUCCESS ? error : present;
}

// Finds the child named `name` (any case); kNoKey when there is none.
DWORD FindChild(Connection &connection, KeyId parent, std::wstring_view name, KeyId *child) {
    Statement find(connection, kFindChild);
    int rc = find.Bind(1, parent).Bind(2, Folded(name)).Step();
    if (rc == SQLITE_ROW) {
        *child = find.Int(0);
        return ERROR_SUCCESS;
    }
    *child = kNoKey;
    return rc == SQLITE_DONE ? ERROR_SUCCESS : find.Error();
}

DWORD Resolve(Connection &connection, KeyId parent, std::wstring_view path, KeyId *key) {
    KeyId current = parent;
    for (std::wstring_view part : SplitPath(path)) {
        KeyId child = kNoKey;
        if (DWORD error = FindChild(connection, current, part, &child)) return error;
        if (child == kNoKey) return MissingOr(connection, current, ERROR_FILE_NOT_FOUND);
        current = child;
    }
    if (current == parent) {
        if (DWORD error = Present(connection, parent)) return error;
    }
    *key = current;
    return ERROR_SUCCESS;
}

bool IsRoot(KeyId key) { return key >= kHKLM && key <= kHKU; }

// When a process started (clock ticks after boot, /proc/<pid>/stat field
// 22), which tells a process from a later one that got its id; 0 when there
// is no such process.
int64_t ProcessStart(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char text[1024];
    ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    if (got <= 0) return 0;
    text[got] = '\0';
    // The command name (field 2) is in parentheses and may hold anything.
    const char *field = std::strrchr(text, ')');
    if (field == nullptr) return 0;
    // Field 3 (the state) follows; a zombie is gone for this purpose.
    if (field[1] == ' ' && field[2] == 'Z') return 0;
    for (int number = 2; number < 22 && field != nullptr; ++number) field = std::strchr(field + 1, ' ');
    return field != nullptr ? std::strtoll(field + 1, nullptr, 10) : 0;
}

// Levels below the key's root: 0 for a root.
DWORD KeyDepth(Connection &connection, KeyId key, size_t *depth) {
    size_t levels = 0;
    for (KeyId current = key;; ++levels) {
        Statement row(connection, kKeyRow);
        int rc = row.Bind(1, current).Step();
        if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
        if (rc != SQLITE_ROW) return row.Error();
        current = row.Int(1);
        if (current == kNoKey) break;
    }
    *depth = levels;
    return ERROR_SUCCESS;
}

DWORD ReadValue(const Statement &row, Value *value) {
    value->name = row.Text(0);
    value->type = static_cast<DWORD>(row.Int(1));
    value->data = row.Blob(2);
    return ERROR_SUCCESS;
}

// Entry `index` of a key's subkeys or values: from the thread's listing of
// that key when the cache is usable (read whole once, see ReadCache), else
// read alone (`one`) while a write is in progress somewhere.
template <typename Item, typename ReadRow>
DWORD Enumerate(KeyId key, DWORD index, Item *out, Sql one, Sql all, ReadCache::Listings<Item> ReadCache::*which,
                ReadRow readRow) {
    uint64_t generation = 0;
    ReadCache *cache = ReadCache::Usable(&generation) ? ThreadReadCache() : nullptr;
    if (cache == nullptr) {
        return WithConnection([&](Connection &connection) -> DWORD {
            Statement row(connection, one);
            int rc = row.Bind(1, key).Bind(2, static_cast<int64_t>(index)).Step();
            if (rc == SQLITE_DONE) return MissingOr(connection, key, ERROR_NO_MORE_ITEMS);
            if (rc != SQLITE_ROW) return row.Error();
            readRow(row, out);
            return ERROR_SUCCESS;
        });
    }
    ReadCache::Listings<Item> &listings = cache->*which;
    ReadCache::Listing<Item> *found = listings.Find(key, generation);
    if (found == nullptr) {
        std::vector<Item> items;
        bool keyExists = false;
        DWORD error = WithConnection([&](Connection &connection) -> DWORD {
            g_databaseReads.fetch_add(1, std::memory_order_relaxed);
            Statement rows(connection, all);
            int rc = rows.Bind(1, key).Step();
            for (; rc == SQLITE_ROW; rc = rows.Step()) {
                items.emplace_back();
                readRow(rows, &items.back());
            }
            if (rc != SQLITE_DONE) return rows.Error();
            DWORD present = items.empty() ? Present(connection, key) : ERROR_SUCCESS;
            if (present != ERROR_SUCCESS && present != ERROR_KEY_DELETED) return present;
            keyExists = present == ERROR_SUCCESS;
            return ERROR_SUCCESS;
        });
        if (error != ERROR_SUCCESS) return error;
        found = listings.Make(key);
        found->generation = generation;
        found->keyExists = keyExists;
        found->items = std::move(items);
    }
    if (!found->keyExists) return ERROR_KEY_DELETED;
    if (index >= found->items.size()) {
        // The end of the enumeration: the listing's memory goes back.
        listings.Drop(key);
        return ERROR_NO_MORE_ITEMS;
    }
    *out = found->items[index];
    return ERROR_SUCCESS;
}

}  // namespace

// The host and the layer's tests use the store directly, so its functions
// are visible outside the library.
#pragma GCC visibility push(default)

DWORD OpenKey(KeyId parent, std::wstring_view path, KeyId *key) {
    CachedAnswer answer;
    DWORD error = CachedRead('o', parent, path, &answer, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) { return Resolve(connection, parent, path, &read->key); });
    });
    if (error == ERROR_SUCCESS) *key = answer.key;
    return error;
}

DWORD CreateKey(KeyId parent, std::wstring_view path, KeyId *key, DWORD *disposition) {
    std::vector<std::wstring_view> parts = SplitPath(path);
    for (std::wstring_view part : parts) {
        if (part.size() > kMostKeyNameChars) return ERROR_INVALID_PARAMETER;
    }
    return Write([&](Connection &connection) -> DWORD {
        if (DWORD error = Present(connection, parent)) return error;
        KeyId current = parent;
        DWORD outcome = REG_OPENED_EXISTING_KEY;
        size_t depth = 0;  // of `current`, known once a level is to be made
        for (std::wstring_view part : parts) {
            KeyId child = kNoKey;
            if (outcome == REG_OPENED_EXISTING_KEY) {
                if (DWORD error = FindChild(connection, current, part, &child)) return error;
            }
            if (child == kNoKey) {
                if (outcome == REG_OPENED_EXISTING_KEY) {
                    if (DWORD error = KeyDepth(connection, current, &depth)) return error;
                }
                if (++depth > kMostKeyDepth) return ERROR_INVALID_PARAMETER;
                Statement insert(connection, kInsertKey);
                if (DWORD error = insert.Bind(1, current).Bind(2, Encode(part)).Bind(3, Folded(part)).Run())
                    return error;
                child = sqlite3_last_insert_rowid(connection.db);
                outcome = REG_CREATED_NEW_KEY;
            }
            current = child;
        }
        *key = current;
        if (disposition != nullptr) *disposition = outcome;
        return ERROR_SUCCESS;
    });
}

DWORD DeleteKey(KeyId parent, std::wstring_view path) {
    return Write([&](Connection &connection) -> DWORD {
        KeyId key = kNoKey;
        if (DWORD error = Resolve(connection, parent, path, &key)) return error;
        if (IsRoot(key)) return ERROR_ACCESS_DENIED;
        Statement children(connection, kHasChildren);
        int rc = children.Bind(1, key).Step();
        if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
        if (rc != SQLITE_DONE) return children.Error();
        if (DWORD error = Statement(connection, kDeleteKeyValues).Bind(1, key).Run()) return error;
        return Statement(connection, kDeleteKeyRow).Bind(1, key).Run();
    });
}

DWORD DeleteTree(KeyId parent, std::wstring_view path) {
    return Write([&](Connection &connection) -> DWORD {
        KeyId key = kNoKey;
        if (DWORD error = Resolve(connection, parent, path, &key)) return error;
        if (IsRoot(key)) return ERROR_ACCESS_DENIED;
        if (DWORD error = Statement(connection, kDeleteTreeValues).Bind(1, key).Run()) return error;
        return Statement(connection, kDeleteTreeKeys).Bind(1, key).Run();
    });
}

bool KeyExists(KeyId key) {
    CachedAnswer answer;
    // A store that cannot be read answers "no", and that answer is not kept.
    CachedRead('e', key, {}, &answer, [&](CachedAnswer *read) -> DWORD {
        return WithConnection([&](Connection &connection) -> DWORD {
            read->exists = Exists(connection, key);
            return ERROR_SUCCESS;
        });
    });
    return answer.exists;
}

DWORD KeyName(KeyId key, std::wstring *name) {
    CachedAnswer answer;
    DWORD error = CachedRead('n', key, {}, &answer, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) -> DWORD {
            Statement row(connection, kKeyRow);
            int rc = row.Bind(1, key).Step();
            if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
            if (rc != SQLITE_ROW) return row.Error();
            read->text = row.Text(0);
            return ERROR_SUCCESS;
        });
    });
    if (error == ERROR_SUCCESS) *name = std::move(answer.text);
    return error;
}

DWORD KeyPath(KeyId key, std::wstring *path) {
    return WithConnection([&](Connection &connection) -> DWORD {
        std::vector<std::wstring> names;
        for (KeyId current = key; current != kNoKey;) {
            Statement row(connection, kKeyRow);
            int rc = row.Bind(1, current).Step();
            if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
            if (rc != SQLITE_ROW) return row.Error();
            names.push_back(row.Text(0));
            current = row.Int(1);
        }
        std::wstring joined;
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            if (!joined.empty()) joined += L'\\';
            joined += *name;
        }
        *path = std::move(joined);
        return ERROR_SUCCESS;
    });
}

DWORD QueryValue(KeyId key, std::wstring_view name, Value *value) {
    CachedAnswer answer;
    DWORD error = CachedRead('v', key, name, &answer, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) -> DWORD {
            Statement row(connection, kFindValue);
            int rc = row.Bind(1, key).Bind(2, Folded(name)).Step();
            if (rc == SQLITE_DONE) return MissingOr(connection, key, ERROR_FILE_NOT_FOUND);
            if (rc != SQLITE_ROW) return row.Error();
            return ReadValue(row, &read->value);
        });
    });
    if (error == ERROR_SUCCESS) *value = std::move(answer.value);
    return error;
}

DWORD SetValue(KeyId key, std::wstring_view name, DWORD type, const void *data, size_t size) {
    if (name.size() > kMostValueNameChars) return ERROR_INVALID_PARAMETER;
    return Write([&](Connection &connection) -> DWORD {
        if (DWORD error = Present(connection, key)) return error;
        Statement upsert(connection, kUpsertValue);
        upsert.Bind(1, key).Bind(2, Encode(name)).Bind(3, Folded(name)).Bind(4, static_cast<int64_t>(type));
        return upsert.BindBlob(5, data, size).Run();
    });
}

DWORD DeleteValue(KeyId key, std::wstring_view name) {
    return Write([&](Connection &connection) -> DWORD {
        if (DWORD error = Statement(connection, kDeleteValue).Bind(1, key).Bind(2, Folded(name)).Run()) return error;
        if (sqlite3_changes(connection.db) > 0) return ERROR_SUCCESS;
        return MissingOr(connection, key, ERROR_FILE_NOT_FOUND);
    });
}

DWORD EnumKey(KeyId key, DWORD index, std::wstring *name) {
    return Enumerate(key, index, name, kEnumKey, kAllSubKeys, &ReadCache::subKeys,
                     [](const Statement &row, std::wstring *read) { *read = row.Text(0); });
}

DWORD EnumValue(KeyId key, DWORD index, Value *value) {
    return Enumerate(key, index, value, kEnumValue, kAllValues, &ReadCache::values,
                     [](const Statement &row, Value *read) { ReadValue(row, read); });
}

DWORD SubKeys(KeyId key, std::vector<std::wstring> *names) {
    CachedAnswer answer;
    DWORD error = CachedRead('k', key, {}, &answer, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) -> DWORD {
            std::vector<std::wstring> found;
            Statement rows(connection, kAllSubKeys);
            int rc = rows.Bind(1, key).Step();
            for (; rc == SQLITE_ROW; rc = rows.Step()) found.push_back(rows.Text(0));
            if (rc != SQLITE_DONE) return rows.Error();
            if (found.empty()) {
                if (DWORD error = Present(connection, key)) return error;
            }
            read->names = std::move(found);
            return ERROR_SUCCESS;
        });
    });
    if (error == ERROR_SUCCESS) *names = std::move(answer.names);
    return error;
}

DWORD Values(KeyId key, std::vector<Value> *values) {
    CachedAnswer answer;
    DWORD error = CachedRead('a', key, {}, &answer, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) -> DWORD {
            std::vector<Value> found;
            Statement rows(connection, kAllValues);
            int rc = rows.Bind(1, key).Step();
            for (; rc == SQLITE_ROW; rc = rows.Step()) {
                found.emplace_back();
                ReadValue(rows, &found.back());
            }
            if (rc != SQLITE_DONE) return rows.Error();
            if (found.empty()) {
                if (DWORD error = Present(connection, key)) return error;
            }
            read->values = std::move(found);
            return ERROR_SUCCESS;
        });
    });
    if (error == ERROR_SUCCESS) *values = std::move(answer.values);
    return error;
}

DWORD BeginCreation(std::wstring_view what) {
    return Write([&](Connection &connection) -> DWORD {
        pid_t self = getpid();
        Statement insert(connection, kInsertCreation);
        insert.Bind(1, Folded(what)).Bind(2, static_cast<int64_t>(self));
        return insert.Bind(3, ProcessStart(self)).Run();
    });
}

DWORD EndCreation(std::wstring_view what) {
    return Write([&](Connection &connection) { return Statement(connection, kDeleteCreation).Bind(1, Folded(what)).Run(); });
}

DWORD CreationCutShort(std::wstring_view what, bool *cutShort) {
    // The mark is read through the cache (there is seldom one); whether its
    // process still lives is asked every time.
    CachedAnswer answer;
    DWORD error = CachedRead('c', kNoKey, what, &answer, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) -> DWORD {
            Statement row(connection, kFindCreation);
            int rc = row.Bind(1, Folded(what)).Step();
            read->exists = rc == SQLITE_ROW;
            if (rc == SQLITE_DONE) return ERROR_SUCCESS;
            if (rc != SQLITE_ROW) return row.Error();
            read->key = row.Int(0);     // the process id
            read->number = row.Int(1);  // when it started
            return ERROR_SUCCESS;
        });
    });
    if (error != ERROR_SUCCESS) return error;
    *cutShort = false;
    if (!answer.exists) return ERROR_SUCCESS;
    int64_t started = ProcessStart(static_cast<pid_t>(answer.key));
    *cutShort = started == 0 || started != answer.number;
    return ERROR_SUCCESS;
}

int64_t DatabaseReads() { return g_databaseReads.load(std::memory_order_relaxed); }

DWORD Transaction(const std::function<DWORD()> &body) {
    return WithConnection([&](Connection &connection) { return InTransaction(connection, body); });
}

// ---------------------------------------------------------------------------
// Event log.
DWORD AppendEvent(Event *event) {
    return WriteLog([&](Connection &connection) -> DWORD {
        std::string logFold = Folded(event->log);
        Statement next(connection, kNextRecord);
        if (next.Bind(1, logFold).Step() != SQLITE_ROW) return next.Error();
        int64_t record = next.Int(0);
        std::string strings = PackStrings(event->strings);
        Statement insert(connection, kInsertEvent);
        insert.Bind(1, Encode(event->log)).Bind(2, logFold).Bind(3, record).Bind(4, Encode(event->source));
        insert.Bind(5, event->type).Bind(6, event->category).Bind(7, static_cast<int64_t>(event->eventId));
        insert.BindBlob(8, strings.data(), strings.size()).BindBlob(9, event->data.data(), event->data.size());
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

#pragma GCC visibility pop

}  // namespace kvp::store
