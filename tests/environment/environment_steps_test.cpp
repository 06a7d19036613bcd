// The driver environment's small pieces on their own: trimming file names,
// quoting the programs' command lines, and what a cabinet callback answers
// for a member.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "environment/environment_programs.h"
#include "environment/file_deployment.h"
#include "platform/kv_layer.h"
#include "support/driver_fixture.h"

namespace {

// Most checks here call plain functions and compare what comes back; only the callback tests need
// files on the machine. The command line tests work in both directions: the composed text is
// compared with fixed strings, and Split takes it apart again to show that no field was changed.
// The callback tests share a fixture that makes a target folder and points a CabinetContext at it.
// Offer then plays the cabinet reader's part for one member, so answers and composed target names
// can be checked without a cabinet.
struct TrimCase {
    const wchar_t *name;
    const wchar_t *trimmed;
};

// The table pins down which part goes: from the first underscore up to a dot that comes after it.
// In "a.b_c.txt" the dot before the underscore does not count, so "_c" goes and "a.b.txt" is left.
// With no dot after the underscore, as in "name_x" or "._x", the name stays as it is.
TEST(TrimNameAtUnderscore, FollowsTheTable) {
    const TrimCase cases[] = {
        {L"Model_ENU.chm", L"Model.chm"},
        {L"A_B_C.cab", L"A.cab"},
        {L"_X.dat", L".dat"},
        {L"a.b_c.txt", L"a.b.txt"},
        {L"name_x", L"name_x"},
        {L"a_b.c_d", L"a.c_d"},
        {L"Model.chm", L"Model.chm"},
        {L"kv#wzx_x64.cab", L"kv#wzx.cab"},
        {L"", L""},
        {L"_", L"_"},
        {L"._x", L"._x"},
        {L"x_.y", L"x.y"},
    };
    for (const TrimCase &c : cases) {
        // The function edits the name in place, so each literal is copied into a writable buffer
        // first. The buffer has 128 characters because that is how far the function looks for a
        // terminator.
        WCHAR name[128] = {};
        std::wcscpy(name, c.name);
        TrimNameAtUnderscore(name);
        EXPECT_STREQ(name, c.trimmed) << "for " << testing::PrintToString(std::wstring(c.name));
    }
}

TEST(TrimNameAtUnderscore, LeavesNullAndUnterminatedNamesAlone) {
    TrimNameAtUnderscore(nullptr);

    // 127 characters and a terminator: trimmed.
    WCHAR fits[128];
    std::wmemset(fits, L'a', 127);
    // The underscore at 3 and the dot at 120 mark the part that must go, in a name that fills the
    // buffer to its last place.
    fits[3] = L'_';
    fits[120] = L'.';
    fits[127] = L'\0';
    TrimNameAtUnderscore(fits);
    // The three characters before the underscore stay, and so do the seven from the dot at 120 to
    // the last letter at 126: ten in all.
    EXPECT_EQ(std::wcslen(fits), 3u + 7u);

    // No terminator among the first 128 characters: untouched, and nothing
    // beyond the buffer is read as part of the name.
    WCHAR unterminated[129];
    std::wmemset(unterminated, L'b', 128);
    // With a terminator in reach this name would be trimmed, since a dot follows the underscore.
    // An unchanged name therefore shows that the missing terminator stopped the function.
    unterminated[1] = L'_';
    unterminated[100] = L'.';
    // This terminator lies just past the 128 characters the function may look at. It is there for
    // the test, which needs an end to build the strings it compares.
    unterminated[128] = L'\0';
    std::wstring before(unterminated);
    TrimNameAtUnderscore(unterminated);
    EXPECT_EQ(std::wstring(unterminated), before);
}

// Splits a command line the way the started program does.
std::vector<std::wstring> Split(const std::wstring &commandLine) {
    std::vector<std::wstring> arguments;
    int count = 0;
    LPWSTR *split = CommandLineToArgvW(commandLine.c_str(), &count);
    // A failed split gives an empty list, which cannot equal the expected arguments, so the
    // calling test fails.
    if (split == nullptr) return arguments;
    for (int i = 0; i < count; ++i) arguments.emplace_back(split[i]);
    // The pointers and the texts they point to are one block, so a single LocalFree releases both,
    // and only after the texts have been copied.
    LocalFree(split);
    return arguments;
}

// Every argument is quoted, even one without spaces such as C:\Common, and folder and program are
// joined by one backslash inside the first pair of quotes.
TEST(ProgramCommandLine, OrdinaryFieldsGiveTheFixedForm) {
    std::wstring setup = ComposeProgramCommandLine(
        L"C:\\Program Files\\Kovrane\\Label Printer", L"DriverEnvironmentSetup.exe",
        {L"C:\\Common", L"C:\\Program Files\\Kovrane\\Label Printer", L"Shipping Label 2"});
    EXPECT_EQ(setup,
              L"\"C:\\Program Files\\Kovrane\\Label Printer\\DriverEnvironmentSetup.exe\" \"C:\\Common\" "
              L"\"C:\\Program Files\\Kovrane\\Label Printer\" \"Shipping Label 2\"");

    std::wstring cleanup = ComposeProgramCommandLine(L"C:\\Pkg", L"DriverEnvironmentCleanup.exe",
                                                     {L"C:\\Common", L"C:\\Pkg"});
    EXPECT_EQ(cleanup, L"\"C:\\Pkg\\DriverEnvironmentCleanup.exe\" \"C:\\Common\" \"C:\\Pkg\"");
}

TEST(ProgramCommandLine, EveryFieldComesBackWhole) {
    const std::vector<std::wstring> fields = {L"Front \"Desk\" Label",
                                              L"Ends With Quote\"",
                                              L"\"",
                                              L"C:\\Folder\\",
                                              L"C:\\Two\\\\",
                                              L"a\\\"b",
                                              L"",
                                              L"  spaces  ",
                                              L"\\\\server\\share",
                                              L"tab\there",
                                              L"back\\slash\\in\\middle"};
    for (const std::wstring &field : fields) {
        // The field stands between two ordinary arguments, so a quote that closes too early or too
        // late also shows in the argument after it.
        std::wstring commandLine = ComposeProgramCommandLine(L"C:\\Program Files\\Pkg", L"DriverEnvironmentSetup.exe",
                                                             {L"C:\\Common", field, L"last"});
        std::vector<std::wstring> expected = {L"C:\\Program Files\\Pkg\\DriverEnvironmentSetup.exe", L"C:\\Common",
                                              field, L"last"};
        EXPECT_EQ(Split(commandLine), expected) << "command line " << testing::PrintToString(commandLine);
    }
}

TEST(ProgramCommandLine, QuotingFollowsTheBackslashRules) {
    struct Case {
        const wchar_t *field;
        const wchar_t *quoted;
    } cases[] = {
        {L"plain", L"\"plain\""},       {L"a\"b", L"\"a\\\"b\""}, {L"C:\\x\\", L"\"C:\\x\\\\\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""}, {L"a\\b", L"\"a\\b\""},
    };
    for (const Case &c : cases) {
        std::wstring quoted;
        // The function appends to the string it is given. Starting from an empty one makes the
        // comparison cover exactly what it wrote.
        AppendQuotedArgument(quoted, c.field);
        EXPECT_EQ(quoted, c.quoted);
    }
}

TEST(ProgramCommandLine, ProgramPathWithQuoteCannotBeComposed) {
    // The program's path is the first word of a command line, where a backslash does not escape a
    // quote, so no quoting could carry this folder. The answer is an empty string rather than a
    // line that would start something else.
    EXPECT_TRUE(ComposeProgramCommandLine(L"C:\\bad\"folder", L"DriverEnvironmentSetup.exe", {L"x"}).empty());
}

// A cabinet member as the cabinet reader hands it to a callback.
UINT Offer(PSP_FILE_CALLBACK_W callback, CabinetContext &context, const wchar_t *name, FILE_IN_CABINET_INFO_W *info) {
    *info = {};
    info->NameInCabinet = name;
    // The structure was cleared just before, so a target name or an error found in it afterwards
    // was written by this call. That also lets a test use one structure for several offers.
    return callback(&context, SPFILENOTIFY_FILEINCABINET, reinterpret_cast<UINT_PTR>(info),
                    reinterpret_cast<UINT_PTR>(L"C:\\x.cab"));
}

class CabinetCallbacks : public testing::Test {
protected:
    void SetUp() override {
        // A folder of each run's own, also when the test runs again in this
        // process.
        static int runs = 0;
        // The count is static and outlives the fixture, while target starts again from its prefix
        // for each test. Repeated runs therefore get folders ending in 1, 2 and so on, and no file
        // left by an earlier run can change an answer.
        target += kvtest::CurrentTestTag() + L" " + std::to_wstring(++runs);
        // Missing parent folders are made as well. Only ERROR_SUCCESS will do, so a folder that
        // already exists stops the test too.
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, target.c_str(), nullptr), ERROR_SUCCESS);
        // The pointer is taken after the last append, because appending may move the text.
        context.TargetFolder = target.c_str();
    }
    std::wstring target = L"C:\\Program Files\\Kovrane\\Callback ";
    CabinetContext context;
};

