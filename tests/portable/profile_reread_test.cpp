// GetPrivateProfileStringW reads what the file holds at the time of the call:
// a data file written again, even at once and to the same size, gives its new
// values, and a value asked for once more gives the same answer.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace {

constexpr const wchar_t *kFile = L"C:\\kv-profile-reread.ini";

bool WriteWholeFile(const std::string &bytes) {
    HANDLE file = CreateFileW(kFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

std::wstring Read(const wchar_t *section, const wchar_t *key) {
    WCHAR value[64] = {};
    DWORD got = GetPrivateProfileStringW(section, key, L"(none)", value, 64, kFile);
    return std::wstring(value, got);
}

class ProfileRereadTest : public ::testing::Test {
protected:
    void TearDown() override { DeleteFileW(kFile); }
};

TEST_F(ProfileRereadTest, AFileWrittenAgainAtOnceGivesItsNewValues) {
    // Same size every time, written back to back: only the content tells
    // one version from the next.
    for (char digit = '0'; digit <= '9'; ++digit) {
        std::string text = std::string("[Model]\r\nVersion=") + digit + "\r\n[Other]\r\nKey=x\r\n";
        ASSERT_TRUE(WriteWholeFile(text)) << GetLastError();
        EXPECT_EQ(std::wstring(1, static_cast<wchar_t>(digit)), Read(L"Model", L"Version"));
        EXPECT_EQ(std::wstring(1, static_cast<wchar_t>(digit)), Read(L"model", L"VERSION"));
    }
}

TEST_F(ProfileRereadTest, SectionsComeAndGoWithTheFile) {
    ASSERT_TRUE(WriteWholeFile("[First]\r\nA=1\r\n"));
    EXPECT_EQ(L"1", Read(L"First", L"A"));
    EXPECT_EQ(L"(none)", Read(L"Second", L"B"));
    ASSERT_TRUE(WriteWholeFile("[Second]\r\nB=2\r\n"));
    EXPECT_EQ(L"(none)", Read(L"First", L"A"));
    EXPECT_EQ(L"2", Read(L"Second", L"B"));
    ASSERT_TRUE(DeleteFileW(kFile));
    EXPECT_EQ(L"(none)", Read(L"Second", L"B"));
}

}  // namespace
