// kvspool, the spooler host: plays the print spooler and the print UI
// against a machine, through the same Win32 calls an administrator's tools
// and the print UI make.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/machine.h"
#include "tools/kvspool/outcome.h"

namespace kvspool {

std::string Examples(std::initializer_list<const char *> lines) {
    std::string text = "\nExample" + std::string(lines.size() > 1 ? "s" : "") + ":";
    for (const char *line : lines) text += std::string("\n  ") + line;
    return text;
}

namespace {

int Run(int argc, char **argv) {
    CLI::App app("kvspool: the spooler host. Plays the print spooler and the print UI against a machine: "
                 "installs drivers, adds printers, and calls the drivers' configuration exports.",
                 "kvspool");
    app.require_subcommand(1);
    std::string machineFolder;
    app.add_option("--machine", machineFolder,
                   "The machine's folder (Linux); else KV_MACHINE, else ~/.local/share/kovrane/machine");
    app.footer(Examples({"kvspool demo", "kvspool --machine /tmp/m printer show \"Kovrane Label 1\"",
                         "kvspool <command> --help"}));

    SelectedCommand selected;
    AddDemoCommand(app, &selected);
    AddMachineCommand(app, &selected);
    AddDriverCommand(app, &selected);
    AddPrinterCommand(app, &selected);
    AddCallCommand(app, &selected);
    AddTicketCommand(app, &selected);
    AddPortCommand(app, &selected);
    AddRegistryCommand(app, &selected);
    AddEventsCommand(app, &selected);
    AddDebugViewCommand(app, &selected);
    AddLogFileCommand(app, &selected);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        return app.exit(error);
    }
    // The machine is fixed by the first Windows call, so it is chosen first.
    std::string problem;
    if (!ChooseMachine(machineFolder, &problem)) return ReportProblem(problem);
    if (!selected.run) return ReportProblem("no command given; see kvspool --help");
    return selected.run();
}

}  // namespace

}  // namespace kvspool

int main(int argc, char **argv) {
    try {
        return kvspool::Run(argc, argv);
    } catch (const std::exception &error) {
        return kvspool::ReportProblem(std::string("stopped: ") + error.what());
    }
}
