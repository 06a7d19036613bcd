// One move-only owner for every Win32 handle kind the system opens, so that
// no open is ever paired with a hand-written close: the handle is closed on
// every path out of the scope that owns it. Each alias is named after what it
// owns.
//
// Included only through platform/win32.h.
#pragma once

#include <cstdlib>
#include <memory>
#include <utility>

namespace kv {

template <typename Traits>
class unique_any {
public:
    using pointer = typename Traits::pointer;

    unique_any() noexcept = default;
    explicit unique_any(pointer value) noexcept : value_(value) {}
    unique_any(const unique_any &) = delete;
    unique_any &operator=(const unique_any &) = delete;
    unique_any(unique_any &&other) noexcept : value_(other.release()) {}
    unique_any &operator=(unique_any &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~unique_any() { reset(); }

    pointer get() const noexcept { return value_; }
    bool is_valid() const noexcept { return Traits::is_valid(value_); }
    explicit operator bool() const noexcept { return is_valid(); }

    // Closes what is owned (if anything) and takes ownership of value.
    void reset(pointer value = Traits::invalid()) noexcept {
        pointer old = std::exchange(value_, value);
        if (Traits::is_valid(old)) Traits::close(old);
    }
    // Gives up ownership without closing.
    pointer release() noexcept { return std::exchange(value_, Traits::invalid()); }
    // For out-parameters: closes what is owned and hands out the slot.
    pointer *put() noexcept {
        reset();
        return &value_;
    }

private:
    pointer value_ = Traits::invalid();
};

namespace handle_traits {

struct printer {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return nullptr; }
    static bool is_valid(pointer h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(pointer h) noexcept { ClosePrinter(h); }
};

// Predefined root keys are not closed: they are not ours.
struct hkey {
    using pointer = HKEY;
    static pointer invalid() noexcept { return nullptr; }
    static bool is_valid(pointer h) noexcept {
        return h != nullptr && h != HKEY_CLASSES_ROOT && h != HKEY_CURRENT_USER && h != HKEY_LOCAL_MACHINE &&
               h != HKEY_USERS;
    }
    static void close(pointer h) noexcept { RegCloseKey(h); }
};

// Kernel handles whose failure value is null (processes, threads).
struct handle {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return nullptr; }
    static bool is_valid(pointer h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(pointer h) noexcept { CloseHandle(h); }
};

// File handles, whose failure value is INVALID_HANDLE_VALUE.
struct hfile {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static bool is_valid(pointer h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(pointer h) noexcept { CloseHandle(h); }
};

struct hmodule {
    using pointer = HMODULE;
    static pointer invalid() noexcept { return nullptr; }
    static bool is_valid(pointer h) noexcept { return h != nullptr; }
    static void close(pointer h) noexcept { FreeLibrary(h); }
};

struct event_source {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return nullptr; }
    static bool is_valid(pointer h) noexcept { return h != nullptr; }
    static void close(pointer h) noexcept { DeregisterEventSource(h); }
};

struct event_log {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return nullptr; }
    static bool is_valid(pointer h) noexcept { return h != nullptr; }
    static void close(pointer h) noexcept { CloseEventLog(h); }
};

}  // namespace handle_traits

using unique_hprinter = unique_any<handle_traits::printer>;
using unique_hkey = unique_any<handle_traits::hkey>;
using unique_handle = unique_any<handle_traits::handle>;
using unique_hfile = unique_any<handle_traits::hfile>;
using unique_hmodule = unique_any<handle_traits::hmodule>;
using unique_event_source = unique_any<handle_traits::event_source>;
using unique_event_log = unique_any<handle_traits::event_log>;

// Buffers that the spooler fills (printer and driver information): sized by a
// first call, owned for the rest of one call.
struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using unique_buffer = std::unique_ptr<BYTE, free_deleter>;
inline unique_buffer make_buffer(size_t bytes) noexcept {
    return unique_buffer(static_cast<BYTE *>(std::calloc(bytes ? bytes : 1, 1)));
}

}  // namespace kv
