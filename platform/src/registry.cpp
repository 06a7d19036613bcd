// The registry of the machine: keys and values live in the machine store;
// a key handle is an entry of the layer's handle table that remembers the
// key, the predefined root it lies under and the access it was opened with.
//
// Rights follow the machine's caller: an administrator may write anywhere;
// anyone else may write under HKEY_CURRENT_USER only, and gets read access
// elsewhere. As on Windows, opening a key checks the caller's rights on the
// key itself (not the access of the parent handle), and a value change
// needs KEY_SET_VALUE on the handle used.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "../win32.h"
#include "entry.h"
#include "handles.h"
#include "machine.h"
#include "store.h"

namespace kvp {

namespace {

constexpr REGSAM kWriteDac = 0x00040000;
constexpr REGSAM kWriteOwner = 0x00080000;
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | kWriteDac | kWriteOwner;

struct RegistryKey final : HandleObject {
    RegistryKey(store::KeyId key, store::KeyId root, REGSAM access) : key(key), root(root), access(access) {}
    HandleKind Kind() const override { return HandleKind::RegistryKey; }

    const store::KeyId key;
    const store::KeyId root;
    const REGSAM access;
};

// The key a call works on.
struct KeyRef {
    store::KeyId key = store::kNoKey;
    store::KeyId root = store::kNoKey;
    REGSAM access = 0;
};

bool CallerMayWrite(store::KeyId root) { return root == store::kHKCU || IsAdministrator(); }

REGSAM AllowedAccess(store::KeyId root) {
    return CallerMayWrite(root) ? static_cast<REGSAM>(KEY_ALL_ACCESS | kWriteDac | kWriteOwner)
                                : static_cast<REGSAM>(KEY_READ);
}

// A key handle's key, root and access never change while it is open, and a
// handle value is never given out twice, so a thread remembers what it found
// for the last few key handles it used: threads that share one open key (a
// logger's mask key) then do not all meet in the handle table's lock and the
// key object's reference count on every call. Every close of a key handle
// counts itself, and a thread that sees the count move forgets all it
// remembered before it looks again.
std::atomic<uint64_t> g_keyHandlesClosed{0};

struct ResolvedKeys {
    static constexpr size_t kSlots = 4;
    uint64_t closedCount = 0;
    HKEY handles[kSlots] = {};
    KeyRef refs[kSlots];
    size_t next = 0;
};
thread_local ResolvedKeys t_resolvedKeys;

DWORD ResolveHandle(HKEY handle, KeyRef *ref) {
    struct Predefined {
        HKEY handle;
        store::KeyId key;
    };
    const Predefined predefined[] = {{HKEY_LOCAL_MACHINE, store::kHKLM},
                                     {HKEY_CURRENT_USER, store::kHKCU},
                                     {HKEY_CLASSES_ROOT, store::kHKCR},
                                     {HKEY_USERS, store::kHKU}};
    for (const Predefined &root : predefined) {
        if (handle != root.handle) continue;
        *ref = {root.key, root.key, AllowedAccess(root.key)};
        return ERROR_SUCCESS;
    }
    ResolvedKeys &resolved = t_resolvedKeys;
    const uint64_t closed = g_keyHandlesClosed.load(std::memory_order_acquire);
    if (resolved.closedCount != closed) {
        resolved = ResolvedKeys{};
        resolved.closedCount = closed;
    }
    for (size_t i = 0; i < ResolvedKeys::kSlots; ++i) {
        if (handle != nullptr && resolved.handles[i] == handle) {
            *ref = resolved.refs[i];
            return ERROR_SUCCESS;
        }
    }
    auto key = Lookup<RegistryKey>(reinterpret_cast<HANDLE>(handle), HandleKind::RegistryKey);
    if (!key) return ERROR_INVALID_HANDLE;
    *ref = {key->key, key->root, key->access};
    resolved.handles[resolved.next] = handle;
    resolved.refs[resolved.next] = *ref;
    resolved.next = (resolved.next + 1) % ResolvedKeys::kSlots;
    return ERROR_SUCCESS;
}

bool IsPredefined(HKEY handle) {
    return handle == HKEY_LOCAL_MACHINE || handle == HKEY_CURRENT_USER || handle == HKEY_CLASSES_ROOT ||
           handle == HKEY_USERS;
}

// The access a handle opened with `desired` gets, or ERROR_ACCESS_DENIED
// when it asks for a right the caller does not have under `root`.
DWORD GrantAccess(store::KeyId root, REGSAM desired, REGSAM *granted) {
    REGSAM access = desired & ~static_cast<REGSAM>(KEY_WOW64_64KEY | KEY_WOW64_32KEY | kMaximumAllowed);
    if (access & GENERIC_READ) access |= KEY_READ;
    if (access & GENERIC_WRITE) access |= KEY_WRITE;
    if (access & GENERIC_EXECUTE) access |= KEY_EXECUTE;
    if (access & GENERIC_ALL) access |= KEY_ALL_ACCESS;
    access &= ~static_cast<REGSAM>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    REGSAM allowed = AllowedAccess(root);
    if (desired & kMaximumAllowed) access |= allowed;
    if (access & kWriteRights & ~allowed) return ERROR_ACCESS_DENIED;
    *granted = access;
    return ERROR_SUCCESS;
}

DWORD NewHandle(store::KeyId key, store::KeyId root, REGSAM access, HKEY *result) {
    HANDLE handle = RegisterHandle(std::make_shared<RegistryKey>(key, root, access));
    if (handle == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *result = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
}

// A subkey path is relative to its key: it may end with a backslash but not
// begin with one.
DWORD CheckSubKey(std::wstring_view path) {
    return !path.empty() && path.front() == L'\\' ? static_cast<DWORD>(ERROR_BAD_PATHNAME) : ERROR_SUCCESS;
}

std::wstring_view FirstComponent(std::wstring_view path) {
    size_t start = path.find_first_not_of(L'\\');
    if (start == std::wstring_view::npos) return {};
    return path.substr(start, path.find(L'\\', start) - start);
}

// HKEY_LOCAL_MACHINE and HKEY_USERS hold only the machine's hives: nothing
// is created or deleted directly under them.
bool HoldsHives(store::KeyId key) { return key == store::kHKLM || key == store::kHKU; }

bool IsHive(store::KeyId key, store::KeyId root) {
    if (!HoldsHives(root)) return false;
    std::wstring path;
    if (store::KeyPath(key, &path) != ERROR_SUCCESS) return false;
    return path.find(L'\\') != std::wstring::npos && path.find(L'\\') == path.rfind(L'\\');
}

}  // namespace

}  // namespace kvp

using namespace kvp;

KV_PLATFORM_API LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                               DWORD dwOptions, REGSAM samDesired,
                                               const SECURITY_ATTRIBUTES *lpSecurityAttributes, PHKEY phkResult,
                                               LPDWORD lpdwDisposition) try {
    KVP_ENTRY(RegCreateKeyExW);
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    KeyRef parent;
    if (DWORD error = ResolveHandle(hKey, &parent)) return error;
    REGSAM granted = 0;
    if (DWORD error = GrantAccess(parent.root, samDesired, &granted)) return error;
    std::wstring_view path(lpSubKey);
    if (DWORD error = CheckSubKey(path)) return error;

    // An existing key is opened without any right to create.
    store::KeyId key = store::kNoKey;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    DWORD error = store::OpenKey(parent.key, path, &key);
    if (error == ERROR_FILE_NOT_FOUND) {
        if (!CallerMayWrite(parent.root)) return ERROR_ACCESS_DENIED;
        if (HoldsHives(parent.key)) {
            store::KeyId hive = store::kNoKey;
            if (store::OpenKey(parent.key, FirstComponent(path), &hive) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
        }
        error = store::CreateKey(parent.key, path, &key, &disposition);
    }
    if (error != ERROR_SUCCESS) return error;
    if (DWORD failed = NewHandle(key, parent.root, granted, phkResult)) return failed;
    if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
} catch (...) {
    return CaughtStatus();
}

KV_PLATFORM_API LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                             PHKEY phkResult) try {
    KVP_ENTRY(RegOpenKeyExW);
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef parent;
    if (DWORD error = ResolveHandle(hKey, &parent)) return error;
    REGSAM granted = 0;
    if (DWORD error = GrantAccess(parent.root, samDesired, &granted)) return error;
    std::wstring_view path(lpSubKey != nullptr ? lpSubKey : L"");
    if (DWORD error = CheckSubKey(path)) return error;
    store::KeyId key = store::kNoKey;
    if (DWORD error = store::OpenKey(parent.key, path, &key)) return error;
    return NewHandle(key, parent.root, granted, phkResult);
} catch (...) {
    return CaughtStatus();
}

