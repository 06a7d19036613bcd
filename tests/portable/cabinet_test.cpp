// SetupIterateCabinetW over real cabinets made with gcab at build time
// (fixtures/CMakeLists.txt): the notifications and what they carry, what the
// callback's answers do, unusable targets, missing and damaged cabinets.
// Each test copies its cabinet into folders of its own run.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/cabinet_recorder.h"
#include "support/driver_fixture.h"
#include "support/machine.h"
#include "support/wine.h"

namespace {

// The members' file time: 2021-03-04 05:06:08.
constexpr WORD kMemberDosDate = ((2021 - 1980) << 9) | (3 << 5) | 4;
// A DOS time packs hours from bit 11, minutes from bit 5 and seconds in units of two, so 05:06:08
// becomes 10240 + 192 + 4 = 10436. The unit holds only even seconds exactly; an odd one would be
// rounded down by the division.
constexpr WORD kMemberDosTime = (5 << 11) | (6 << 5) | (8 / 2);
// Size of sub\b.dat in bytes. The extraction test checks it twice, against the size the cabinet
// reports and against the source file it compares with.
constexpr DWORD kNoiseSize = 100000;
// The damage test requires the big cabinet to be larger than this, so that half of it still
// reaches well past the headers and ends inside the member's data.
constexpr DWORD kBigSize = 200000;

// True for a folder as well as a file. Every failure to get the attributes counts as absent,
// whatever its cause.
bool Exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Returns the whole content, or the text "(missing)" when the file can't be opened, so that an
// absent file differs from an empty one and shows up plainly in a failed comparison.
std::string ReadAll(const std::wstring &path) {
    std::string bytes;
    kv::unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return "(missing)";
    char chunk[65536];
    // ReadFile reports the end of a file as success with zero bytes, so the loop has to test the
    // count as well as the result.
    DWORD read = 0;
    while (ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
    return bytes;
}

using kvtest::Recorder;
using kvtest::Seen;

// Gives each test a folder for cabinets and one for output, and a recorder that is passed as the
// callback's context. Tests set the recorder's answers before they iterate and read what it saw
// afterwards.
class CabinetTest : public testing::Test {
protected:
    void SetUp() override {
        root = L"C:\\KvCabinets\\" + kvtest::RunFolderName();
        cabs = root + L"\\cabs";
        out = root + L"\\out";
        // SHCreateDirectoryExW also makes the parents, so asking for out\sub creates root and out
        // too. The sub folder must be there beforehand: extraction into a missing folder fails
        // with ERROR_PATH_NOT_FOUND, and the standard cabinet holds sub\b.dat.
        for (const std::wstring &folder : {cabs, out + L"\\sub"}) {
            int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
            ASSERT_TRUE(made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS) << made;
        }
        recorder.targetFolder = out;
    }

    // A built cabinet, copied into the test's cabinet folder as `name`.
    std::wstring Cabinet(const wchar_t *built, const std::wstring &name) {
        std::wstring path = cabs + L"\\" + name;
        // An EXPECT, since gtest's ASSERT macros can't be used in a function that returns a value.
        // After a failed copy the path is still returned and the test goes on.
        EXPECT_TRUE(kvtest::CopyBinFile(built, path)) << GetLastError();
        return path;
    }
    // Both variants get the name t.cab, so the expectations about names and paths hold for either
    // compression.
    std::wstring StandardCabinet(bool compressed = true) {
        return Cabinet(compressed ? L"KvTest_Mszip.cab" : L"KvTest_Stored.cab", L"t.cab");
    }
    // A built file's bytes, read through its copy on the machine.
    std::string BuiltBytes(const wchar_t *built) { return ReadAll(kvtest::BinFile(built)); }

    std::wstring root, cabs, out;
    Recorder recorder;
};

// The parameter chooses the cabinet: true for the MSZIP one, false for the stored one. Both must
// give the same notifications and content.
class CabinetExtractTest : public CabinetTest, public testing::WithParamInterface<bool> {};

TEST_P(CabinetExtractTest, ReportsEveryMemberAndExtractsItsContent) {
    std::wstring cabinet = StandardCabinet(GetParam());
    ASSERT_TRUE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder)) << GetLastError();

