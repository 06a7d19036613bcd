// The machine the host plays the spooler on. On Linux it is a folder (the
// machine root of the platform layer), chosen before the first Windows call;
// on Windows it is the machine the program runs on.
#pragma once

#include <string>

#include "platform/win32.h"
#include "tools/kvspool/outcome.h"

namespace kvspool {

// How a command uses the machine, which decides what folder it accepts.
enum class MachineUse {
    kExisting,  // a machine that is there, or an empty folder (the default machine is made on first use)
    kMake,      // `machine make`: a new or empty folder, or a machine
    kFresh,     // the demo: chooses and empties its machine itself
    kNone,      // help and completion: no Windows call
};

// Chooses the machine: `folder` from --machine when not empty, else
// KV_MACHINE, else the layer's default. Must run before any Windows call.
// False, with a problem text, when the target cannot use the choice or the
// folder is not one that `use` may work on: a folder the user named that is
// missing, or that holds no machine, is refused rather than made a machine
// of, so that no command fills or empties a folder of the user's.
bool ChooseMachine(const std::string &folder, MachineUse use, std::string *problem);

// A fresh machine for the demo: the chosen machine, emptied, or (when none
// was chosen) a demo machine in the current folder, made anew. Only a
// machine, a new folder or an empty one is accepted. Must run before any
// Windows call.
bool PrepareFreshMachine(std::string *problem);

// Empties the chosen machine: removes its drive and its store, and nothing
// else of the folder (the layer makes them anew on first use). Must run
// before any Windows call.
bool ResetMachine(std::string *problem);

// "/home/x/m (from --machine)", "this Windows machine", ...
std::string DescribeMachine();
// The global option that points a later command at this machine
// ("--machine /x/m "), or nothing where the machine needs no choosing.
std::string MachineArgument();
// The lines of `kvspool machine show` that only the target knows.
void PrintMachineDetails();

// Copies a file of the host (for example a module built beside the
// program) to a path on the machine.
Outcome ImportHostFile(const std::wstring &hostPath, const std::wstring &machinePath);

}  // namespace kvspool
