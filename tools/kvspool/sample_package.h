// The sample driver package the host installs, and where the host finds
// the files of the build: beside its own program, as a driver package's
// files lie beside each other.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"
#include "tools/kvspool/outcome.h"
#include "tools/kvspool/spooler_calls.h"

namespace kvspool {

inline constexpr const wchar_t *kDispatcherFile = L"Kovrane_V3_Dispatch.dll";
inline constexpr const wchar_t *kConfigModuleFile = L"Kovrane_V3_Config.dll";
inline constexpr const wchar_t *kSampleDataFile = L"KV3LABEL.GPD";
inline constexpr const wchar_t *kSampleDriverName = L"Kovrane V3 Label Printer";
inline constexpr const wchar_t *kSamplePrinterName = L"Kovrane Label 1";
// Relative to Program Files, as the data file's "InstallFolder" names it.
inline constexpr const wchar_t *kSampleInstallFolder = L"Kovrane\\Label Printer";
inline constexpr const wchar_t *kDriverPackageValue = L"DriverPackage";

// The folder of the running program, in the target's own form.
std::wstring ProgramFolder();
// A file beside the running program.
std::wstring BesideProgram(const std::wstring &file);
// The package's install folder: Program Files, a backslash, `relative`.
Outcome InstallFolderPath(const std::wstring &relative, std::wstring *folder);
// True when a file of the host (beside the program) exists.
bool HostFileExists(const std::wstring &path);
// "the configuration file /x/y.dll does not exist" for the first file of
// the host that a driver's installation names and that is missing; empty
// when every one is there. Paths on the machine (C:\...) are the spooler's
// to find.
std::string MissingDriverFile(const DriverFiles &files);

// The built sample package: the folder "package" beside the program's own
// folder (the build's layout), or inside it. Empty when neither holds the
// package's data file.
std::wstring SamplePackageFolder();
// The package's files that the driver brings as dependent files, so that
// the printer-driver directory holds what its printers' set-up deploys.
const std::vector<std::wstring> &SamplePackageDependentFiles();
// The sample driver as installed from `packageFolder`: the dispatcher (beside
// the program) as driver and configuration file, the package's data file
// and its dependent files.
DriverFiles SampleDriverFiles(const std::wstring &packageFolder);

}  // namespace kvspool
