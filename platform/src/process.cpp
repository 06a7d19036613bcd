// Processes: CreateProcessW, WaitForSingleObject, GetExitCodeProcess and
// TerminateProcess.
//
// A program is an ELF executable under the machine's drive (the sample
// programs are ELF files named *.exe), started with posix_spawn. A Linux
// program cannot receive a Windows command line as such, so the child gets it
// twice: exactly, in KV_COMMAND_LINE (which its GetCommandLineW answers with),
// and as argv split by the Windows rules, so that a child reading either sees
// the same arguments. The child's environment is the Windows environment
// block, plus the machine (KV_MACHINE), the rights (KV_ADMIN) and the start-up
// information's flags and show state (KV_STARTUP_INFO), which the child's
// GetStartupInfoW answers with and its Windows environment block leaves out.
//
// No handle is inherited: the child keeps stdin, stdout and stderr only, even
// when the caller asks for inheritance (the layer's handles are not host file
// descriptors a child could use). STARTF_USESTDHANDLES is not honoured.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "close_handle.h"
#include "command_line.h"
#include "environment.h"
#include "entry.h"
#include "handles.h"
#include "machine.h"
#include "mutexes.h"
#include "paths.h"
#include "sharing.h"
#include "text.h"

namespace {

// Exit codes Windows gives a process that ended abnormally.
constexpr DWORD kStatusAccessViolation = 0xC0000005;
constexpr DWORD kStatusControlCExit = 0xC000013A;
constexpr DWORD kAbortExitCode = 3;

// One started program. Both its process handle and its thread handle refer
// to it; the child is reaped once, by whichever call sees it end first.
class ChildProcess {
public:
    ChildProcess(pid_t pid, int pidfd, DWORD startupFlags, WORD showWindow)
        : pid_(pid), pidfd_(pidfd), startupFlags_(startupFlags), showWindow_(showWindow) {}
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Closing the last handle does not end the program (as on Windows); a
    // program still running is left to a reaper so that it leaves no zombie.
    ~ChildProcess() {
        if (pidfd_ >= 0) close(pidfd_);
        if (Reap()) return;
        pid_t pid = pid_;
        try {
            std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        } catch (...) {}
    }

    pid_t Pid() const { return pid_; }
    DWORD StartupFlags() const { return startupFlags_; }
    WORD ShowWindow() const { return showWindow_; }

    // True once the child has ended; collects its exit code the first time.
    bool Reap() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return true;
        int status = 0;
        pid_t result = waitpid(pid_, &status, WNOHANG);
        if (result == 0) return false;
        if (result < 0 && errno == EINTR) return false;
        ended_ = true;
        if (result < 0) {
            // Someone else reaped it (the host ignores SIGCHLD): its code is lost.
            exitCode_ = 0;
        } else if (WIFEXITED(status)) {
            exitCode_ = static_cast<DWORD>(WEXITSTATUS(status));
        } else if (WIFSIGNALED(status)) {
            exitCode_ = SignalExitCode(WTERMSIG(status));
        }
        return true;
    }

    bool ExitCode(DWORD *code) {
        if (!Reap()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        *code = exitCode_;
        return true;
    }

    // WAIT_OBJECT_0 once the child has ended, WAIT_TIMEOUT after `ms`. Sleeps
    // on the child's pidfd, which becomes readable when the child ends.
    DWORD Wait(DWORD ms) {
        using Clock = std::chrono::steady_clock;
        const bool forever = ms == INFINITE;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
        for (;;) {
            if (Reap()) return WAIT_OBJECT_0;
            int timeout = -1;
            if (!forever) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) return WAIT_TIMEOUT;
                timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
            }
            if (pidfd_ >= 0) {
                struct pollfd ready = {pidfd_, POLLIN, 0};
                poll(&ready, 1, timeout);
            } else {
                // Without pidfd (old kernels), look again every few milliseconds.
                int step = timeout < 0 || timeout > 5 ? 5 : timeout;
                std::this_thread::sleep_for(std::chrono::milliseconds(step));
            }
        }
    }

    // False when the child has already ended (Windows then denies access).
    bool Terminate(UINT exitCode) {
        if (Reap()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        terminated_ = true;
        terminateCode_ = exitCode;
        // The child is not reaped yet, so its pid cannot have been reused.
        kill(pid_, SIGKILL);
        return true;
    }

private:
    DWORD SignalExitCode(int signal) const {
        if (terminated_ && signal == SIGKILL) return terminateCode_;
        if (signal == SIGSEGV || signal == SIGBUS) return kStatusAccessViolation;
        if (signal == SIGABRT) return kAbortExitCode;
        return kStatusControlCExit;
    }

    const pid_t pid_;
    const int pidfd_;
    const DWORD startupFlags_;
    const WORD showWindow_;
    std::mutex mutex_;
    bool ended_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
    bool terminated_ = false;
    DWORD terminateCode_ = 0;
};