// The names climb with either slash, start at a root, a drive or a share, name a stream, or are
// empty. The answer is a skip and not an abort, so one such member does not end the extraction of
// the others.
TEST_F(CabinetCallbacks, MembersThatLeaveTheTargetFolderAreSkipped) {
    for (const wchar_t *name :
         {L"..\\evil.txt", L"../evil.txt", L"sub\\..\\..\\evil.txt", L"C:\\Windows\\evil.txt", L"D:evil.txt",
          L"\\evil.txt", L"/evil.txt", L"\\\\server\\share\\evil.txt", L"..", L"file.txt:stream", L""}) {
        for (PSP_FILE_CALLBACK_W callback : {HandleCabinetContent, HandleUniversalCabinetContent}) {
            FILE_IN_CABINET_INFO_W info;
            EXPECT_EQ(Offer(callback, context, name, &info), static_cast<UINT>(FILEOP_SKIP))
                << testing::PrintToString(std::wstring(name));
            EXPECT_EQ(info.FullTargetName[0], L'\0') << "a target was composed";
        }
    }
}

// Both callbacks get the same member: the first keeps its name, the universal one trims
// Label_A.lbl to Label.lbl. Nothing is extracted here, so the first offer leaves no file that
// could affect the second.
TEST_F(CabinetCallbacks, PlainMembersGoIntoTheTargetFolder) {
    FILE_IN_CABINET_INFO_W info;
    EXPECT_EQ(Offer(HandleCabinetContent, context, L"Label_A.lbl", &info), static_cast<UINT>(FILEOP_DOIT));
    EXPECT_EQ(std::wstring(info.FullTargetName), target + L"\\Label_A.lbl");
    EXPECT_EQ(Offer(HandleUniversalCabinetContent, context, L"Label_A.lbl", &info), static_cast<UINT>(FILEOP_DOIT));
    EXPECT_EQ(std::wstring(info.FullTargetName), target + L"\\Label.lbl");
    // Names that only look like a climb are plain names.
    EXPECT_EQ(Offer(HandleCabinetContent, context, L"..evil.txt", &info), static_cast<UINT>(FILEOP_DOIT));
}

