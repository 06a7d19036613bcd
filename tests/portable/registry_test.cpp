// The registry functions, pinned to the contracts that Windows gives them:
// buffer sizes, error codes, name rules, dispositions, enumeration and
// deletion. (The caller's rights, handle counts and fault points, which only
// the layer shows, are tested in tests/platform/registry_test.cpp.)
//
// Each test works below a key of its own (under HKEY_CURRENT_USER and, for
// the rights, under HKEY_LOCAL_MACHINE\SOFTWARE), so tests never see each
// other's keys even when a whole suite shares one machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/registry_fixture.h"
#include "support/wine.h"

namespace {

// Where Wine departs from what Windows documents, the assertion holds for
// Windows and the layer only.
bool WindowsRules() { return !kvtest::RunningUnderWine(); }

using kvtest::Bytes;
using kvtest::DeleteTree;
using kvtest::TextBytes;

using RegistryTest = kvtest::RegistryScratchTest;

// ---------------------------------------------------------------------------
// Creating and opening keys.

TEST_F(RegistryTest, CreateMakesEveryMissingLevelInOneCallAndReportsTheDisposition) {
    // Zero is neither REG_CREATED_NEW_KEY (1) nor REG_OPENED_EXISTING_KEY (2), so a call that left
    // the slot unwritten would fail the first check.
    DWORD disposition = 0;
    kv::unique_hkey deep = Create(scratch_.get(), L"One\\Two\\Three", &disposition);
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
    EXPECT_TRUE(Exists(scratch_.get(), L"One"));
    EXPECT_TRUE(Exists(scratch_.get(), L"One\\Two"));
    // The last level is looked up from the root by its full path, which shows that the key made
    // through the scratch handle is the one that this path names.
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, userPath_ + L"\\One\\Two\\Three"));

    // The slot still holds REG_CREATED_NEW_KEY from the first call, so this call has to overwrite
    // it for the next check to hold.
    kv::unique_hkey again = Create(scratch_.get(), L"One\\Two\\Three", &disposition);
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
    // A partly existing path counts as new: its last level was made.
    kv::unique_hkey four = Create(scratch_.get(), L"One\\Two\\Four", &disposition);
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
}

// Two handles that differ in value could still be two keys. The test therefore writes a value
// through the new handle and reads it through the old one.
TEST_F(RegistryTest, CreateWithEmptySubKeyGivesANewHandleToTheSameKey) {
    DWORD disposition = 0;
    kv::unique_hkey same = Create(scratch_.get(), L"", &disposition);
    ASSERT_TRUE(same);
    // Both handles are open at this moment, so equal values would mean that the call handed back
    // the caller's own handle. Closing one would then close the other.
    EXPECT_NE(scratch_.get(), same.get());
    // The key existed and was opened (Wine reports REG_CREATED_NEW_KEY).
    if (WindowsRules()) {
        EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
    }
    SetDword(same.get(), L"Written", 7);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(ERROR_SUCCESS, Query(scratch_.get(), L"Written", &type, &data));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
}

TEST_F(RegistryTest, CreateRefusesNullSubKeyAndOutputSlot) {
    // Wine opens the key itself for a NULL subkey, which Windows documents
    // as not allowed, and faults on a NULL output slot.
    if (!WindowsRules()) GTEST_SKIP() << "Wine's RegCreateKeyExW takes a NULL subkey and faults on a NULL result slot";
    // The slot starts with a value that is not null, so that the null check below proves the call
    // cleared it. Starting from null, an untouched slot would pass as well.
    HKEY key = reinterpret_cast<HKEY>(0x1234);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegCreateKeyExW(scratch_.get(), nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    EXPECT_EQ(nullptr, key);  // a failed call leaves no handle behind
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegCreateKeyExW(scratch_.get(), L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr, nullptr));
    // The missing result slot must be noticed before the key is made. Otherwise the refused call
    // would leave a key behind.
    EXPECT_FALSE(Exists(scratch_.get(), L"Sub"));
}

