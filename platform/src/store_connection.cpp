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
#include "store_internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "machine.h"

namespace kvp::store {

DWORD ErrorOf(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE: return ERROR_SUCCESS;
        case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_FULL: return ERROR_DISK_FULL;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ERROR_BUSY;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
        case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
        case SQLITE_IOERR: return ERROR_CANTWRITE;
        // A file that is no store at all, or a store whose structure is
        // damaged: what Windows answers for a damaged hive.
        case SQLITE_NOTADB: return ERROR_BADDB;
        case SQLITE_CORRUPT: return ERROR_REGISTRY_CORRUPT;
        default: return ERROR_CANTREAD;
    }
}

bool IsBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

namespace {

thread_local std::chrono::steady_clock::time_point t_busyDeadline;
thread_local int t_storeCalls = 0;

}  // namespace

BusyDeadline::BusyDeadline() {
    if (t_storeCalls++ == 0) {
        t_busyDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyBoundMs);
    }
}
BusyDeadline::~BusyDeadline() { --t_storeCalls; }

bool WaitOnceMore(int attempt) {
    auto now = std::chrono::steady_clock::now();
    if (now >= t_busyDeadline) return false;
    auto pause = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(std::min(attempt + 1, 10)),
                                                               t_busyDeadline - now);
    std::this_thread::sleep_for(pause);
    return true;
}

namespace {

int BusyHandler(void *, int attempt) { return WaitOnceMore(attempt) ? 1 : 0; }

}  // namespace

int ExecRetrying(sqlite3 *db, const char *sql) {
    BusyRetry retry;
    int rc;
    do rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    while (retry.Again(rc));
    return rc;
}

namespace {

constexpr int kCheckpointPages = 4000;
constexpr int kCacheKiB = 16384;

// ---------------------------------------------------------------------------
// The process's connection.
std::atomic<Connection *> g_connection{nullptr};
std::mutex g_openMutex;

void CloseDatabase(sqlite3 *db) { sqlite3_close_v2(db); }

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
    if (error == ERROR_SUCCESS) {
        std::string cache = "PRAGMA cache_size=-" + std::to_string(kCacheKiB);
        error = ErrorOf(ExecRetrying(connection->db, cache.c_str()));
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

}  // namespace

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

DWORD Transaction(const std::function<DWORD()> &body) {
    return WithConnection([&](Connection &connection) { return InTransaction(connection, body); });
}

}  // namespace kvp::store
