// Set-ups and clean-ups that work on one install folder take turns, across
// every process of the machine: one that copies the package's programs while
// another runs them would fail (a running program cannot be written over)
// or start a program that is only half copied.
#pragma once

#include <string>

#include "logging/log_message.h"
#include "platform/win32.h"

// The longest a set-up or clean-up waits for another one of the same folder:
// the other's program wait and its copying.
inline constexpr DWORD kInstallFolderWaitMilliseconds = 180000;

class InstallFolderLock {
public:
    // Waits for the folder's turn (at most kInstallFolderWaitMilliseconds);
    // logs why, under the caller's `log`, when it does not get it.
    InstallFolderLock(const std::wstring &installFolder, const kv::FunctionLog &log);
    ~InstallFolderLock();
    InstallFolderLock(const InstallFolderLock &) = delete;
    InstallFolderLock &operator=(const InstallFolderLock &) = delete;

    bool Held() const { return held_; }

private:
    kv::unique_handle mutex_;
    bool held_ = false;
};

// The name of a folder's mutex: folders that Windows takes for the same
// (case apart, "/" for "\") give the same name, and a name never holds a
// backslash or runs past MAX_PATH.
std::wstring InstallFolderMutexName(const std::wstring &installFolder);
