// The spooler tests' readers of what the spooler keeps: a machine value of
// the registry, its text or multi-string, where a packed string lies, and a
// printer's and its driver's levels in buffers of exactly the size reported.
#pragma once

#include <gtest/gtest.h>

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

inline kv::unique_hprinter OpenPrinterFor(const std::wstring &name, ACCESS_MASK access) {
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
    kv::unique_hprinter printer;
    OpenPrinterW(const_cast<LPWSTR>(name.c_str()), printer.put(), &defaults);
    return printer;
}

// GetPrinterW into a buffer of exactly the size the spooler reports.
inline std::vector<BYTE> PrinterLevel(HANDLE printer, DWORD level) {
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(printer, level, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    std::vector<BYTE> buffer(needed);
    if (GetPrinterW(printer, level, buffer.data(), needed, &needed)) return buffer;
    ADD_FAILURE() << "GetPrinterW level " << level << " failed with " << GetLastError();
    return std::vector<BYTE>(sizeof(PRINTER_INFO_2W));
}

// GetPrinterDriverW into a buffer of exactly the size the spooler reports.
inline std::vector<BYTE> DriverLevel(HANDLE printer, DWORD level) {
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterDriverW(printer, nullptr, level, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    std::vector<BYTE> buffer(needed);
    if (GetPrinterDriverW(printer, nullptr, level, buffer.data(), needed, &needed)) return buffer;
    ADD_FAILURE() << "GetPrinterDriverW level " << level << " failed with " << GetLastError();
    return std::vector<BYTE>(sizeof(DRIVER_INFO_3W));
}

}  // namespace kvtest
