// The closers of CloseHandle, by handle kind.
//
// A list that only grows: an entry is added under a lock the first time its
// kind gets a closer and stays for the process's life, so CloseHandle reads
// it without a lock (a few kinds, each a load) and a closer registered while
// another thread closes a handle is safe. The list head and the lock are
// constant-initialised, so registrations made while the library's files are
// initialised, in whatever order, all find them ready.
#include "close_handle.h"

#include <atomic>
#include <mutex>

namespace kvp {

namespace {

struct CloserEntry {
    HandleKind kind;
    std::atomic<HandleCloser> closer;
    CloserEntry *next;
};

std::atomic<CloserEntry *> g_closers{nullptr};
std::mutex g_registering;

CloserEntry *EntryOf(HandleKind kind) {
    for (CloserEntry *entry = g_closers.load(std::memory_order_acquire); entry != nullptr; entry = entry->next) {
        if (entry->kind == kind) return entry;
    }
    return nullptr;
}

}  // namespace

void RegisterCloser(HandleKind kind, HandleCloser closer) {
    std::lock_guard<std::mutex> hold(g_registering);
    if (CloserEntry *entry = EntryOf(kind)) {
        entry->closer.store(closer, std::memory_order_release);
        return;
    }
    if (closer == nullptr) return;
    // Never freed: modules detached at process exit still close handles.
    g_closers.store(new CloserEntry{kind, closer, g_closers.load(std::memory_order_relaxed)},
                    std::memory_order_release);
}

HandleCloser CloserOf(HandleKind kind) {
    CloserEntry *entry = EntryOf(kind);
    return entry != nullptr ? entry->closer.load(std::memory_order_acquire) : nullptr;
}

}  // namespace kvp
