// A program started with CreateProcessW for the process tests, its process
// and thread handles owned, and the start-up fields those tests vary.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/win32.h"

namespace kvtest {

// Owns the two handles of a started program.
struct StartedProcess {
    kv::unique_handle process;
    kv::unique_handle thread;
    DWORD processId = 0;
};

// Starts a program and fails the test when it cannot be started (the
// handles are then empty).
inline StartedProcess StartProcess(const wchar_t *application, std::wstring commandLine, DWORD showFlags = 0,
                                   WORD show = 0, LPVOID environment = nullptr, DWORD creationFlags = 0,
                                   const wchar_t *folder = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = showFlags;
    startup.wShowWindow = show;
    PROCESS_INFORMATION information{};
    StartedProcess started;
    BOOL ok = CreateProcessW(application, commandLine.data(), nullptr, nullptr, FALSE, creationFlags, environment,
                             folder, &startup, &information);
    EXPECT_TRUE(ok) << "CreateProcessW failed with " << GetLastError();
    if (!ok) return started;
    started.process.reset(information.hProcess);
    started.thread.reset(information.hThread);
    started.processId = information.dwProcessId;
    return started;
}

// Starts a program as StartProcess does and waits up to `milliseconds` for
// its end, failing the test when it does not end by then; false when it did
// not start.
inline bool StartAndWait(DWORD milliseconds, const wchar_t *application, std::wstring commandLine, DWORD showFlags = 0,
                         WORD show = 0, LPVOID environment = nullptr, DWORD creationFlags = 0,
                         const wchar_t *folder = nullptr) {
    StartedProcess started = StartProcess(application, std::move(commandLine), showFlags, show, environment,
                                          creationFlags, folder);
    if (!started.process) return false;
    EXPECT_EQ(WaitForSingleObject(started.process.get(), milliseconds), static_cast<DWORD>(WAIT_OBJECT_0));
    return true;
}

}  // namespace kvtest