KV_PLATFORM_API LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) try {
    KVP_ENTRY(RegOpenKeyW);
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef parent;
    if (DWORD error = ResolveHandle(hKey, &parent)) return error;
    // No subkey: the caller gets back the very handle it passed.
    if (lpSubKey == nullptr || lpSubKey[0] == L'\0') {
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    std::wstring_view path(lpSubKey);
    if (DWORD error = CheckSubKey(path)) return error;
    store::KeyId key = store::kNoKey;
    if (DWORD error = store::OpenKey(parent.key, path, &key)) return error;
    return NewHandle(key, parent.root, AllowedAccess(parent.root), phkResult);
} catch (...) {
    return CaughtStatus();
}

namespace {

// The type and data of a value into the caller's buffers, with the size
// contract of RegQueryValueExW and RegEnumValueW: no buffer gives the size,
// a buffer too small gives ERROR_MORE_DATA and the size needed.
LSTATUS CopyValueOut(const kvp::store::ValueView &value, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpType != nullptr) *lpType = value.type;
    DWORD size = static_cast<DWORD>(value.size);
    if (lpData != nullptr) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (size != 0) std::memcpy(lpData, value.data, size);
    }
    if (lpcbData != nullptr) *lpcbData = size;
    return ERROR_SUCCESS;
}

}  // namespace