// One trailing backslash adds no empty level: "Masks\" and "Masks" name the same key, for creating
// as for looking up. A leading backslash is an error of its own, ERROR_BAD_PATHNAME, and neither a
// handle nor a key may come of it.
TEST_F(RegistryTest, PathsMayEndWithABackslashButNotBeginWithOne) {
    kv::unique_hkey trailing = Create(scratch_.get(), L"Masks\\");
    EXPECT_TRUE(Exists(scratch_.get(), L"Masks"));
    EXPECT_TRUE(Exists(scratch_.get(), L"Masks\\"));

    HKEY key = reinterpret_cast<HKEY>(0x1234);
    EXPECT_EQ(ERROR_BAD_PATHNAME,
              RegCreateKeyExW(scratch_.get(), L"\\Leading", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    EXPECT_EQ(nullptr, key);
    EXPECT_FALSE(Exists(scratch_.get(), L"Leading"));
}

// One create call and the status it must give. The label becomes part of the test's name, so it
// must be unique in its suite and hold only letters, digits and underscores, as GoogleTest
// requires.
struct HiveCase {
    const char *label;
    HKEY root;
    const wchar_t *path;
    // The test also branches on this status: with anything but ERROR_SUCCESS the case is skipped
    // under Wine, and elsewhere it is checked for leftovers.
    LSTATUS expected;
};

// GoogleTest finds this overload through the argument's type, so it has to stay in the namespace
// of HiveCase. Without it a failure would show the struct's raw bytes.
void PrintTo(const HiveCase &c, std::ostream *out) { *out << c.label; }

class RegistryHiveTest : public RegistryTest, public ::testing::WithParamInterface<HiveCase> {};

// HKEY_LOCAL_MACHINE and HKEY_USERS hold only the machine's hives: a new key
// directly below them is refused, even to an administrator.
TEST_P(RegistryHiveTest, NoKeyIsCreatedDirectlyUnderTheMachineOrUsersRoot) {
    const HiveCase &c = GetParam();
    // Only the refusals are skipped. The cases that expect success run under Wine too.
    if (c.expected != ERROR_SUCCESS && !WindowsRules())
        GTEST_SKIP() << "Wine's registry lets a key be made directly below HKEY_LOCAL_MACHINE and HKEY_USERS";
    kv::unique_hkey key;
    DWORD disposition = 0;
    EXPECT_EQ(c.expected,
              RegCreateKeyExW(c.root, c.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), &disposition));
    // A refusal must leave the handle null and the path absent. The success cases stop at the
    // status, since they may open a key that was there before or make a new one.
    if (c.expected != ERROR_SUCCESS) {
        EXPECT_EQ(nullptr, key.get());
        EXPECT_FALSE(Exists(c.root, c.path));
    }
}

// The existing hives succeed because the call merely opens them, and "software" in small letters
// does so without regard to case. "BelowSoftware" shows that the refusal covers the level right
// under the root and not the levels below a hive, and "NewUnderCurrentUser" that HKEY_CURRENT_USER
// is free of the rule.
INSTANTIATE_TEST_SUITE_P(
    Roots, RegistryHiveTest,
    ::testing::Values(HiveCase{"NewUnderMachine", HKEY_LOCAL_MACHINE, L"KvNewHive", ERROR_ACCESS_DENIED},
                      HiveCase{"NewTreeUnderMachine", HKEY_LOCAL_MACHINE, L"KvNewHive\\Below", ERROR_ACCESS_DENIED},
                      HiveCase{"NewUnderUsers", HKEY_USERS, L"KvNewHive", ERROR_ACCESS_DENIED},
                      HiveCase{"SoftwareExists", HKEY_LOCAL_MACHINE, L"software", ERROR_SUCCESS},
                      HiveCase{"SystemExists", HKEY_LOCAL_MACHINE, L"SYSTEM", ERROR_SUCCESS},
                      HiveCase{"BelowSoftware", HKEY_LOCAL_MACHINE, L"SOFTWARE\\KvRegistryTests\\Hive", ERROR_SUCCESS},
                      HiveCase{"NewUnderCurrentUser", HKEY_CURRENT_USER, L"KvNewUserKey", ERROR_SUCCESS}),
    [](const auto &info) { return std::string(info.param.label); });

// A NULL subkey is valid here and names the key itself, unlike in RegCreateKeyExW, where
// CreateRefusesNullSubKeyAndOutputSlot expects it to be refused.
TEST_F(RegistryTest, OpenKeyExWithNoSubKeyOpensANewHandle) {
    kv::unique_hkey again;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(scratch_.get(), nullptr, 0, KEY_READ, again.put()));
    EXPECT_NE(scratch_.get(), again.get());
    kv::unique_hkey missing;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(scratch_.get(), L"Missing", 0, KEY_READ, missing.put()));
    EXPECT_EQ(nullptr, missing.get());
}

