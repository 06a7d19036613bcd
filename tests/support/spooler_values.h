// The spooler tests' readers of what the spooler keeps: a machine value of
// the registry, its text or multi-string, and where a packed string lies.
#pragma once

#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace kvtest {

// True when the pointer lies in the buffer, after the structures at its head.
inline bool PackedAfter(const void *pointer, const std::vector<BYTE> &buffer, size_t head) {
    auto *p = static_cast<const BYTE *>(pointer);
    return p >= buffer.data() + head && p < buffer.data() + buffer.size();
}

struct RegText {
    LONG status = ERROR_SUCCESS;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

inline RegText QueryMachineValue(const std::wstring &keyPath, const wchar_t *name) {
    RegText result;
    kv::unique_hkey key;
    result.status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, key.put());
    if (result.status != ERROR_SUCCESS) return result;
    DWORD size = 0;
    result.status = RegQueryValueExW(key.get(), name, nullptr, &result.type, nullptr, &size);
    if (result.status != ERROR_SUCCESS) return result;
    result.data.resize(size + sizeof(wchar_t));  // room for a terminator the value may lack
    result.status = RegQueryValueExW(key.get(), name, nullptr, &result.type, result.data.data(), &size);
    return result;
}

inline std::wstring TextOf(const RegText &value) {
    if (value.data.empty()) return std::wstring();
    return std::wstring(reinterpret_cast<const wchar_t *>(value.data.data()));
}

inline std::vector<std::wstring> MultiSz(const wchar_t *multi) {
    std::vector<std::wstring> entries;
    if (multi == nullptr) return entries;
    for (; *multi != L'\0'; multi += std::wcslen(multi) + 1) entries.emplace_back(multi);
    return entries;
}

}  // namespace kvtest
