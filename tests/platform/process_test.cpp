// CreateProcessW, WaitForSingleObject, GetExitCodeProcess, TerminateProcess,
// with a probe program that writes down what it was started with.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "kv_layer.h"
#include "support/fault_scope.h"
#include "support/layer_paths.h"
#include "support/machine.h"
#include "win32.h"

namespace fs = std::filesystem;

namespace {

using kvtest::HostPath;
using kvtest::MachineRoot;

// Generous bound for programs that end by themselves; a test never relies on
// how long a start takes.
constexpr DWORD kEndsSoon = 60000;

std::string Utf8(const std::wstring &text) {
    std::string out;
    for (wchar_t wc : text) {
        auto c = static_cast<unsigned long>(wc);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::wstring Wide(const std::string &ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// What the probe wrote: its records in order.
struct ProbeReport {
    std::vector<std::pair<std::string, std::string>> records;

    std::string Value(const std::string &name) const {
        for (const auto &[key, value] : records) {
            if (key == name) return value;
        }
        return "(missing)";
    }
    std::vector<std::string> Arguments() const {
        std::vector<std::string> arguments;
        for (const auto &[key, value] : records) {
            if (key == "arg") arguments.push_back(value);
        }
        return arguments;
    }
};

// Owns the two handles of a started program.
struct Started {
    kv::unique_handle process;
    kv::unique_handle thread;
    DWORD processId = 0;
};

class ProcessTest : public testing::Test {
protected:
    void SetUp() override {
        probe_ = Utf8(kvtest::BinDir()) + "/kv_process_probe.exe";
        ASSERT_TRUE(fs::exists(probe_)) << probe_;
        output_ = MachineRoot() + "/probe-output";
        fs::remove(output_);
        SetEnvironmentVariableW(L"KV_PROBE_OUTPUT", Wide(output_).c_str());
        Install(L"C:\\Tools\\probe.exe");
    }

    // Puts a copy of the probe at a Windows path of the machine.
    void Install(const std::wstring &windowsPath, fs::perms permissions = fs::perms::owner_all) {
        std::string host = HostPath(windowsPath);
        fs::create_directories(fs::path(host).parent_path());
        // Renamed into place: an earlier test's copy may still be running.
        fs::copy_file(probe_, host + ".new", fs::copy_options::overwrite_existing);
        fs::permissions(host + ".new", permissions);
        fs::rename(host + ".new", host);
    }

    // Starts a program and fails the test when it cannot be started.
    Started Start(const wchar_t *application, std::wstring commandLine, DWORD showFlags = 0, WORD show = 0,
                  LPVOID environment = nullptr, DWORD creationFlags = 0, const wchar_t *folder = nullptr) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = showFlags;
        startup.wShowWindow = show;
        PROCESS_INFORMATION information{};
        Started started;
        BOOL ok = CreateProcessW(application, commandLine.data(), nullptr, nullptr, FALSE, creationFlags, environment,
                                 folder, &startup, &information);
        EXPECT_TRUE(ok) << "CreateProcessW failed with " << GetLastError();
        started.process.reset(information.hProcess);
        started.thread.reset(information.hThread);
        started.processId = information.dwProcessId;
        return started;
    }

    // Starts the program, waits for its end and reads its report.
    ProbeReport Run(const wchar_t *application, const std::wstring &commandLine, DWORD showFlags = 0, WORD show = 0,
                    LPVOID environment = nullptr, DWORD creationFlags = 0, const wchar_t *folder = nullptr) {
        Started started = Start(application, commandLine, showFlags, show, environment, creationFlags, folder);
        if (!started.process) return {};
        EXPECT_EQ(WaitForSingleObject(started.process.get(), kEndsSoon), WAIT_OBJECT_0);
        return ReadReport();
    }

    ProbeReport ReadReport() const {
        std::ifstream file(output_, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ProbeReport report;
        size_t start = 0;
        while (start < raw.size()) {
            size_t end = raw.find('\0', start);
            std::string record = raw.substr(start, end - start);
            size_t equals = record.find('=');
            report.records.emplace_back(record.substr(0, equals), record.substr(equals + 1));
            start = end + 1;
        }
        return report;
    }

    std::string probe_;
    std::string output_;
};

struct CommandLineCase {
    const char *name;
    const wchar_t *arguments;  // what follows the program on the command line
    std::vector<std::wstring> expected;
};

void PrintTo(const CommandLineCase &c, std::ostream *out) { *out << c.name; }

class ProcessCommandLineTest : public ProcessTest, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(ProcessCommandLineTest, ChildSeesTheCommandLineExactlyAndSplitByTheWindowsRules) {
    std::wstring commandLine = std::wstring(L"\"C:\\Tools\\probe.exe\" ") + GetParam().arguments;
    ProbeReport report = Run(nullptr, commandLine);
    EXPECT_EQ(report.Value("cmdline"), Utf8(commandLine));
    std::vector<std::string> expected;
    for (const std::wstring &argument : GetParam().expected) expected.push_back(Utf8(argument));
    EXPECT_EQ(report.Arguments(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    ProcessCommandLines, ProcessCommandLineTest,
    testing::Values(
        CommandLineCase{"Words", L"plain words here", {L"plain", L"words", L"here"}},
        CommandLineCase{"QuotedSpaces", L"\"with space\" x", {L"with space", L"x"}},
        CommandLineCase{"EscapedQuote", L"\"a\\\"b\"", {L"a\"b"}},
        CommandLineCase{"EvenBackslashesBeforeQuote", L"a\\\\\\\\\"b c\"", {L"a\\\\b c"}},
        CommandLineCase{"OddBackslashesBeforeQuote", L"a\\\\\\\"b", {L"a\\\"b"}},
        CommandLineCase{"PlainBackslashes", L"C:\\dir\\ x", {L"C:\\dir\\", L"x"}},
        CommandLineCase{"QuotedTrailingBackslash", L"\"C:\\dir\\\\\"", {L"C:\\dir\\"}},
        CommandLineCase{"EmptyArgument", L"\"\" x", {L"", L"x"}},
        CommandLineCase{"ExtraBlanks", L"  a \t b  ", {L"a", L"b"}},
        CommandLineCase{"NonAscii", L"\"Drucker B\u00fcro\"", {L"Drucker B\u00fcro"}},
        CommandLineCase{"SetupProgramForm",
                        L"\"C:\\Program Files\\Kovrane\\Printer Drivers\\Common\" \"C:\\Program Files\\Vendor\\Model\" "
                        L"\"Printer With Spaces\"",
                        {L"C:\\Program Files\\Kovrane\\Printer Drivers\\Common", L"C:\\Program Files\\Vendor\\Model",
                         L"Printer With Spaces"}}),
    [](const testing::TestParamInfo<CommandLineCase> &info) { return std::string(info.param.name); });

struct ModuleCase {
    const char *name;
    const wchar_t *application;
    const wchar_t *commandLine;
    const wchar_t *program;  // the copy of the probe that must run
};

void PrintTo(const ModuleCase &c, std::ostream *out) { *out << c.name; }

class ProcessModuleTest : public ProcessTest, public testing::WithParamInterface<ModuleCase> {};

TEST_P(ProcessModuleTest, FindsTheProgramAsWindowsDoes) {
    Install(L"C:\\Program Files\\Sub Dir\\probe name.exe");
    Install(L"C:\\Program Files\\Other Dir\\probe name.exe");
    Install(L"C:\\Program Files\\Other Dir\\probe.exe");
    // Windows has no execute bit: a program without one still runs.
    Install(L"C:\\Tools\\noexec.exe", fs::perms::owner_read | fs::perms::owner_write);
    SetEnvironmentVariableW(L"PATH", L"C:\\Windows\\System32;C:\\Windows;C:\\Tools");

    ProbeReport report = Run(GetParam().application, GetParam().commandLine);
    EXPECT_EQ(report.Value("exe"), HostPath(GetParam().program));
    EXPECT_EQ(report.Value("cmdline"), Utf8(GetParam().commandLine));
}

INSTANTIATE_TEST_SUITE_P(
    ProcessModules, ProcessModuleTest,
    testing::Values(
        ModuleCase{"QuotedPathWithSpaces", nullptr, L"\"C:\\Program Files\\Sub Dir\\probe name.exe\" x",
                   L"C:\\Program Files\\Sub Dir\\probe name.exe"},
        ModuleCase{"UnquotedTriesShorterNamesFirst", nullptr, L"C:\\Program Files\\Other Dir\\probe name.exe x",
                   L"C:\\Program Files\\Other Dir\\probe.exe"},
        ModuleCase{"UnquotedFindsTheLongName", nullptr, L"C:\\Program Files\\Sub Dir\\probe name x",
                   L"C:\\Program Files\\Sub Dir\\probe name.exe"},
        ModuleCase{"ExeAppended", nullptr, L"C:\\Tools\\probe x", L"C:\\Tools\\probe.exe"},
        ModuleCase{"NamesWithoutCase", nullptr, L"c:\\TOOLS\\PROBE.EXE x", L"C:\\Tools\\probe.exe"},
        ModuleCase{"BareNameOnThePath", nullptr, L"probe x", L"C:\\Tools\\probe.exe"},
        ModuleCase{"NoExecuteBit", nullptr, L"C:\\Tools\\noexec.exe", L"C:\\Tools\\noexec.exe"},
        ModuleCase{"ApplicationNameWins", L"C:\\Tools\\probe.exe", L"anything.exe x", L"C:\\Tools\\probe.exe"}),
    [](const testing::TestParamInfo<ModuleCase> &info) { return std::string(info.param.name); });

// A host path is no path of the machine: "/work/..." is a path from the
// root of drive C, and the host program there does not start.
TEST_F(ProcessTest, HostAbsoluteProgramPathIsNotAHostPath) {
    ASSERT_EQ(probe_.front(), '/');
    for (const std::wstring &path : {Wide(probe_), L"/" + Wide(probe_)}) {
        std::wstring commandLine = L"\"" + path + L"\" one";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION information{};
        EXPECT_FALSE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    &startup, &information));
        EXPECT_TRUE(GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_BAD_NETPATH)
            << GetLastError();
    }
}

struct StartFailureCase {
    const char *name;
    const wchar_t *application;
    const wchar_t *commandLine;  // nullptr: none
    const wchar_t *folder;
    DWORD expected;
};

void PrintTo(const StartFailureCase &c, std::ostream *out) { *out << c.name; }

class ProcessStartFailureTest : public ProcessTest, public testing::WithParamInterface<StartFailureCase> {};

TEST_P(ProcessStartFailureTest, FailsWithTheWindowsErrorAndOpensNoHandle) {
    std::ofstream(HostPath(L"C:\\Tools\\notes.exe")) << "not a program\n";
    const StartFailureCase &c = GetParam();
    LONG handlesBefore = KvOpenHandleCount();
    std::wstring commandLine = c.commandLine != nullptr ? c.commandLine : L"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(c.application, c.commandLine != nullptr ? commandLine.data() : nullptr, nullptr,
                                nullptr, FALSE, 0, nullptr, c.folder, &startup, &information));
    EXPECT_EQ(GetLastError(), c.expected);
    EXPECT_EQ(information.hProcess, nullptr);
    EXPECT_EQ(KvOpenHandleCount(), handlesBefore);
    EXPECT_FALSE(fs::exists(output_));
}

INSTANTIATE_TEST_SUITE_P(
    ProcessStartFailures, ProcessStartFailureTest,
    testing::Values(
        StartFailureCase{"MissingProgram", nullptr, L"C:\\Tools\\nothere.exe a", nullptr, ERROR_FILE_NOT_FOUND},
        StartFailureCase{"MissingApplication", L"C:\\Tools\\nothere.exe", L"x", nullptr, ERROR_FILE_NOT_FOUND},
        StartFailureCase{"MissingFolder", nullptr, L"C:\\NoFolder\\x.exe", nullptr, ERROR_PATH_NOT_FOUND},
        StartFailureCase{"NotAProgram", nullptr, L"C:\\Tools\\notes.exe", nullptr, ERROR_BAD_EXE_FORMAT},
        StartFailureCase{"NoNames", nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
        StartFailureCase{"MissingCurrentFolder", nullptr, L"C:\\Tools\\probe.exe", L"C:\\NoSuchFolder",
                         ERROR_DIRECTORY}),
    [](const testing::TestParamInfo<StartFailureCase> &info) { return std::string(info.param.name); });

TEST_F(ProcessTest, ArmedFaultFailsTheStart) {
    kvtest::FaultScope fault(KV_FAULT(CreateProcessW), ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    std::wstring commandLine = L"C:\\Tools\\probe.exe";
    EXPECT_FALSE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                &information));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(fs::exists(output_));
}

struct ShowCase {
    const char *name;
    DWORD flags;
    WORD show;
    const char *expected;
};

void PrintTo(const ShowCase &c, std::ostream *out) { *out << c.name; }

class ProcessShowTest : public ProcessTest, public testing::WithParamInterface<ShowCase> {};

TEST_P(ProcessShowTest, ShowStateReachesTheChildOnlyWithItsFlag) {
    ProbeReport report = Run(nullptr, L"C:\\Tools\\probe.exe", GetParam().flags, GetParam().show);
    EXPECT_EQ(report.Value("show"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(ProcessShowStates, ProcessShowTest,
                         testing::Values(ShowCase{"Hidden", STARTF_USESHOWWINDOW, SW_HIDE, "0"},
                                         ShowCase{"Shown", STARTF_USESHOWWINDOW, SW_SHOW, "5"},
                                         ShowCase{"FlagNotSet", 0, SW_HIDE, "(none)"}),
                         [](const testing::TestParamInfo<ShowCase> &info) { return std::string(info.param.name); });

TEST_F(ProcessTest, ChildGetsTheCallersEnvironmentMachineAndRights) {
    SetEnvironmentVariableW(L"Kv_Probe_Value", L"from the parent");
    KvSetAdministrator(FALSE);
    ProbeReport report = Run(nullptr, L"C:\\Tools\\probe.exe");
    KvSetAdministrator(TRUE);
    EXPECT_EQ(report.Value("value"), "from the parent");
    EXPECT_EQ(report.Value("admin"), "0");
    EXPECT_EQ(report.Value("machine"), MachineRoot());
}

TEST_F(ProcessTest, GivenWideEnvironmentBlockReplacesTheCallers) {
    SetEnvironmentVariableW(L"KV_PROBE_VALUE", L"from the parent");
    std::wstring block = L"KV_PROBE_OUTPUT=" + Wide(output_) + L'\0' + L"KV_PROBE_VALUE=from the block" + L'\0';
    block.push_back(L'\0');
    ProbeReport report = Run(nullptr, L"C:\\Tools\\probe.exe", 0, 0, block.data(), CREATE_UNICODE_ENVIRONMENT);
    EXPECT_EQ(report.Value("value"), "from the block");
    EXPECT_EQ(report.Value("machine"), MachineRoot());
}

TEST_F(ProcessTest, GivenAnsiEnvironmentBlockIsReadAsNarrowText) {
    std::string block = "KV_PROBE_OUTPUT=" + output_ + '\0' + "KV_PROBE_VALUE=narrow" + '\0';
    block.push_back('\0');
    ProbeReport report = Run(nullptr, L"C:\\Tools\\probe.exe", 0, 0, block.data(), 0);
    EXPECT_EQ(report.Value("value"), "narrow");
}

TEST_F(ProcessTest, CurrentFolderIsTheGivenOneOrTheCallers) {
    EXPECT_EQ(Run(nullptr, L"C:\\Tools\\probe.exe", 0, 0, nullptr, 0, L"c:\\tools").Value("cwd"),
              HostPath(L"C:\\Tools"));
    // This process started outside the machine: its current folder is the
    // system folder, as the spooler's is.
    EXPECT_EQ(Run(nullptr, L"C:\\Tools\\probe.exe").Value("cwd"), HostPath(L"C:\\Windows\\System32"));
    wchar_t before[MAX_PATH] = {};
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, before), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Tools"));
    std::string cwd = Run(nullptr, L"probe.exe").Value("cwd");
    ASSERT_TRUE(SetCurrentDirectoryW(before));
    EXPECT_EQ(cwd, HostPath(L"C:\\Tools"));
}

class ProcessExitCodeTest : public ProcessTest, public testing::WithParamInterface<int> {};

TEST_P(ProcessExitCodeTest, ExitCodeIsKeptAfterTheEnd) {
    Started started = Start(nullptr, L"C:\\Tools\\probe.exe exit=" + std::to_wstring(GetParam()));
    ASSERT_TRUE(started.process);
    EXPECT_EQ(WaitForSingleObject(started.process.get(), INFINITE), WAIT_OBJECT_0);
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(started.process.get(), &code));
    EXPECT_EQ(code, static_cast<DWORD>(GetParam()));
    // An ended process stays signalled.
    EXPECT_EQ(WaitForSingleObject(started.process.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(started.thread.get(), 0), WAIT_OBJECT_0);
}

INSTANTIATE_TEST_SUITE_P(ProcessExitCodes, ProcessExitCodeTest, testing::Values(0, 7, 255));

TEST_F(ProcessTest, WaitTimesOutOnARunningProgramUntilItIsTerminated) {
    Started started = Start(nullptr, L"C:\\Tools\\probe.exe sleep=60000");
    ASSERT_TRUE(started.process);
    EXPECT_EQ(WaitForSingleObject(started.process.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(started.process.get(), 200), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(started.thread.get(), 0), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(started.process.get(), &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

    EXPECT_TRUE(TerminateProcess(started.process.get(), 42));
    EXPECT_EQ(WaitForSingleObject(started.process.get(), INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(started.process.get(), &code));
    EXPECT_EQ(code, 42u);
    EXPECT_FALSE(TerminateProcess(started.process.get(), 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(ProcessTest, ProgramOutlivesItsClosedHandles) {
    Started started = Start(nullptr, L"C:\\Tools\\probe.exe sleep=60000");
    ASSERT_TRUE(started.process);
    DWORD pid = started.processId;
    started.process.reset();
    started.thread.reset();
    EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0) << "the program ended with its handles";
    kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST_F(ProcessTest, HandlesAreCountedAndClosedThroughCloseHandle) {
    LONG before = KvOpenHandleCount();
    Started started = Start(nullptr, L"C:\\Tools\\probe.exe");
    ASSERT_TRUE(started.process);
    EXPECT_NE(started.process.get(), started.thread.get());
    EXPECT_EQ(KvOpenHandleCount(), before + 2);
    EXPECT_EQ(WaitForSingleObject(started.process.get(), kEndsSoon), WAIT_OBJECT_0);

    HANDLE process = started.process.release();
    EXPECT_TRUE(CloseHandle(process));
    started.thread.reset();
    EXPECT_EQ(KvOpenHandleCount(), before);
    EXPECT_FALSE(CloseHandle(process));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ProcessTest, BadHandlesFailTheCalls) {
    HANDLE never = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7A5E));
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), never}) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeProcess(bad, &code));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(TerminateProcess(bad, 1));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST_F(ProcessTest, ArmedFaultFailsTheWait) {
    Started started = Start(nullptr, L"C:\\Tools\\probe.exe");
    ASSERT_TRUE(started.process);
    kvtest::FaultScope fault(KV_FAULT(WaitForSingleObject), ERROR_INVALID_PARAMETER, 1, 0);
    EXPECT_EQ(WaitForSingleObject(started.process.get(), kEndsSoon), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForSingleObject(started.process.get(), kEndsSoon), WAIT_OBJECT_0);
}

}  // namespace