KV_PLATFORM_API LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                                LPBYTE lpData, LPDWORD lpcbData) try {
    KVP_ENTRY(RegQueryValueExW);
    if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    KeyRef key;
    if (DWORD error = ResolveHandle(hKey, &key)) return error;
    if (!(key.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    // Seen in place in the thread's cache and copied once, into the
    // caller's buffer: a logger's mask refresh then allocates nothing.
    store::Value read;
    store::ValueView value;
    if (DWORD error = store::QueryValueInPlace(key.key, lpValueName != nullptr ? lpValueName : L"", &read, &value)) {
        return error;
    }
    return CopyValueOut(value, lpType, lpData, lpcbData);
} catch (...) {
    return CaughtStatus();
}

KV_PLATFORM_API LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                              const BYTE *lpData, DWORD cbData) try {
    KVP_ENTRY(RegSetValueExW);
    KeyRef key;
    if (DWORD error = ResolveHandle(hKey, &key)) return error;
    if (!(key.access & KEY_SET_VALUE) || !CallerMayWrite(key.root)) return ERROR_ACCESS_DENIED;
    if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
    return store::SetValue(key.key, lpValueName != nullptr ? lpValueName : L"", dwType, lpData, cbData);
} catch (...) {
    return CaughtStatus();
}

KV_PLATFORM_API LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) try {
    KVP_ENTRY(RegDeleteValueW);
    KeyRef key;
    if (DWORD error = ResolveHandle(hKey, &key)) return error;
    if (!(key.access & KEY_SET_VALUE) || !CallerMayWrite(key.root)) return ERROR_ACCESS_DENIED;
    return store::DeleteValue(key.key, lpValueName != nullptr ? lpValueName : L"");
} catch (...) {
    return CaughtStatus();
}

KV_PLATFORM_API LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) try {
    KVP_ENTRY(RegDeleteKeyW);
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    KeyRef parent;
    if (DWORD error = ResolveHandle(hKey, &parent)) return error;
    std::wstring_view path(lpSubKey);
    if (DWORD error = CheckSubKey(path)) return error;
    store::KeyId key = store::kNoKey;
    if (DWORD error = store::OpenKey(parent.key, path, &key)) return error;
    // Deleting the handle's own key needs DELETE on that handle.
    if (path.empty() && !(parent.access & DELETE)) return ERROR_ACCESS_DENIED;
    if (!CallerMayWrite(parent.root)) return ERROR_ACCESS_DENIED;
    if (key == parent.root || IsHive(key, parent.root)) return ERROR_ACCESS_DENIED;
    return store::DeleteKey(key, L"");
} catch (...) {
    return CaughtStatus();
}

KV_PLATFORM_API LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                                             PFILETIME lpftLastWriteTime) try {
    KVP_ENTRY(RegEnumKeyExW);
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (lpClass != nullptr && lpcchClass == nullptr) return ERROR_INVALID_PARAMETER;
    KeyRef key;
    if (DWORD error = ResolveHandle(hKey, &key)) return error;
    if (!(key.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    // The name is copied straight from the store's listing of the key.
    std::wstring read;
    std::wstring_view name;
    if (DWORD error = store::EnumKeyInPlace(key.key, dwIndex, &read, &name)) return error;
    // Sizes in characters: the room given counts the terminator, the
    // length returned does not.
    if (*lpcchName < name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.data(), name.size() * sizeof(WCHAR));
    lpName[name.size()] = L'\0';
    *lpcchName = static_cast<DWORD>(name.size());
    // Keys here have no class.
    if (lpClass != nullptr) {
        if (*lpcchClass < 1) return ERROR_MORE_DATA;
        lpClass[0] = L'\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{};
    return ERROR_SUCCESS;
} catch (...) {
    return CaughtStatus();
}

KV_PLATFORM_API LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) try {
    KVP_ENTRY(RegEnumValueW);
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    KeyRef key;
    if (DWORD error = ResolveHandle(hKey, &key)) return error;
    if (!(key.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    // The entry is copied straight from the store's listing of the key into
    // the caller's buffers.
    store::Value read;
    store::ValueView value;
    if (DWORD error = store::EnumValueInPlace(key.key, dwIndex, &read, &value)) return error;
    if (*lpcchValueName < value.name.size() + 1) return ERROR_MORE_DATA;
    // An empty name may be a view of no memory at all (a chunk whose names
    // are all empty).
    if (!value.name.empty()) std::memcpy(lpValueName, value.name.data(), value.name.size() * sizeof(WCHAR));
    lpValueName[value.name.size()] = L'\0';
    *lpcchValueName = static_cast<DWORD>(value.name.size());
    return CopyValueOut(value, lpType, lpData, lpcbData);
} catch (...) {
    return CaughtStatus();
}

KV_PLATFORM_API LSTATUS WINAPI RegCloseKey(HKEY hKey) try {
    KVP_ENTRY(RegCloseKey);
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    if (!UnregisterHandle(reinterpret_cast<HANDLE>(hKey), HandleKind::RegistryKey)) return ERROR_INVALID_HANDLE;
    g_keyHandlesClosed.fetch_add(1, std::memory_order_release);
    return ERROR_SUCCESS;
} catch (...) {
    return CaughtStatus();
}
