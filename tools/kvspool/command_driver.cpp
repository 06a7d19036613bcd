// kvspool driver install|list|remove
#include <cstdio>
#include <memory>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/driver_package.h"
#include "tools/kvspool/host_folder.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/json_out.h"
#include "tools/kvspool/printer_life.h"
#include "tools/kvspool/sample_package.h"
#include "tools/kvspool/spooler_calls.h"

namespace kvspool {

namespace {

// Installs, lists and removes printer drivers through the spooler helpers and prints the outcome.
// AddDriverCommand binds the command line to option objects held by shared pointers; the callbacks
// merely store a function in the selected command, and the work is done when that function is run.
// An installation gathers its file paths in layers, first defaults beside the program, then a
// package folder, then explicit options, and checks them before the spooler is asked for anything.
// Failures go through the shared report functions, whose result becomes the exit code.
struct InstallOptions {
    std::string name;
    std::string package;
    std::string config;
    std::string data;
    std::string driverFile;
    std::string helpFile;
    std::vector<std::string> dependentFiles;
};

int Install(const InstallOptions &options) {
    DriverFiles files;
    files.name = Widen(options.name);
    // The defaults are set first so that the later steps replace just what the user gave. With
    // --name alone, the dispatcher and the sample data file beside the program are installed.
    files.configFile = BesideProgram(kDispatcherFile);
    files.dataFile = BesideProgram(kSampleDataFile);
    files.driverFile = files.configFile;
    if (!options.package.empty()) {
        std::string problem;
        std::wstring folder = Widen(options.package);
        if (Outcome taken = TakeDriverPackage(folder, &files, &problem); !taken)
            return ReportFailure("cannot read the driver package " + Quoted(folder), taken);
        // A problem found in the package ends the command unless --data was given. In that case
        // the explicit data file takes over below, and the check for missing files still runs on
        // the final set.
        if (!problem.empty() && options.data.empty()) return ReportProblem(problem);
    }
    // Explicit options come after the package so that they win over it. Moving these lines above
    // the package step would let the folder's files replace what the user named.
    if (!options.config.empty()) files.configFile = UserFilePath(Widen(options.config));
    if (!options.data.empty()) files.dataFile = UserFilePath(Widen(options.data));
    // The default is taken from configFile after --config has been applied, so "--config my.dll"
    // without --driver-file makes my.dll both the configuration file and the driver file.
    files.driverFile = options.driverFile.empty() ? files.configFile : UserFilePath(Widen(options.driverFile));
    if (!options.helpFile.empty()) files.helpFile = UserFilePath(Widen(options.helpFile));
    // Dependent files are added to the list, not put in its place, so files already taken from a
    // package folder are kept.
    for (const std::string &file : options.dependentFiles) files.dependentFiles.push_back(UserFilePath(Widen(file)));

    // Checked before InstallDriver so that a mistyped path is reported by name, not as a general
    // spooler error, and nothing has been installed at that point.
    if (std::string missing = MissingDriverFile(files); !missing.empty())
        return ReportProblem("cannot install the driver " + Quoted(files.name) + ": " + missing);
    if (Outcome installed = InstallDriver(files); !installed)
        return ReportFailure("cannot install the driver " + Quoted(files.name), installed);
    std::printf("Installed the driver %s (Windows x64, version 3)\n", Quoted(files.name).c_str());
    std::printf("  configuration file  %s\n", Narrow(files.configFile).c_str());
    std::printf("  data file           %s\n", Narrow(files.dataFile).c_str());
    std::printf("  driver file         %s\n", Narrow(files.driverFile).c_str());
    if (!files.helpFile.empty()) std::printf("  help file           %s\n", Narrow(files.helpFile).c_str());
    for (const std::wstring &file : files.dependentFiles)
        std::printf("  dependent file      %s\n", Narrow(file).c_str());
    return kExitOk;
}

int List(bool json) {
    std::vector<DriverSummary> drivers;
    if (Outcome listed = ListDrivers(&drivers); !listed) return ReportFailure("cannot list the drivers", listed);
    // The JSON branch returns before the text output. With no drivers it prints an empty array and
    // not the sentence below, so a script can parse the output in either case.
    if (json) {
        JsonWriter out;
        out.BeginArray();
        for (const DriverSummary &driver : drivers) {
            out.BeginObject()
                .Member("name", Narrow(driver.name))
                .Member("environment", Narrow(driver.environment))
                .Member("version", driver.version)
                .Member("configFile", Narrow(driver.configFile))
                .Member("dataFile", Narrow(driver.dataFile))
                .Member("driverFile", Narrow(driver.driverPath))
                .EndObject();
        }
        out.EndArray().Print();
        return kExitOk;
    }
    if (drivers.empty()) std::printf("No printer drivers are installed.\n");
    for (const DriverSummary &driver : drivers) {
        std::printf("%s (%s, version %lu)\n", Quoted(driver.name).c_str(), Narrow(driver.environment).c_str(),
                    static_cast<unsigned long>(driver.version));
        std::printf("  configuration file  %s\n", Narrow(driver.configFile).c_str());
        std::printf("  data file           %s\n", Narrow(driver.dataFile).c_str());
        std::printf("  driver file         %s\n", Narrow(driver.driverPath).c_str());
    }
    return kExitOk;
}

int Remove(const std::string &name, bool keepFiles) {
    std::wstring driverName = Widen(name);
    if (Outcome removed = RemoveDriver(driverName, keepFiles); !removed) {
        // The failure is reported at once and its exit code kept, so the search for printers that
        // follows can add a hint but cannot change the result.
        int exit = ReportFailure("cannot remove the driver " + Quoted(driverName), removed);
        // Which printers hold it, so that the administrator knows what to change.
        std::vector<PrinterSummary> printers;
        std::string users;
        // The search makes sense just for the "in use" error. If the printers cannot be listed,
        // users stays empty and the hint is left out; the first error has already been printed.
        if (removed.code() == ERROR_PRINTER_DRIVER_IN_USE && ListPrinters(&printers)) {
            for (const PrinterSummary &printer : printers) {
                // Driver names are compared without regard to case, so a name typed as "my driver"
                // still finds the printers whose driver is recorded as "My Driver".
                if (_wcsicmp(printer.driver.c_str(), driverName.c_str()) == 0)
                    users += (users.empty() ? "" : ", ") + Quoted(printer.name);
            }
        }
        if (!users.empty())
            std::fprintf(stderr,
                         "kvspool: the printers that still use it: %s; delete them (kvspool printer delete) "
                         "or move them to another driver first\n",
                         users.c_str());
        return exit;
    }
    std::printf(
        "Removed the driver %s%s\n", Quoted(driverName).c_str(),
        keepFiles ? " (its files stay in the printer-driver directory)" : " and the files that no other driver uses");
    return kExitOk;
}

}  // namespace

void AddDriverCommand(CLI::App &app, SelectedCommand *selected) {
    CLI::App *driver = app.add_subcommand("driver", "Install, list and remove printer drivers");
    // Exactly one of the subcommands must follow, so "kvspool driver" alone is a usage error and
    // no callback is run.
    driver->require_subcommand(1);
    driver->footer(Examples({"kvspool driver list", "kvspool driver list --json"}));

    auto options = std::make_shared<InstallOptions>();
    CLI::App *install = driver->add_subcommand(
        "install",
        "Install a version-3 driver (AddPrinterDriverExW level 3); its files are copied into the "
        "printer-driver directory");
    install->add_option("--name", options->name, "The driver's name")->required();
    install->add_option("--driver-package", options->package,
                        "A driver package folder: its data file (*.GPD), and every other file as a dependent "
                        "file; the dispatcher from the folder, else from beside kvspool");
    install->add_option("--config", options->config,
                        "The configuration file (default: Kovrane_V3_Dispatch.dll beside kvspool)");
    install->add_option("--data", options->data, "The data file (default: KV3LABEL.GPD beside kvspool)");
    install->add_option("--driver-file", options->driverFile, "The driver file (default: the configuration file)");
    install->add_option("--help-file", options->helpFile, "The help file (optional)");
    install->add_option("--dependent", options->dependentFiles, "A dependent file (repeatable)");
    install->footer(Examples({"kvspool driver install --name \"Kovrane V3 Label Printer\"",
                              "kvspool driver install --name \"Kovrane V3 Label Printer\" --driver-package "
                              "build/linux/package",
                              "kvspool driver install --name \"My Driver\" --config ./Kovrane_V3_Dispatch.dll "
                              "--data ./KV3LABEL.GPD"}));
    install->callback([selected, options] { selected->run = [options] { return Install(*options); }; });

    // A shared bool instead of a local one: the flag is bound by reference and written during
    // parsing, and the stored function reads it after this function has returned. The value must
    // therefore be read inside the inner lambda, not when the callback is set up.
    auto json = std::make_shared<bool>(false);
    CLI::App *list = driver->add_subcommand("list", "List the installed drivers (EnumPrinterDriversW level 2)");
    list->add_flag("--json", *json, "Print a JSON array for scripts");
    list->footer(Examples({"kvspool driver list", "kvspool driver list --json"}));
    list->callback([selected, json] { selected->run = [json] { return List(*json); }; });

    struct RemoveOptions {
        std::string name;
        bool keepFiles = false;
    };
    auto removal = std::make_shared<RemoveOptions>();
    CLI::App *remove = driver->add_subcommand(
        "remove", "Remove a driver (DeletePrinterDriverExW); refused while a printer uses it");
    // The name is positional here, while "driver install" takes it as --name. Without --keep-files
    // the default of false is passed on, and the driver's unused files are removed with it.
    remove->add_option("name", removal->name, "The driver's name")->required();
    remove->add_flag("--keep-files", removal->keepFiles, "Leave the driver's files in the printer-driver directory");
    remove->footer(Examples({"kvspool driver remove \"Kovrane V3 Label Printer\""}));
    remove->callback(
        [selected, removal] { selected->run = [removal] { return Remove(removal->name, removal->keepFiles); }; });
}

}  // namespace kvspool
