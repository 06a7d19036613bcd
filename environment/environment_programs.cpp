#include "environment/environment_programs.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>

#include "dispatch/config_interface_table.h"
#include "dispatch/dispatcher_logger.h"
#include "environment/bounded_text.h"
#include "environment/environment_setup.h"
#include "environment/install_folder_lock.h"
#include "logging/log_message.h"

namespace {

constexpr const wchar_t *kSetupProgram = L"DriverEnvironmentSetup.exe";
constexpr const wchar_t *kCleanupProgram = L"DriverEnvironmentCleanup.exe";
constexpr const wchar_t *kCommonFolderSuffix = L"\\Kovrane\\Printer Drivers\\Common";
// Command-line buffers, terminator included.
constexpr size_t kSetupCommandLineChars = 512;
constexpr size_t kCleanupCommandLineChars = 1024;

// A folder with a double quote cannot stand in the program's quoted token:
// the quote would end it.
constexpr const wchar_t *kQuoteInFolder = L" holds a double quote, which a program path cannot.  ";

bool HoldsQuote(std::wstring_view folder) { return folder.find(L'"') != std::wstring_view::npos; }

// How a run of one program ended.
enum class ProgramRun { NotStarted, Ended, WaitFailed };

struct ProgramOutcome {
    ProgramRun run = ProgramRun::NotStarted;
    // GetLastError after a failed start, the wait's result after a failed wait.
    DWORD code = 0;
};

// Starts the program of `commandLine` hidden, with the caller's environment
// and folder, and waits for it; the process and thread handles are closed on
// return. A program still running after the wait is left running.
ProgramOutcome RunProgram(std::vector<WCHAR> &commandLine) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started)) {
        return {ProgramRun::NotStarted, GetLastError()};
    }
    kv::unique_handle process(started.hProcess);
    kv::unique_handle thread(started.hThread);
    DWORD waited = WaitForSingleObject(process.get(), kEnvironmentProgramWaitMilliseconds);
    if (waited != WAIT_OBJECT_0) return {ProgramRun::WaitFailed, waited};
    return {ProgramRun::Ended, 0};
}

// The command line in a writable buffer of `capacity` characters; empty when
// it does not fit (or could not be composed).
std::vector<WCHAR> CommandLineBuffer(const std::wstring &commandLine, size_t capacity) {
    if (commandLine.empty() || commandLine.size() >= capacity) return {};
    std::vector<WCHAR> buffer(capacity, L'\0');
    std::copy(commandLine.begin(), commandLine.end(), buffer.begin());
    return buffer;
}

}  // namespace

void AppendQuotedArgument(std::wstring &commandLine, std::wstring_view field) {
    commandLine += L'"';
    size_t backslashes = 0;
    for (wchar_t c : field) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // 2n+1 backslashes and the quote give n backslashes and a quote.
            commandLine.append(backslashes * 2 + 1, L'\\');
        } else {
            commandLine.append(backslashes, L'\\');
        }
        backslashes = 0;
        commandLine += c;
    }
    // Before the closing quote, 2n backslashes give n.
    commandLine.append(backslashes * 2, L'\\');
    commandLine += L'"';
}

std::wstring ComposeProgramCommandLine(std::wstring_view folder, std::wstring_view program,
                                       const std::vector<std::wstring_view> &arguments) {
    if (folder.find(L'"') != std::wstring_view::npos || program.find(L'"') != std::wstring_view::npos) return {};
    // The program's own token is read up to the next quote, without any
    // backslash rules: the folder and the name stand in it as they are.
    std::wstring commandLine;
    commandLine += L'"';
    commandLine += folder;
    commandLine += L'\\';
    commandLine += program;
    commandLine += L'"';
    for (std::wstring_view argument : arguments) {
        commandLine += L' ';
        AppendQuotedArgument(commandLine, argument);
    }
    return commandLine;
}

std::wstring GetCommonFolder() {
    WCHAR programFiles[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, programFiles, CSIDL_PROGRAM_FILES, FALSE)) return std::wstring();
    return std::wstring(programFiles) + kCommonFolderSuffix;
}

