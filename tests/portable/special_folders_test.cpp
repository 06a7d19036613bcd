// The special folders that printer drivers ask the shell for, by CSIDL: the
// machine's (ProgramData, Fonts, the 32-bit system folder, ...) and the
// caller's own, under its profile.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "support/driver_fixture.h"

namespace {

std::wstring Lower(std::wstring text) {
    for (wchar_t &c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::wstring Folder(int csidl) {
    WCHAR path[MAX_PATH] = L"unchanged";
    if (!SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE)) {
        ADD_FAILURE() << "CSIDL " << csidl << ": error " << GetLastError();
        return {};
    }
    WCHAR same[MAX_PATH] = {};
    EXPECT_EQ(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, same), S_OK) << "CSIDL " << csidl;
    EXPECT_EQ(std::wstring(same), std::wstring(path)) << "CSIDL " << csidl;
    DWORD attributes = GetFileAttributesW(path);
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        << "CSIDL " << csidl << ": " << kvtest::Narrow(path) << " is no folder";
    EXPECT_NE(std::wstring(path).back(), L'\\') << "CSIDL " << csidl;
    return path;
}

TEST(SpecialFolders, TheMachinesFoldersStandWhereWindowsKeepsThem) {
    WCHAR windows[MAX_PATH] = {};
    ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    struct Case {
        int csidl;
        std::wstring path;
    };
    const Case cases[] = {
        {CSIDL_COMMON_APPDATA, L"C:\\ProgramData"},
        {CSIDL_FONTS, std::wstring(windows) + L"\\Fonts"},
        {CSIDL_SYSTEMX86, std::wstring(windows) + L"\\SysWOW64"},
        {CSIDL_PROGRAM_FILES, L"C:\\Program Files"},
        {CSIDL_PROGRAM_FILESX86, L"C:\\Program Files (x86)"},
        {CSIDL_PROGRAM_FILES_COMMON, L"C:\\Program Files\\Common Files"},
        {CSIDL_PROGRAM_FILES_COMMONX86, L"C:\\Program Files (x86)\\Common Files"},
        {CSIDL_COMMON_DOCUMENTS, L"C:\\Users\\Public\\Documents"},
    };
    for (const Case &c : cases) EXPECT_EQ(Lower(Folder(c.csidl)), Lower(c.path)) << "CSIDL " << c.csidl;
}

TEST(SpecialFolders, TheCallersFoldersLieInItsProfile) {
    std::wstring profile = Lower(Folder(CSIDL_PROFILE));
    ASSERT_FALSE(profile.empty());
    EXPECT_EQ(Lower(Folder(CSIDL_APPDATA)), profile + L"\\appdata\\roaming");
    EXPECT_EQ(Lower(Folder(CSIDL_LOCAL_APPDATA)), profile + L"\\appdata\\local");
    std::wstring documents = Lower(Folder(CSIDL_PERSONAL));
    EXPECT_EQ(documents.compare(0, profile.size() + 1, profile + L"\\"), 0) << kvtest::Narrow(documents);
}

TEST(SpecialFolders, AValueWithoutAFolderFails) {
    WCHAR path[MAX_PATH] = L"unchanged";
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, 0x00FE, FALSE));
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x00FE, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
    EXPECT_EQ(path[0], L'\0');
}

}  // namespace
