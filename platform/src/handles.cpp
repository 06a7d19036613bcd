// The layer's handle table. Values are small multiples of 4 starting at
// 0x100, as kernel handles are on Windows; they are never reused within a
// process, so a stale handle stays invalid instead of naming a newer object.
#include "handles.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kvp {

namespace {

// The table is split into shards, each with its own lock, so that threads
// working on handles of their own (every spooler call opens its printer
// anew) do not queue behind each other. A thread takes its handle values a
// block at a time (below) and a block's values all fall in one shard, so a
// thread mostly finds its own handles in a shard no other thread is using.
constexpr size_t kShards = 64;
constexpr uintptr_t kValuesPerBlock = 64;

// One cache line (or more) each, so that the locks of neighbouring shards
// are not one contended line.
struct alignas(64) HandleShard {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
};

struct HandleTable {
    std::atomic<uintptr_t> next{0x100};
    HandleShard shards[kShards];

    HandleShard &ShardOf(uintptr_t value) { return shards[(value >> 2) / kValuesPerBlock % kShards]; }
    HandleShard &ShardOf(HANDLE handle) { return ShardOf(reinterpret_cast<uintptr_t>(handle)); }
};

// Never destroyed: modules detached at process exit still close handles.
HandleTable &Table() {
    static HandleTable *table = new HandleTable;
    return *table;
}

}  // namespace

namespace {

// Each thread takes handle values from the shared counter a block at a
// time, so that threads opening handles at once do not all write the
// counter's cache line; values stay unique, only their order across
// threads changes.
struct ValueBlock {
    uintptr_t next = 0;
    uintptr_t end = 0;
};
thread_local ValueBlock t_values;

uintptr_t NextValue(HandleTable &table) {
    if (t_values.next == t_values.end) {
        t_values.next = table.next.fetch_add(4 * kValuesPerBlock, std::memory_order_relaxed);
        t_values.end = t_values.next + 4 * kValuesPerBlock;
    }
    uintptr_t value = t_values.next;
    t_values.next += 4;
    return value;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
    if (!object) return nullptr;
    HandleTable &table = Table();
    uintptr_t value = NextValue(table);
    HandleShard &shard = table.ShardOf(value);
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, HandleKind kind) {
    HandleShard &table = Table().ShardOf(handle);
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.objects.end() || found->second->Kind() != kind) return nullptr;
    return found->second;
}

bool UnregisterHandle(HANDLE handle, HandleKind kind) {
    std::shared_ptr<HandleObject> released;  // destroyed outside the lock
    HandleShard &table = Table().ShardOf(handle);
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.objects.end() || found->second->Kind() != kind) return false;
    released = std::move(found->second);
    table.objects.erase(found);
    return true;
}

bool HandleKindOf(HANDLE handle, HandleKind *kind) {
    HandleShard &table = Table().ShardOf(handle);
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.objects.end()) return false;
    if (kind != nullptr) *kind = found->second->Kind();
    return true;
}

long OpenHandleCount() {
    long count = 0;
    for (HandleShard &shard : Table().shards) {
        std::lock_guard<std::mutex> guard(shard.lock);
        count += static_cast<long>(shard.objects.size());
    }
    return count;
}

}  // namespace kvp
