// GetPrivateProfileStringW: the rules Windows reads initialisation files by.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kv_layer.h"
#include "support/driver_fixture.h"
#include "support/fault_scope.h"
#include "support/layer_paths.h"
#include "win32.h"

namespace {

using kvtest::HostPath;

// Takes a Windows path and writes to the host file behind it. Binary mode keeps every \r\n and
// encoded byte as given, and "wb" replaces what an earlier test left. A failed ASSERT_NE leaves
// just this helper, so the calling test runs on with the file unwritten.
void WriteBytes(const std::wstring &windowsPath, const std::string &bytes) {
    FILE *file = std::fopen(HostPath(windowsPath).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// A NUL-separated list literal with every character it holds.
template <size_t N>
std::wstring List(const wchar_t (&text)[N]) {
    // N counts the terminator the compiler adds, so N - 1 drops that one and keeps the NULs
    // spelled out in the literal: L"Version\0Other\0" gives 14 characters. Building from the
    // pointer alone would stop after "Version".
    return std::wstring(text, N - 1);
}

// Writes the low byte first, so è (U+00E8) becomes E8 00. Bits above the low sixteen are dropped
// and no byte order mark is added; the caller puts that in front.
std::string Utf16Le(const std::wstring &text) {
    std::string bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return bytes;
}

// Every line stands for one reading rule, and the tests below depend on the exact text. A section
// or key added here also changes the expected name lists, which follow the order of the file. The
// second section ends its lines with a bare \n, so both line ends are covered.
const char kDataFile[] =
    "; a driver's data file\r\n"
    "[Version]\r\n"
    "InstallFolder = Vendor\\Model   \r\n"
    "Spaced=   x y   \r\n"
    "Quoted=\"  padded  \"\r\n"
    "Single='single'\r\n"
    "Doubled=\"\"twice\"\"\r\n"
    "Mismatch=\"open'\r\n"
    "EolComment=b ;c\r\n"
    "Hash=#value\r\n"
    "Empty=\r\n"
    "NoEquals\r\n"
    ";Commented=hidden\r\n"
    "   Indented\t=\tyes\r\n"
    "\r\n"
    "[ Other ]\n"
    "InstallFolder=second\n";

class ProfileTest : public testing::Test {
protected:
    // Written afresh for each test, so a test may overwrite the file without changing what the
    // next one reads.
    void SetUp() override { WriteBytes(kPath, kDataFile); }

    // Reads one value into a buffer of `size` characters.
    std::wstring Read(const wchar_t *section, const wchar_t *key, const wchar_t *fallback, DWORD size,
                      DWORD *returned) {
        // The filler is no terminator, so the string built below ends where the call put its NUL.
        // The call's own count goes back separately, for the test to compare with the text.
        std::vector<wchar_t> buffer(size + 1, L'#');
        *returned = GetPrivateProfileStringW(section, key, fallback, buffer.data(), size, kPath);
        return std::wstring(buffer.data());
    }

    // Reads a name list and gives back exactly the characters the call counted.
    std::wstring ReadList(const wchar_t *section, DWORD size) {
        // A null key asks for the names of the section's keys, and a null section for the names of
        // all sections. The names are separated by NULs, so the result is built from the returned
        // count; that count leaves out the NUL that closes the list.
        std::vector<wchar_t> buffer(size, L'#');
        DWORD returned = GetPrivateProfileStringW(section, nullptr, L"unused", buffer.data(), size, kPath);
        return std::wstring(buffer.data(), returned);
    }

    static constexpr const wchar_t *kPath = L"C:\\Windows\\kvtest.ini";
};

// One lookup in kDataFile. An expected value of "dflt" means that nothing was found, because the
// test passes that text as its default.
struct ValueCase {
    const wchar_t *section;
    const wchar_t *key;
    const wchar_t *expected;
};

// GoogleTest finds this overload through the namespace of ValueCase and names a failing case by
// section and key instead of dumping its bytes.
void PrintTo(const ValueCase &c, std::ostream *out) {
    *out << kvtest::Narrow(c.section) << "/" << kvtest::Narrow(c.key);
}

class ProfileValueTest : public ProfileTest, public testing::WithParamInterface<ValueCase> {};

TEST_P(ProfileValueTest, ReadsValueByTheWindowsRules) {
    const ValueCase &c = GetParam();
    DWORD returned = 0;
    // 260 characters are more than any value here needs, so nothing is cut. The default is not
    // empty, which tells a missing key from one that is present without a value.
    std::wstring value = Read(c.section, c.key, L"dflt", 260, &returned);
    EXPECT_EQ(value, c.expected);
    // The count leaves out the terminator: 12 for "Vendor\Model".
    EXPECT_EQ(returned, value.size());
}

// Blanks around the value go first, then one matching outer pair of quotes. That is why "  padded
// " keeps its inner blanks and ""twice"" still has one pair left.
INSTANTIATE_TEST_SUITE_P(
    ProfileRules, ProfileValueTest,
    testing::Values(ValueCase{L"Version", L"InstallFolder", L"Vendor\\Model"},  // blanks around = and at the end
                    ValueCase{L"VERSION", L"installfolder", L"Vendor\\Model"},  // names without case
                    ValueCase{L"version", L"Spaced", L"x y"},                   // inner blanks stay
                    ValueCase{L"Version", L"Quoted", L"  padded  "},            // quotes keep blanks
                    ValueCase{L"Version", L"Single", L"single"},                // single quotes too
                    ValueCase{L"Version", L"Doubled", L"\"twice\""},            // a doubled pair gives one
                    ValueCase{L"Version", L"Mismatch", L"\"open'"},             // unmatched quotes stay
                    ValueCase{L"Version", L"EolComment", L"b ;c"},              // no end-of-line comments
                    ValueCase{L"Version", L"Hash", L"#value"},                  // "#" is no comment
                    ValueCase{L"Version", L"Empty", L""},                       // present but empty: not the default
                    ValueCase{L"Version", L"Commented", L"dflt"},               // comment lines are not keys
                    ValueCase{L"Version", L"Indented", L"yes"},                 // tabs are blanks
                    ValueCase{L"Other", L"InstallFolder", L"second"},           // section name trimmed
                    ValueCase{L"Version", L"Missing", L"dflt"},                 // missing key
                    ValueCase{L"Nowhere", L"InstallFolder", L"dflt"}),          // missing section
    [](const testing::TestParamInfo<ValueCase> &info) {
        // GoogleTest needs a distinct name for each case. Version_InstallFolder and
        // VERSION_installfolder differ in case alone, which is enough, but a second row with the
        // same spelling would clash.
        return kvtest::Narrow(info.param.section) + "_" + kvtest::Narrow(info.param.key);
    });

// The default loses its trailing space, tab and space but keeps the two leading blanks: 2 + 8
// letters make the 10 counted characters.
TEST_F(ProfileTest, DefaultLosesTrailingBlanksAndNullMeansEmpty) {
    DWORD returned = 99;
    EXPECT_EQ(Read(L"Version", L"Missing", L"  fallback \t ", 260, &returned), L"  fallback");
    EXPECT_EQ(returned, 10u);
    EXPECT_EQ(Read(L"Version", L"Missing", nullptr, 260, &returned), L"");
    EXPECT_EQ(returned, 0u);
}

// The size is the whole buffer in characters, with the place for the terminator included.
struct TruncationCase {
    DWORD size;
    const wchar_t *expected;
};

void PrintTo(const TruncationCase &c, std::ostream *out) { *out << "size " << c.size; }

class ProfileTruncationTest : public ProfileTest, public testing::WithParamInterface<TruncationCase> {};

// A buffer of 13 just holds the 12 characters and their NUL; 12 loses the last letter. With size 1
// there is room for the NUL alone, and the count is 0.
TEST_P(ProfileTruncationTest, CutsToSizeMinusOne) {
    const TruncationCase &c = GetParam();
    DWORD returned = 0;
    EXPECT_EQ(Read(L"Version", L"InstallFolder", nullptr, c.size, &returned), c.expected);
    EXPECT_EQ(returned, std::wstring(c.expected).size());
}

// "Vendor\Model" has 12 characters.
INSTANTIATE_TEST_SUITE_P(ProfileSizes, ProfileTruncationTest,
                         testing::Values(TruncationCase{13, L"Vendor\\Model"}, TruncationCase{12, L"Vendor\\Mode"},
                                         TruncationCase{5, L"Vend"}, TruncationCase{2, L"V"}, TruncationCase{1, L""}),
                         [](const testing::TestParamInfo<TruncationCase> &info) {
                             return "Size" + std::to_string(info.param.size);
                         });

// Size 4 leaves three characters for text, so "abcdef" comes back as "abc" with a count of 3.
TEST_F(ProfileTest, DefaultIsCutLikeAValue) {
    DWORD returned = 0;
    EXPECT_EQ(Read(L"Version", L"Missing", L"abcdef", 4, &returned), L"abc");
    EXPECT_EQ(returned, 3u);
}

TEST_F(ProfileTest, SectionNamesAreListedDoubleTerminated) {
    EXPECT_EQ(ReadList(nullptr, 64), List(L"Version\0Other\0"));
    std::vector<wchar_t> buffer(64, L'#');
    // ReadList shows just the counted characters, so the list is read again here to look at the
    // NUL behind them. The 14 counted characters fill 0 to 13, which puts the closing NUL at index
    // 14.
    GetPrivateProfileStringW(nullptr, nullptr, nullptr, buffer.data(), 64, kPath);
    EXPECT_EQ(buffer[14], L'\0');
}

TEST_F(ProfileTest, KeyNamesAreListedWithoutComments) {
    // NoEquals is listed although it has no equals sign, while the line that starts with a
    // semicolon is not.
    EXPECT_EQ(ReadList(L"version", 512), List(L"InstallFolder\0Spaced\0Quoted\0Single\0Doubled\0Mismatch\0"
                                              L"EolComment\0Hash\0Empty\0NoEquals\0Indented\0"));
    EXPECT_EQ(ReadList(L"Other", 64), List(L"InstallFolder\0"));
    // For a missing section the list is empty; the default "unused" is not handed back in its
    // place.
    EXPECT_EQ(ReadList(L"Nowhere", 64), L"");
}

// A section named twice is one section, its later keys after the earlier
// ones, listed once in the order of its first appearance; a key named twice
// gives its first value.
TEST_F(ProfileTest, ASectionNamedTwiceIsOneSection) {
    // The second [PART] is spelled in another case and stands after [Other], so the sections must
    // be joined by name without regard to case or distance.
    WriteBytes(kPath, "[Part]\r\nA=first\r\n[Other]\r\nA=other\r\n[PART]\r\nA=second\r\nB=later\r\n");
    DWORD returned = 0;
    EXPECT_EQ(L"first", Read(L"Part", L"A", L"", 64, &returned));
    EXPECT_EQ(L"later", Read(L"part", L"B", L"", 64, &returned));
    EXPECT_EQ(L"other", Read(L"OTHER", L"a", L"", 64, &returned));
    // The list is not freed of duplicates: A appears once for each line that sets it, although a
    // lookup gives the first value.
    EXPECT_EQ(ReadList(L"Part", 64), List(L"A\0A\0B\0"));
    EXPECT_EQ(ReadList(nullptr, 64), List(L"Part\0Other\0"));
}

TEST_F(ProfileTest, AListThatDoesNotFitEndsInTwoTerminatorsAtSizeMinusTwo) {
    // "Version\0Other\0" needs 15 characters with its final terminator.
    std::vector<wchar_t> buffer(16, L'#');
    // With size 11 the last two places are kept for NULs, so 9 characters remain: "Version", its
    // NUL and the "O" of "Other". The return value is therefore size - 2, where a single value
    // that is cut gives size - 1.
    DWORD returned = GetPrivateProfileStringW(nullptr, nullptr, nullptr, buffer.data(), 11, kPath);
    EXPECT_EQ(returned, 9u);
    EXPECT_EQ(std::wstring(buffer.data(), 11), List(L"Version\0O\0\0"));
    EXPECT_EQ(buffer[11], L'#');  // nothing written past the buffer
}

TEST_F(ProfileTest, BareFileNameIsTakenFromTheWindowsFolder) {
    wchar_t buffer[64] = {};
    // The name has no folder and is spelled in another case than kPath, yet it must lead to the
    // same file. The full path below varies the case of its folders as well.
    EXPECT_EQ(GetPrivateProfileStringW(L"Version", L"Single", nullptr, buffer, 64, L"KVTEST.INI"), 6u);
    EXPECT_STREQ(buffer, L"single");
    EXPECT_EQ(GetPrivateProfileStringW(L"Version", L"Single", nullptr, buffer, 64, L"c:\\windows\\KvTest.ini"), 6u);
    EXPECT_STREQ(buffer, L"single");
}

TEST_F(ProfileTest, MissingFileGivesTheDefaultAndFileNotFound) {
    wchar_t buffer[64] = {L'#'};
    // Cleared first, so the error checked below must come from this call.
    SetLastError(0);
    EXPECT_EQ(GetPrivateProfileStringW(L"Version", L"Single", L"dflt  ", buffer, 64, L"C:\\Windows\\none.ini"), 4u);
    EXPECT_STREQ(buffer, L"dflt");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    SetLastError(0);
    // The buffer still holds "dflt" from the call before, so an empty first character shows that
    // this call wrote to it. A missing folder gives the same error as a missing file.
    EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, nullptr, buffer, 64, L"C:\\NoFolder\\none.ini"), 0u);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ProfileTest, ArmedFaultFailsTheCallWithItsError) {
    // The last two arguments are how many calls fail and how many pass first: here the very next
    // call fails, once.
    kvtest::FaultScope fault(KV_FAULT(GetPrivateProfileStringW), ERROR_ACCESS_DENIED, 1, 0);
    wchar_t buffer[64] = {L'#'};
    // A forced failure does not fall back on the default: the buffer is emptied and the count is
    // 0. The call after it finds the fault used up and reads "single", 6 characters.
    EXPECT_EQ(GetPrivateProfileStringW(L"Version", L"Single", L"dflt", buffer, 64, kPath), 0u);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetPrivateProfileStringW(L"Version", L"Single", L"dflt", buffer, 64, kPath), 6u);
}

