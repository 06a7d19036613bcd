// The registry's size limits as a Win32 program meets them: a key name of
// at most 255 characters, a value name of at most 16,383, a tree at most 512
// levels deep. What lies within a limit works; past it the call is refused
// with ERROR_INVALID_PARAMETER.
//
// Windows itself still takes a key name of 256 characters (the name buffers
// of enumerating programs, 256 with the terminator, then fail on it) and
// refuses from 257; this registry keeps to the documented 255, so the test
// asks for 257. Wine keeps no depth limit: that case is skipped there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/win32.h"
#include "platform/kv_handles.h"
#include "support/wine.h"

namespace {

constexpr const wchar_t *kScratch = L"Software\\KvRegistryLimitsTests";

class RegistryLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeleteTree(HKEY_CURRENT_USER, kScratch);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kScratch, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 scratch_.put(), nullptr));
    }
    void TearDown() override {
        scratch_.reset();
        DeleteTree(HKEY_CURRENT_USER, kScratch);
    }

    // Deletes the key and everything under it with the calls every Windows
    // has (deepest keys first, iteratively: deep trees are what is tested).
    static void DeleteTree(HKEY root, std::wstring path) {
        for (;;) {
            kv::unique_hkey key;
            if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return;
            WCHAR name[256];
            DWORD chars = 256;
            if (RegEnumKeyExW(key.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
                path += L"\\";
                path += name;
                continue;
            }
            key.reset();
            RegDeleteKeyW(root, path.c_str());
            size_t parent = path.rfind(L'\\');
            if (path.size() <= std::wstring(kScratch).size() || parent == std::wstring::npos) return;
            path.resize(parent);
        }
    }

    LSTATUS Create(HKEY parent, const std::wstring &subKey, kv::unique_hkey *key) {
        return RegCreateKeyExW(parent, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key->put(), nullptr);
    }

    kv::unique_hkey scratch_;
};

TEST_F(RegistryLimitsTest, KeyNamesUpTo255CharactersAndNoLonger) {
    kv::unique_hkey longest;
    ASSERT_EQ(ERROR_SUCCESS, Create(scratch_.get(), std::wstring(255, L'k'), &longest));
    kv::unique_hkey tooLong;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Create(scratch_.get(), std::wstring(257, L'k'), &tooLong));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Create(scratch_.get(), L"ok\\" + std::wstring(300, L'k'), &tooLong));
}

TEST_F(RegistryLimitsTest, ValueNamesUpTo16383CharactersAndNoLonger) {
    DWORD data = 7;
    const BYTE *bytes = reinterpret_cast<const BYTE *>(&data);
    std::wstring longest(16383, L'v');
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(scratch_.get(), longest.c_str(), 0, REG_DWORD, bytes, sizeof(data)));
    DWORD read = 0, size = sizeof(read);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(scratch_.get(), longest.c_str(), nullptr, nullptr,
                                              reinterpret_cast<BYTE *>(&read), &size));
    EXPECT_EQ(7u, read);
    std::wstring tooLong(16384, L'v');
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegSetValueExW(scratch_.get(), tooLong.c_str(), 0, REG_DWORD, bytes, sizeof(data)));
    // Only the longest one is there.
    std::wstring name(16384, L'\0');
    DWORD chars = static_cast<DWORD>(name.size());
    EXPECT_EQ(ERROR_SUCCESS, RegEnumValueW(scratch_.get(), 0, name.data(), &chars, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(16383u, chars);
    chars = static_cast<DWORD>(name.size());
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumValueW(scratch_.get(), 1, name.data(), &chars, nullptr, nullptr, nullptr, nullptr));
}

// 512 levels below the root (HKEY_CURRENT_USER\Software\...), made 30 at a
// time as a program must; the 513th is refused.
TEST_F(RegistryLimitsTest, KeysUpTo512LevelsDeepAndNoDeeper) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << "Wine's registry has no depth limit";
    // The scratch key is level 2 below HKEY_CURRENT_USER.
    kv::unique_hkey current;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(scratch_.get(), nullptr, 0, KEY_ALL_ACCESS, current.put()));
    int level = 2;
    while (level < 512) {
        int step = std::min(30, 512 - level);
        std::wstring path = L"d";
        for (int i = 1; i < step; ++i) path += L"\\d";
        kv::unique_hkey deeper;
        ASSERT_EQ(ERROR_SUCCESS, Create(current.get(), path, &deeper)) << "at level " << level + step;
        current = std::move(deeper);
        level += step;
    }
    kv::unique_hkey tooDeep;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Create(current.get(), L"d", &tooDeep));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Create(current.get(), L"d\\d", &tooDeep));
    kv::unique_hkey none;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(current.get(), L"d", 0, KEY_READ, none.put()));
}

}  // namespace
