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

// The table is split into shards by handle value, each with its own lock,
// so that threads working on handles of their own (every spooler call
// opens its printer anew) do not queue behind each other.
constexpr size_t kShards = 64;

struct HandleShard {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
};

struct HandleTable {
    std::atomic<uintptr_t> next{0x100};
    HandleShard shards[kShards];

    HandleShard &ShardOf(uintptr_t value) { return shards[(value >> 2) % kShards]; }
    HandleShard &ShardOf(HANDLE handle) { return ShardOf(reinterpret_cast<uintptr_t>(handle)); }
};

// Never destroyed: modules detached at process exit still close handles.
HandleTable &Table() {
    static HandleTable *table = new HandleTable;
    return *table;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
    if (!object) return nullptr;
    HandleTable &table = Table();
    uintptr_t value = table.next.fetch_add(4, std::memory_order_relaxed);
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
