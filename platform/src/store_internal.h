// The machine store's own declarations, shared by the files that implement
// it (store_*.cpp); nothing outside the store includes this header. Each
// section names the file that implements it.
#pragma once

#include <sqlite3.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store.h"
#include "text.h"

namespace kvp::store {

// ---------------------------------------------------------------------------
// Text in the store (store_text.cpp): every wide string comes back exactly as
// it went in.
std::string Encode(std::wstring_view text);
// `count` wide units, read from memory of any alignment, in the store's text.
std::string EncodeUnits(const void *units, size_t count);
// Decodes the store's text into wide units at `units` (room for `size` of
// them, any alignment); answers how many it made.
size_t DecodeUnitsInto(const unsigned char *bytes, size_t size, void *units);
// The data of a string value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) that are
// whole wide units are kept as the store's text, a byte for each unit of
// ASCII instead of four, so that a key's rows take a fraction of the pages;
// any other data, and string data with bytes that make no whole unit, are
// kept as they are. The data column's own type tells the two apart.
inline bool KeptAsText(DWORD type, size_t size) {
    return (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) && size % sizeof(wchar_t) == 0;
}
std::wstring Decode(const unsigned char *bytes, size_t size);
// Decodes onto the end of `out` (a std::wstring, or a buffer of wchar_t):
// room for the most units the bytes can make (one a byte), cut back to what
// they made at the end.
template <typename Units>
void DecodeOnto(const unsigned char *bytes, size_t size, Units *out) {
    const size_t start = out->size();
    out->resize(start + size);
    out->resize(start + DecodeUnitsInto(bytes, size, out->data() + start));
}

// An allocator whose vectors grow without writing their new room (resize
// leaves it as it was, where std::allocator zeroes it), for the buffers
// that a read decodes or copies into straight after.
template <typename T>
struct UnwrittenRoom : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnwrittenRoom<U>;
    };
    UnwrittenRoom() = default;
    template <typename U>
    UnwrittenRoom(const UnwrittenRoom<U> &) noexcept {}
    template <typename U>
    void construct(U *at) noexcept {
        ::new (static_cast<void *>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U *at, Args &&...args) {
        ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
    }
};
template <typename T>
using GrowBuffer = std::vector<T, UnwrittenRoom<T>>;
std::string Folded(std::wstring_view name);

// ---------------------------------------------------------------------------
// Statements (their texts in store_schema.cpp).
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
    kValuesFrom,
    kValuesAfter,
    kFindEventLog,
    kInsertEventLog,
    kLastRecord,
    kInsertEvent,
    kReadEvents,
    kEventLogName,
    kClearEvents,
    kInsertDebugLine,
    kTrimDebugLines,
    kReadDebugLines,
    kFindCreation,
    kInsertCreation,
    kDeleteCreation,
    kSqlCount
};

extern const char *const kSql[kSqlCount];

// ---------------------------------------------------------------------------
// The connection and its statements (store_connection.cpp).
DWORD ErrorOf(int rc);
bool IsBusy(int rc);

// Every layer call waits for a busy store until one deadline, kBusyBoundMs
// after the call began (the outermost store call of the thread sets it):
// SQLite's busy handler and the statements that SQLite answers busy at once
// (a snapshot gone stale, a store being recovered) both stop there, and the
// call answers ERROR_BUSY.
class BusyDeadline {
public:
    BusyDeadline();
    ~BusyDeadline();
    BusyDeadline(const BusyDeadline &) = delete;
    BusyDeadline &operator=(const BusyDeadline &) = delete;
};

// Sleeps a little before another attempt; false once the deadline passed.
bool WaitOnceMore(int attempt);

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
    // The numbers of the event logs this connection found in the store (by
    // folded name): a log keeps its number for the store's life.
    std::unordered_map<std::string, int64_t> eventLogs;
};

