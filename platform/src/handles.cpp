// The layer's handle table. Values are small multiples of 4 starting at
// 0x100, as kernel handles are on Windows; they are never reused within a
// process, so a stale handle stays invalid instead of naming a newer object.
#include "handles.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kvp {

namespace {

// Handle values are handed out a block of 64 at a time, each block to one
// thread, and a block holds the objects of its own values in place: a
// thread that opens and closes its handles (every spooler call opens its
// printer anew) works on a block that only it writes, under the block's own
// lock, and on no memory the other threads use. A table shared by the
// threads' handles (one map per shard) made every open write a bucket that
// another thread had written last, which the profile of the forwarded calls
// showed growing with the threads.
constexpr uintptr_t kValuesPerBlock = 64;
constexpr uintptr_t kFirstValue = 0x100;
static_assert((kFirstValue / 4) % kValuesPerBlock == 0, "the first value starts a block");

struct alignas(64) HandleBlock {
    std::mutex lock;
    // Under `lock`: the open handles' objects by their place in the block,
    // how many are open, and whether every value of the block has been
    // handed out (or never will be: its thread ended). A spent block with
    // no open handle is removed from its shard and freed.
    std::shared_ptr<HandleObject> objects[kValuesPerBlock];
    size_t open = 0;
    bool spent = false;
};

// The blocks by number, in shards with a lock each, for the calls on a
// handle of a block that is not the calling thread's own (a handle opened
// on another thread, or before the thread's block was spent).
constexpr size_t kShards = 64;

struct alignas(64) HandleShard {
    std::mutex lock;
    std::unordered_map<uintptr_t, HandleBlock *> blocks;
};

struct HandleTable {
    std::atomic<uintptr_t> next{kFirstValue};
    HandleShard shards[kShards];

    HandleShard &ShardOf(uintptr_t number) { return shards[number % kShards]; }
};

// Never destroyed: modules detached at process exit still close handles.
HandleTable &Table() {
    static HandleTable *table = new HandleTable;
    return *table;
}

uintptr_t BlockNumber(uintptr_t value) { return (value / 4) / kValuesPerBlock; }
size_t PlaceInBlock(uintptr_t value) { return static_cast<size_t>((value / 4) % kValuesPerBlock); }

// Whether `value` can be a handle the table handed out.
bool IsTableValue(uintptr_t value) { return value >= kFirstValue && value % 4 == 0; }

// A new block: its first value, listed in its shard.
HandleBlock *TakeBlock(HandleTable &table, uintptr_t *first) {
    auto block = std::make_unique<HandleBlock>();
    uintptr_t value = table.next.fetch_add(4 * kValuesPerBlock, std::memory_order_relaxed);
    HandleShard &shard = table.ShardOf(BlockNumber(value));
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        shard.blocks.emplace(BlockNumber(value), block.get());
    }
    *first = value;
    return block.release();
}

// Under the block's shard's lock: frees the block when it is spent and no
// handle of it is open.
void FreeIfDone(HandleShard &shard, uintptr_t number, HandleBlock *block) {
    {
        std::lock_guard<std::mutex> guard(block->lock);
        if (!block->spent || block->open != 0) return;
    }
    shard.blocks.erase(number);
    delete block;
}

// The block a thread hands its values from, until all are handed out; the
// thread then leaves it, and it is reached through its shard like any other.
// When the thread ends the values it did not hand out never will be.
struct ThreadBlock {
    HandleBlock *block = nullptr;
    uintptr_t first = 0;  // the block's first value
    size_t used = 0;      // values handed out so far

    ~ThreadBlock() {
        t_gone = true;
        if (block == nullptr) return;
        HandleTable &table = Table();
        HandleShard &shard = table.ShardOf(BlockNumber(first));
        std::lock_guard<std::mutex> guard(shard.lock);
        {
            std::lock_guard<std::mutex> hold(block->lock);
            block->spent = true;
        }
        FreeIfDone(shard, BlockNumber(first), block);
        block = nullptr;
    }