// ---------------------------------------------------------------------------
// Names: compared without regard to case, kept as first written.

TEST_F(RegistryTest, KeyNamesCompareWithoutCaseAndKeepTheirCase) {
    // The second level begins with a letter outside ASCII. If only A to Z were folded, "ÄRGER"
    // below would become a second key and the disposition would be REG_CREATED_NEW_KEY.
    kv::unique_hkey made = Create(scratch_.get(), L"MixedCase\\Ärger");
    DWORD disposition = 0;
    kv::unique_hkey upper = Create(scratch_.get(), L"MIXEDCASE\\ÄRGER", &disposition);
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
    kv::unique_hkey lower;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyW(scratch_.get(), L"mixedcase\\ärger", lower.put()));
    // The comparison of the whole list checks two things: there is one key and not one for each
    // spelling, and its name is still the one from the first call although it was since opened in
    // capitals and in small letters.
    EXPECT_EQ(std::vector<std::wstring>{L"MixedCase"}, SubKeyNames(scratch_.get()));
    kv::unique_hkey mixed = Create(scratch_.get(), L"mixedCASE");
    EXPECT_EQ(std::vector<std::wstring>{L"Ärger"}, SubKeyNames(mixed.get()));
}

TEST_F(RegistryTest, ValueNamesCompareWithoutCaseAndKeepTheirCase) {
    SetDword(scratch_.get(), L"ValueName", 1);
    SetDword(scratch_.get(), L"VALUENAME", 2);  // the same value, written again
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(ERROR_SUCCESS, Query(scratch_.get(), L"valuename", &type, &data));
    // The second write decides the data, while the name checked further down stays that of the
    // first write.
    DWORD two = 2;
    EXPECT_EQ(Bytes(&two, sizeof(two)), data);

    WCHAR name[64];
    DWORD length = 64;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(scratch_.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    // On return the length is 9, the characters without the terminator, so the name can be built
    // from pointer and length.
    EXPECT_EQ(std::wstring(L"ValueName"), std::wstring(name, length));
    // The length is both input and output: it now holds 9 and must be set to the buffer's size
    // again before the next call.
    length = 64;
    // That index 1 is already past the end proves that the second spelling did not add a second
    // value.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(scratch_.get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr));

    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(scratch_.get(), L"vALUEnAME"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Query(scratch_.get(), L"ValueName", &type, &data));
}

// ---------------------------------------------------------------------------
// Values: the size contract of RegQueryValueExW.

struct QueryCase {
    const char *label;
    bool passData;     // a buffer is passed
    DWORD bufferSize;  // what *lpcbData holds on entry
    bool passSize;     // lpcbData is passed
    LSTATUS expected;
    DWORD sizeAfter;  // *lpcbData afterwards
    // Whether the buffer begins with the whole text afterwards. A buffer holding only part of it
    // counts as not copied.
    bool dataCopied;
};

void PrintTo(const QueryCase &c, std::ostream *out) { *out << c.label; }

class RegistryQueryTest : public RegistryTest, public ::testing::WithParamInterface<QueryCase> {};

// The value is the text "Kovrane" with its terminator: 8 wide units.
constexpr DWORD kTextSize = 8 * sizeof(WCHAR);

// The call is told c.bufferSize, while the real buffer has 64 bytes. A write beyond the stated
// size thus lands in memory the test owns, where the 0xCC filling can show it.
TEST_P(RegistryQueryTest, SizesFollowTheWindowsContract) {
    const QueryCase &c = GetParam();
    SetText(scratch_.get(), L"Name", L"Kovrane");
    // 64 bytes exceed the text for either width of WCHAR, 16 bytes at two each and 32 at four, so
    // the byte at kTextSize checked at the end lies inside the buffer. No byte of the text equals
    // 0xCC.
    std::vector<BYTE> buffer(64, 0xCC);
    DWORD size = c.bufferSize;
    DWORD type = 0xDEAD;
    LSTATUS status = RegQueryValueExW(scratch_.get(), L"Name", nullptr, &type, c.passData ? buffer.data() : nullptr,
                                      c.passSize ? &size : nullptr);
    EXPECT_EQ(c.expected, status);
    if (c.passSize) {
        EXPECT_EQ(c.sizeAfter, size);
    }
    // The type is due with ERROR_MORE_DATA as well, so a caller whose buffer is too small still
    // learns what the value is. For other failures nothing is asked of it.
    if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    }
    std::vector<BYTE> expected = TextBytes(L"Kovrane");
    bool copied = std::equal(expected.begin(), expected.end(), buffer.begin());
    EXPECT_EQ(c.dataCopied, copied);
    // Nothing is written past the value, whatever the buffer's size.
    EXPECT_EQ(0xCC, buffer[kTextSize]);
}

