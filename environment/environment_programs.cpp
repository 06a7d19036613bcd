#include "environment/environment_programs.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "dispatch/dispatcher_logger.h"
#include "dispatch/path_rules.h"

namespace {

constexpr const wchar_t *kCommonFolderSuffix = L"\\Kovrane\\Printer Drivers\\Common";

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
    if (path_rules::HoldsQuote(folder) || path_rules::HoldsQuote(program)) return {};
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

std::vector<WCHAR> PackageProgramCommandLine(const PackageProgram &program, std::wstring_view folder,
                                             const wchar_t *folderLabel,
                                             const std::vector<std::wstring_view> &arguments,
                                             const kv::FunctionLog &log) {
    // A folder with a double quote cannot stand in the program's quoted
    // token: the quote would end it.
    if (path_rules::HoldsQuote(folder)) {
        log.Error(folderLabel, folder, L" holds a double quote, which a program path cannot.  ", program.Name(),
                  L" is not started.");
        return {};
    }
    std::wstring commandLine = ComposeProgramCommandLine(folder, program.fileName, arguments);
    if (commandLine.empty() || commandLine.size() >= program.commandLineChars) {
        log.Error(L"The command line of ", program.Name(), L" does not fit in ",
                  static_cast<uint32_t>(program.commandLineChars - 1), L" characters.  The program is not started.");
        return {};
    }
    std::vector<WCHAR> buffer(program.commandLineChars, L'\0');
    std::copy(commandLine.begin(), commandLine.end(), buffer.begin());
    return buffer;
}

bool RunPackageProgram(const PackageProgram &program, std::vector<WCHAR> &commandLine, const kv::FunctionLog &log) {
    ProgramOutcome outcome = RunProgram(commandLine);
    switch (outcome.run) {
        case ProgramRun::NotStarted:
            if (program.signedStartCode) {
                log.Error(L"CreateProcess failed with GetLastError code = ", static_cast<int32_t>(outcome.code));
            } else {
                log.Error(L"CreateProcess failed with GetLastError code = ", static_cast<uint32_t>(outcome.code));
            }
            return false;
        case ProgramRun::WaitFailed:
            log.Error(L"WaitForSingleObject failed with event code = ", static_cast<uint32_t>(outcome.code));
            return false;
        case ProgramRun::Ended: break;
    }
    log.DetailInfo(program.Name(), L" terminated normally.");
    return true;
}

bool SetupDriverRuntimeEnvironment(const TargetDriverDirectories &directories, LPCWSTR printerName) {
    std::shared_ptr<kv::Logger> logger = DispatcherLogger();
    kv::FunctionLog log(logger, "SetupDriverRuntimeEnvironment");
    std::wstring_view name = printerName != nullptr ? std::wstring_view(printerName) : std::wstring_view();
    std::vector<WCHAR> commandLine = PackageProgramCommandLine(
        kSetupProgram, directories.InstallFolder, L"The install folder ",
        {directories.CommonFolder, directories.InstallFolder, name}, log);
    return !commandLine.empty() && RunPackageProgram(kSetupProgram, commandLine, log);
}
