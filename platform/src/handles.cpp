// The layer's handle table. Values are small multiples of 4 starting at
// 0x100, as kernel handles are on Windows; they are never reused within a
// process, so a stale handle stays invalid instead of naming a newer object.
#include "handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kvp {

namespace {

struct HandleTable {
    std::mutex lock;
    uintptr_t next = 0x100;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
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
    std::lock_guard<std::mutex> guard(table.lock);
    uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, HandleKind kind) {
    HandleTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.objects.end() || found->second->Kind() != kind) return nullptr;
    return found->second;
}

bool UnregisterHandle(HANDLE handle, HandleKind kind) {
    std::shared_ptr<HandleObject> released;  // destroyed outside the lock
    HandleTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.objects.end() || found->second->Kind() != kind) return false;
    released = std::move(found->second);
    table.objects.erase(found);
    return true;
}

bool HandleKindOf(HANDLE handle, HandleKind *kind) {
    HandleTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.objects.end()) return false;
    if (kind != nullptr) *kind = found->second->Kind();
    return true;
}

long OpenHandleCount() {
    HandleTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return static_cast<long>(table.objects.size());
}

}  // namespace kvp