// The bytes are a std::string, whose length is stored, because UTF-16 text is full of zero bytes.
struct EncodingCase {
    const char *name;
    std::string bytes;
};

void PrintTo(const EncodingCase &c, std::ostream *out) { *out << c.name; }

// Stands apart from ProfileTest because each case writes a file of its own instead of kDataFile.
class ProfileEncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(ProfileEncodingTest, ReadsTheFileInItsEncoding) {
    const std::wstring path = L"C:\\Windows\\encoded.ini";
    WriteBytes(path, GetParam().bytes);
    wchar_t buffer[64] = {};
    // The section is asked for in lower case and the key in capitals, so names must match without
    // case in each encoding. The count is in characters: "Modèle A" is 8, although è takes two
    // bytes in UTF-8.
    DWORD returned = GetPrivateProfileStringW(L"modèle", L"NAME", nullptr, buffer, 64, path.c_str());
    EXPECT_STREQ(buffer, L"Modèle A");
    EXPECT_EQ(returned, 8u);
}

// The byte literals below spell out this same text, so a change here has to be made in them too.
const std::wstring kEncodedText = L"[Modèle]\r\nName = Modèle A \r\n";

// The last two cases have no byte order mark and differ in è alone. E8 followed by "l" is not
// valid UTF-8, which is what tells the ANSI file apart. The "l" also ends the hex escape in the
// literal; a letter from a to f there would be read as part of it.
INSTANTIATE_TEST_SUITE_P(ProfileEncodings, ProfileEncodingTest,
                         testing::Values(EncodingCase{"Utf16LeWithBom", "\xFF\xFE" + Utf16Le(kEncodedText)},
                                         EncodingCase{"Utf8WithBom",
                                                      "\xEF\xBB\xBF[Mod\xC3\xA8le]\r\nName = Mod\xC3\xA8le A \r\n"},
                                         EncodingCase{"Utf8", "[Mod\xC3\xA8le]\r\nName = Mod\xC3\xA8le A \r\n"},
                                         EncodingCase{"Ansi", "[Mod\xE8le]\r\nName = Mod\xE8le A \r\n"}),
                         [](const testing::TestParamInfo<EncodingCase> &info) { return std::string(info.param.name); });

}  // namespace
