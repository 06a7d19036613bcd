// The host's commands. Each Add*Command registers a sub-command on the
// program's command line; when the user chose it, parsing leaves its work
// in `selected`, which the program runs once the machine is chosen.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/kvspool/machine.h"

namespace kvspool {

struct SelectedCommand {
    std::function<int()> run;
    MachineUse machineUse = MachineUse::kExisting;
};

void AddMachineCommand(CLI::App &app, SelectedCommand *selected);
void AddDriverCommand(CLI::App &app, SelectedCommand *selected);
void AddPrinterCommand(CLI::App &app, SelectedCommand *selected);
void AddCallCommand(CLI::App &app, SelectedCommand *selected);
void AddDemoCommand(CLI::App &app, SelectedCommand *selected);
// Viewers and the registry.
void AddRegistryCommand(CLI::App &app, SelectedCommand *selected);
void AddEventsCommand(CLI::App &app, SelectedCommand *selected);
void AddDebugViewCommand(CLI::App &app, SelectedCommand *selected);
void AddLogFileCommand(CLI::App &app, SelectedCommand *selected);
// Ports of the port monitor, and the print-ticket provider.
void AddPortCommand(CLI::App &app, SelectedCommand *selected);
void AddTicketCommand(CLI::App &app, SelectedCommand *selected);
// Why a printer's configuration calls fail.
void AddDoctorCommand(CLI::App &app, SelectedCommand *selected);

// The print-ticket provider of a printer's driver, its methods called as the
// ticket command calls them ("versions", "bind", "namespace", "validate",
// ...); returns the command's exit code.
int CallPrintTicketProvider(const std::wstring &printerName, const std::vector<std::string> &methods);

// "Example:\n  kvspool ..." lines for a command's --help.
std::string Examples(std::initializer_list<const char *> lines);

}  // namespace kvspool
