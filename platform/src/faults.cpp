// Fault points and call accounting of this process. Every layer function
// passes through FaultHit on entry, so the table also counts calls and,
// while recording is on, notes which functions were used.
//
// The common case, no fault armed and no recording, takes no lock and
// writes no memory another thread writes: each function has a slot (found
// by its name without locking), each thread counts its calls in a block of
// its own, and the armed faults are looked at only while there are some.
// Layer calls on many threads at once then neither queue here nor fight
// over the counters' cache lines. A count is the sum over every thread's
// block, with the blocks of threads that have ended folded into one.
#include "faults.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../kv_layer.h"
#include "entry.h"

namespace kvp {

namespace {

struct ArmedFault {
    DWORD error = 0;
    LONG count = 0;  // calls still to fail; < 0: every call
    LONG skip = 0;   // calls still to let pass first
};

// One function's slot. `name` is the layer's own name text (a literal,
// alive for the process's life), set once when the slot is taken.
struct CallSlot {
    std::atomic<const char *> name{nullptr};
};

// More slots than the layer has functions, so a probe ends soon.
constexpr size_t kCallSlots = 1024;
// The slots a thread has found lately, by the address of the name text, so
// that a call does not hash its name again.
constexpr size_t kRecentSlots = 256;

// One thread's calls per slot. Only its thread writes them; readers add
// them up under the table's lock.
struct ThreadCalls {
    std::atomic<LONG> calls[kCallSlots] = {};
    const char *recentName[kRecentSlots] = {};
    uint16_t recentSlot[kRecentSlots] = {};
};

struct FaultTable {
    std::mutex lock;
    std::unordered_map<std::string, ArmedFault> armed;
    // Whether `armed` or `recording` may make a call do more than count:
    // read without the lock, written under it.
    std::atomic<bool> anyArmed{false};
    std::atomic<bool> recording{false};
    std::vector<std::string> recorded;
    std::unordered_set<std::string> recordedNames;
    CallSlot slots[kCallSlots];
    // Under `lock`: the blocks of the threads alive, and what the threads
    // that ended (or call after their block is gone) counted.
    std::vector<ThreadCalls *> threads;
    std::atomic<LONG> ended[kCallSlots] = {};
};

// Never destroyed: layer calls made while the process exits still pass here.
// fork() waits until no thread holds the lock, so the child (which counts on
// in the forking thread's block) never finds it held by a thread it lacks.
FaultTable &Table() {
    static FaultTable *table = [] {
        auto *made = new FaultTable;
        pthread_atfork([] { Table().lock.lock(); }, [] { Table().lock.unlock(); }, [] { Table().lock.unlock(); });
        return made;
    }();
    return *table;
}

size_t NameHash(const char *name) {
    size_t hash = 14695981039346656037ull;
    for (const char *p = name; *p != '\0'; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    return hash;
}

// The slot of `function`; with `take`, a free slot becomes its own. Null
// when the function has none (never called, or every slot taken).
CallSlot *SlotOf(FaultTable &table, const char *function, bool take) {
    size_t index = NameHash(function) % kCallSlots;
    for (size_t probe = 0; probe < kCallSlots; ++probe, index = (index + 1) % kCallSlots) {
        CallSlot &slot = table.slots[index];
        const char *name = slot.name.load(std::memory_order_acquire);
        if (name == nullptr) {
            if (!take) return nullptr;
            if (slot.name.compare_exchange_strong(name, function, std::memory_order_acq_rel)) return &slot;
            // Another thread took it just now; `name` holds its function.
        }
        if (name == function || std::strcmp(name, function) == 0) return &slot;
    }
    return nullptr;
}

// The calling thread's block, made and listed at its first call; when the
// thread ends its counts move to the table's `ended` counts.
class ThreadBlock {
public:
    ~ThreadBlock() {
        t_gone = true;
        if (calls_ == nullptr) return;
        FaultTable &table = Table();
        std::lock_guard<std::mutex> guard(table.lock);
        for (size_t i = 0; i < kCallSlots; ++i) {
            LONG calls = calls_->calls[i].load(std::memory_order_relaxed);
            if (calls != 0) table.ended[i].fetch_add(calls, std::memory_order_relaxed);
        }
        table.threads.erase(std::find(table.threads.begin(), table.threads.end(), calls_));
        delete calls_;
    }

    // Null once the thread's block is gone (layer calls made while the
    // thread ends) or when it cannot be made.
    static ThreadCalls *Calls();

private:
    ThreadCalls *calls_ = nullptr;
    static thread_local bool t_gone;
};

thread_local bool ThreadBlock::t_gone = false;
thread_local ThreadBlock t_block;

ThreadCalls *ThreadBlock::Calls() {
    if (t_gone) return nullptr;
    if (t_block.calls_ != nullptr) return t_block.calls_;
    auto *calls = new (std::nothrow) ThreadCalls;
    if (calls == nullptr) return nullptr;
    FaultTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.threads.push_back(calls);
    t_block.calls_ = calls;
    return calls;
}

// Counts one call of `function`.
void CountCall(FaultTable &table, const char *function) {
    ThreadCalls *mine = ThreadBlock::Calls();
    if (mine == nullptr) {
        if (CallSlot *slot = SlotOf(table, function, true)) {
            table.ended[slot - table.slots].fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    size_t recent = (reinterpret_cast<uintptr_t>(function) >> 3) % kRecentSlots;
    size_t index;
    if (mine->recentName[recent] == function) {
        index = mine->recentSlot[recent];
    } else {
        CallSlot *slot = SlotOf(table, function, true);
        if (slot == nullptr) return;
        index = static_cast<size_t>(slot - table.slots);
        mine->recentName[recent] = function;
        mine->recentSlot[recent] = static_cast<uint16_t>(index);
    }
    // The only writer of this counter is this thread.
    std::atomic<LONG> &calls = mine->calls[index];
    calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

void ThrowArmedFault(DWORD error) { throw ArmedFaultHit{error}; }

DWORD CaughtError(DWORD memory, DWORD other) noexcept {
    try {
        throw;
    } catch (const ArmedFaultHit &fault) {
        return fault.error;
    } catch (const std::bad_alloc &) {
        return memory;
    } catch (...) {
        return other;
    }
}

bool FaultHit(const char *function, DWORD *error) {
    FaultTable &table = Table();
    CountCall(table, function);
    if (!table.anyArmed.load(std::memory_order_acquire) && !table.recording.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(table.lock);
    std::string name(function);
    if (table.recording && table.recordedNames.insert(name).second) table.recorded.push_back(name);

    auto found = table.armed.find(name);
    if (found == table.armed.end()) return false;
    ArmedFault &fault = found->second;
    if (fault.skip > 0) {
        --fault.skip;
        return false;
    }
    if (fault.count == 0) return false;
    if (fault.count > 0) --fault.count;
    *error = fault.error;
    return true;
}

}  // namespace kvp

void KvArmFault(const char *function, DWORD error, LONG count, LONG skip) {
    if (function == nullptr) return;
    kvp::FaultTable &table = kvp::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.armed[function] = kvp::ArmedFault{error, count, std::max<LONG>(skip, 0)};
    table.anyArmed.store(true, std::memory_order_release);
}

void KvDisarmFault(const char *function) {
    if (function == nullptr) return;
    kvp::FaultTable &table = kvp::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.armed.erase(function);
    table.anyArmed.store(!table.armed.empty(), std::memory_order_release);
}

void KvDisarmFaults(void) {
    kvp::FaultTable &table = kvp::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.armed.clear();
    table.anyArmed.store(false, std::memory_order_release);
}

LONG KvCallCount(const char *function) {
    if (function == nullptr) return 0;
    kvp::FaultTable &table = kvp::Table();
    kvp::CallSlot *slot = kvp::SlotOf(table, function, false);
    if (slot == nullptr) return 0;
    size_t index = static_cast<size_t>(slot - table.slots);
    std::lock_guard<std::mutex> guard(table.lock);
    LONG calls = table.ended[index].load(std::memory_order_relaxed);
    for (const kvp::ThreadCalls *thread : table.threads) calls += thread->calls[index].load(std::memory_order_relaxed);
    return calls;
}

// Turning recording on starts a fresh record; turning it off keeps the
// record for reading.
void KvRecordCalls(BOOL on) {
    kvp::FaultTable &table = kvp::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    if (on && !table.recording) {
        table.recorded.clear();
        table.recordedNames.clear();
    }
    table.recording.store(on != FALSE, std::memory_order_release);
}

DWORD KvRecordedCalls(char *buffer, DWORD size) {
    kvp::FaultTable &table = kvp::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    std::string list;
    for (const std::string &name : table.recorded) {
        list += name;
        list.push_back('\0');
    }
    list.push_back('\0');
    if (list.size() < 2) list.push_back('\0');  // an empty list is still double-NUL terminated
    if (buffer != nullptr && size >= list.size()) std::memcpy(buffer, list.data(), list.size());
    return static_cast<DWORD>(list.size());
}
