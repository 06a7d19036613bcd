// The layer's text conversions and the Windows case rule for names.
#include <gtest/gtest.h>

#include <string>

#include "platform/src/text.h"

namespace {

struct RoundTrip {
    const char *label;
    std::wstring wide;
    std::string utf8;
    std::string utf16le;
};

void PrintTo(const RoundTrip &c, std::ostream *out) { *out << c.label; }

class TextRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(TextRoundTrip, Utf8AndUtf16LeBothWays) {
    const RoundTrip &c = GetParam();
    EXPECT_EQ(kvp::ToUtf8(c.wide), c.utf8);
    EXPECT_EQ(kvp::FromUtf8(c.utf8), c.wide);
    EXPECT_EQ(kvp::ToUtf16Le(c.wide), c.utf16le);
    EXPECT_EQ(kvp::FromUtf16Le(c.utf16le), c.wide);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextRoundTrip,
                         testing::Values(RoundTrip{"empty", L"", "", ""},
                                         RoundTrip{"ascii", L"Ab1", "Ab1",
                                                   std::string("A\0b\0"
                                                               "1\0",
                                                               6)},
                                         RoundTrip{"latin1", L"\u00e9", "\xc3\xa9", std::string("\xe9\x00", 2)},
                                         RoundTrip{"bmp", L"\u20ac", "\xe2\x82\xac", "\xac\x20"},
                                         // Beyond the BMP: four UTF-8 bytes, a surrogate pair in UTF-16.
                                         RoundTrip{"astral", L"\U0001D11E", "\xf0\x9d\x84\x9e", "\x34\xd8\x1e\xdd"}),
                         [](const testing::TestParamInfo<RoundTrip> &info) { return info.param.label; });

TEST(Text, BrokenUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::wstring decoded;
    } cases[] = {
        {"a\xff"
         "b",
         L"a\ufffdb"},                // a byte that starts nothing
        {"\xc3", L"\ufffd"},          // truncated sequence
        {"\xc0\xaf", L"\ufffd"},      // overlong encoding of "/"
        {"\xed\xa0\x80", L"\ufffd"},  // an encoded surrogate
        {"\xe2\x82"
         "x",
         L"\ufffdx"},  // cut short by a plain byte
    };
    for (const Case &c : cases) EXPECT_EQ(kvp::FromUtf8(c.bytes), c.decoded) << c.bytes;
}

TEST(Text, LoneSurrogatesInUtf16LeAreReplaced) {
    EXPECT_EQ(kvp::FromUtf16Le(std::string("\x00\xd8"
                                           "a\x00",
                                           4)),
              L"\ufffda");
    EXPECT_EQ(kvp::FromUtf16Le(std::string("\x00\xdc", 2)), L"\ufffd");
    // An odd trailing byte is not a unit.
    EXPECT_EQ(kvp::FromUtf16Le(std::string("a\x00"
                                           "b",
                                           3)),
              L"a");
}

TEST(Text, FoldsLikeWindowsNameComparison) {
    struct Case {
        std::wstring a, b;
        bool equal;
    } cases[] = {
        {L"PrinterDriverData", L"printerdriverdata", true},
        {L"C:\\Program Files", L"c:\\PROGRAM FILES", true},
        {L"\u00e9t\u00e9", L"\u00c9T\u00c9", true},  // Latin-1
        {L"\u00ff", L"\u0178", true},                // y with diaeresis folds outside Latin-1
        {L"\u0434\u0440\u0430\u0439\u0432\u0435\u0440", L"\u0414\u0420\u0410\u0419\u0412\u0415\u0420",
         true},                        // Cyrillic
        {L"\u03c3", L"\u03a3", true},  // Greek sigma
        {L"a", L"b", false},
        {L"abc", L"ab", false},
        {L"[", L"{", false},  // differ only by bit 0x20, but are not letters
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kvp::IEquals(c.a, c.b), c.equal);
        EXPECT_EQ(kvp::FoldCase(c.a) == kvp::FoldCase(c.b), c.equal);
    }
    EXPECT_EQ(kvp::FoldCase(L"Version-3"), L"VERSION-3");
}

TEST(Text, CopyOutWritesOnlyWhatFits) {
    wchar_t buffer[6];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    EXPECT_FALSE(kvp::CopyOut(L"abcdef", buffer, 6));  // needs 7 with the terminator
    EXPECT_EQ(buffer[0], L'#');
    EXPECT_TRUE(kvp::CopyOut(L"abcde", buffer, 6));
    EXPECT_STREQ(buffer, L"abcde");
    EXPECT_FALSE(kvp::CopyOut(L"", nullptr, 0));
}

}  // namespace