// A null buffer makes the call a size probe that succeeds, whereas a real buffer of size 0 is
// merely too small. With WCHAR of two bytes the text takes 16: "OneByteShort" passes 15, gets
// ERROR_MORE_DATA and finds 16 in the size. A buffer without a size is refused, since the call
// could not know where it ends, but leaving out both is a valid test for existence.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RegistryQueryTest,
    ::testing::Values(QueryCase{"SizeProbe", false, 0, true, ERROR_SUCCESS, kTextSize, false},
                      QueryCase{"SizeProbeIgnoresGivenSize", false, 3, true, ERROR_SUCCESS, kTextSize, false},
                      QueryCase{"ExactFit", true, kTextSize, true, ERROR_SUCCESS, kTextSize, true},
                      QueryCase{"LargerBuffer", true, 64, true, ERROR_SUCCESS, kTextSize, true},
                      QueryCase{"OneByteShort", true, kTextSize - 1, true, ERROR_MORE_DATA, kTextSize, false},
                      QueryCase{"EmptyBuffer", true, 0, true, ERROR_MORE_DATA, kTextSize, false},
                      QueryCase{"DataWithoutSize", true, 0, false, ERROR_INVALID_PARAMETER, 0, false},
                      QueryCase{"ExistenceOnly", false, 0, false, ERROR_SUCCESS, 0, false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(RegistryTest, QueryOfAMissingValueIsFileNotFound) {
    DWORD size = 4;
    DWORD data = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExW(scratch_.get(), L"Missing", nullptr, nullptr, reinterpret_cast<BYTE *>(&data), &size));
    // The reserved argument must be null. The value is created first, so that the error can only
    // come from that argument and not from a missing name.
    DWORD reserved = 0;
    SetDword(scratch_.get(), L"Present", 1);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegQueryValueExW(scratch_.get(), L"Present", &reserved, nullptr, reinterpret_cast<BYTE *>(&data), &size));
}

// Each spelling is used once for writing and once for reading. The second write goes through the
// empty name and is read through null, so two separate values would show up as the old text
// "default".
TEST_F(RegistryTest, NullAndEmptyNamesBothNameTheUnnamedValue) {
    SetText(scratch_.get(), nullptr, L"default");
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(ERROR_SUCCESS, Query(scratch_.get(), L"", &type, &data));
    EXPECT_EQ(TextBytes(L"default"), data);
    SetText(scratch_.get(), L"", L"again");
    ASSERT_EQ(ERROR_SUCCESS, Query(scratch_.get(), nullptr, &type, &data));
    EXPECT_EQ(TextBytes(L"again"), data);
}

