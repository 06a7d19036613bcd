// Fault points and call accounting of this process. Every layer function
// passes through FaultHit on entry, so the table also counts calls and,
// while recording is on, notes which functions were used.
//
// The common case, no fault armed and no recording, takes no lock: a call
// is counted in a slot of its function's own (found by its name without
// locking) and the armed faults are looked at only while there are some.
// Layer calls on many threads at once then do not queue here.
#include "faults.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../kv_layer.h"

namespace kvp {

namespace {

struct ArmedFault {
    DWORD error = 0;
    LONG count = 0;  // calls still to fail; < 0: every call
    LONG skip = 0;   // calls still to let pass first
};

// One function's call count. `name` is the layer's own name text (a
// literal, alive for the process's life), set once when the slot is taken.
struct CallSlot {
    std::atomic<const char *> name{nullptr};
    std::atomic<LONG> calls{0};
};

// More slots than the layer has functions, so a probe ends soon.
constexpr size_t kCallSlots = 1024;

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
};

// Never destroyed: layer calls made while the process exits still pass here.
FaultTable &Table() {
    static FaultTable *table = new FaultTable;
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

}  // namespace

bool FaultHit(const char *function, DWORD *error) {
    FaultTable &table = Table();
    if (CallSlot *slot = SlotOf(table, function, true)) slot->calls.fetch_add(1, std::memory_order_relaxed);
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
    return slot == nullptr ? 0 : slot->calls.load(std::memory_order_relaxed);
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
