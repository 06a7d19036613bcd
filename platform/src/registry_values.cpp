// RegGetValueW and RegDeleteTreeW, over the registry's own calls: a value
// read with its type restricted and its strings terminated, and a key's whole
// tree deleted.
#include <cstring>
#include <string>
#include <vector>

#include "../win32.h"
#include "entry.h"

namespace kvp {
std::wstring ExpandEnvironment(std::wstring_view text);
}

namespace {

// The RRF_RT_* bit of a value type; 0 for a type no bit names.
DWORD TypeBit(DWORD type) {
    switch (type) {
        case REG_NONE: return RRF_RT_REG_NONE;
        case REG_SZ: return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY: return RRF_RT_REG_BINARY;
        case REG_DWORD: return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD: return RRF_RT_REG_QWORD;
        default: return 0;
    }
}

bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A string value's bytes with its terminator(s) made sure: one null
// character for REG_SZ and REG_EXPAND_SZ, two for REG_MULTI_SZ (a stored
// odd byte is dropped with its half character).
std::vector<BYTE> Terminated(std::vector<BYTE> data, DWORD type) {
    std::wstring text(data.size() / sizeof(WCHAR), L'\0');
    if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * sizeof(WCHAR));
    size_t nulls = type == REG_MULTI_SZ ? 2 : 1;
    if (type == REG_MULTI_SZ && text.size() == 1 && text[0] == L'\0') nulls = 1;  // an empty list is one null
    size_t have = 0;
    while (have < nulls && have < text.size() && text[text.size() - 1 - have] == L'\0') ++have;
    text.append(nulls - have, L'\0');
    std::vector<BYTE> out(text.size() * sizeof(WCHAR));
    std::memcpy(out.data(), text.data(), out.size());
    return out;
}

LSTATUS ReadValue(HKEY key, LPCWSTR name, DWORD *type, std::vector<BYTE> *data) {
    for (;;) {
        DWORD size = 0;
        LSTATUS status = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
        if (status != ERROR_SUCCESS) return status;
        data->assign(size, 0);
        status = RegQueryValueExW(key, name, nullptr, type, data->empty() ? nullptr : data->data(), &size);
        if (status == ERROR_MORE_DATA) continue;  // it grew in between
        if (status == ERROR_SUCCESS) data->resize(size);
        return status;
    }
}

LSTATUS GetValue(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                 LPDWORD pcbData) {
    if (pvData != nullptr && pcbData == nullptr) return ERROR_INVALID_PARAMETER;
    // A REG_EXPAND_SZ is asked for as such only together with RRF_NOEXPAND
    // (RRF_RT_ANY asks for no type in particular).
    DWORD wanted = dwFlags & RRF_RT_ANY;
    if ((wanted & RRF_RT_REG_EXPAND_SZ) && wanted != RRF_RT_ANY && !(dwFlags & RRF_NOEXPAND))
        return ERROR_INVALID_PARAMETER;

    HKEY key = hkey;
    HKEY opened = nullptr;
    if (lpSubKey != nullptr && *lpSubKey != L'\0') {
        REGSAM wow = (dwFlags & RRF_SUBKEY_WOW6464KEY)   ? KEY_WOW64_64KEY
                     : (dwFlags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY
                                                         : 0;
        if (LSTATUS status = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE | wow, &opened)) return status;
        key = opened;
    }
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    LSTATUS status = ReadValue(key, lpValue, &type, &data);
    if (opened != nullptr) RegCloseKey(opened);
    if (status != ERROR_SUCCESS) return status;

    // REG_EXPAND_SZ is read as the REG_SZ it expands to, unless told not to.
    if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
        std::vector<BYTE> terminated = Terminated(data, type);
        std::wstring text(reinterpret_cast<const wchar_t *>(terminated.data()));
        std::wstring expanded = kvp::ExpandEnvironment(text);
        data.assign((expanded.size() + 1) * sizeof(WCHAR), 0);
        std::memcpy(data.data(), expanded.c_str(), data.size());
        type = REG_SZ;
    } else if (IsString(type)) {
        data = Terminated(std::move(data), type);
    }

    if ((TypeBit(type) & wanted) == 0) return ERROR_UNSUPPORTED_TYPE;
    // RRF_RT_DWORD and RRF_RT_QWORD take a REG_BINARY of that size only.
    if (type == REG_BINARY && !(wanted & ~RRF_RT_DWORD) && (wanted & RRF_RT_REG_DWORD) && data.size() != 4)
        return ERROR_DATATYPE_MISMATCH;
    if (type == REG_BINARY && !(wanted & ~RRF_RT_QWORD) && (wanted & RRF_RT_REG_QWORD) && data.size() != 8)
        return ERROR_DATATYPE_MISMATCH;

    if (pdwType != nullptr) *pdwType = type;
    DWORD size = static_cast<DWORD>(data.size());
    if (pvData != nullptr) {
        if (*pcbData < size) {
            *pcbData = size;
            return ERROR_MORE_DATA;
        }
        if (size != 0) std::memcpy(pvData, data.data(), size);
    }
    if (pcbData != nullptr) *pcbData = size;
    return ERROR_SUCCESS;
}

// Every value and subkey of an open key, the subkeys' trees first.
LSTATUS EmptyKey(HKEY key) {
    for (;;) {
        WCHAR name[256];
        DWORD length = 256;
        LSTATUS status = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return status;
        if ((status = RegDeleteTreeW(key, name)) != ERROR_SUCCESS) return status;
    }
    // Value names run to 16383 characters: kept off the stack, which the
    // subkeys' trees nest on.
    std::vector<WCHAR> name(16384);
    for (;;) {
        DWORD length = static_cast<DWORD>(name.size());
        LSTATUS status = RegEnumValueW(key, 0, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS) return status;
        if ((status = RegDeleteValueW(key, name.data())) != ERROR_SUCCESS) return status;
    }
}

}  // namespace

KV_PLATFORM_API LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                                            LPDWORD pdwType, PVOID pvData, LPDWORD pcbData) try {
    KVP_ENTRY(RegGetValueW);
    DWORD room = pcbData != nullptr ? *pcbData : 0;
    LSTATUS status;
    // A value not read for want of memory is zeroed too.
    try {
        status = GetValue(hkey, lpSubKey, lpValue, dwFlags, pdwType, pvData, pcbData);
    } catch (...) {
        status = kvp::CaughtStatus();
    }
    if (status != ERROR_SUCCESS && (dwFlags & RRF_ZEROONFAILURE) && pvData != nullptr && room != 0)
        std::memset(pvData, 0, room);
    return status;
} catch (...) {
    return kvp::CaughtStatus();
}

// The subkey with its whole tree; with no subkey, everything the key itself
// holds (the key stays).
KV_PLATFORM_API LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) try {
    KVP_ENTRY(RegDeleteTreeW);
    bool whole = lpSubKey != nullptr && *lpSubKey != L'\0';
    if (!whole) return EmptyKey(hKey);
    // The subkey is closed on every way out, a failed allocation while it
    // is emptied included.
    kv::unique_hkey key;
    LSTATUS status = RegOpenKeyExW(hKey, lpSubKey, 0, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE,
                                   key.put());
    if (status != ERROR_SUCCESS) return status;
    if ((status = EmptyKey(key.get())) != ERROR_SUCCESS) return status;
    key.reset();
    return RegDeleteKeyW(hKey, lpSubKey);
} catch (...) {
    return kvp::CaughtStatus();
}