// A type with the raw bytes to store under it. The label names the test and is also compared in
// the test body to choose the cases skipped under Wine, so renaming a case means changing it there
// too.
struct ValueCase {
    const char *label;
    DWORD type;
    std::vector<BYTE> data;
};

void PrintTo(const ValueCase &c, std::ostream *out) { *out << c.label; }

class RegistryValueTest : public RegistryTest, public ::testing::WithParamInterface<ValueCase> {};

// Data come back byte for byte with their type, read by name and by
// enumeration: strings keep exactly the bytes written (with or without a
// terminator, of any size, whatever units they hold), whatever the type says.
TEST_P(RegistryValueTest, DataRoundTripWithTheirType) {
    const ValueCase &c = GetParam();
    // The copy into a std::string makes the comparisons below compare text. Between two const char
    // pointers, == would compare addresses.
    const std::string label = c.label;
    if ((label == "UnterminatedText" || label == "OddSizedText" || label == "EmptyText") && !WindowsRules())
        GTEST_SKIP() << "Wine's RegSetValueExW adds the terminator that a string value was given without";
    // Empty data are passed as a null pointer with size 0, which is valid. Null with a size above
    // 0 is not, as SetReplacesTypeAndSizeAndRefusesMissingData shows.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(scratch_.get(), L"Value", 0, c.type, c.data.empty() ? nullptr : c.data.data(),
                             static_cast<DWORD>(c.data.size())));
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(ERROR_SUCCESS, Query(scratch_.get(), L"Value", &type, &data));
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data, data);

    WCHAR name[8];
    DWORD chars = 8;
    // The 16 spare bytes keep the pointer from being null for empty data and make the call shrink
    // the size: for 5 bytes of data it goes in as 21 and must come back as 5.
    std::vector<BYTE> listed(c.data.size() + 16, 0xCC);
    DWORD size = static_cast<DWORD>(listed.size());
    type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(scratch_.get(), 0, name, &chars, nullptr, &type, listed.data(), &size));
    // Cutting the buffer to the reported size lets the comparison below check the size and the
    // bytes together. A size too large would leave 0xCC bytes at the end.
    listed.resize(size);
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data, listed);
}

const DWORD kDword = 0xE0000000;
const ULONGLONG kQword = 0x0123456789ABCDEFull;
// The literal adds a terminator of its own, so the list ends in two: 6 + 7 + 1 = 14 units. It must
// be measured with sizeof, because a string length would stop after "first".
const WCHAR kMulti[] = L"first\0second\0";
// Written as single characters because a string literal would bring its terminator along.
const WCHAR kUnterminated[] = {L'a', L'b'};
// The escapes keep the text independent of the encoding in which the compiler reads the source.
const WCHAR kWorldText[] = L"Gr\u00f6\u00dfe \u4e2d\u6587 \u00ff";

// Data given as little-endian units of four bytes, whatever a WCHAR is here.
std::vector<BYTE> FourByteUnits(std::initializer_list<uint32_t> units) {
    std::vector<BYTE> bytes;
    for (uint32_t unit : units) {
        // The lowest byte goes first: 0x1F600 becomes 00 F6 01 00. Shifting instead of copying
        // memory gives the same bytes on a machine of any byte order.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<BYTE>(unit >> shift));
    }
    return bytes;
}