    // The block of `value` when it is this thread's own.
    HandleBlock *Own(uintptr_t value) const {
        return block != nullptr && BlockNumber(value) == BlockNumber(first) ? block : nullptr;
    }

    // Set when the thread's block is gone (the thread is ending): a handle
    // registered after that gets a block of its own, spent at once.
    static thread_local bool t_gone;
};
thread_local bool ThreadBlock::t_gone = false;
thread_local ThreadBlock t_block;

// Runs `use` on the block of `value` under the block's lock, with a flag
// telling whether the block may now be done (a handle of it was closed);
// false when no block holds the value.
template <typename Use>
bool WithBlockOf(uintptr_t value, Use &&use) {
    if (!IsTableValue(value)) return false;
    if (!ThreadBlock::t_gone) {
        if (HandleBlock *own = t_block.Own(value)) {
            // The thread's own block is never spent while the thread uses it,
            // so it cannot be freed here.
            std::lock_guard<std::mutex> guard(own->lock);
            use(*own);
            return true;
        }
    }
    HandleTable &table = Table();
    const uintptr_t number = BlockNumber(value);
    HandleShard &shard = table.ShardOf(number);
    std::lock_guard<std::mutex> guard(shard.lock);
    auto found = shard.blocks.find(number);
    if (found == shard.blocks.end()) return false;
    HandleBlock *block = found->second;
    {
        std::lock_guard<std::mutex> hold(block->lock);
        use(*block);
    }
    FreeIfDone(shard, number, block);
    return true;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
    if (!object) return nullptr;
    HandleTable &table = Table();
    if (ThreadBlock::t_gone) {
        uintptr_t value = 0;
        HandleBlock *block = TakeBlock(table, &value);
        std::lock_guard<std::mutex> guard(block->lock);
        block->objects[0] = std::move(object);
        block->open = 1;
        block->spent = true;
        return reinterpret_cast<HANDLE>(value);
    }
    ThreadBlock &mine = t_block;
    if (mine.block == nullptr) {
        mine.block = TakeBlock(table, &mine.first);
        mine.used = 0;
    }
    HandleBlock *block = mine.block;
    const size_t place = mine.used++;
    const uintptr_t value = mine.first + 4 * place;
    {
        std::lock_guard<std::mutex> guard(block->lock);
        block->objects[place] = std::move(object);
        ++block->open;
        // The last value: the thread leaves the block, which its shard now
        // frees once its last handle is closed.
        if (mine.used == kValuesPerBlock) block->spent = true;
    }
    if (mine.used == kValuesPerBlock) mine.block = nullptr;
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, HandleKind kind) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    std::shared_ptr<HandleObject> object;
    WithBlockOf(value, [&](HandleBlock &block) {
        const std::shared_ptr<HandleObject> &held = block.objects[PlaceInBlock(value)];
        if (held && held->Kind() == kind) object = held;
    });
    return object;
}

bool UnregisterHandle(HANDLE handle, HandleKind kind) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    std::shared_ptr<HandleObject> released;  // destroyed outside the locks
    WithBlockOf(value, [&](HandleBlock &block) {
        std::shared_ptr<HandleObject> &held = block.objects[PlaceInBlock(value)];
        if (!held || held->Kind() != kind) return;
        released = std::move(held);
        --block.open;
    });
    return released != nullptr;
}

bool HandleKindOf(HANDLE handle, HandleKind *kind) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    bool open = false;
    WithBlockOf(value, [&](HandleBlock &block) {
        const std::shared_ptr<HandleObject> &held = block.objects[PlaceInBlock(value)];
        if (!held) return;
        open = true;
        if (kind != nullptr) *kind = held->Kind();
    });
    return open;
}

long OpenHandleCount() {
    long count = 0;
    for (HandleShard &shard : Table().shards) {
        std::lock_guard<std::mutex> guard(shard.lock);
        for (const auto &[number, block] : shard.blocks) {
            std::lock_guard<std::mutex> hold(block->lock);
            count += static_cast<long>(block->open);
        }
    }
    return count;
}

}  // namespace kvp
