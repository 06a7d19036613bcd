// kvspool demo: a label printer on a fresh machine, from the driver's
// installation to the configuration exports the print UI calls, told step
// by step.
#include <cstdio>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/export_account.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/machine.h"
#include "tools/kvspool/printer_account.h"
#include "tools/kvspool/sample_package.h"
#include "tools/kvspool/spooler_calls.h"

namespace kvspool {

namespace {

constexpr int kSteps = 6;

void Step(int number, const std::string &title) { std::printf("\n[%d/%d] %s\n", number, kSteps, title.c_str()); }

// The build's files that the demo installs, all beside kvspool.
struct BuiltFiles {
    std::wstring dispatcher = BesideProgram(kDispatcherFile);
    std::wstring configModule = BesideProgram(kConfigModuleFile);
    std::wstring dataFile = BesideProgram(kSampleDataFile);
};

bool CheckBuiltFiles(const BuiltFiles &files, std::string *problem) {
    for (const std::wstring *file : {&files.dispatcher, &files.configModule, &files.dataFile}) {
        if (HostFileExists(*file)) continue;
        *problem = Narrow(*file) + " is missing; build the kvdispatch, kvsampleconfig and kvspool targets";
        return false;
    }
    return true;
}

// What an earlier demo left on a machine that cannot be made anew.
Outcome RemoveEarlierDemoPrinter() {
    kv::unique_hprinter earlier;
    Outcome opened = OpenPrinterByName(kSamplePrinterName, PRINTER_ACCESS_USE, &earlier);
    if (!opened) return Outcome::Ok();  // no such printer: nothing to remove
    earlier.reset();
    std::printf("  (removing the printer %s of an earlier demo)\n", Quoted(kSamplePrinterName).c_str());
    return DeletePrinterByName(kSamplePrinterName);
}

int InstallTheDriver(const BuiltFiles &built) {
    Step(1, "Install the driver " + Quoted(kSampleDriverName));
    DriverFiles files;
    files.name = kSampleDriverName;
    files.configFile = built.dispatcher;
    files.dataFile = built.dataFile;
    files.driverFile = built.dispatcher;
    const std::string what = "step 1, installing the driver";
    std::wstring driverDirectory;
    if (Outcome read = GetDriverDirectory(&driverDirectory); !read) return ReportFailure(what, read);
    if (Outcome installed = InstallDriver(files); !installed) return ReportFailure(what, installed);
    std::printf("  AddPrinterDriverExW level 3 copied the package's files to %s\\3:\n", Narrow(driverDirectory).c_str());
    std::printf("    configuration file  %s  (the dispatcher)\n", Narrow(kDispatcherFile).c_str());
    std::printf("    data file           %s\n", Narrow(kSampleDataFile).c_str());
    std::printf("    driver file         %s\n", Narrow(kDispatcherFile).c_str());
    return kExitOk;
}

int AddThePrinter(kv::unique_hprinter *printer) {
    Step(2, "Add the printer " + Quoted(kSamplePrinterName));
    const std::string what = "step 2, adding the printer";
    if (Outcome removed = RemoveEarlierDemoPrinter(); !removed) return ReportFailure(what, removed);
    if (Outcome added = AddLocalPrinter(kSamplePrinterName, kSampleDriverName, L"FILE:", L"winprint", printer);
        !added)
        return ReportFailure(what, added);
    std::printf("  AddPrinterW level 2: driver %s, port FILE:, print processor winprint\n",
                Quoted(kSampleDriverName).c_str());
    return kExitOk;
}

int PlaceThePackage(const BuiltFiles &built, HANDLE printer) {
    Step(3, "Put the driver package in place");
    std::printf("  (the driver-environment set-up will do this when a printer is initialised; in this\n"
                "  version the host does it, so that the dispatcher finds the package)\n");
    const std::string what = "step 3, putting the package in place";
    std::wstring folder;
    if (Outcome found = InstallFolderPath(kSampleInstallFolder, &folder); !found) return ReportFailure(what, found);
    int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS)
        return ReportFailure(what, Outcome::Failed("SHCreateDirectoryExW", static_cast<DWORD>(made)));
    std::wstring module = folder + L"\\" + kConfigModuleFile;
    if (Outcome copied = ImportHostFile(built.configModule, module); !copied) return ReportFailure(what, copied);
    std::printf("  copied %s to %s\n", Narrow(kConfigModuleFile).c_str(), Narrow(folder).c_str());
    if (Outcome written = WritePrinterData(printer, MakeStringValue(kDriverPackageValue, folder)); !written)
        return ReportFailure(what, written);
    std::printf("  SetPrinterDataW %s = %s (REG_SZ)\n", Quoted(kDriverPackageValue).c_str(), Quoted(folder).c_str());
    return kExitOk;
}

int CallTheExports(ConfiguredPrinter *configured) {
    Step(4, "Load the dispatcher, as the print UI does");
    std::string failedStep;
    if (Outcome opened = OpenConfiguredPrinter(kSamplePrinterName, configured, &failedStep); !opened)
        return ReportFailure("step 4, " + failedStep, opened);
    std::printf("  LoadLibraryW %s (the driver's configuration file)\n",
                Quoted(configured->dispatcher.path()).c_str());

    Step(5, "Call the configuration exports through the dispatcher");
    const DispatcherModule &dispatcher = configured->dispatcher;
    const CallTarget &target = configured->target;
    std::vector<ExportCall> calls;
    calls.push_back(CallDevQueryPrintEx(dispatcher, target));
    for (WORD capability : {DC_PAPERNAMES, DC_ENUMRESOLUTIONS, DC_VERSION, DC_COPIES})
        calls.push_back(CallDrvDeviceCapabilities(dispatcher, target, capability));
    for (ExportCall &call : CallDrvConvertDevModeDefault(dispatcher, target)) calls.push_back(std::move(call));
    for (ExportCall &call : CallDrvDocumentPropertySheets(dispatcher, target)) calls.push_back(std::move(call));
    calls.push_back(CallDrvDocumentEvent(dispatcher, target, DOCUMENTEVENT_STARTDOC));
    calls.push_back(CallDrvDocumentEvent(dispatcher, target, DOCUMENTEVENT_ENDDOC));
    for (const ExportCall &call : calls) PrintExportCall(call);
    return kExitOk;
}

int ShowThePrinterData(HANDLE printer) {
    Step(6, "The printer's data");
    std::vector<PrinterDataValue> values;
    if (Outcome listed = ListPrinterData(printer, &values); !listed)
        return ReportFailure("step 6, listing the printer data", listed);
    // A spooler that lists nothing (Wine's does so) still answers for the
    // value the demo wrote.
    if (values.empty()) {
        PrinterDataValue package;
        if (Outcome read = ReadPrinterData(printer, kDriverPackageValue, &package); !read)
            return ReportFailure("step 6, reading the printer data", read);
        values.push_back(package);
    }
    for (const PrinterDataValue &value : values) {
        std::printf("  %-20s %-12s %s\n", Quoted(value.name).c_str(), RegistryTypeName(value.type),
                    FormatValueData(value).c_str());
    }
    std::string machine = MachineArgument();
    std::printf("\nWhere to look next:\n");
    std::printf("  kvspool %sprinter show \"Kovrane Label 1\"\n", machine.c_str());
    std::printf("  kvspool %scall DrvDeviceCapabilities \"Kovrane Label 1\" papersize\n", machine.c_str());
    std::printf("  kvspool %sdriver list\n", machine.c_str());
    std::printf("  kvspool %smachine show\n", machine.c_str());
    return kExitOk;
}

int Demo() {
    // The machine is made anew before the first Windows call fixes it.
    std::string problem;
    if (!PrepareFreshMachine(&problem)) return ReportProblem("cannot prepare the demo machine: " + problem);
    BuiltFiles built;
    if (!CheckBuiltFiles(built, &problem)) return ReportProblem(problem);
    std::printf("kvspool demo: a label printer from its driver's installation to its configuration calls\n");
    std::printf("Machine: %s\n", DescribeMachine().c_str());

    if (int exit = InstallTheDriver(built); exit != kExitOk) return exit;
    kv::unique_hprinter printer;
    if (int exit = AddThePrinter(&printer); exit != kExitOk) return exit;
    if (int exit = PlaceThePackage(built, printer.get()); exit != kExitOk) return exit;
    ConfiguredPrinter configured;
    if (int exit = CallTheExports(&configured); exit != kExitOk) return exit;
    return ShowThePrinterData(printer.get());
}

}  // namespace

void AddDemoCommand(CLI::App &app, SelectedCommand *selected) {
    CLI::App *demo = app.add_subcommand(
        "demo", "Install the sample label-printer driver on a fresh machine, add a printer and call its "
                "configuration exports through the dispatcher, telling each step. Without --machine or "
                "KV_MACHINE the machine is ./kvspool-demo-machine, made anew; a given machine is emptied first.");
    demo->footer(Examples({"kvspool demo", "kvspool --machine /tmp/demo-machine demo"}));
    demo->callback([selected] { selected->run = Demo; });
}

}  // namespace kvspool
