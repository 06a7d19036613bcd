// The package's two programs, "DriverEnvironmentSetup.exe" and
// "DriverEnvironmentCleanup.exe": started hidden from the package's folder,
// waited for up to two minutes, judged only by whether they ended in time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "environment/target_driver_directories.h"
#include "platform/win32.h"

// How long a program may run before its step counts as failed.
inline constexpr DWORD kEnvironmentProgramWaitMilliseconds = 120000;

// Runs the set-up program with the Common folder, the install folder and the
// printer's name; true when it ended within the wait, whatever its exit code.
bool SetupDriverRuntimeEnvironment(const TargetDriverDirectories &directories, LPCWSTR printerName);

// Program Files followed by "\Kovrane\Printer Drivers\Common", or empty text
// when Program Files cannot be found.
std::wstring GetCommonFolder();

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
