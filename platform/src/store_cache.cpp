// The store's read caches.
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
// for long. Every writer of the store goes through the store's own functions
// (store_*.cpp), which count it.
#include "store_internal.h"

#include <functional>

namespace kvp::store {

thread_local bool ReadCache::t_cacheGone = false;

namespace {

thread_local ReadCache t_readCache;

}  // namespace

ReadCache *ThreadReadCache() { return ReadCache::t_cacheGone ? nullptr : &t_readCache; }

// Never destroyed: layer calls made while the process exits still read.
SharedAnswers &TheSharedAnswers() {
    static SharedAnswers *shared = new SharedAnswers;
    return *shared;
}

bool IsContentAnswer(DWORD error) {
    return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND || error == ERROR_KEY_DELETED;
}

void MakeCacheKey(char what, KeyId key, std::wstring_view name, CacheKey *out) {
    static_assert(sizeof(KeyId) == 2 * sizeof(uint32_t), "a key id takes two units of the cache key");
    std::wstring &text = out->text;
    text.resize(3 + name.size());  // within the capacity the buffer has kept
    wchar_t *unit = text.data();
    uint64_t id = static_cast<uint64_t>(key);
    unit[0] = static_cast<wchar_t>(what);
    unit[1] = static_cast<wchar_t>(static_cast<uint32_t>(id));
    unit[2] = static_cast<wchar_t>(static_cast<uint32_t>(id >> 32));
    for (size_t i = 0; i < name.size(); ++i) unit[3 + i] = FoldChar(name[i]);
    // Hashed a word at a time once folded: a hash that takes the units one
    // by one (each step waiting for the one before) cost more than the
    // fold and the table's lookup together on the paths of printer keys.
    out->hash = std::hash<std::wstring_view>{}(text);
}

std::atomic<int64_t> g_databaseReads{0};

int64_t DatabaseReads() { return g_databaseReads.load(std::memory_order_relaxed); }

}  // namespace kvp::store
