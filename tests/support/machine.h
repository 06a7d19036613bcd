// The test process's machine.
#pragma once

#include <string>
#include <vector>

namespace kvtest {

// Linux: points KV_MACHINE at a new temporary folder unless KV_MACHINE is
// already set (then that machine is used as it is). Windows: nothing.
void PrepareTestMachine();
// Removes the temporary machine made by PrepareTestMachine, unless
// KV_KEEP_MACHINE is set. Windows: nothing.
void RemoveTestMachine();
// The folder that holds the built modules and programs (on Linux a host
// folder, for the host side of a test only), and the separator of its paths.
std::wstring BinDir();
std::wstring BinSeparator();
// Where a Linux test machine keeps the copies of the built files it uses.
inline constexpr const wchar_t *kBuiltFilesFolder = L"C:\\Kovrane Build";
// A built file, as a Windows path the target's LoadLibraryW, CreateProcessW
// and file calls take: on Windows the file in BinDir(), on Linux its copy in
// kBuiltFilesFolder on the machine (made on first use).
std::wstring BinFile(const std::wstring &fileName);
// Copies a built file to a Windows path of the machine (its folder exists).
bool CopyBinFile(const std::wstring &fileName, const std::wstring &windowsTarget);

// Every file of the machine whose name holds `marker`, wherever a path could
// lead: all its drives (Windows: drive C:, down every folder but those below
// C:\Windows), and the folders outside the machine that a path can still
// reach (Linux: the host's /tmp; Wine: the host's /tmp through drive Z:, and
// the current folder). For tests that a hostile path wrote nothing anywhere.
std::vector<std::string> FilesMarked(const std::string &marker);

}  // namespace kvtest