    // One notification for the cabinet, then a pair for each member, offered and extracted: 1 + 2
    // * 2 = 5 entries for the two members.
    EXPECT_EQ(recorder.Notifications(),
              (std::vector<UINT>{SPFILENOTIFY_CABINETINFO, SPFILENOTIFY_FILEINCABINET, SPFILENOTIFY_FILEEXTRACTED,
                                 SPFILENOTIFY_FILEINCABINET, SPFILENOTIFY_FILEEXTRACTED}));
    // Fatal, because the lines below index the entries up to seen[4].
    ASSERT_EQ(recorder.seen.size(), 5u);
    EXPECT_EQ(recorder.seen[0].path, cabs + L"\\");
    // CABINET_INFO's CabinetFile names the cabinet; Wine leaves it empty.
    if (!kvtest::RunningUnderWine()) {
        EXPECT_EQ(recorder.seen[0].name, L"t.cab");
    }

    const Seen &first = recorder.seen[1];
    EXPECT_EQ(first.name, L"a.txt");
    EXPECT_EQ(first.path, cabinet);
    // The six bytes of "hello\n", which the content check further down compares in full.
    EXPECT_EQ(first.fileSize, 6u);
    EXPECT_EQ(first.dosDate, kMemberDosDate);
    EXPECT_EQ(first.dosTime, kMemberDosTime);
    EXPECT_EQ(first.win32Error, 0u);
    EXPECT_TRUE(first.targetWasEmpty);
    EXPECT_EQ(recorder.seen[2].target, out + L"\\a.txt");
    EXPECT_EQ(recorder.seen[2].source, cabinet);
    EXPECT_EQ(recorder.seen[2].win32Error, 0u);

    // Folder separators inside the cabinet stay as the cabinet has them.
    EXPECT_EQ(recorder.seen[3].name, L"sub\\b.dat");
    EXPECT_EQ(recorder.seen[3].fileSize, kNoiseSize);
    EXPECT_EQ(recorder.seen[4].target, out + L"\\sub\\b.dat");

    EXPECT_EQ(ReadAll(out + L"\\a.txt"), "hello\n");
    const std::string noise = BuiltBytes(L"KvTest_Noise.dat");
    EXPECT_EQ(noise.size(), kNoiseSize);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two strings
    // of 100000 bytes.
    EXPECT_TRUE(ReadAll(out + L"\\sub\\b.dat") == noise) << "sub\\b.dat differs from the member's source";
}

INSTANTIATE_TEST_SUITE_P(CabinetCompression, CabinetExtractTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Mszip" : "Stored");
                         });

TEST_F(CabinetTest, SkippedMemberIsNotWrittenNorReported) {
    std::wstring cabinet = StandardCabinet();
    // The skip applies to a.txt alone. It is still offered, but no extracted notification follows,
    // and the iteration goes on to sub\b.dat.
    recorder.operation[L"a.txt"] = FILEOP_SKIP;
    ASSERT_TRUE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder)) << GetLastError();

    EXPECT_EQ(recorder.Notifications(), (std::vector<UINT>{SPFILENOTIFY_CABINETINFO, SPFILENOTIFY_FILEINCABINET,
                                                           SPFILENOTIFY_FILEINCABINET, SPFILENOTIFY_FILEEXTRACTED}));
    EXPECT_FALSE(Exists(out + L"\\a.txt"));
    EXPECT_TRUE(Exists(out + L"\\sub\\b.dat"));
}

struct AbortCase {
    DWORD reason;    // what the callback puts in Win32Error
    DWORD expected;  // the last error after the FALSE
};

// Also supplies the test name suffixes through PrintToString, so the texts must be valid in a
// gtest name and differ between cases. A second case with a reason would clash with "WithReason".
void PrintTo(const AbortCase &c, std::ostream *out) { *out << (c.reason == NO_ERROR ? "NoReason" : "WithReason"); }

class CabinetAbortTest : public CabinetTest, public testing::WithParamInterface<AbortCase> {};

TEST_P(CabinetAbortTest, AbortEndsTheWholeIteration) {
    if (kvtest::RunningUnderWine())
        GTEST_SKIP() << "Wine's SetupIterateCabinetW goes on with the next member after FILEOP_ABORT and answers TRUE";
    std::wstring cabinet = StandardCabinet();
    recorder.operation[L"a.txt"] = FILEOP_ABORT;
    recorder.abortError = GetParam().reason;
    const BOOL iterated = SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder);
    // Read at once, because the Exists checks below call GetFileAttributesW, which sets the last
    // error itself when a file is absent.
    const DWORD error = GetLastError();
    EXPECT_EQ(recorder.Notifications(), (std::vector<UINT>{SPFILENOTIFY_CABINETINFO, SPFILENOTIFY_FILEINCABINET}));
    EXPECT_FALSE(Exists(out + L"\\a.txt"));
    EXPECT_FALSE(Exists(out + L"\\sub\\b.dat"));
    EXPECT_FALSE(iterated);
    EXPECT_EQ(error, GetParam().expected);
}

