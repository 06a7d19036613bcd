// The package's two programs, "DriverEnvironmentSetup.exe" and
// "DriverEnvironmentCleanup.exe": started hidden from the package's folder,
// waited for up to two minutes, judged only by whether they ended in time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "environment/target_driver_directories.h"
#include "logging/log_message.h"
#include "platform/win32.h"

// How long a program may run before its step counts as failed.
inline constexpr DWORD kEnvironmentProgramWaitMilliseconds = 120000;

// One of the package's programs and what its records say of it.
struct PackageProgram {
    // Its file in the package's folder, "<name>.exe".
    const wchar_t *fileName;
    // Its command line's buffer, terminator included.
    size_t commandLineChars;
    // Whether its start-failure record gives the system error code as a
    // signed number (the set-up program's record) or as an unsigned one.
    bool signedStartCode;

    // The name its records give it: the file's name without ".exe".
    std::wstring_view Name() const {
        std::wstring_view file(fileName);
        return file.substr(0, file.size() - 4);
    }
};

inline constexpr PackageProgram kSetupProgram = {L"DriverEnvironmentSetup.exe", 512, true};
inline constexpr PackageProgram kCleanupProgram = {L"DriverEnvironmentCleanup.exe", 1024, false};

// Runs the set-up program with the Common folder, the install folder and the
// printer's name; true when it ended within the wait, whatever its exit code.
bool SetupDriverRuntimeEnvironment(const TargetDriverDirectories &directories, LPCWSTR printerName);

// Program Files followed by "\Kovrane\Printer Drivers\Common", or empty text
// when Program Files cannot be found.
std::wstring GetCommonFolder();

// The program's command line, "<folder>\<file>" and the arguments, in a
// writable buffer of its size. Empty, with an Error record under `log`, when
// the folder holds a double quote (named as `folderLabel` then the folder)
// or the line does not fit.
std::vector<WCHAR> PackageProgramCommandLine(const PackageProgram &program, std::wstring_view folder,
                                             const wchar_t *folderLabel,
                                             const std::vector<std::wstring_view> &arguments,
                                             const kv::FunctionLog &log);

// Starts the command line's program hidden, with the caller's environment
// and folder, and waits for it; true when it ended within the wait. Writes
// how it ended, or why it did not start or could not be waited for, under
// `log`. A program still running after the wait is left running.
bool RunPackageProgram(const PackageProgram &program, std::vector<WCHAR> &commandLine, const kv::FunctionLog &log);

// Appends one argument, between double quotes, so that the program's
// CommandLineToArgvW (or C runtime) gives back exactly `field`: backslashes
// in front of a quote and at the end are doubled, and a quote becomes \".
// A field with neither stands between its quotes as it is.
void AppendQuotedArgument(std::wstring &commandLine, std::wstring_view field);

// "<folder>\<program>" between quotes, then each argument quoted, separated
// by one space. Empty when the program's path holds a double quote, which no
// Windows path can hold and no quoting can carry in a program's name.
std::wstring ComposeProgramCommandLine(std::wstring_view folder, std::wstring_view program,
                                       const std::vector<std::wstring_view> &arguments);