bool SetupDriverRuntimeEnvironment(const TargetDriverDirectories &directories, LPCWSTR printerName) {
    std::shared_ptr<kv::Logger> logger = DispatcherLogger();
    std::wstring_view name = printerName != nullptr ? std::wstring_view(printerName) : std::wstring_view();
    if (HoldsQuote(directories.InstallFolder)) {
        kv::WriteRecord(logger, kv::LogChannel::Error, "SetupDriverRuntimeEnvironment", L"The install folder ",
                        directories.InstallFolder, kQuoteInFolder, L"DriverEnvironmentSetup is not started.");
        return false;
    }
    std::vector<WCHAR> commandLine = CommandLineBuffer(
        ComposeProgramCommandLine(directories.InstallFolder, kSetupProgram,
                                  {directories.CommonFolder, directories.InstallFolder, name}),
        kSetupCommandLineChars);
    if (commandLine.empty()) {
        kv::WriteRecord(logger, kv::LogChannel::Error, "SetupDriverRuntimeEnvironment",
                        L"The command line of DriverEnvironmentSetup does not fit in 511 characters.  "
                        L"The program is not started.");
        return false;
    }

    ProgramOutcome outcome = RunProgram(commandLine);
    switch (outcome.run) {
    case ProgramRun::NotStarted:
        kv::WriteRecord(logger, kv::LogChannel::Error, "SetupDriverRuntimeEnvironment",
                        L"CreateProcess failed with GetLastError code = ", static_cast<int32_t>(outcome.code));
        return false;
    case ProgramRun::WaitFailed:
        kv::WriteRecord(logger, kv::LogChannel::Error, "SetupDriverRuntimeEnvironment",
                        L"WaitForSingleObject failed with event code = ", static_cast<uint32_t>(outcome.code));
        return false;
    case ProgramRun::Ended:
        break;
    }
    kv::WriteRecord(logger, kv::LogChannel::DetailInfo, "SetupDriverRuntimeEnvironment",
                    L"DriverEnvironmentSetup terminated normally.");
    return true;
}

bool EnvironmentSetup::CleanupDriverEnvironment(LPCWSTR printerName) {
    if (printerName == nullptr) return false;
    std::shared_ptr<kv::Logger> logger = DispatcherLogger();

    std::wstring packageFolder = ReadDriverPackage(printerName);
    std::wstring commonFolder = GetCommonFolder();
    if (packageFolder.empty() || commonFolder.empty()) return false;
    // The folder comes from printer data: a relative one would have Windows
    // look for the program in the spooler's own folders and along PATH.
    if (!IsAbsoluteWindowsPath(packageFolder)) {
        kv::WriteRecord(logger, kv::LogChannel::Error, "EnvironmentSetup::CleanupDriverEnvironment",
                        L"The package folder ", packageFolder,
                        L" is not a full path.  DriverEnvironmentCleanup is not started.");
        return false;
    }

    if (HoldsQuote(packageFolder)) {
        kv::WriteRecord(logger, kv::LogChannel::Error, "EnvironmentSetup::CleanupDriverEnvironment",
                        L"The package folder ", packageFolder, kQuoteInFolder, L"DriverEnvironmentCleanup is not started.");
        return false;
    }
    std::vector<WCHAR> commandLine = CommandLineBuffer(
        ComposeProgramCommandLine(packageFolder, kCleanupProgram, {commonFolder, packageFolder}),
        kCleanupCommandLineChars);
    if (commandLine.empty()) {
        kv::WriteRecord(logger, kv::LogChannel::Error, "EnvironmentSetup::CleanupDriverEnvironment",
                        L"The command line of DriverEnvironmentCleanup does not fit in 1023 characters.  "
                        L"The program is not started.");
        return false;
    }

    InstallFolderLock folderLock(packageFolder, "EnvironmentSetup::CleanupDriverEnvironment", logger);
    if (!folderLock.Held()) return false;
    ProgramOutcome outcome = RunProgram(commandLine);
    switch (outcome.run) {
    case ProgramRun::NotStarted:
        kv::WriteRecord(logger, kv::LogChannel::Error, "EnvironmentSetup::CleanupDriverEnvironment",
                        L"CreateProcess failed with GetLastError code = ", static_cast<uint32_t>(outcome.code));
        return false;
    case ProgramRun::WaitFailed:
        kv::WriteRecord(logger, kv::LogChannel::Error, "EnvironmentSetup::CleanupDriverEnvironment",
                        L"WaitForSingleObject failed with event code = ", static_cast<uint32_t>(outcome.code));
        return false;
    case ProgramRun::Ended:
        break;
    }
    kv::WriteRecord(logger, kv::LogChannel::DetailInfo, "EnvironmentSetup::CleanupDriverEnvironment",
                    L"DriverEnvironmentCleanup terminated normally.");
    return true;
}