// The texts are meant to break an implementation that converts strings on the way in or out.
// "TextWithNulsInside" must not end at its first NUL, and "OddSizedText" has 5 bytes, which is no
// whole number of units at either two or four bytes. "UnknownType" shows that a type number
// without a name of its own is stored like the others.
INSTANTIATE_TEST_SUITE_P(
    Types, RegistryValueTest,
    ::testing::Values(
        ValueCase{"Dword", REG_DWORD, Bytes(&kDword, sizeof(kDword))},
        ValueCase{"Qword", REG_QWORD, Bytes(&kQword, sizeof(kQword))},
        ValueCase{"Text", REG_SZ, TextBytes(L"C:\\Log Files")},
        ValueCase{"UnterminatedText", REG_SZ, Bytes(kUnterminated, sizeof(kUnterminated))},
        ValueCase{"MultiText", REG_MULTI_SZ, Bytes(kMulti, sizeof(kMulti))},
        ValueCase{"WorldText", REG_EXPAND_SZ, Bytes(kWorldText, sizeof(kWorldText))},
        // Beyond the basic plane, in a unit each or as a pair.
        ValueCase{"TextBeyondTheBasicPlane", REG_SZ, FourByteUnits({0x1F600, 0x10FFFF, 0xD83D, 0xDE00, 0})},
        // Surrogates alone, and a high and a low one as units of their own.
        ValueCase{"TextOfLoneSurrogates", REG_MULTI_SZ, FourByteUnits({0xD800, 0x41, 0xDFFF, 0xDBFF, 0, 0})},
        ValueCase{"TextOfUnitsPastUnicode", REG_SZ, FourByteUnits({0x110000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0})},
        ValueCase{"TextWithNulsInside", REG_SZ, FourByteUnits({0x61, 0, 0x62, 0})},
        ValueCase{"OddSizedText", REG_EXPAND_SZ, std::vector<BYTE>{'a', 0, 0, 0, 'b'}},
        ValueCase{"EmptyText", REG_SZ, std::vector<BYTE>{}},
        ValueCase{"Binary", REG_BINARY, std::vector<BYTE>{0, 1, 0, 0xFF, 0}},
        ValueCase{"Empty", REG_BINARY, std::vector<BYTE>{}}, ValueCase{"UnknownType", 0x1234, std::vector<BYTE>{9}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(RegistryTest, SetReplacesTypeAndSizeAndRefusesMissingData) {
    SetText(scratch_.get(), L"Value", L"a long text value");
    SetDword(scratch_.get(), L"Value", 5);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(ERROR_SUCCESS, Query(scratch_.get(), L"Value", &type, &data));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    // The long text is replaced and not overwritten in place: none of its bytes may remain behind
    // the four new ones.
    EXPECT_EQ(sizeof(DWORD), data.size());
    EXPECT_EQ(ERROR_NOACCESS, RegSetValueExW(scratch_.get(), L"Value", 0, REG_BINARY, nullptr, 4));
    // The refused call asked for REG_BINARY, so finding REG_DWORD again shows that it failed
    // before touching the stored value.
    ASSERT_EQ(ERROR_SUCCESS, Query(scratch_.get(), L"Value", &type, &data));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
}

// ---------------------------------------------------------------------------
// Enumeration.

TEST_F(RegistryTest, EnumKeySizesCountCharactersWithTheTerminatorOnInputOnly) {
    // Made in the order of their names: Windows documents no order of
    // subkeys; the layer gives them in the order they were made, Wine (as
    // Windows' hives) in the order of their names.
    kv::unique_hkey first = Create(scratch_.get(), L"Alpha");
    kv::unique_hkey second = Create(scratch_.get(), L"Gamma");
    WCHAR name[16];
    DWORD length = 5;  // "Alpha" needs 6 with its terminator
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(scratch_.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    // Six is the exact fit for "Alpha" with its terminator. The length is set anew because the
    // failed call may have changed it.
    length = 6;
    // Filled with letters so that the empty class has to be written: the length must come back as
    // 0 and the first unit as the terminator.
    WCHAR keyClass[4] = {L'x', L'x'};
    DWORD classLength = 4;
    FILETIME written = {1, 1};
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumKeyExW(scratch_.get(), 0, name, &length, nullptr, keyClass, &classLength, &written));
    // The input counted the terminator (6) and the output does not (5). Passing the result back
    // unchanged as a buffer size would therefore be one too small.
    EXPECT_EQ(5u, length);
    EXPECT_STREQ(L"Alpha", name);
    EXPECT_EQ(0u, classLength);
    EXPECT_EQ(L'\0', keyClass[0]);
    length = 16;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(scratch_.get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(L"Gamma", name);
    length = 16;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(scratch_.get(), 2, name, &length, nullptr, nullptr, nullptr, nullptr));
    // A missing name buffer or size (Wine faults on them).
    if (WindowsRules()) {
        // Each of these two calls leaves out just one of the pair, so each argument is shown to be
        // required by itself.
        EXPECT_EQ(ERROR_INVALID_PARAMETER,
                  RegEnumKeyExW(scratch_.get(), 0, name, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(ERROR_INVALID_PARAMETER,
                  RegEnumKeyExW(scratch_.get(), 0, nullptr, &length, nullptr, nullptr, nullptr, nullptr));
    }
}

TEST_F(RegistryTest, EnumValueGivesNamesTypesAndDataWithTheirSizeContracts) {
    // "Mask" is both written first and first by name, so index 0 means the same value whether an
    // enumeration goes by age or by name.
    SetDword(scratch_.get(), L"Mask", 3);
    SetText(scratch_.get(), L"Path", L"C:\\Log Files");

    WCHAR name[16];
    DWORD length = 4;  // "Mask" needs 5
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(scratch_.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));

    length = 5;
    DWORD type = 0;
    DWORD size = 0;
    // A size without a data buffer is a probe, as with RegQueryValueExW: the call succeeds and
    // reports the four bytes of the DWORD.
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(scratch_.get(), 0, name, &length, nullptr, &type, nullptr, &size));
    EXPECT_EQ(4u, length);
    EXPECT_STREQ(L"Mask", name);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(sizeof(DWORD), size);

    std::vector<BYTE> expected = TextBytes(L"C:\\Log Files");
    // One byte short. The path has 12 characters and a terminator, so with WCHAR of two bytes the
    // buffer has 25 bytes and the call must report 26.
    std::vector<BYTE> data(expected.size() - 1);
    length = 16;
    size = static_cast<DWORD>(data.size());
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(scratch_.get(), 1, name, &length, nullptr, &type, data.data(), &size));
    EXPECT_EQ(expected.size(), size);
    // Growing the buffer to the reported size and asking again is the usual caller's loop, so the
    // size given with ERROR_MORE_DATA must be enough for the second call.
    data.resize(size);
    length = 16;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(scratch_.get(), 1, name, &length, nullptr, &type, data.data(), &size));
    EXPECT_STREQ(L"Path", name);
    EXPECT_EQ(expected, data);

    length = 16;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueW(scratch_.get(), 2, name, &length, nullptr, nullptr, nullptr, nullptr));
    // Data without its size (Wine faults on it).
    if (WindowsRules()) {
        EXPECT_EQ(ERROR_INVALID_PARAMETER,
                  RegEnumValueW(scratch_.get(), 0, name, &length, nullptr, nullptr, data.data(), nullptr));
    }
}