TEST_F(CabinetCallbacks, AnExistingFileIsKeptButAFolderIsNot) {
    std::wstring file = target + L"\\Label.lbl";
    kv::unique_hfile made(
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(made);
    // The file was opened without sharing, so the handle is closed before the callbacks look at
    // the file.
    made.reset();
    ASSERT_TRUE(CreateDirectoryW((target + L"\\Folder.lbl").c_str(), nullptr));

    FILE_IN_CABINET_INFO_W info;
    // Label_B.lbl does not exist, but its trimmed name Label.lbl does. The skip shows that the
    // check is made on the trimmed name.
    EXPECT_EQ(Offer(HandleUniversalCabinetContent, context, L"Label_B.lbl", &info), static_cast<UINT>(FILEOP_SKIP));
    EXPECT_EQ(Offer(HandleCabinetContent, context, L"Label.lbl", &info), static_cast<UINT>(FILEOP_SKIP));
    EXPECT_EQ(Offer(HandleCabinetContent, context, L"Folder.lbl", &info), static_cast<UINT>(FILEOP_DOIT));
}

TEST_F(CabinetCallbacks, OtherNotificationsAnswerNoError) {
    // The structures are real but zeroed, so a callback that looked into them would find valid
    // memory.
    CABINET_INFO_W cabinet = {};
    EXPECT_EQ(HandleCabinetContent(&context, SPFILENOTIFY_CABINETINFO, reinterpret_cast<UINT_PTR>(&cabinet), 0),
              static_cast<UINT>(NO_ERROR));
    FILEPATHS_W paths = {};
    EXPECT_EQ(
        HandleUniversalCabinetContent(&context, SPFILENOTIFY_FILEEXTRACTED, reinterpret_cast<UINT_PTR>(&paths), 0),
        static_cast<UINT>(NO_ERROR));
}

TEST_F(CabinetCallbacks, TargetsBeyondMaxPathAbortTheCabinet) {
    // Folder, backslash and name come to exactly MAX_PATH characters, which leaves no place for
    // the terminator. With a folder of 60 characters the name has 199, and 60 + 1 + 199 = 260.
    std::wstring longName(MAX_PATH - target.size() - 1, L'n');
    FILE_IN_CABINET_INFO_W info;
    EXPECT_EQ(Offer(HandleCabinetContent, context, longName.c_str(), &info), static_cast<UINT>(FILEOP_ABORT));
    // The abort alone does not say why; the reason travels back in the structure's Win32Error.
    EXPECT_EQ(info.Win32Error, static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    // One character less fits (the terminator takes the last place).
    longName.pop_back();
    EXPECT_EQ(Offer(HandleCabinetContent, context, longName.c_str(), &info), static_cast<UINT>(FILEOP_DOIT));

    // With its terminator this name needs 129 places, one more than TrimNameAtUnderscore looks at,
    // so the universal callback gives up on it.
    std::wstring longMember(128, L'm');
    EXPECT_EQ(Offer(HandleUniversalCabinetContent, context, longMember.c_str(), &info),
              static_cast<UINT>(FILEOP_ABORT));
}

TEST(CopyDriverFile, PathsBeyondMaxPathCopyNothing) {
    // The count is taken before and compared at the end, which shows that CopyFileW was not even
    // tried.
    LONG copies = KvCallCount("CopyFileW");
    // The folder alone has 253 characters and would fit. A backslash and Label_ENU.chm make it
    // 267, and even the trimmed Label.chm makes it 263, both beyond MAX_PATH.
    std::wstring longFolder = L"C:\\" + std::wstring(MAX_PATH - 10, L'f');
    EXPECT_FALSE(CopyDriverFile(longFolder.c_str(), L"Label_ENU.chm", L"C:\\Target"));
    EXPECT_FALSE(CopyDriverFile(L"C:\\Source", L"Label_ENU.chm", longFolder.c_str()));
    // Here the whole path has only 140 characters, so it is the length of the name itself, beyond
    // 128, that must be refused.
    std::wstring longName(130, L'x');
    EXPECT_FALSE(CopyDriverFile(L"C:\\Source", longName.c_str(), L"C:\\Target"));
    EXPECT_EQ(KvCallCount("CopyFileW"), copies);
}

}  // namespace