int ExecRetrying(sqlite3 *db, const char *sql);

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
    // Text and blobs that stay as they are until the statement's scope ends
    // (declared before it), bound without a copy.
    Statement &BindKept(int index, const std::string &text) {
        if (Ok()) rc_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        return *this;
    }
    Statement &BindBlobKept(int index, const void *data, size_t size) {
        if (Ok()) rc_ = sqlite3_bind_blob64(stmt_, index, size ? data : "", size, SQLITE_STATIC);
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
    // A column of the current row as it lies: its bytes, how many, and
    // whether they are text (UTF-8) or a blob. One call into the statement
    // gives the column's value, and its type, bytes and size are read from
    // that value, where reading each of them from the statement is a call
    // that enters and leaves the connection every time. SQLite calls such a
    // value unprotected: read without the connection's mutex. The store's
    // connections are opened without one (SQLITE_OPEN_NOMUTEX, used by one
    // thread at a time), so nothing is read with less protection than the
    // statement's own calls give.
    struct Bytes {
        const unsigned char *data;
        size_t size;
        bool text;
    };
    Bytes ColumnBytes(int column) const {
        sqlite3_value *value = sqlite3_column_value(stmt_, column);
        const bool text = sqlite3_value_type(value) == SQLITE_TEXT;
        // The bytes before their size: SQLite's order.
        const void *data = text ? sqlite3_value_text(value) : sqlite3_value_blob(value);
        return Bytes{static_cast<const unsigned char *>(data), static_cast<size_t>(sqlite3_value_bytes(value)), text};
    }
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
// The machine's change counters, shared by every process (store_changes.cpp;
// see store_cache.cpp for what they are for).
struct ChangeCounters {
    std::atomic<uint64_t> writesInProgress;
    std::atomic<uint64_t> writesFinished;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counters live in memory shared between processes");

extern std::atomic<ChangeCounters *> g_counters;
extern int g_writerLock;
extern std::mutex g_probeMutex;  // one probe at a time on the process's description

int Flock(int file, int operation);

// Maps the counters' file, making it when it is not there yet (a new file
// reads as zeros). Once mapped it stays mapped for the process's life.
DWORD MapChangeCounters();

// After fork(): the child's copies of the two descriptions are the parent's
// own, so the child opens the file again (the parent's locks stay its own).
void ReopenCounterLocksInChild();

// Clears an in-progress count that only dead writers hold up (see the locks
// in store_changes.cpp). The counts are changed under the exclusive lock,
// which no living writer can hold beside; the finished count moves on, since a writer that died
// after its commit left answers cached before it out of date.
void ClearDeadWriters(ChangeCounters *counters);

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

// ---------------------------------------------------------------------------
// The read caches (store_cache.cpp).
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

// The cache's key of one read: what it reads, the key id and the folded
// name, with its hash taken once (it is made for every cached read, hit or
// miss, so it is made into a buffer the thread reuses).
struct CacheKey {
    std::wstring text;
    size_t hash = 0;
    bool operator==(const CacheKey &other) const { return hash == other.hash && text == other.text; }
};
struct CacheKeyHash {
    size_t operator()(const CacheKey &key) const { return key.hash; }
};
void MakeCacheKey(char what, KeyId key, std::wstring_view name, CacheKey *out);

// Answers kept under one finished-write count; an answer read under an
// older count is never kept, and a newer one empties the table first.
class AnswerTable {
public:
    // The answer kept for `key`, or null; it stays as it is until the next
    // Keep.
    const CachedAnswer *Find(uint64_t generation, const CacheKey &key) const {
        if (generation != generation_) return nullptr;
        auto found = answers_.find(key);
        return found != answers_.end() ? &found->second : nullptr;
    }

    // Keeps the answer; the one kept is returned (null when the table holds
    // answers of a newer count), good until the next Keep.
    const CachedAnswer *Keep(uint64_t generation, const CacheKey &key, CachedAnswer answer) {
        if (generation != generation_) {
            if (filled_ && generation < generation_) return nullptr;
            answers_.clear();
            generation_ = generation;
            filled_ = true;
        }
        if (answers_.size() >= kMostAnswers) answers_.clear();
        return &answers_.insert_or_assign(key, std::move(answer)).first->second;
    }

private:
    static constexpr size_t kMostAnswers = 4096;

    uint64_t generation_ = 0;
    bool filled_ = false;
    std::unordered_map<CacheKey, CachedAnswer, CacheKeyHash> answers_;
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

    const CachedAnswer *Find(uint64_t generation, const CacheKey &key) const { return answers_.Find(generation, key); }
    const CachedAnswer *Keep(uint64_t generation, const CacheKey &key, CachedAnswer answer) {
        return answers_.Keep(generation, key, std::move(answer));
    }
    // The buffer each read of the thread makes its cache key in.
    CacheKey &KeyBuffer() { return keyBuffer_; }

    // Set when the thread's cache is gone (the thread is ending): layer
    // calls made after that read the store directly.
    static thread_local bool t_cacheGone;

    // The subkeys or values of the keys the thread enumerates, each read
    // whole at its first index and used for the next ones while the
    // generation holds, so that enumerating n entries reads the key once,
    // not n times. Several keys at once, for a program that walks a tree by
    // index (the enumeration of a key goes on after that of each subkey).
    struct Listing {
        KeyId key = kNoKey;
        uint64_t generation = 0;
        bool keyExists = false;
    };
    // A key's subkeys' names one after another in one block, where each
    // begins in `starts` (one allocation for the listing rather than one a
    // name), handed out in place.
    struct SubKeyListing : Listing {
        std::wstring names;
        std::vector<size_t> starts;
        size_t Size() const { return starts.size(); }
        std::wstring_view At(size_t index) const {
            const size_t end = index + 1 < starts.size() ? starts[index + 1] : names.size();
            return std::wstring_view(names).substr(starts[index], end - starts[index]);
        }
    };
    // A chunk of a key's values in three blocks (entries, names, data)
    // rather than two allocations per value, handed out in place (ValueView):
    // entries[0] is the key's value number `first`, `lastId` the row of the
    // last one, `atEnd` that no values follow.
    struct ValueListing : Listing {
        struct Entry {
            size_t nameAt;
            size_t nameSize;
            size_t dataAt;
            size_t dataSize;
            DWORD type;
        };
        std::vector<Entry> entries;
        GrowBuffer<wchar_t> names;
        GrowBuffer<uint8_t> data;
        size_t first = 0;
        int64_t lastId = 0;
        bool atEnd = false;
        size_t Size() const { return entries.size(); }
        ValueView At(size_t index) const {
            const Entry &entry = entries[index];
            return ValueView{std::wstring_view(names.data() + entry.nameAt, entry.nameSize), entry.type,
                             data.data() + entry.dataAt, entry.dataSize};
        }
    };
    template <typename Kept>
    class Listings {
    public:
        // The listing of `key`, or null when there is none of that generation.
        Kept *Find(KeyId key, uint64_t generation) {
            for (Kept &listing : kept_) {
                if (listing.key == key && listing.generation == generation) return &listing;
            }
            return nullptr;
        }
        // Room for the listing of `key`, the one used longest ago given up
        // when all are taken.
        Kept *Make(KeyId key) {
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
        std::vector<Kept> kept_;  // the one made last at the end
    };
    Listings<SubKeyListing> subKeys;
    Listings<ValueListing> values;

private:
    AnswerTable answers_;
    CacheKey keyBuffer_;
};

// The calling thread's cache, or null once it is gone.
ReadCache *ThreadReadCache();

// The answers of all the process's threads, under the same rules. A thread
// asks here only when its own cache lacks an answer (a new thread, or the
// first read after a write), so a new thread learns what others read
// without queueing for the database, and the lock is rarely contended.
struct SharedAnswers {
    std::mutex lock;
    AnswerTable answers;
};

SharedAnswers &TheSharedAnswers();

// Only answers that follow from the store's content are kept; a busy or
// failing database is asked again next time.
bool IsContentAnswer(DWORD error);

extern std::atomic<int64_t> g_databaseReads;

// Answers a read from the cache, or runs it (into *own) and keeps its
// answer. The answer returned is the thread's cached one, seen in place
// rather than copied: it stays valid until the thread's next call into the
// store, so a caller takes what it needs from it before it calls again.
// Without a usable cache it is *own.
template <typename Read>
const CachedAnswer &CachedRead(char what, KeyId key, std::wstring_view name, CachedAnswer *own, Read &&read) {
    uint64_t generation = 0;
    ReadCache *cache = ReadCache::Usable(&generation) ? ThreadReadCache() : nullptr;
    if (cache == nullptr) {
        g_databaseReads.fetch_add(1, std::memory_order_relaxed);
        own->error = read(own);
        return *own;
    }
    CacheKey &cacheKey = cache->KeyBuffer();
    MakeCacheKey(what, key, name, &cacheKey);
    if (const CachedAnswer *found = cache->Find(generation, cacheKey)) return *found;
    SharedAnswers &shared = TheSharedAnswers();
    {
        std::unique_lock<std::mutex> hold(shared.lock);
        if (const CachedAnswer *found = shared.answers.Find(generation, cacheKey)) {
            *own = *found;
            hold.unlock();
            const CachedAnswer *kept = cache->Keep(generation, cacheKey, *own);
            return kept != nullptr ? *kept : *own;
        }
    }
    // The read may use the store (and the thread's key buffer) again.
    const CacheKey readKey = cacheKey;
    g_databaseReads.fetch_add(1, std::memory_order_relaxed);
    own->error = read(own);
    if (!IsContentAnswer(own->error)) return *own;
    {
        std::lock_guard<std::mutex> hold(shared.lock);
        shared.answers.Keep(generation, readKey, *own);
    }
    const CachedAnswer *kept = cache->Keep(generation, readKey, *own);
    return kept != nullptr ? *kept : *own;
}

// ---------------------------------------------------------------------------
// The process's connection and its transactions (store_connection.cpp; the
// schema that a new or older store gets in store_schema.cpp).
// The schema's version (SQLite's user_version): a store of an older version
// gets what it lacks when a process first opens it.
constexpr int kSchemaVersion = 6;

DWORD CreateSchema(Connection &connection);
DWORD Acquire(Connection **connection);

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
        return InTransaction(
            connection, [&] { return body(connection); }, Changes::LogsOnly);
    });
}

}  // namespace kvp::store
