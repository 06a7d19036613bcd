// The Windows machine: the one the program runs on. There is no machine to
// choose or to make anew; the demo reuses its names and removes what an
// earlier demo left.
#include <cstdio>

#include "tools/kvspool/machine.h"

namespace kvspool {

bool ChooseMachine(const std::string &folder, MachineUse, std::string *problem) {
    if (folder.empty()) return true;
    *problem = "--machine is for the Linux platform layer; on Windows the host works on this machine";
    return false;
}

bool PrepareFreshMachine(std::string *problem) { return true; }

bool ResetMachine(std::string *problem) {
    *problem = "a Windows machine cannot be reset by kvspool; delete printers and drivers one by one";
    return false;
}

std::string DescribeMachine() { return "this Windows machine"; }

std::string MachineArgument() { return ""; }

void PrintMachineDetails() {}

Outcome ImportHostFile(const std::wstring &hostPath, const std::wstring &machinePath) {
    if (!CopyFileW(hostPath.c_str(), machinePath.c_str(), FALSE)) return Outcome::LastError("CopyFileW");
    return Outcome::Ok();
}

}  // namespace kvspool
