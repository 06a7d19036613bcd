// What only the layer shows of CreateProcessW and WaitForSingleObject: host
// paths, the host's execute bit, the child's machine and rights, handle counts
// and fault points, with a probe program that writes down what it was started
// with. What a Win32 program sees of a start is in the portable suite
// (tests/portable/process_test.cpp).
#include <gtest/gtest.h>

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
#include "support/probe_report.h"
#include "support/started_process.h"
#include "win32.h"

namespace fs = std::filesystem;

namespace {

using kvtest::HostPath;
using kvtest::MachineRoot;
using kvtest::ProbeReport;
using kvtest::Utf8;

// Generous bound for programs that end by themselves; a test never relies on
// how long a start takes.
constexpr DWORD kEndsSoon = 60000;

std::wstring Wide(const std::string &ascii) { return std::wstring(ascii.begin(), ascii.end()); }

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

    void TearDown() override { SetEnvironmentVariableW(L"KV_PROBE_OUTPUT", nullptr); }

    // Puts a copy of the probe at a Windows path of the machine.
    void Install(const std::wstring &windowsPath, fs::perms permissions = fs::perms::owner_all) {
        std::string host = HostPath(windowsPath);
        fs::create_directories(fs::path(host).parent_path());
        // Renamed into place: an earlier test's copy may still be running.
        fs::copy_file(probe_, host + ".new", fs::copy_options::overwrite_existing);
        fs::permissions(host + ".new", permissions);
        fs::rename(host + ".new", host);
    }

    // Starts the program, waits for its end and reads its report.
    ProbeReport Run(const wchar_t *application, const std::wstring &commandLine, DWORD showFlags = 0, WORD show = 0,
                    LPVOID environment = nullptr, DWORD creationFlags = 0, const wchar_t *folder = nullptr) {
        if (!kvtest::StartAndWait(kEndsSoon, application, commandLine, showFlags, show, environment, creationFlags,
                                  folder))
            return {};
        return ReadReport();
    }

    ProbeReport ReadReport() const {
        std::ifstream file(output_, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return ProbeReport::Parse(raw);
    }

    std::string probe_;
    std::string output_;
};

// What only the layer shows of a start: a host path is no path of the
// machine, and the host file's execute bit does not matter.
TEST_F(ProcessTest, HostAbsoluteProgramPathIsNotAHostPath) {
    ASSERT_EQ(probe_.front(), '/');
    for (const std::wstring &path : {Wide(probe_), L"/" + Wide(probe_)}) {
        std::wstring commandLine = L"\"" + path + L"\" one";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION information{};
        EXPECT_FALSE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &information));
        EXPECT_TRUE(GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_BAD_NETPATH) << GetLastError();
    }
}

TEST_F(ProcessTest, ProgramWithoutTheHostsExecuteBitStillRuns) {
    // Windows has no execute bit: a program without one still runs.
    Install(L"C:\\Tools\\noexec.exe", fs::perms::owner_read | fs::perms::owner_write);
    ProbeReport report = Run(nullptr, L"C:\\Tools\\noexec.exe");
    EXPECT_EQ(report.Value("exe"), HostPath(L"C:\\Tools\\noexec.exe"));
}

TEST_F(ProcessTest, FailedStartOpensNoHandle) {
    LONG handlesBefore = KvOpenHandleCount();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    for (std::wstring commandLine : {std::wstring(L"C:\\Tools\\nothere.exe a"), std::wstring(L"C:\\NoFolder\\x.exe")}) {
        EXPECT_FALSE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &information));
    }
    std::wstring commandLine = L"C:\\Tools\\probe.exe";
    EXPECT_FALSE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, L"C:\\NoSuchFolder",
                                &startup, &information));
    EXPECT_EQ(KvOpenHandleCount(), handlesBefore);
}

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

// The child runs on its parent's machine with its parent's rights, also
// when it gets an environment block of its own.
TEST_F(ProcessTest, ChildGetsTheCallersMachineAndRights) {
    KvSetAdministrator(FALSE);
    ProbeReport report = Run(nullptr, L"C:\\Tools\\probe.exe");
    KvSetAdministrator(TRUE);
    EXPECT_EQ(report.Value("admin"), "0");
    EXPECT_EQ(report.Value("machine"), MachineRoot());

    std::wstring block = L"KV_PROBE_OUTPUT=" + Wide(output_) + L'\0';
    block.push_back(L'\0');
    report = Run(nullptr, L"C:\\Tools\\probe.exe", 0, 0, block.data(), CREATE_UNICODE_ENVIRONMENT);
    EXPECT_EQ(report.Value("admin"), "1");
    EXPECT_EQ(report.Value("machine"), MachineRoot());
}

// This process started outside the machine: its current folder is the
// system folder, as the spooler's is, and its children start there.
TEST_F(ProcessTest, ProcessFromOutsideTheMachineStartsChildrenInTheSystemFolder) {
    EXPECT_EQ(Run(nullptr, L"C:\\Tools\\probe.exe").Value("cwd"), HostPath(L"C:\\Windows\\System32"));
}

TEST_F(ProcessTest, StartedProgramCountsTwoHandles) {
    LONG before = KvOpenHandleCount();
    kvtest::StartedProcess started = kvtest::StartProcess(nullptr, L"C:\\Tools\\probe.exe");
    ASSERT_TRUE(started.process);
    EXPECT_EQ(KvOpenHandleCount(), before + 2);
    EXPECT_EQ(WaitForSingleObject(started.process.get(), kEndsSoon), WAIT_OBJECT_0);
    started.process.reset();
    started.thread.reset();
    EXPECT_EQ(KvOpenHandleCount(), before);
}

TEST_F(ProcessTest, ArmedFaultFailsTheWait) {
    kvtest::StartedProcess started = kvtest::StartProcess(nullptr, L"C:\\Tools\\probe.exe");
    ASSERT_TRUE(started.process);
    kvtest::FaultScope fault(KV_FAULT(WaitForSingleObject), ERROR_INVALID_PARAMETER, 1, 0);
    EXPECT_EQ(WaitForSingleObject(started.process.get(), kEndsSoon), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForSingleObject(started.process.get(), kEndsSoon), WAIT_OBJECT_0);
}

}  // namespace