// ---------------------------------------------------------------------------
// Deleting keys and values.

TEST_F(RegistryTest, DeleteKeyRemovesOnlyKeysWithoutSubkeys) {
    // This handle stays open through the deletions below, so they also show that an open handle
    // does not keep a key from being deleted.
    kv::unique_hkey leaf = Create(scratch_.get(), L"Parent\\Leaf");
    SetDword(leaf.get(), L"Value", 1);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(scratch_.get(), L"Parent"));
    EXPECT_TRUE(Exists(scratch_.get(), L"Parent\\Leaf"));
    // Only the last level of the path is deleted, here found in another case. The value in it is
    // no obstacle; subkeys alone are, and so "Parent" can go once this one is gone.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(scratch_.get(), L"PARENT\\leaf"));
    EXPECT_FALSE(Exists(scratch_.get(), L"Parent\\Leaf"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(scratch_.get(), L"Parent\\Leaf"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(scratch_.get(), L"Parent"));
    // Null is refused, whereas an empty name means the key of the handle itself, as
    // HandlesToADeletedKeyReportKeyDeleted uses it.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegDeleteKeyW(scratch_.get(), nullptr));

    // A key made again under the same name starts empty.
    kv::unique_hkey again = Create(scratch_.get(), L"Parent\\Leaf");
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Query(again.get(), L"Value", &type, &data));
}