// Without a reason from the callback the last error is ERROR_CANCELLED; a reason such as
// ERROR_DISK_FULL comes through unchanged.
INSTANTIATE_TEST_SUITE_P(CabinetAbortReasons, CabinetAbortTest,
                         testing::Values(AbortCase{NO_ERROR, ERROR_CANCELLED},
                                         AbortCase{ERROR_DISK_FULL, ERROR_DISK_FULL}),
                         [](const testing::TestParamInfo<AbortCase> &info) {
                             return testing::PrintToString(info.param);
                         });

TEST_F(CabinetTest, NonZeroAnswerToExtractedStopsWithThatError) {
    if (kvtest::RunningUnderWine())
        GTEST_SKIP()
            << "Wine's SetupIterateCabinetW goes on after a Win32 error answered to SPFILENOTIFY_FILEEXTRACTED "
               "and answers TRUE";
    std::wstring cabinet = StandardCabinet();
    recorder.extractedAnswer = ERROR_WRITE_FAULT;
    EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
    EXPECT_EQ(recorder.Notifications(),
              (std::vector<UINT>{SPFILENOTIFY_CABINETINFO, SPFILENOTIFY_FILEINCABINET, SPFILENOTIFY_FILEEXTRACTED}));
    // The answer comes after a.txt has been written, so that file stays complete, while sub\b.dat
    // is never offered.
    EXPECT_EQ(ReadAll(out + L"\\a.txt"), "hello\n");
    EXPECT_FALSE(Exists(out + L"\\sub\\b.dat"));
}

struct TargetCase {
    const char *name;
    const wchar_t *target;  // under the test's output folder
    // Expected twice: as the last error of the call and as Win32Error in the extracted
    // notification.
    DWORD expected;
};

void PrintTo(const TargetCase &c, std::ostream *out) { *out << c.name; }

class CabinetTargetTest : public CabinetTest, public testing::WithParamInterface<TargetCase> {};

TEST_P(CabinetTargetTest, UnusableTargetFailsTheIterationAndIsReported) {
    std::wstring cabinet = StandardCabinet();
    const std::wstring target = out + GetParam().target;
    recorder.targetFor[L"a.txt"] = target;
    EXPECT_FALSE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), GetParam().expected);
    // The skip stands after the first two checks so that the result and the last error are tested
    // under Wine as well.
    if (kvtest::RunningUnderWine())
        GTEST_SKIP()
            << "Wine's SetupIterateCabinetW sends no SPFILENOTIFY_FILEEXTRACTED for a member it could not write";
    // Cabinet, member offered, member failed: the iteration ends there, without offering
    // sub\b.dat.
    ASSERT_EQ(recorder.seen.size(), 3u);
    EXPECT_EQ(recorder.seen[2].notification, static_cast<UINT>(SPFILENOTIFY_FILEEXTRACTED));
    EXPECT_EQ(recorder.seen[2].win32Error, GetParam().expected);
    EXPECT_EQ(recorder.seen[2].target, target);
}

// SetUp never creates nofolder but does create out\sub, which is why the second target names an
// existing folder.
INSTANTIATE_TEST_SUITE_P(CabinetTargets, CabinetTargetTest,
                         testing::Values(TargetCase{"FolderMissing", L"\\nofolder\\a.txt", ERROR_PATH_NOT_FOUND},
                                         TargetCase{"IsAFolder", L"\\sub", ERROR_ACCESS_DENIED}),
                         [](const testing::TestParamInfo<TargetCase> &info) { return std::string(info.param.name); });

struct MissingCase {
    const char *name;
    const wchar_t *cabinet;  // under the test's root folder
    DWORD expected;
    // Null, the default, means the case runs everywhere, as "File" does.
    const char *wineDeparts = nullptr;  // why the case skips under Wine
};

void PrintTo(const MissingCase &c, std::ostream *out) { *out << c.name; }

class CabinetMissingTest : public CabinetTest, public testing::WithParamInterface<MissingCase> {};

