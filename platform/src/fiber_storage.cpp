// Fiber-local storage as a thread's storage: FlsAlloc, FlsGetValue,
// FlsSetValue, FlsFree. As on Windows, a slot's callback is called with each
// thread's non-null value when that thread ends, and for every thread's
// value when the slot is freed; after FlsFree returns, no call of the
// callback is left to run, so a module may free its slot as it unloads.
// (A thread here has one fiber.)
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "../win32.h"
#include "entry.h"

namespace {

// As many slots as Windows hands out to a process (FLS_MAXIMUM_AVAILABLE of
// current Windows; the first versions had 128). Every copy of a module that
// keeps its thread state in a slot holds one while it is loaded, and a
// spooler keeps one copy of each driver's configuration file loaded.
constexpr DWORD kSlots = 4080;

struct ThreadValues;

// The slots and the threads that hold values. The lock is held while
// callbacks run (recursive: a callback may use the storage itself), so that
// FlsFree waits for a thread's end that is calling the slot's callback.
struct Table {
    std::recursive_mutex lock;
    std::array<std::atomic<bool>, kSlots> used{};
    std::array<PFLS_CALLBACK_FUNCTION, kSlots> callbacks{};
    std::set<ThreadValues *> threads;
};

Table &Slots() {
    static Table *table = new Table;
    return *table;
}

struct ThreadValues {
    std::array<std::atomic<PVOID>, kSlots> values{};
    bool registered = false;

    ~ThreadValues() {
        if (!registered) return;
        Table &table = Slots();
        std::lock_guard<std::recursive_mutex> guard(table.lock);
        for (DWORD slot = 0; slot < kSlots; ++slot) {
            PVOID value = values[slot].exchange(nullptr);
            if (value != nullptr && table.used[slot].load() && table.callbacks[slot] != nullptr) {
                table.callbacks[slot](value);
            }
        }
        table.threads.erase(this);
        t_gone = true;
    }
    static thread_local bool t_gone;
};

thread_local bool ThreadValues::t_gone = false;
thread_local ThreadValues t_values;

bool Valid(DWORD index) { return index < kSlots && Slots().used[index].load(std::memory_order_acquire); }

}  // namespace

DWORD WINAPI FlsAlloc(PFLS_CALLBACK_FUNCTION lpCallback) try {
    KVP_ENTRY(FlsAlloc);
    Table &table = Slots();
    std::lock_guard<std::recursive_mutex> guard(table.lock);
    for (DWORD slot = 0; slot < kSlots; ++slot) {
        if (table.used[slot].load()) continue;
        table.callbacks[slot] = lpCallback;
        for (ThreadValues *thread : table.threads) thread->values[slot].store(nullptr);
        table.used[slot].store(true, std::memory_order_release);
        return slot;
    }
    return kvp::Fail(ERROR_NO_MORE_ITEMS, FLS_OUT_OF_INDEXES);
} catch (...) {
    return kvp::CaughtLastError(FLS_OUT_OF_INDEXES);
}

PVOID WINAPI FlsGetValue(DWORD dwFlsIndex) {
    if (!Valid(dwFlsIndex) || ThreadValues::t_gone) return kvp::Fail(ERROR_INVALID_PARAMETER, nullptr);
    return t_values.values[dwFlsIndex].load(std::memory_order_acquire);
}

BOOL WINAPI FlsSetValue(DWORD dwFlsIndex, PVOID lpFlsData) try {
    KVP_ENTRY(FlsSetValue);
    if (!Valid(dwFlsIndex) || ThreadValues::t_gone) return kvp::Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!t_values.registered) {
        Table &table = Slots();
        std::lock_guard<std::recursive_mutex> guard(table.lock);
        table.threads.insert(&t_values);
        t_values.registered = true;
    }
    t_values.values[dwFlsIndex].store(lpFlsData, std::memory_order_release);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

BOOL WINAPI FlsFree(DWORD dwFlsIndex) try {
    KVP_ENTRY(FlsFree);
    Table &table = Slots();
    std::lock_guard<std::recursive_mutex> guard(table.lock);
    if (!Valid(dwFlsIndex)) return kvp::Fail(ERROR_INVALID_PARAMETER, FALSE);
    PFLS_CALLBACK_FUNCTION callback = table.callbacks[dwFlsIndex];
    for (ThreadValues *thread : table.threads) {
        PVOID value = thread->values[dwFlsIndex].exchange(nullptr);
        if (value != nullptr && callback != nullptr) callback(value);
    }
    table.used[dwFlsIndex].store(false, std::memory_order_release);
    table.callbacks[dwFlsIndex] = nullptr;
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}
