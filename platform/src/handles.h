// The layer's handle table: every handle the layer hands out (files,
// processes, threads, printers, registry keys, event sources and readers)
// is an entry here, so a handle opened in one module is valid in another and
// the open handles can be counted.
#pragma once

#include <memory>

#include "../win32.h"

namespace kvp {

enum class HandleKind { File, Process, Thread, Printer, RegistryKey, EventSource, EventLogReader, Mutex };

struct HandleObject {
    virtual ~HandleObject() = default;
    virtual HandleKind Kind() const = 0;
};

// The layer's tests register handles of kinds of their own.
#pragma GCC visibility push(default)

// Registers an object and returns its new handle (never null, never
// INVALID_HANDLE_VALUE, never a predefined registry key value).
HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);
// The object behind a handle when it is open and of the given kind.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, HandleKind kind);
template <typename T>
std::shared_ptr<T> Lookup(HANDLE handle, HandleKind kind) {
    return std::static_pointer_cast<T>(LookupHandle(handle, kind));
}
// Removes the handle; false when it was not open with that kind.
bool UnregisterHandle(HANDLE handle, HandleKind kind);
// Kind of an open handle; false when it is not open.
bool HandleKindOf(HANDLE handle, HandleKind *kind);
long OpenHandleCount();

#pragma GCC visibility pop

}  // namespace kvp
