// kvspool driver install|list
#include <cstdio>
#include <memory>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/sample_package.h"
#include "tools/kvspool/spooler_calls.h"

namespace kvspool {

namespace {

struct InstallOptions {
    std::string name;
    std::string config;
    std::string data;
    std::string driverFile;
    std::string helpFile;
    std::vector<std::string> dependentFiles;
};

int Install(const InstallOptions &options) {
    DriverFiles files;
    files.name = Widen(options.name);
    files.configFile = options.config.empty() ? BesideProgram(kDispatcherFile) : Widen(options.config);
    files.dataFile = options.data.empty() ? BesideProgram(kSampleDataFile) : Widen(options.data);
    files.driverFile = options.driverFile.empty() ? files.configFile : Widen(options.driverFile);
    files.helpFile = Widen(options.helpFile);
    for (const std::string &file : options.dependentFiles) files.dependentFiles.push_back(Widen(file));

    if (Outcome installed = InstallDriver(files); !installed)
        return ReportFailure("cannot install the driver " + Quoted(files.name), installed);
    std::printf("Installed the driver %s (Windows x64, version 3)\n", Quoted(files.name).c_str());
    std::printf("  configuration file  %s\n", Narrow(files.configFile).c_str());
    std::printf("  data file           %s\n", Narrow(files.dataFile).c_str());
    std::printf("  driver file         %s\n", Narrow(files.driverFile).c_str());
    return kExitOk;
}

int List() {
    std::vector<DriverSummary> drivers;
    if (Outcome listed = ListDrivers(&drivers); !listed) return ReportFailure("cannot list the drivers", listed);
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

}  // namespace

void AddDriverCommand(CLI::App &app, SelectedCommand *selected) {
    CLI::App *driver = app.add_subcommand("driver", "Install and list printer drivers");
    driver->require_subcommand(1);
    driver->footer(Examples({"kvspool driver list"}));

    auto options = std::make_shared<InstallOptions>();
    CLI::App *install = driver->add_subcommand(
        "install", "Install a version-3 driver (AddPrinterDriverExW level 3); its files are copied into the "
                   "printer-driver directory");
    install->add_option("--name", options->name, "The driver's name")->required();
    install->add_option("--config", options->config,
                        "The configuration file (default: Kovrane_V3_Dispatch.dll beside kvspool)");
    install->add_option("--data", options->data, "The data file (default: KV3LABEL.GPD beside kvspool)");
    install->add_option("--driver-file", options->driverFile, "The driver file (default: the configuration file)");
    install->add_option("--help-file", options->helpFile, "The help file (optional)");
    install->add_option("--dependent", options->dependentFiles, "A dependent file (repeatable)");
    install->footer(Examples({"kvspool driver install --name \"Kovrane V3 Label Printer\"",
                              "kvspool driver install --name \"My Driver\" --config ./Kovrane_V3_Dispatch.dll "
                              "--data ./KV3LABEL.GPD"}));
    install->callback([selected, options] { selected->run = [options] { return Install(*options); }; });

    CLI::App *list = driver->add_subcommand("list", "List the installed drivers (EnumPrinterDriversW level 2)");
    list->footer(Examples({"kvspool driver list"}));
    list->callback([selected] { selected->run = List; });
}

}  // namespace kvspool
