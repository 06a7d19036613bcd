// What a started program sees of its start (GetStartupInfoW), and waits on
// every kind of waitable handle: a process, its thread, a file.
#include <gtest/gtest.h>

#include <string>

#include "support/driver_fixture.h"
#include "support/machine.h"

namespace {

// Milliseconds given to a program that ends by itself. A hang then shows up as WAIT_TIMEOUT in a
// failed check instead of blocking the run.
constexpr DWORD kEndsSoon = 30000;

class ProcessStart : public testing::Test {
protected:
    void SetUp() override {
        // The tag of the current test is part of the path, so each test works on its own copy of
        // the probe.
        folder = L"C:\\KvProcessStart\\" + kvtest::CurrentTestTag();
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr) == ERROR_SUCCESS ||
                      GetLastError() == ERROR_ALREADY_EXISTS,
                  true);
        program = folder + L"\\KvFixture_StartupProbe.exe";
        ASSERT_TRUE(kvtest::CopyBinFile(L"KvFixture_StartupProbe.exe", program));
    }

    // Starts the probe with these start-up fields; its exit code, or ~0u.
    DWORD RunProbe(DWORD flags, WORD show, PROCESS_INFORMATION *kept = nullptr) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = flags;
        startup.wShowWindow = show;
        PROCESS_INFORMATION information{};
        // CreateProcessW may write into the command line, so it gets a modifiable string of its
        // own. The quotes keep the path together as one argument.
        std::wstring commandLine = L"\"" + program + L"\"";
        if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &information)) {
            ADD_FAILURE() << "CreateProcessW failed with " << GetLastError();
            return ~0u;
        }
        // Stays ~0u if the exit code can't be read, which matches none of the codes the cases
        // expect.
        DWORD code = ~0u;
        EXPECT_EQ(WaitForSingleObject(information.hProcess, kEndsSoon), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeProcess(information.hProcess, &code));
        // With kept set, both handles pass to the caller, who must close them; otherwise they are
        // closed here. After a failed start kept is left untouched.
        if (kept != nullptr) {
            *kept = information;
        } else {
            CloseHandle(information.hThread);
            CloseHandle(information.hProcess);
        }
        return code;
    }

    std::wstring folder;
    std::wstring program;
};

TEST_F(ProcessStart, TheChildSeesTheFlagsAndShowStateItWasGiven) {
    struct Case {
        DWORD flags;
        WORD show;
    };
    const Case cases[] = {
        {STARTF_USESHOWWINDOW, SW_HIDE},
        {STARTF_USESHOWWINDOW, SW_SHOW},
        {STARTF_USESHOWWINDOW, 7},  // SW_SHOWMINNOACTIVE
        {0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " show " << c.show);
        DWORD code = RunProbe(c.flags, c.show);
        // The exit code packs both fields: 0x80 for the flag and the show state in the low bits.
        // SW_SHOW (5) with the flag gives 0x85, 7 gives 0x87, and the case without the flag gives
        // 0.
        EXPECT_EQ(code, (c.flags ? 0x80u : 0u) | c.show);
    }
}

TEST_F(ProcessStart, TheThreadOfAnEndedProcessIsSignalled) {
    PROCESS_INFORMATION information{};
    RunProbe(STARTF_USESHOWWINDOW, SW_HIDE, &information);
    // A failed start leaves the zeroed structure as it was, and the test stops here.
    ASSERT_NE(information.hThread, nullptr);
    // The first thread ended with the process.
    EXPECT_EQ(WaitForSingleObject(information.hThread, kEndsSoon), WAIT_OBJECT_0);
    // RunProbe has already waited on this handle. A process stays signalled after a wait, so a
    // zero timeout is enough.
    EXPECT_EQ(WaitForSingleObject(information.hProcess, 0), WAIT_OBJECT_0);
    CloseHandle(information.hThread);
    CloseHandle(information.hProcess);
}

TEST_F(ProcessStart, AFileHandleWithNoPendingIoIsSignalled) {
    std::wstring path = folder + L"\\waited.txt";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_OBJECT_0);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "x", 1, &written, nullptr));
    // The file was opened without FILE_FLAG_OVERLAPPED, so the write is complete when WriteFile
    // returns and nothing is pending.
    EXPECT_EQ(WaitForSingleObject(file, kEndsSoon), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(file));
    // A closed handle is no longer one to wait on.
    SetLastError(0);
    // The variable still holds the old handle value after the close, and that value is what gets
    // tested.
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The file was opened with no sharing, so it can be deleted only once its handle is closed.
    DeleteFileW(path.c_str());
}

}  // namespace
