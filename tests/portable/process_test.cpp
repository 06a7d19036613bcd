// CreateProcessW, WaitForSingleObject, GetExitCodeProcess, TerminateProcess,
// with a probe program (fixtures/process_probe.cpp) that writes down what it
// was started with. Each test copies the probe into folders of its own run,
// so that a copy an earlier run left running is never replaced.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/machine.h"
#include "support/probe_report.h"
#include "support/started_process.h"
#include "support/wine.h"

namespace {

using kvtest::ProbeReport;
using kvtest::Utf8;

// Generous bound for programs that end by themselves; a test never relies on
// how long a start takes.
constexpr DWORD kEndsSoon = 60000;
// The name of the probe among the built binaries. Install gives the copies other names, so tests
// can choose the name to look for.
constexpr const wchar_t *kProbeFile = L"KvFixture_ProcessProbe.exe";

// Windows names are compared without case: a program started as
// "c:\TOOLS\PROBE.EXE" may see its name as written or as stored.
std::string Folded(std::string text) {
    // Works byte by byte on UTF-8 text. The cast to unsigned char keeps bytes above 0x7F from
    // turning into negative values. Use it on both sides of a comparison.
    for (char &c : text) c = static_cast<char>(std::towlower(static_cast<unsigned char>(c)));
    return text;
}

// "%R%" in a case's text stands for the test's own root folder.
std::wstring Rooted(std::wstring text, const std::wstring &root) {
    // The search goes on behind the inserted root, so text that came from the root is never
    // scanned again. The 3 is the length of the marker.
    for (size_t at = text.find(L"%R%"); at != std::wstring::npos; at = text.find(L"%R%", at + root.size()))
        text.replace(at, 3, root);
    return text;
}

// True for folders as well as files. A path whose attributes can't be read counts as absent.
bool Exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A variable of any length (PATH grows with each package folder the
// dispatcher puts on it); empty when it is not set.
std::wstring Variable(const wchar_t *name) {
    // A buffer that is too small makes the call return the size with the terminator, one that fits
    // returns the length without it. A value of 300 characters gives 301 at first, which isn't
    // below 256; the buffer grows to 301 and the next call gives 300. The loop also covers a value
    // that grows between two calls.
    std::wstring value(256, L'\0');
    for (;;) {
        DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return std::wstring();
        if (length < value.size()) return value.substr(0, length);
        value.assign(length, L'\0');
    }
}

// Environment and current folder belong to the whole test process and are inherited by the
// children. SetUp therefore records the old values before a test changes them, and TearDown puts
// them back.
class ProcessTest : public testing::Test {
protected:
    void SetUp() override {
        root_ = L"C:\\KvProcesses\\" + kvtest::RunFolderName();
        // The probe and the test meet at this path: the child learns it from KV_PROBE_OUTPUT, and
        // ReadReport opens it.
        output_ = root_ + L"\\probe-output";
        // Must be read before the test body runs, since ProcessModuleTest replaces PATH.
        path_ = Variable(L"PATH");
        wchar_t folder[MAX_PATH] = {};
        ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, folder), 0u);
        folder_ = folder;
        SetEnvironmentVariableW(L"KV_PROBE_OUTPUT", output_.c_str());
        Install(L"%R%\\Tools\\probe.exe");
    }

    // Runs even when a fatal assertion has ended the test early, so no changed variable or folder
    // reaches the next test.
    void TearDown() override {
        SetEnvironmentVariableW(L"KV_PROBE_OUTPUT", nullptr);
        SetEnvironmentVariableW(L"KV_PROBE_VALUE", nullptr);
        SetEnvironmentVariableW(L"Kv_Probe_Value", nullptr);
        // A null value removes the variable, which restores a process that had no PATH to begin
        // with.
        SetEnvironmentVariableW(L"PATH", path_.empty() ? nullptr : path_.c_str());
        // Also stops the test process from holding a folder under the test's root as its current
        // one.
        SetCurrentDirectoryW(folder_.c_str());
    }

    std::wstring At(const std::wstring &text) const { return Rooted(text, root_); }