TEST_P(CabinetMissingTest, MissingCabinetFailsBeforeAnyNotification) {
    if (GetParam().wineDeparts != nullptr && kvtest::RunningUnderWine()) GTEST_SKIP() << GetParam().wineDeparts;
    EXPECT_FALSE(SetupIterateCabinetW((root + GetParam().cabinet).c_str(), 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), GetParam().expected);
    EXPECT_TRUE(recorder.seen.empty());
}

INSTANTIATE_TEST_SUITE_P(
    CabinetMissing, CabinetMissingTest,
    testing::Values(MissingCase{"File", L"\\cabs\\none.cab", ERROR_FILE_NOT_FOUND},
                    MissingCase{"Folder", L"\\nofolder\\none.cab", ERROR_PATH_NOT_FOUND,
                                "Wine's SetupIterateCabinetW answers ERROR_FILE_NOT_FOUND for a cabinet in a missing "
                                "folder"}),
    [](const testing::TestParamInfo<MissingCase> &info) { return std::string(info.param.name); });

enum class Damage { Garbage, Empty, CutHeader, CutData };

struct DamageCase {
    const char *name;
    Damage damage;
};

void PrintTo(const DamageCase &c, std::ostream *out) { *out << c.name; }

class CabinetDamageTest : public CabinetTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(CabinetDamageTest, DamagedCabinetFailsWithInvalidDataAndLeavesNoMember) {
    if (kvtest::RunningUnderWine())
        GTEST_SKIP() << "Wine's SetupIterateCabinetW fails a damaged cabinet with no last error, and keeps what it "
                        "extracted of a cut member";
    std::string whole = BuiltBytes(L"KvTest_Big.cab");
    // Stops here if the built cabinet couldn't be read, since "(missing)" is only nine characters
    // long, and keeps the cuts below meaningful.
    ASSERT_GT(whole.size(), kBigSize);
    std::string bytes;
    switch (GetParam().damage) {
        case Damage::Garbage: bytes = "This is a text file that someone named like a cabinet.\r\n"; break;
        // Leaves bytes empty, so a file of zero length is written.
        case Damage::Empty: break;
        // Twenty bytes end inside the cabinet header, whose fixed part alone takes 36.
        case Damage::CutHeader: bytes = whole.substr(0, 20); break;
        case Damage::CutData: bytes = whole.substr(0, whole.size() / 2); break;
    }
    const std::wstring damaged = cabs + L"\\damaged.cab";
    ASSERT_TRUE(kvtest::WriteBytes(damaged, bytes)) << GetLastError();

    EXPECT_FALSE(SetupIterateCabinetW(damaged.c_str(), 0, Recorder::Callback, &recorder));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    // Holds for the cut member too: extraction had begun when the data ran out, yet no partial
    // big.bin may remain.
    EXPECT_FALSE(Exists(out + L"\\big.bin"));
    if (GetParam().damage == Damage::CutData) {
        // The header is whole, so the member is offered; its data are not.
        ASSERT_FALSE(recorder.seen.empty());
        EXPECT_EQ(recorder.seen.back().notification, static_cast<UINT>(SPFILENOTIFY_FILEEXTRACTED));
        EXPECT_EQ(recorder.seen.back().win32Error, static_cast<UINT>(ERROR_INVALID_DATA));
    }
}

INSTANTIATE_TEST_SUITE_P(CabinetDamage, CabinetDamageTest,
                         testing::Values(DamageCase{"Garbage", Damage::Garbage}, DamageCase{"Empty", Damage::Empty},
                                         DamageCase{"CutHeader", Damage::CutHeader},
                                         DamageCase{"CutData", Damage::CutData}),
                         [](const testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

TEST_F(CabinetTest, OneMemberCabinetExtractsIntoAnyFolder) {
    std::wstring cabinet = Cabinet(L"KvTest_One.cab", L"one.cab");
    ASSERT_TRUE(SetupIterateCabinetW(cabinet.c_str(), 0, Recorder::Callback, &recorder)) << GetLastError();
    EXPECT_EQ(ReadAll(out + L"\\a.txt"), "hello\n");
    // The stored big cabinet's one member, whole.
    recorder.seen.clear();
    // The second iteration reuses the recorder, whose target folder is still out.
    std::wstring big = Cabinet(L"KvTest_Big.cab", L"big.cab");
    ASSERT_TRUE(SetupIterateCabinetW(big.c_str(), 0, Recorder::Callback, &recorder)) << GetLastError();
    EXPECT_TRUE(ReadAll(out + L"\\big.bin") == BuiltBytes(L"KvTest_Big.bin"));
}

}  // namespace
