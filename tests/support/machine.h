// The test process's machine.
#pragma once

#include <string>

namespace kvtest {

// Linux: points KV_MACHINE at a new temporary folder unless KV_MACHINE is
// already set (then that machine is used as it is). Windows: nothing.
void PrepareTestMachine();
// Removes the temporary machine made by PrepareTestMachine, unless
// KV_KEEP_MACHINE is set. Windows: nothing.
void RemoveTestMachine();
// The folder that holds the built modules and programs.
std::wstring BinDir();
// A built file in BinDir(), as a path the target's LoadLibraryW and
// AddPrinterDriverExW take (a host path on Linux, a Windows path on Windows).
std::wstring BinFile(const std::wstring &fileName);
// Copies a built file to a Windows path of the machine (its folder exists).
bool CopyBinFile(const std::wstring &fileName, const std::wstring &windowsTarget);

}  // namespace kvtest