    // Puts a copy of the probe at a path under the test's root.
    void Install(const std::wstring &rootedPath) {
        std::wstring path = At(rootedPath);
        // The folder is the part before the last backslash, so the path must contain one.
        std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
        // The function returns its error code directly. An existing folder is fine, because
        // several copies may go into the same one, as with the two in "Other Dir".
        int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        ASSERT_TRUE(made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS) << made;
        ASSERT_TRUE(kvtest::CopyBinFile(kProbeFile, path)) << GetLastError();
    }

    // Starts the program, waits for its end and reads its report.
    ProbeReport Run(const wchar_t *application, const std::wstring &commandLine, DWORD showFlags = 0, WORD show = 0,
                    LPVOID environment = nullptr, DWORD creationFlags = 0, const wchar_t *folder = nullptr) {
        // Removes the report of an earlier run first. Otherwise a probe that wrote nothing could
        // pass on old results when a test calls Run several times.
        DeleteFileW(output_.c_str());
        // When the start or the wait fails, the caller gets an empty report, so its checks on the
        // reported values fail too.
        if (!kvtest::StartAndWait(kEndsSoon, application, commandLine, showFlags, show, environment, creationFlags,
                                  folder))
            return {};
        return ReadReport();
    }

    // A missing file isn't an error here: the text stays empty and is parsed as such.
    // ProgramOutlivesItsClosedHandles relies on this when it polls before the probe has written.
    ProbeReport ReadReport() const {
        std::string raw;
        // Sharing for writing lets the open succeed while the probe still has the file open for
        // writing.
        kv::unique_hfile file(CreateFileW(output_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) {
            char chunk[4096];
            DWORD read = 0;
            while (ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0) raw.append(chunk, read);
        }
        return ProbeReport::Parse(raw);
    }

    // Folder that "%R%" stands for; everything a test installs lies below it.
    std::wstring root_;
    std::wstring output_;
    // PATH and, in folder_, the current folder as they were before the test.
    std::wstring path_;
    std::wstring folder_;
};

struct CommandLineCase {
    // Used as the test name, so only letters, digits and underscores will do.
    const char *name;
    const wchar_t *arguments;  // what follows the program on the command line
    std::vector<std::wstring> expected;
};

void PrintTo(const CommandLineCase &c, std::ostream *out) { *out << c.name; }

class ProcessCommandLineTest : public ProcessTest, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(ProcessCommandLineTest, ChildSeesTheCommandLineExactlyAndSplitByTheWindowsRules) {
    // Only the program part goes through At; the arguments are appended untouched, so the child
    // must receive exactly the characters of the case.
    std::wstring commandLine = At(L"\"%R%\\Tools\\probe.exe\" ") + GetParam().arguments;
    ProbeReport report = Run(nullptr, commandLine);
    // Checks the raw line before the split. If this fails the line was changed on its way to the
    // child; if only the next check fails, the splitting is at fault.
    EXPECT_EQ(report.Value("cmdline"), Utf8(commandLine));
    std::vector<std::string> expected;
    for (const std::wstring &argument : GetParam().expected) expected.push_back(Utf8(argument));
    EXPECT_EQ(report.Arguments(), expected);
}

// The literals are escaped for C++ as well. EvenBackslashesBeforeQuote is really a, four
// backslashes, a quote, b c and a quote: the four halve to two and the quote groups, giving a\\b
// c. OddBackslashesBeforeQuote has three backslashes: one pair gives one backslash, and the third
// makes the quote literal, giving a\"b. Backslashes with no quote behind them stay as they are, as
// in C:\dir\.
INSTANTIATE_TEST_SUITE_P(
    ProcessCommandLines, ProcessCommandLineTest,
    testing::Values(CommandLineCase{"Words", L"plain words here", {L"plain", L"words", L"here"}},
                    CommandLineCase{"QuotedSpaces", L"\"with space\" x", {L"with space", L"x"}},
                    CommandLineCase{"EscapedQuote", L"\"a\\\"b\"", {L"a\"b"}},
                    CommandLineCase{"EvenBackslashesBeforeQuote", L"a\\\\\\\\\"b c\"", {L"a\\\\b c"}},
                    CommandLineCase{"OddBackslashesBeforeQuote", L"a\\\\\\\"b", {L"a\\\"b"}},
                    CommandLineCase{"PlainBackslashes", L"C:\\dir\\ x", {L"C:\\dir\\", L"x"}},
                    CommandLineCase{"QuotedTrailingBackslash", L"\"C:\\dir\\\\\"", {L"C:\\dir\\"}},
                    CommandLineCase{"EmptyArgument", L"\"\" x", {L"", L"x"}},
                    CommandLineCase{"ExtraBlanks", L"  a \t b  ", {L"a", L"b"}},
                    CommandLineCase{"NonAscii", L"\"Drucker B\u00fcro\"", {L"Drucker B\u00fcro"}},
                    CommandLineCase{
                        "SetupProgramForm",
                        L"\"C:\\Program Files\\Kovrane\\Printer Drivers\\Common\" \"C:\\Program Files\\Vendor\\Model\" "
                        L"\"Printer With Spaces\"",
                        {L"C:\\Program Files\\Kovrane\\Printer Drivers\\Common", L"C:\\Program Files\\Vendor\\Model",
                         L"Printer With Spaces"}}),
    [](const testing::TestParamInfo<CommandLineCase> &info) { return std::string(info.param.name); });

struct ModuleCase {
    const char *name;
    const wchar_t *application;  // "%R%" is the test's root folder
    const wchar_t *commandLine;
    // Compared with the path the probe reports for itself, which shows which of the installed
    // copies was started.
    const wchar_t *program;  // the copy of the probe that must run
};

void PrintTo(const ModuleCase &c, std::ostream *out) { *out << c.name; }

class ProcessModuleTest : public ProcessTest, public testing::WithParamInterface<ModuleCase> {};

TEST_P(ProcessModuleTest, FindsTheProgramAsWindowsDoes) {
    // "Sub Dir" gets only the long name, while "Other Dir" gets both "probe name.exe" and
    // "probe.exe". This difference decides which copy an unquoted line must find.
    Install(L"%R%\\Program Files\\Sub Dir\\probe name.exe");
    Install(L"%R%\\Program Files\\Other Dir\\probe name.exe");
    Install(L"%R%\\Program Files\\Other Dir\\probe.exe");
    // Puts Tools on the search path for the case with the bare name. The system folders stay in
    // front so the child can still load its libraries.
    SetEnvironmentVariableW(L"PATH", At(L"C:\\Windows\\System32;C:\\Windows;%R%\\Tools").c_str());

    // Kept in a local variable because Run receives only a pointer into it.
    std::wstring application = GetParam().application != nullptr ? At(GetParam().application) : std::wstring();
    std::wstring commandLine = At(GetParam().commandLine);
    // A case without an application must pass null, not an empty string: only null makes
    // CreateProcessW take the program from the command line.
    ProbeReport report = Run(GetParam().application != nullptr ? application.c_str() : nullptr, commandLine);
    EXPECT_EQ(Folded(report.Value("exe")), Folded(Utf8(At(GetParam().program))));
    // The child gets the command line as it was given. Wine's CreateProcessW
    // puts quotes around the program part of an unquoted line it searched.
    if (kvtest::RunningUnderWine() && commandLine[0] != L'"' && commandLine.find(L' ') < commandLine.find(L" x"))
        GTEST_SKIP() << "Wine's CreateProcessW quotes the program it found in an unquoted command line";
    EXPECT_EQ(report.Value("cmdline"), Utf8(commandLine));
}

// An unquoted line is tried up to each blank in turn, with .exe added where there is no extension.
// For "...\Other Dir\probe name.exe x" the attempts ending at "Program" and "Other" find nothing,
// and the one ending at "probe" finds probe.exe before the full name is tried. In "Sub Dir" there
// is no probe.exe, so the search goes on to "probe name" and finds probe name.exe. With an
// application name the first word of the line has no say in the choice.
INSTANTIATE_TEST_SUITE_P(
    ProcessModules, ProcessModuleTest,
    testing::Values(
        ModuleCase{"QuotedPathWithSpaces", nullptr, L"\"%R%\\Program Files\\Sub Dir\\probe name.exe\" x",
                   L"%R%\\Program Files\\Sub Dir\\probe name.exe"},
        ModuleCase{"UnquotedTriesShorterNamesFirst", nullptr, L"%R%\\Program Files\\Other Dir\\probe name.exe x",
                   L"%R%\\Program Files\\Other Dir\\probe.exe"},
        ModuleCase{"UnquotedFindsTheLongName", nullptr, L"%R%\\Program Files\\Sub Dir\\probe name x",
                   L"%R%\\Program Files\\Sub Dir\\probe name.exe"},
        ModuleCase{"ExeAppended", nullptr, L"%R%\\Tools\\probe x", L"%R%\\Tools\\probe.exe"},
        ModuleCase{"NamesWithoutCase", nullptr, L"%R%\\TOOLS\\PROBE.EXE x", L"%R%\\Tools\\probe.exe"},
        ModuleCase{"BareNameOnThePath", nullptr, L"probe x", L"%R%\\Tools\\probe.exe"},
        ModuleCase{"ApplicationNameWins", L"%R%\\Tools\\probe.exe", L"anything.exe x", L"%R%\\Tools\\probe.exe"}),
    [](const testing::TestParamInfo<ModuleCase> &info) { return std::string(info.param.name); });

struct StartFailureCase {
    const char *name;
    const wchar_t *application;  // "%R%" is the test's root folder
    const wchar_t *commandLine;  // nullptr: none
    const wchar_t *folder;
    // The value GetLastError must give after the failed start.
    DWORD expected;
    // Null by default, so a case runs everywhere unless it gives a reason.
    const char *wineDeparts = nullptr;  // why the case skips under Wine
};

void PrintTo(const StartFailureCase &c, std::ostream *out) { *out << c.name; }

class ProcessStartFailureTest : public ProcessTest, public testing::WithParamInterface<StartFailureCase> {};

TEST_P(ProcessStartFailureTest, FailsWithTheWindowsErrorAndGivesNoHandle) {
    {
        // A text file with an .exe name, needed by NotAProgram. The inner block closes it before
        // the start; while it was open without sharing, the start would fail with a sharing
        // violation instead of the expected format error.
        kv::unique_hfile notes(CreateFileW(At(L"%R%\\Tools\\notes.exe").c_str(), GENERIC_WRITE, 0, nullptr,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(notes) << GetLastError();
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(notes.get(), "not a program\n", 14, &written, nullptr));
    }
    const StartFailureCase &c = GetParam();
    // Has to come before the call, because one of these cases would crash the whole test process
    // under Wine.
    if (c.wineDeparts != nullptr && kvtest::RunningUnderWine()) GTEST_SKIP() << c.wineDeparts;
    std::wstring application = c.application != nullptr ? At(c.application) : std::wstring();
    // The empty strings are only placeholders. Whether null is passed is decided again at the
    // call, from the fields of the case.
    std::wstring commandLine = c.commandLine != nullptr ? At(c.commandLine) : L"";
    std::wstring folder = c.folder != nullptr ? At(c.folder) : std::wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Zeroed so that the checks below show that a failed start delivers no handles.
    PROCESS_INFORMATION information{};
    // With the old report gone, the last check proves that no probe ran.
    DeleteFileW(output_.c_str());
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(c.application != nullptr ? application.c_str() : nullptr,
                                c.commandLine != nullptr ? commandLine.data() : nullptr, nullptr, nullptr, FALSE, 0,
                                nullptr, c.folder != nullptr ? folder.c_str() : nullptr, &startup, &information));
    EXPECT_EQ(GetLastError(), c.expected);
    EXPECT_EQ(information.hProcess, nullptr);
    EXPECT_EQ(information.hThread, nullptr);
    EXPECT_FALSE(Exists(output_));
}

// The error depends on which part is missing: a file in an existing folder gives
// ERROR_FILE_NOT_FOUND, a missing folder in the path gives ERROR_PATH_NOT_FOUND.
// MissingCurrentFolder names a program that exists, so its error can come only from the starting
// folder.
INSTANTIATE_TEST_SUITE_P(
    ProcessStartFailures, ProcessStartFailureTest,
    testing::Values(
        StartFailureCase{"MissingProgram", nullptr, L"%R%\\Tools\\nothere.exe a", nullptr, ERROR_FILE_NOT_FOUND},
        StartFailureCase{"MissingApplication", L"%R%\\Tools\\nothere.exe", L"x", nullptr, ERROR_FILE_NOT_FOUND},
        StartFailureCase{"MissingFolder", nullptr, L"%R%\\NoFolder\\x.exe", nullptr, ERROR_PATH_NOT_FOUND,
                         "Wine's CreateProcessW answers ERROR_FILE_NOT_FOUND for a program in a missing folder"},
        StartFailureCase{"NotAProgram", nullptr, L"%R%\\Tools\\notes.exe", nullptr, ERROR_BAD_EXE_FORMAT},
        StartFailureCase{"NoNames", nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER,
                         "Wine's CreateProcessW reads through a null command line when no program is named, and "
                         "the process crashes"},
        StartFailureCase{"MissingCurrentFolder", nullptr, L"%R%\\Tools\\probe.exe", L"%R%\\NoSuchFolder",
                         ERROR_DIRECTORY}),
    [](const testing::TestParamInfo<StartFailureCase> &info) { return std::string(info.param.name); });

struct ShowCase {
    const char *name;
    DWORD flags;
    WORD show;
    // The show state as text, as the probe reports it, with "(none)" where the flag was not set.
    const char *expected;
};

void PrintTo(const ShowCase &c, std::ostream *out) { *out << c.name; }

class ProcessShowTest : public ProcessTest, public testing::WithParamInterface<ShowCase> {};

TEST_P(ProcessShowTest, ShowStateReachesTheChildOnlyWithItsFlag) {
    ProbeReport report = Run(nullptr, At(L"%R%\\Tools\\probe.exe"), GetParam().flags, GetParam().show);
    EXPECT_EQ(report.Value("show"), GetParam().expected);
}

// Hidden and FlagNotSet pass the same show value, 0, and differ only in the flag. The child must
// therefore tell "0" from "(none)" by the flag and not by the value.
INSTANTIATE_TEST_SUITE_P(ProcessShowStates, ProcessShowTest,
                         testing::Values(ShowCase{"Hidden", STARTF_USESHOWWINDOW, SW_HIDE, "0"},
                                         ShowCase{"Shown", STARTF_USESHOWWINDOW, SW_SHOW, "5"},
                                         ShowCase{"FlagNotSet", 0, SW_HIDE, "(none)"}),
                         [](const testing::TestParamInfo<ShowCase> &info) { return std::string(info.param.name); });

TEST_F(ProcessTest, ChildGetsTheCallersEnvironment) {
    // Names of the environment have no case.
    SetEnvironmentVariableW(L"Kv_Probe_Value", L"from the parent");
    // No environment is given, so CreateProcessW hands the child a copy of this process's current
    // one.
    ProbeReport report = Run(nullptr, At(L"%R%\\Tools\\probe.exe"));
    EXPECT_EQ(report.Value("value"), "from the parent");
}

TEST_F(ProcessTest, GivenWideEnvironmentBlockReplacesTheCallers) {
    // A different value in the parent, so the report shows which of the two environments the child
    // received.
    SetEnvironmentVariableW(L"KV_PROBE_VALUE", L"from the parent");
    // A block is a row of name=value entries, each closed by a null character. The nulls are
    // appended as single characters because a literal would be cut off at one. KV_PROBE_OUTPUT
    // must be included: nothing is inherited here, and without it the probe would not learn where
    // to report.
    std::wstring block = L"KV_PROBE_OUTPUT=" + output_ + L'\0' + L"KV_PROBE_VALUE=from the block" + L'\0';
    // A block from scratch still needs the system's own variables under
    // Windows for a program to start; the parent's are carried over.
    for (const wchar_t *name : {L"SystemRoot", L"WINDIR", L"PATH"}) {
        // Variables that aren't set are left out, so that no entry with an empty value is made up.
        std::wstring value = Variable(name);
        if (!value.empty()) block += std::wstring(name) + L"=" + value + L'\0';
    }
    // One more null after the last entry marks the end of the block.
    block.push_back(L'\0');
    // The flag tells CreateProcessW that the block holds wide characters; without it the same
    // bytes would be read as narrow text.
    ProbeReport report = Run(nullptr, At(L"%R%\\Tools\\probe.exe"), 0, 0, block.data(), CREATE_UNICODE_ENVIRONMENT);
    EXPECT_EQ(report.Value("value"), "from the block");
}

TEST_F(ProcessTest, GivenAnsiEnvironmentBlockIsReadAsNarrowText) {
    // The same layout in narrow characters. It goes with creation flags of 0 in the call below,
    // and the two must be changed together.
    std::string block = "KV_PROBE_OUTPUT=" + Utf8(output_) + '\0' + "KV_PROBE_VALUE=narrow" + '\0';
    for (const wchar_t *name : {L"SystemRoot", L"WINDIR", L"PATH"}) {
        std::wstring value = Variable(name);
        if (!value.empty()) block += Utf8(name) + "=" + Utf8(value) + '\0';
    }
    block.push_back('\0');
    ProbeReport report = Run(nullptr, At(L"%R%\\Tools\\probe.exe"), 0, 0, block.data(), 0);
    EXPECT_EQ(report.Value("value"), "narrow");
}

TEST_F(ProcessTest, CurrentFolderIsTheGivenOneOrTheCallers) {
    std::wstring tools = At(L"%R%\\Tools");
    // The folder is handed over in lower case, which must still lead to the same folder. Both
    // sides are folded before they are compared, so either spelling in the report is accepted.
    std::wstring lowered = tools;
    for (wchar_t &c : lowered) c = static_cast<wchar_t>(std::towlower(c));
    EXPECT_EQ(Folded(Run(nullptr, At(L"%R%\\Tools\\probe.exe"), 0, 0, nullptr, 0, lowered.c_str()).Value("cwd")),
              Folded(Utf8(tools)));
    // Without a given folder the child starts in that of the caller, here still the one recorded
    // by SetUp.
    EXPECT_EQ(Folded(Run(nullptr, At(L"%R%\\Tools\\probe.exe")).Value("cwd")), Folded(Utf8(folder_)));
    ASSERT_TRUE(SetCurrentDirectoryW(tools.c_str()));
    // A bare name is found in the current folder, and the child starts there.
    ProbeReport report = Run(nullptr, L"probe.exe");
    // Goes back before the checks, so the rest of the test runs in the original folder.
    ASSERT_TRUE(SetCurrentDirectoryW(folder_.c_str()));
    EXPECT_EQ(Folded(report.Value("cwd")), Folded(Utf8(tools)));
    EXPECT_EQ(Folded(report.Value("exe")), Folded(Utf8(tools + L"\\probe.exe")));
}

class ProcessExitCodeTest : public ProcessTest, public testing::WithParamInterface<int> {};

TEST_P(ProcessExitCodeTest, ExitCodeIsKeptAfterTheEnd) {
    kvtest::StartedProcess started = kvtest::StartProcess(
        nullptr, At(L"%R%\\Tools\\probe.exe exit=") + std::to_wstring(GetParam()));
    ASSERT_TRUE(started.process);
    EXPECT_EQ(WaitForSingleObject(started.process.get(), INFINITE), WAIT_OBJECT_0);
    // A start value that none of the cases uses, so a call that succeeds without writing the code
    // is noticed.
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(started.process.get(), &code));
    EXPECT_EQ(code, static_cast<DWORD>(GetParam()));
    // An ended process stays signalled.
    EXPECT_EQ(WaitForSingleObject(started.process.get(), 0), WAIT_OBJECT_0);
    // The thread has a handle and a signal of its own, and it ended along with the process.
    EXPECT_EQ(WaitForSingleObject(started.thread.get(), kEndsSoon), WAIT_OBJECT_0);
}

