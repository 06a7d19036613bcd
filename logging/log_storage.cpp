#include "logging/log_storage.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "logging/channel_labeler.h"
#include "logging/debug_output_sink.h"
#include "logging/event_log_sink.h"
#include "logging/file_sink.h"
#include "logging/keep_last_error.h"

namespace kv {

namespace {

// Each thread's storage sits in a fiber-local slot of this module, not in a
// C++ thread_local: the system calls the slot's release when the thread ends,
// and FlsFree releases what every thread still holds when the module
// detaches, after which none of this module's code is left to run for the
// threads that outlive it. A thread_local with a destructor would leave that
// destructor registered for every such thread, to be called after the
// module is gone.
void WINAPI ReleaseStorage(PVOID storage) { delete static_cast<LogStorage *>(storage); }

std::mutex g_slotLock;
std::atomic<DWORD> g_slot{FLS_OUT_OF_INDEXES};

DWORD Slot() {
    DWORD slot = g_slot.load(std::memory_order_acquire);
    if (slot != FLS_OUT_OF_INDEXES) return slot;
    std::lock_guard<std::mutex> guard(g_slotLock);
    slot = g_slot.load(std::memory_order_relaxed);
    if (slot == FLS_OUT_OF_INDEXES) {
        slot = FlsAlloc(ReleaseStorage);
        if (slot == FLS_OUT_OF_INDEXES) throw std::bad_alloc();
        g_slot.store(slot, std::memory_order_release);
    }
    return slot;
}

}  // namespace

LogStorage::LogStorage()
    : sinkFactories{MakeEventLogSink, MakeFileSink, MakeDebugOutputSink}, labelerFactories{MakeChannelNameLabeler} {}

LogStorage &LogStorage::Instance() {
    KeepLastError callersError;
    const DWORD slot = Slot();
    if (auto *storage = static_cast<LogStorage *>(FlsGetValue(slot))) return *storage;
    auto storage = std::make_unique<LogStorage>();
    if (!FlsSetValue(slot, storage.get())) throw std::bad_alloc();
    return *storage.release();
}

void LogStorage::ReleaseThisThread() {
    KeepLastError callersError;
    const DWORD slot = g_slot.load(std::memory_order_acquire);
    if (slot == FLS_OUT_OF_INDEXES) return;
    auto *storage = static_cast<LogStorage *>(FlsGetValue(slot));
    if (storage == nullptr) return;
    FlsSetValue(slot, nullptr);
    delete storage;
}

void LogStorage::ReleaseAll() {
    KeepLastError callersError;
    std::lock_guard<std::mutex> guard(g_slotLock);
    const DWORD slot = g_slot.exchange(FLS_OUT_OF_INDEXES);
    if (slot != FLS_OUT_OF_INDEXES) FlsFree(slot);
}

std::shared_ptr<Logger> LogStorage::GetLogger(std::wstring name, uint32_t defaultMask) {
    LogStorage &storage = Instance();
    std::shared_ptr<Logger> &entry = storage.loggers[name];
    if (entry) {
        // Widened in memory only: the registry keeps its value, and the
        // next refresh may replace this mask.
        entry->mask.exchange(entry->mask.load() | defaultMask);
        return entry;
    }
    // The constructor reaches this storage again for its factories; the
    // entry stays empty until the logger is complete.
    auto logger = std::make_shared<Logger>(name, defaultMask, std::vector<ChannelLabeler>{}, std::vector<LogSink>{}, 0);
    storage.loggers[name] = logger;
    return logger;
}

}  // namespace kv
