// The registry tests' fixture: each test works below keys of its own, under
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE\SOFTWARE, removed first in case a
// machine shared with earlier runs still holds them. Used by the portable
// registry tests and by the layer's own (rights, handles, fault points).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"

namespace kvtest {

inline std::wstring TestKeyName() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name) {
        if (c == '/') c = '.';
    }
    return std::wstring(name.begin(), name.end());
}

inline std::vector<BYTE> Bytes(const void *data, size_t size) {
    const BYTE *begin = static_cast<const BYTE *>(data);
    return std::vector<BYTE>(begin, begin + size);
}

inline std::vector<BYTE> TextBytes(const std::wstring &text) {
    return Bytes(text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

// Deletes a key with everything below it, as a test's clean-up does: the
// registry functions delete one key without subkeys at a time.
inline void DeleteTree(HKEY root, const std::wstring &path) {
    kv::unique_hkey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS) return;
    WCHAR name[256];
    DWORD length = 256;
    while (RegEnumKeyExW(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        DeleteTree(key.get(), name);
        length = 256;
    }
    key.reset();
    RegDeleteKeyW(root, path.c_str());
}

class RegistryScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        userPath_ = L"Software\\KvRegistryTests\\" + TestKeyName();
        machinePath_ = L"SOFTWARE\\KvRegistryTests\\" + TestKeyName();
        // A machine shared with earlier runs may still hold this test's keys.
        DeleteTree(HKEY_CURRENT_USER, userPath_);
        DeleteTree(HKEY_LOCAL_MACHINE, machinePath_);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, userPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, scratch_.put(), nullptr));
    }

    // A key below the test's scratch key, made with full access.
    kv::unique_hkey Create(HKEY parent, const std::wstring &path, DWORD *disposition = nullptr) {
        kv::unique_hkey key;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 key.put(), disposition));
        return key;
    }
    kv::unique_hkey MachineKey() { return Create(HKEY_LOCAL_MACHINE, machinePath_); }

    void SetDword(HKEY key, const wchar_t *name, DWORD value) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value)));
    }
    void SetText(HKEY key, const wchar_t *name, const std::wstring &text) {
        std::vector<BYTE> bytes = TextBytes(text);
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())));
    }
    // The value's type and bytes, or the error of the query.
    LSTATUS Query(HKEY key, const wchar_t *name, DWORD *type, std::vector<BYTE> *data) {
        DWORD size = 0;
        LSTATUS status = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
        if (status != ERROR_SUCCESS) return status;
        data->assign(size, 0);
        return RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
    }
    bool Exists(HKEY parent, const std::wstring &path) {
        kv::unique_hkey key;
        return RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
    }
    std::vector<std::wstring> SubKeyNames(HKEY key) {
        std::vector<std::wstring> names;
        for (DWORD index = 0;; ++index) {
            WCHAR name[256];
            DWORD length = 256;
            LSTATUS status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(ERROR_SUCCESS, status);
            if (status != ERROR_SUCCESS) break;
            names.emplace_back(name, length);
        }
        return names;
    }

    std::wstring userPath_;
    std::wstring machinePath_;
    kv::unique_hkey scratch_;
};

}  // namespace kvtest
