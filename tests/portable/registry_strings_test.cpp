// Registry strings as Windows keeps them: a REG_SZ is stored with exactly
// the bytes it was given (terminator or not), RegQueryValueExW hands back
// those bytes, RegGetValueW terminates strings and restricts types, and
// RegDeleteTreeW removes a whole tree. Also ExpandEnvironmentStringsW.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/wine.h"

namespace {

// Windows stores a string value with exactly the bytes it is given, so that
// a value may lack its terminator (RegQueryValueExW's documentation warns of
// such values); Wine's RegSetValueExW adds the terminator instead.
constexpr const char *kWineTerminates =
    "Wine's RegSetValueExW adds the terminator that a string value was given without";

class RegistryStrings : public testing::Test {
protected:
    void SetUp() override {
        path = L"Software\\KvRegistryStrings\\" + kvtest::CurrentTestTag();
        RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
    }
    void TearDown() override {
        if (key != nullptr) RegCloseKey(key);
        RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
    }
    void SetString(const wchar_t *name, DWORD type, const std::wstring &text, bool withTerminator) {
        DWORD bytes = static_cast<DWORD>((text.size() + (withTerminator ? 1 : 0)) * sizeof(WCHAR));
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE *>(text.c_str()), bytes),
                  ERROR_SUCCESS);
    }

    std::wstring path;
    HKEY key = nullptr;
};

TEST_F(RegistryStrings, AStringSetWithoutItsTerminatorIsStoredAndReadAsGiven) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << kWineTerminates;
    SetString(L"Package", REG_SZ, L"C:\\Pkg", false);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(key, L"Package", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 6 * sizeof(WCHAR));

    // Into a larger buffer: the stored characters and the stored size.
    std::vector<WCHAR> buffer(16, L'#');
    size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    ASSERT_EQ(RegQueryValueExW(key, L"Package", nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 6 * sizeof(WCHAR));
    EXPECT_EQ(std::wstring(buffer.data(), 6), L"C:\\Pkg");

    // An exact buffer is enough: no room for a terminator is asked for.
    size = 6 * sizeof(WCHAR);
    EXPECT_EQ(RegQueryValueExW(key, L"Package", nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &size),
              ERROR_SUCCESS);
    size = 5 * sizeof(WCHAR);
    EXPECT_EQ(RegQueryValueExW(key, L"Package", nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 6 * sizeof(WCHAR));
}

TEST_F(RegistryStrings, GetValueTerminatesWhatWasStoredWithout) {
    // Stored with or without its terminator (see kWineTerminates), the
    // string comes back terminated, the terminator counted once.
    SetString(L"Package", REG_SZ, L"C:\\Pkg", false);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegGetValueW(key, nullptr, L"Package", RRF_RT_REG_SZ, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 7 * sizeof(WCHAR));
    std::vector<WCHAR> buffer(16, L'#');
    size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    ASSERT_EQ(RegGetValueW(key, nullptr, L"Package", RRF_RT_REG_SZ, &type, buffer.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 7 * sizeof(WCHAR));
    EXPECT_EQ(std::wstring(buffer.data()), L"C:\\Pkg");
    // The terminator needs room too.
    size = 6 * sizeof(WCHAR);
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Package", RRF_RT_REG_SZ, &type, buffer.data(), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 7 * sizeof(WCHAR));

    // A stored terminator is not doubled.
    SetString(L"Terminated", REG_SZ, L"abc", true);
    size = 0;
    ASSERT_EQ(RegGetValueW(key, nullptr, L"Terminated", RRF_RT_REG_SZ, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4 * sizeof(WCHAR));
}

TEST_F(RegistryStrings, GetValueEndsAListStoredWithoutItsTerminatorsInTwo) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << kWineTerminates;
    DWORD size = 0;
    const WCHAR list[] = {L'a', L'\0', L'b'};
    ASSERT_EQ(RegSetValueExW(key, L"List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(list), sizeof list),
              ERROR_SUCCESS);
    size = 0;
    ASSERT_EQ(RegGetValueW(key, nullptr, L"List", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 5 * sizeof(WCHAR));
}

TEST_F(RegistryStrings, GetValueRestrictsTheType) {
    DWORD number = 7;
    ASSERT_EQ(RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number), sizeof number),
              ERROR_SUCCESS);
    SetString(L"Text", REG_SZ, L"text", true);
    const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(RegSetValueExW(key, L"Eight", 0, REG_BINARY, eight, sizeof eight), ERROR_SUCCESS);

    DWORD read = 0, size = sizeof read, type = 0;
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Number", RRF_RT_REG_DWORD, &type, &read, &size), ERROR_SUCCESS);
    EXPECT_EQ(read, 7u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    size = sizeof read;
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Text", RRF_RT_REG_DWORD, &type, &read, &size), ERROR_UNSUPPORTED_TYPE);
    size = sizeof read;
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Number", RRF_RT_REG_SZ, &type, &read, &size), ERROR_UNSUPPORTED_TYPE);
    // A binary value of eight bytes is no 32-bit number, but is a 64-bit one.
    BYTE buffer[8] = {};
    size = sizeof buffer;
    EXPECT_NE(RegGetValueW(key, nullptr, L"Eight", RRF_RT_DWORD, &type, buffer, &size), ERROR_SUCCESS);
    size = sizeof buffer;
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Eight", RRF_RT_QWORD, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    // No type bit matches nothing; an expandable string asked for without
    // RRF_NOEXPAND is the caller's mistake.
    size = sizeof read;
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Number", 0, &type, &read, &size), ERROR_UNSUPPORTED_TYPE);
    size = sizeof read;
    EXPECT_EQ(RegGetValueW(key, nullptr, L"Text", RRF_RT_REG_EXPAND_SZ, &type, &read, &size), ERROR_INVALID_PARAMETER);
    // A missing value, read through a subkey path.
    size = sizeof read;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"Missing", RRF_RT_ANY, &type, &read, &size),
              ERROR_FILE_NOT_FOUND);
    size = sizeof read;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"Number", RRF_RT_ANY, &type, &read, &size), ERROR_SUCCESS);
}