// 0 is the plain success code, and 255 is the largest value that fits in one byte.
INSTANTIATE_TEST_SUITE_P(ProcessExitCodes, ProcessExitCodeTest, testing::Values(0, 7, 255));

TEST_F(ProcessTest, WaitTimesOutOnARunningProgramUntilItIsTerminated) {
    // The sleep is far longer than the waits below, which take about 200 ms in all, so the program
    // is sure to be running when they time out.
    kvtest::StartedProcess started = kvtest::StartProcess(nullptr, At(L"%R%\\Tools\\probe.exe sleep=60000"));
    ASSERT_TRUE(started.process);
    // A zero timeout only asks for the state and returns at once; the next call really waits and
    // must time out as well.
    EXPECT_EQ(WaitForSingleObject(started.process.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(started.process.get(), 200), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(started.thread.get(), 0), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(started.process.get(), &code));
    // While a process runs, the call succeeds and gives STILL_ACTIVE in place of an exit code, so
    // success alone doesn't mean that the program has ended.
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

    EXPECT_TRUE(TerminateProcess(started.process.get(), 42));
    // TerminateProcess only starts the end and may return before it is complete. The exit code 42
    // is certain only after this wait.
    EXPECT_EQ(WaitForSingleObject(started.process.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(started.process.get(), &code));
    EXPECT_EQ(code, 42u);
    // An ended process can no longer be terminated (ERROR_ACCESS_DENIED).
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << "Wine's TerminateProcess answers TRUE for an ended process";
    EXPECT_FALSE(TerminateProcess(started.process.get(), 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(ProcessTest, ProgramOutlivesItsClosedHandles) {
    // The check for a missing file below makes sense only if no earlier report is left.
    DeleteFileW(output_.c_str());
    kvtest::StartedProcess started = kvtest::StartProcess(nullptr, At(L"%R%\\Tools\\probe.exe after=1000"));
    ASSERT_TRUE(started.process);
    // Closing the handles gives up this process's access to the child but doesn't end it. From
    // here on the report file is the only sign of life.
    started.process.reset();
    started.thread.reset();
    // The probe writes its report only after its sleep, long after its
    // handles were closed.
    EXPECT_FALSE(Exists(output_));
    bool reported = false;
    // Looks every 20 ms for up to kEndsSoon, which is at most 3000 rounds, and stops at the first
    // complete answer.
    for (DWORD waited = 0; waited < kEndsSoon && !reported; waited += 20) {
        // Compares the content instead of asking whether the file exists, since the file may be
        // there before the probe has written this entry.
        reported = ReadReport().Value("arg") == "after=1000";
        if (!reported) Sleep(20);
    }
    EXPECT_TRUE(reported) << "the program ended with its handles";
}

TEST_F(ProcessTest, AClosedProcessHandleIsNoLongerAHandle) {
    kvtest::StartedProcess started = kvtest::StartProcess(nullptr, At(L"%R%\\Tools\\probe.exe"));
    ASSERT_TRUE(started.process);
    // Process and thread come with separate handles, and closing one leaves the other open.
    EXPECT_NE(started.process.get(), started.thread.get());
    EXPECT_EQ(WaitForSingleObject(started.process.get(), kEndsSoon), WAIT_OBJECT_0);
    // Takes the handle away from its owner, which would otherwise close it a second time when
    // started is destroyed.
    HANDLE process = started.process.release();
    EXPECT_TRUE(CloseHandle(process));
    // The second close must be refused, which shows that the first one really ended the handle's
    // life.
    EXPECT_FALSE(CloseHandle(process));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ProcessTest, BadHandlesFailTheCalls) {
    // A made-up number that no call in this test returned, next to null as the other kind of bad
    // handle.
    HANDLE never = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7A5E));
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), never}) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        DWORD code = 0;
        // The same two handles go through each of the three calls, which must all refuse them with
        // the same error code.
        EXPECT_FALSE(GetExitCodeProcess(bad, &code));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(TerminateProcess(bad, 1));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

}  // namespace
