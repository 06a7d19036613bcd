// kvspool machine make|show|reset
#include <cstdio>
#include <memory>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/json_out.h"
#include "tools/kvspool/machine.h"
#include "tools/kvspool/spooler_calls.h"

namespace kvspool {

namespace {

// The machine is made by the first Windows call on it (its folders, the
// printer-driver directory and the store); making it is asking it for its
// folders once.
int MakeMachine() {
    WCHAR windows[MAX_PATH] = {};
    if (GetWindowsDirectoryW(windows, MAX_PATH) == 0)
        return ReportFailure("cannot make the machine", Outcome::LastError("GetWindowsDirectoryW"));
    std::wstring driverDirectory;
    // The driver directory and the registry are asked for as well, so that the machine is called
    // ready only after each of them has answered. The first failure ends the command, with a
    // shared heading and the error of the step that failed.
    if (Outcome read = GetDriverDirectory(&driverDirectory); !read)
        return ReportFailure("cannot make the machine", read);
    kv::unique_hkey system;
    // Registry functions return their error code and do not report it through GetLastError, so the
    // returned value is passed on; Outcome::LastError could pick up the error of some earlier
    // call.
    if (LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM", 0, KEY_READ, system.put());
        opened != ERROR_SUCCESS)
        return ReportFailure("cannot make the machine", Outcome::Failed("RegOpenKeyExW", static_cast<DWORD>(opened)));
    std::printf("Machine %s is ready: %s, the printer-driver directory %s, the registry and the event log.\n",
                DescribeMachine().c_str(), Narrow(windows).c_str(), Narrow(driverDirectory).c_str());
    return kExitOk;
}

// All values are gathered before the JSON object is begun, so a failure on the way leaves no
// half-written object on the standard output.
int ShowMachine(bool json) {
    // In text form the machine is named first, so that a failure in one of the steps below still
    // follows a line saying which machine was asked.
    if (!json) std::printf("Machine: %s\n", DescribeMachine().c_str());
    WCHAR windows[MAX_PATH] = {};
    if (GetWindowsDirectoryW(windows, MAX_PATH) == 0)
        return ReportFailure("cannot read the Windows folder", Outcome::LastError("GetWindowsDirectoryW"));
    WCHAR system[MAX_PATH] = {};
    if (GetSystemDirectoryW(system, MAX_PATH) == 0)
        return ReportFailure("cannot read the system folder", Outcome::LastError("GetSystemDirectoryW"));
    WCHAR programFiles[MAX_PATH] = {};
    // Unlike the two calls above, which return a length, this one returns a truth value. FALSE
    // asks for the path without creating the folder.
    if (!SHGetSpecialFolderPathW(nullptr, programFiles, CSIDL_PROGRAM_FILES, FALSE))
        return ReportFailure("cannot read the Program Files folder", Outcome::LastError("SHGetSpecialFolderPathW"));
    std::wstring driverDirectory;
    if (Outcome read = GetDriverDirectory(&driverDirectory); !read)
        return ReportFailure("cannot read the printer-driver directory", read);
    // Both lists are fetched in full although only their sizes are shown. A listing that fails
    // ends the command, so a count of 0 means an empty list and not an unanswered question.
    std::vector<DriverSummary> drivers;
    if (Outcome listed = ListDrivers(&drivers); !listed) return ReportFailure("cannot list the drivers", listed);
    std::vector<PrinterSummary> printers;
    if (Outcome listed = ListPrinters(&printers); !listed) return ReportFailure("cannot list the printers", listed);

    if (json) {
        JsonWriter out;
        out.BeginObject()
            .Member("machine", DescribeMachine())
            .Member("windowsFolder", Narrow(windows))
            .Member("systemFolder", Narrow(system))
            .Member("programFiles", Narrow(programFiles))
            .Member("printerDrivers", Narrow(driverDirectory))
            .Member("drivers", static_cast<long long>(drivers.size()))
            .Member("printers", static_cast<long long>(printers.size()))
            .EndObject()
            .Print();
        return kExitOk;
    }
    PrintMachineDetails();
    std::printf("  Windows folder:      %s\n", Narrow(windows).c_str());
    std::printf("  system folder:       %s\n", Narrow(system).c_str());
    std::printf("  Program Files:       %s\n", Narrow(programFiles).c_str());
    std::printf("  printer drivers:     %s\n", Narrow(driverDirectory).c_str());
    std::printf("  drivers installed:   %zu\n", drivers.size());
    std::printf("  printers:            %zu\n", printers.size());
    return kExitOk;
}

int ResetTheMachine() {
    std::string problem;
    // The reason comes back as text and not as a Windows error code, hence ReportProblem where the
    // other commands here use ReportFailure.
    if (!ResetMachine(&problem)) return ReportProblem("cannot reset the machine: " + problem);
    std::printf("Machine %s is empty; it is made anew on first use.\n", DescribeMachine().c_str());
    return kExitOk;
}

}  // namespace

void AddMachineCommand(CLI::App &app, SelectedCommand *selected) {
    CLI::App *machine = app.add_subcommand("machine", "Make, show or reset the machine the host works on");
    // A bare "machine" has no callback that would set a run function, so the parser demands
    // exactly one of the subcommands.
    machine->require_subcommand(1);
    machine->footer(Examples(
        {"kvspool --machine /tmp/m machine make", "kvspool machine show", "kvspool --machine /tmp/m machine reset"}));

    CLI::App *make = machine->add_subcommand(
        "make", "Make the machine (its folders, printer-driver directory, registry and event log) if it is new");
    make->footer(Examples({"kvspool --machine /tmp/m machine make"}));
    make->callback([selected] {
        selected->run = MakeMachine;
        // Of the three subcommands only this one sets machineUse besides run; show and reset leave
        // it as it was. Both fields are merely stored during parsing, and MakeMachine does its
        // work when run is called.
        selected->machineUse = MachineUse::kMake;
    });

    CLI::App *show = machine->add_subcommand("show", "Show the machine's folders, drivers and printers");
    // The parser keeps a reference to the flag and writes to it after this function has returned,
    // so the flag cannot be a local variable. The callback and then the run function each hold a
    // copy of the pointer, and the value is read only when ShowMachine is called.
    auto json = std::make_shared<bool>(false);
    show->add_flag("--json", *json,
                   "Print one JSON object: the machine, its folders, the numbers of drivers and printers");
    show->footer(Examples({"kvspool --machine /tmp/m machine show", "kvspool machine show --json"}));
    show->callback([selected, json] { selected->run = [json] { return ShowMachine(*json); }; });

    CLI::App *reset = machine->add_subcommand(
        "reset",
        "Empty the machine: its drive and its store (registry, event log); only a folder that is a "
        "kvspool machine, and nothing else in it");
    reset->footer(Examples({"kvspool --machine /tmp/m machine reset"}));
    // ResetTheMachine takes no arguments, so it is stored directly; show needs a lambda to carry
    // its flag.
    reset->callback([selected] { selected->run = ResetTheMachine; });
}

}  // namespace kvspool