TEST_F(RegistryStrings, GetValueExpandsAnExpandableStringUnlessToldNot) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KV_REG_EXPAND_TEST", L"Expanded"));
    SetString(L"Expand", REG_EXPAND_SZ, L"%KV_REG_EXPAND_TEST%\\x", true);
    WCHAR buffer[64] = {};
    DWORD size = sizeof buffer, type = 0;
    ASSERT_EQ(RegGetValueW(key, nullptr, L"Expand", RRF_RT_REG_SZ, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::wstring(buffer), L"Expanded\\x");
    size = sizeof buffer;
    ASSERT_EQ(RegGetValueW(key, nullptr, L"Expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buffer, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(std::wstring(buffer), L"%KV_REG_EXPAND_TEST%\\x");
    SetEnvironmentVariableW(L"KV_REG_EXPAND_TEST", nullptr);
}

TEST_F(RegistryStrings, DeleteTreeRemovesEveryLevel) {
    HKEY deep = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key, L"Tree\\A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deep, nullptr),
              ERROR_SUCCESS);
    SetString(nullptr, REG_SZ, L"x", true);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(deep, L"One", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof one),
              ERROR_SUCCESS);
    RegCloseKey(deep);
    HKEY sibling = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key, L"Tree\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sibling, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sibling);

    EXPECT_EQ(RegDeleteTreeW(key, L"Tree"), ERROR_SUCCESS);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(key, L"Tree", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(key, L"Tree"), ERROR_FILE_NOT_FOUND);
    // The key's own value was not part of the tree.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);

    // Without a subkey: the key is emptied and stays.
    ASSERT_EQ(RegCreateKeyExW(key, L"Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sibling, nullptr), ERROR_SUCCESS);
    RegCloseKey(sibling);
    EXPECT_EQ(RegDeleteTreeW(key, nullptr), ERROR_SUCCESS);
    WCHAR name[64];
    DWORD length = 64;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    length = 64;
    EXPECT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    HKEY still = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &still), ERROR_SUCCESS);
    RegCloseKey(still);
}

TEST(ExpandEnvironmentStrings, ReplacesSetNamesAndKeepsTheRest) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KV_EXPAND_ONE", L"one"));
    SetEnvironmentVariableW(L"KV_EXPAND_UNSET", nullptr);
    struct Case {
        const wchar_t *source;
        const wchar_t *expanded;
    };
    const Case cases[] = {
        {L"%KV_EXPAND_ONE%", L"one"},
        {L"a%kv_expand_one%b", L"aoneb"},  // names without regard to case
        {L"%KV_EXPAND_UNSET%", L"%KV_EXPAND_UNSET%"},
        {L"%KV_EXPAND_UNSET%x%KV_EXPAND_ONE%", L"%KV_EXPAND_UNSET%xone"},
        {L"50%", L"50%"},
        {L"%%", L"%%"},
        {L"", L""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(kvtest::Narrow(c.source));
        DWORD needed = ExpandEnvironmentStringsW(c.source, nullptr, 0);
        EXPECT_EQ(needed, std::wcslen(c.expanded) + 1);
        std::vector<WCHAR> buffer(needed + 4, L'#');
        EXPECT_EQ(ExpandEnvironmentStringsW(c.source, buffer.data(), static_cast<DWORD>(buffer.size())), needed);
        EXPECT_EQ(std::wstring(buffer.data()), c.expanded);
    }
    // Too small: the size needed, whatever fits.
    WCHAR small[2];
    EXPECT_EQ(ExpandEnvironmentStringsW(L"%KV_EXPAND_ONE%", small, 2), 4u);
    SetEnvironmentVariableW(L"KV_EXPAND_ONE", nullptr);
}

}  // namespace