template <kvp::HandleKind kind>
struct ChildHandle : kvp::HandleObject {
    explicit ChildHandle(std::shared_ptr<ChildProcess> process) : child(std::move(process)) {}
    kvp::HandleKind Kind() const override { return kind; }
    std::shared_ptr<ChildProcess> child;
};
using ProcessHandle = ChildHandle<kvp::HandleKind::Process>;
using ThreadHandle = ChildHandle<kvp::HandleKind::Thread>;

template <kvp::HandleKind kind>
bool CloseChildHandle(HANDLE handle) {
    if (kvp::UnregisterHandle(handle, kind)) return true;
    return kvp::Fail(ERROR_INVALID_HANDLE, false);
}

const bool g_childClosersRegistered =
    (kvp::RegisterCloser(kvp::HandleKind::Process, CloseChildHandle<kvp::HandleKind::Process>),
     kvp::RegisterCloser(kvp::HandleKind::Thread, CloseChildHandle<kvp::HandleKind::Thread>), true);

// The child behind a process handle, or (for waits) a thread handle.
std::shared_ptr<ChildProcess> ChildOf(HANDLE handle, bool threadToo) {
    if (auto process = kvp::Lookup<ProcessHandle>(handle, kvp::HandleKind::Process)) return process->child;
    if (!threadToo) return nullptr;
    if (auto thread = kvp::Lookup<ThreadHandle>(handle, kvp::HandleKind::Thread)) return thread->child;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Finding the program.

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

bool IsRegularFile(const std::string &hostPath) {
    struct stat info {};
    return stat(hostPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The running program's folder as a Windows path; empty for a program that
// does not lie on the machine (a host tool), whose folder is no folder of
// the machine to search.
std::wstring ProgramFolder() {
    std::wstring program = kvp::ProgramPath();
    size_t slash = program.find_last_of(L'\\');
    if (slash == std::wstring::npos || program.find(L'\\') == std::wstring::npos) return {};
    return program.substr(0, slash);
}

// A name without an extension gets ".exe"; one ending in a dot loses the dot
// and gets nothing.
std::wstring WithExtension(std::wstring name) {
    size_t slash = name.find_last_of(L"\\/");
    std::wstring_view last = std::wstring_view(name).substr(slash == std::wstring::npos ? 0 : slash + 1);
    if (!last.empty() && last.back() == L'.') {
        name.pop_back();
        return name;
    }
    if (last.find(L'.') == std::wstring_view::npos) name += L".exe";
    return name;
}

// The host path of a program path (or a folder), mapped onto the machine
// as every file call maps it: drive, UNC, relative and "\\?\" paths alike.
bool HostPathOf(const std::wstring &path, std::string *hostPath, DWORD *error) {
    return kvp::MapPath(path, hostPath, error);
}

// A bare program name is looked for where Windows looks: the caller's own
// folder, the current folder, System32, System, Windows, then the PATH.
bool SearchProgram(const std::wstring &name, std::string *hostPath) {
    std::vector<std::wstring> folders = {ProgramFolder(), kvp::CurrentFolder(), kvp::kSystemFolder,
                                         std::wstring(kvp::kWindowsFolder) + L"\\System", kvp::kWindowsFolder};
    std::wstring searchPath;
    if (kvp::GetEnvironmentValue(L"PATH", &searchPath)) {
        std::wstring_view rest = searchPath;
        while (!rest.empty()) {
            size_t semicolon = rest.find(L';');
            std::wstring_view folder = rest.substr(0, semicolon);
            if (!folder.empty()) folders.emplace_back(folder);
            rest.remove_prefix(semicolon == std::wstring_view::npos ? rest.size() : semicolon + 1);
        }
    }
    for (const std::wstring &folder : folders) {
        std::string candidate;
        DWORD ignored = 0;
        if (!folder.empty() && HostPathOf(folder + L"\\" + name, &candidate, &ignored) && IsRegularFile(candidate)) {
            *hostPath = candidate;
            return true;
        }
    }
    return false;
}

// Resolves one candidate module name; *error says why it was not found.
bool FindModule(const std::wstring &name, bool search, std::string *hostPath, DWORD *error) {
    bool hasFolder = name.find_first_of(L"\\/:") != std::wstring::npos;
    if (!hasFolder && search) {
        *error = ERROR_FILE_NOT_FOUND;
        return SearchProgram(name, hostPath);
    }
    if (!HostPathOf(name, hostPath, error)) return false;
    if (IsRegularFile(*hostPath)) return true;
    struct stat info {};
    *error = stat(hostPath->c_str(), &info) == 0 ? ERROR_ACCESS_DENIED : kvp::MissingPathError(*hostPath);
    return false;
}

// The module of a command line without an application name: the quoted first
// token, or for an unquoted one every prefix ending before a blank, shortest
// first, each with ".exe" when it has no extension.
bool FindModuleOfCommandLine(std::wstring_view line, std::string *hostPath, DWORD *error) {
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty()) {
        *error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (line.front() == L'"') {
        std::wstring_view quoted = line.substr(1);
        quoted = quoted.substr(0, quoted.find(L'"'));
        return FindModule(WithExtension(std::wstring(quoted)), true, hostPath, error);
    }
    std::vector<std::wstring_view> candidates;
    for (size_t i = 1; i < line.size(); ++i) {
        if (IsBlank(line[i]) && !IsBlank(line[i - 1])) candidates.push_back(line.substr(0, i));
    }
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    candidates.push_back(line);
    for (std::wstring_view candidate : candidates) {
        if (FindModule(WithExtension(std::wstring(candidate)), true, hostPath, error)) return true;
    }
    return false;
}

// Windows has no execute permission: what runs is what has the format of a
// program. An ELF file that lost its execute bits on the way into the
// machine (extracted from a cabinet, copied) gets them back.
DWORD CheckProgram(const std::string &hostPath) {
    // What starts lies inside the machine, whatever link leads to it.
    if (DWORD error = kvp::CheckLinkAtPath(hostPath); error != NO_ERROR) return error;
    int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    if (!kvp::DescriptorInsideMachine(fd)) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    // Windows maps a program only when no open has it for writing: one that
    // is being copied or written is refused, never started half-written.
    if (kvp::OpenedForWritingElsewhere(fd)) {
        close(fd);
        return ERROR_SHARING_VIOLATION;
    }
    unsigned char magic[4] = {};
    ssize_t got = read(fd, magic, sizeof magic);
    struct stat info {};
    int statResult = fstat(fd, &info);
    close(fd);
    if (got != 4 || magic[0] != 0x7F || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F') {
        return ERROR_BAD_EXE_FORMAT;
    }
    if (statResult != 0) return ERROR_ACCESS_DENIED;
    if ((info.st_mode & S_IXUSR) == 0 && chmod(hostPath.c_str(), info.st_mode | S_IXUSR | S_IXGRP | S_IXOTH) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    return NO_ERROR;
}

DWORD SpawnErrorToWin32(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
        case E2BIG: return ERROR_INVALID_PARAMETER;
        case ENOMEM:
        case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
        default: return kvp::ErrnoToWin32(error);
    }
}

// ---------------------------------------------------------------------------
// The child's environment.

// A caller's block: "Name=Value" texts one after another, a NUL after each
// and one more at the end; wide with CREATE_UNICODE_ENVIRONMENT, else ANSI.
std::vector<std::wstring> ParseEnvironmentBlock(LPVOID block, bool unicode) {
    std::vector<std::wstring> entries;
    if (unicode) {
        for (const wchar_t *entry = static_cast<const wchar_t *>(block); *entry != L'\0';
             entry += std::wcslen(entry) + 1) {
            entries.emplace_back(entry);
        }
    } else {
        for (const char *entry = static_cast<const char *>(block); *entry != '\0'; entry += std::strlen(entry) + 1) {
            entries.push_back(kvp::FromUtf8(entry));
        }
    }
    return entries;
}

std::wstring_view EntryName(std::wstring_view entry) {
    // Windows keeps per-drive folders in entries named "=C:"; the name ends
    // at the first "=" after the first character.
    size_t equals = entry.find(L'=', 1);
    return entry.substr(0, equals);
}

void SetEntry(std::vector<std::wstring> *entries, std::wstring_view name, const std::wstring *value) {
    std::erase_if(*entries, [&](const std::wstring &entry) { return kvp::IEquals(EntryName(entry), name); });
    if (value != nullptr) entries->push_back(std::wstring(name) + L"=" + *value);
}

// Host settings that a Linux program needs and that no Windows block
// carries: the host's PATH (the child's layer starts its Windows PATH afresh,
// so the Windows one would only break the child's host side), the loader's
// search path, the sanitizers' options.
constexpr const char *kHostOnlyVariables[] = {"PATH",          "LD_LIBRARY_PATH", "LD_PRELOAD",   "ASAN_OPTIONS",
                                              "UBSAN_OPTIONS", "TSAN_OPTIONS",    "LSAN_OPTIONS", "HOME",
                                              "TMPDIR"};

std::vector<std::string> ChildEnvironment(LPVOID callerBlock, DWORD creationFlags, const std::wstring &commandLine,
                                          const STARTUPINFOW &startup) {
    std::vector<std::wstring> entries = callerBlock != nullptr
                                            ? ParseEnvironmentBlock(callerBlock,
                                                                    (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0)
                                            : kvp::EnvironmentBlock();
    std::wstring machine = kvp::FromUtf8(kvp::MachineRoot());
    std::wstring admin = kvp::IsAdministrator() ? L"1" : L"0";
    SetEntry(&entries, kvp::FromUtf8(kvp::kCommandLineVariable), &commandLine);
    SetEntry(&entries, L"KV_MACHINE", &machine);
    SetEntry(&entries, L"KV_ADMIN", &admin);
    std::wstring startupInfo = std::to_wstring(startup.dwFlags) + L";" + std::to_wstring(startup.wShowWindow);
    SetEntry(&entries, kvp::FromUtf8(kvp::kStartupInfoVariable), &startupInfo);
    SetEntry(&entries, L"PATH", nullptr);
    std::vector<std::string> environment;
    for (const std::wstring &entry : entries) {
        if (EntryName(entry).empty() || EntryName(entry).front() == L'=') continue;
        environment.push_back(kvp::ToUtf8(entry));
    }
    for (const char *name : kHostOnlyVariables) {
        const char *value = std::getenv(name);
        std::wstring wideName = kvp::FromUtf8(name);
        bool present = false;
        for (const std::wstring &entry : entries) present = present || kvp::IEquals(EntryName(entry), wideName);
        if (value != nullptr && !present) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

std::vector<char *> PointersTo(std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    for (std::string &text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// ---------------------------------------------------------------------------
// Starting the child.

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

DWORD Spawn(const std::string &program, std::vector<std::string> arguments, std::vector<std::string> environment,
            const std::string &folder, pid_t *pid) {
    SpawnActions actions;
    // Only stdin, stdout and stderr reach the child.
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions.actions, folder.c_str());

    // The child starts with default signal handling and nothing blocked,
    // whatever the calling thread has set up.
    SpawnAttributes attributes;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes.attributes, &none);
    posix_spawnattr_setsigdefault(&attributes.attributes, &all);
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> argv = PointersTo(arguments);
    std::vector<char *> envp = PointersTo(environment);
    int error = posix_spawn(pid, program.c_str(), &actions.actions, &attributes.attributes, argv.data(), envp.data());
    return error == 0 ? NO_ERROR : SpawnErrorToWin32(error);
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    return -1;
#endif
}

DWORD CreateChild(LPCWSTR applicationName, LPWSTR commandLineText, DWORD creationFlags, LPVOID environmentBlock,
                  LPCWSTR currentDirectory, const STARTUPINFOW &startup, PROCESS_INFORMATION *information) {
    // Without a command line, the application name is the command line.
    std::wstring commandLine = commandLineText != nullptr ? commandLineText : applicationName;

    std::string program;
    DWORD error = NO_ERROR;
    bool found = applicationName != nullptr ? FindModule(applicationName, false, &program, &error)
                                            : FindModuleOfCommandLine(commandLine, &program, &error);
    if (!found) return error;
    if ((error = CheckProgram(program)) != NO_ERROR) return error;

    // The child starts in the given folder, else in the caller's current
    // folder; either is a folder of the machine.
    std::string folder;
    DWORD folderError = 0;
    if (!HostPathOf(currentDirectory != nullptr ? std::wstring(currentDirectory) : kvp::CurrentFolder(), &folder,
                    &folderError) ||
        kvp::CheckLinkAtPath(folder) != NO_ERROR)
        return ERROR_DIRECTORY;
    struct stat folderInfo {};
    if (stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
        // Without a folder of its own the child starts where the caller would;
        // a current folder removed since it was set is no reason to fail.
        if (currentDirectory != nullptr) return ERROR_DIRECTORY;
        folder.clear();
    }

    std::vector<std::wstring> split = kvp::SplitCommandLine(commandLine);
    std::vector<std::string> arguments;
    for (const std::wstring &argument : split) arguments.push_back(kvp::ToUtf8(argument));
    if (arguments.empty() || arguments.front().empty()) {
        if (arguments.empty()) arguments.emplace_back();
        arguments.front() = program;
    }

    pid_t pid = 0;
    error = Spawn(program, std::move(arguments),
                  ChildEnvironment(environmentBlock, creationFlags, commandLine, startup), folder, &pid);
    if (error != NO_ERROR) return error;

    DWORD flags = startup.dwFlags;
    WORD show = (flags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : static_cast<WORD>(SW_SHOWNORMAL);
    auto child = std::make_shared<ChildProcess>(pid, OpenPidfd(pid), flags, show);
    HANDLE process = kvp::RegisterHandle(std::make_shared<ProcessHandle>(child));
    HANDLE thread = kvp::RegisterHandle(std::make_shared<ThreadHandle>(child));
    information->hProcess = process;
    information->hThread = thread;
    information->dwProcessId = static_cast<DWORD>(pid);
    // A Linux process's first thread has the process's id.
    information->dwThreadId = static_cast<DWORD>(pid);
    return NO_ERROR;
}

}  // namespace

KV_PLATFORM_API BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                           DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                           LPSTARTUPINFOW lpStartupInfo,
                                           LPPROCESS_INFORMATION lpProcessInformation) try {
    KVP_ENTRY(CreateProcessW);
    if ((lpApplicationName == nullptr && lpCommandLine == nullptr) || lpStartupInfo == nullptr ||
        lpProcessInformation == nullptr) {
        return kvp::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    DWORD error = CreateChild(lpApplicationName, lpCommandLine, dwCreationFlags, lpEnvironment, lpCurrentDirectory,
                              *lpStartupInfo, lpProcessInformation);
    if (error != NO_ERROR) return kvp::Fail(error, FALSE);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

KV_PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) try {
    KVP_ENTRY(WaitForSingleObject);
    if (kvp::IsMutexHandle(hHandle)) return kvp::WaitForMutex(hHandle, dwMilliseconds);
    // A file handle is signalled whenever no I/O of it is pending, and the
    // layer's file I/O is never pending: its calls return when done.
    if (kvp::LookupHandle(hHandle, kvp::HandleKind::File)) return WAIT_OBJECT_0;
    std::shared_ptr<ChildProcess> child = ChildOf(hHandle, true);
    if (!child) return kvp::Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    return child->Wait(dwMilliseconds);
} catch (...) {
    return kvp::CaughtLastError(WAIT_FAILED);
}

KV_PLATFORM_API BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) try {
    KVP_ENTRY(GetExitCodeProcess);
    std::shared_ptr<ChildProcess> child = ChildOf(hProcess, false);
    if (!child) return kvp::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (lpExitCode == nullptr) return kvp::Fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD code = STILL_ACTIVE;
    *lpExitCode = child->ExitCode(&code) ? code : static_cast<DWORD>(STILL_ACTIVE);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

KV_PLATFORM_API BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) try {
    KVP_ENTRY(TerminateProcess);
    std::shared_ptr<ChildProcess> child = ChildOf(hProcess, false);
    if (!child) return kvp::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!child->Terminate(uExitCode)) return kvp::Fail(ERROR_ACCESS_DENIED, FALSE);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

// What the parent passed in its STARTUPINFOW (the flags and the show state;
// the layer hands no standard handles on), or nothing for a program that no
// CreateProcessW started. The desktop and title are those Windows names for
// a program of the interactive desktop.
KV_PLATFORM_API void WINAPI GetStartupInfoW(LPSTARTUPINFOW lpStartupInfo) {
    static WCHAR desktop[] = L"WinSta0\\Default";
    static const std::wstring title = kvp::ProgramPath();
    static const std::pair<DWORD, WORD> given = [] {
        std::pair<DWORD, WORD> parsed{0, 0};
        const char *text = std::getenv(kvp::kStartupInfoVariable);
        if (text == nullptr) return parsed;
        char *end = nullptr;
        unsigned long flags = std::strtoul(text, &end, 10);
        if (end == text || *end != ';') return parsed;
        const char *showText = end + 1;
        unsigned long show = std::strtoul(showText, &end, 10);
        if (end == showText || *end != '\0' || flags > 0xFFFFFFFFul || show > 0xFFFFul) return parsed;
        return std::pair<DWORD, WORD>{static_cast<DWORD>(flags), static_cast<WORD>(show)};
    }();
    if (lpStartupInfo == nullptr) return;
    *lpStartupInfo = STARTUPINFOW{};
    lpStartupInfo->cb = sizeof(STARTUPINFOW);
    lpStartupInfo->lpDesktop = desktop;
    lpStartupInfo->lpTitle = const_cast<LPWSTR>(title.c_str());
    lpStartupInfo->dwFlags = given.first & ~static_cast<DWORD>(STARTF_USESTDHANDLES);
    lpStartupInfo->wShowWindow = given.second;
}