TEST_F(RegistryTest, RootsAndHivesCannotBeDeleted) {
    // The empty name stands for the root itself, so this asks for the root to be deleted.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, L""));
    // Having no subkeys, this key would pass the rule of the test above. The refusal must come
    // from its being a hive.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"HARDWARE"));  // a hive without subkeys
    EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, L"HARDWARE"));
}

TEST_F(RegistryTest, DeleteValueRemovesItOnce) {
    SetDword(scratch_.get(), L"Gone", 1);
    SetDword(scratch_.get(), L"Kept", 2);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(scratch_.get(), L"Gone"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(scratch_.get(), L"Gone"));
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_SUCCESS, Query(scratch_.get(), L"Kept", &type, &data));
}

// Handles to a deleted key, and to keys below it, stay open but every use
// reports ERROR_KEY_DELETED, even after a key of the same name is made again.
TEST_F(RegistryTest, HandlesToADeletedKeyReportKeyDeleted) {
    kv::unique_hkey doomed = Create(scratch_.get(), L"Doomed");
    SetDword(doomed.get(), L"Value", 1);
    kv::unique_hkey other;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyW(scratch_.get(), L"Doomed", other.put()));
    // The key is deleted through a second handle and its empty subkey name, so the handle examined
    // below has no part in the deletion.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(other.get(), L""));
    // A handle belongs to the key it was opened on and not to the name. Were it resolved by name,
    // the calls below would reach this new key, and setting the value would succeed.
    kv::unique_hkey reborn = Create(scratch_.get(), L"Doomed");

    DWORD value = 1;
    DWORD size = sizeof(value);
    WCHAR name[16];
    DWORD length = 16;
    HKEY h = doomed.get();
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegQueryValueExW(h, L"Value", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size));
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExW(h, L"Value", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4));
    EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteValueW(h, L"Value"));
    EXPECT_EQ(ERROR_KEY_DELETED, RegEnumValueW(h, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyExW(h, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    kv::unique_hkey below;
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegCreateKeyExW(h, L"Below", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, below.put(), nullptr));
    // The new key has no "Below" either, so a lookup by name would give ERROR_FILE_NOT_FOUND. The
    // deleted state has to be reported first.
    EXPECT_EQ(ERROR_KEY_DELETED, RegOpenKeyW(h, L"Below", below.put()));
    // A handle to a deleted key must still be closed. release() gives up the ownership, so the
    // status can be checked here without the destructor closing the handle a second time.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(doomed.release()));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(other.release()));
}

// ---------------------------------------------------------------------------
// Handles.

TEST_F(RegistryTest, EveryFunctionRefusesAHandleThatIsNotOpen) {
    // A plain handle and not an owning one, because it is closed by hand and its stale value is
    // used afterwards.
    HKEY closed = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(scratch_.get(), nullptr, 0, KEY_ALL_ACCESS, &closed));
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(closed));
    // A closed handle's value may be given out again, so the test opens no further key while it
    // still uses this one.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(closed));

    // Three ways of not being open: closed before, null, and a number that no call here returned.
    for (HKEY bad : {closed, static_cast<HKEY>(nullptr), reinterpret_cast<HKEY>(0x7777)}) {
        HKEY out = nullptr;
        DWORD value = 0;
        DWORD size = sizeof(value);
        WCHAR name[8];
        DWORD length = 8;
        EXPECT_EQ(ERROR_INVALID_HANDLE,
                  RegCreateKeyExW(bad, L"x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyW(bad, L"x", &out));
        // With no subkey Wine hands the handle back unchecked.
        if (WindowsRules()) {
            EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyW(bad, nullptr, &out));
        }
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExW(bad, L"x", 0, KEY_READ, &out));
        EXPECT_EQ(ERROR_INVALID_HANDLE,
                  RegQueryValueExW(bad, L"v", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegSetValueExW(bad, L"v", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteValueW(bad, L"v"));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteKeyW(bad, L"x"));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegEnumKeyExW(bad, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegEnumValueW(bad, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
        // None of the failed calls that create or open a key may have stored a handle. One check
        // after the last of them covers them all, as they share the slot.
        EXPECT_EQ(nullptr, out);
    }
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(nullptr));
}

}  // namespace
