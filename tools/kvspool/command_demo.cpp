// kvspool demo: a label printer's whole life on a fresh machine, through the
// spooler calls an administrator's tools make: the driver installed from the
// sample package, the printer added (the spooler initialises it, and the
// dispatcher sets its driver environment up), used through the configuration
// exports, hidden for an upgrade of its driver and brought back, and deleted
// (the environment cleaned up). Each step tells what it did and shows what
// the dispatcher wrote to the event log meanwhile.
#include <cstdio>

#include "samples/programs/program_support.h"
#include "tools/kvspool/commands.h"
#include "tools/kvspool/dispatcher_records.h"
#include "tools/kvspool/export_account.h"
#include "tools/kvspool/host_folder.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/machine.h"
#include "tools/kvspool/printer_account.h"
#include "tools/kvspool/printer_life.h"
#include "tools/kvspool/sample_package.h"
#include "tools/kvspool/spooler_calls.h"

namespace kvspool {

namespace {

constexpr int kSteps = 7;
constexpr DWORD kUpgradeMark = PRINTER_ATTRIBUTE_HIDDEN | PRINTER_ATTRIBUTE_WORK_OFFLINE;

// Starts a step; the event log's end now, so that the step can show the
// records written while it ran.
DWORD Step(int number, const std::string &title) {
    std::printf("\n[%d/%d] %s\n", number, kSteps, title.c_str());
    return NewestEventRecord();
}

bool CheckBuiltFiles(const std::wstring &packageFolder, std::string *problem) {
    if (packageFolder.empty()) {
        *problem = "the sample package (" + Narrow(ProgramFolder()) +
                   "/../package) is missing; build the kvsamplepackage and kvspool targets";
        return false;
    }
    DriverFiles files = SampleDriverFiles(packageFolder);
    std::vector<const std::wstring *> needed = {&files.driverFile, &files.dataFile};
    for (const std::wstring &file : files.dependentFiles) needed.push_back(&file);
    for (const std::wstring *file : needed) {
        if (HostFileExists(*file)) continue;
        *problem = Narrow(*file) + " is missing; build the kvdispatch, kvsamplepackage and kvspool targets";
        return false;
    }
    return true;
}

std::wstring CommonFolder() {
    std::wstring folder;
    InstallFolderPath(L"Kovrane\\Printer Drivers\\Common", &folder);
    return folder;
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

int InstallTheDriver(const std::wstring &packageFolder) {
    Step(1, "Install the driver " + Quoted(kSampleDriverName) + " from the sample package");
    const std::string what = "step 1, installing the driver";
    std::wstring driverDirectory;
    if (Outcome read = GetDriverDirectory(&driverDirectory); !read) return ReportFailure(what, read);
    DriverFiles files = SampleDriverFiles(packageFolder);
    if (Outcome installed = InstallDriver(files); !installed) return ReportFailure(what, installed);
    std::printf("  package folder %s\n", Narrow(packageFolder).c_str());
    std::printf("  AddPrinterDriverExW level 3 copied the package's files to %s\\3:\n", Narrow(driverDirectory).c_str());
    std::printf("    configuration file  %s  (the dispatcher)\n", Narrow(kDispatcherFile).c_str());
    std::printf("    driver file         %s\n", Narrow(kDispatcherFile).c_str());
    std::printf("    data file           %s  (its InstallFolder: %s)\n", Narrow(kSampleDataFile).c_str(),
                Narrow(kSampleInstallFolder).c_str());
    for (const std::wstring &file : SamplePackageDependentFiles())
        std::printf("    dependent file      %s\n", Narrow(file).c_str());
    return kExitOk;
}

// The printer's environment as its set-up left it: the package value, the
// install folder's files and the set-up program's record.
void ShowTheEnvironment(HANDLE printer) {
    PrinterDataValue package;
    if (ReadPrinterData(printer, kDriverPackageValue, &package)) {
        std::printf("  printer data %s = %s\n", Quoted(kDriverPackageValue).c_str(), FormatValueData(package).c_str());
    } else {
        std::printf("  printer data %s is not set\n", Quoted(kDriverPackageValue).c_str());
    }
    std::wstring installFolder;
    InstallFolderPath(kSampleInstallFolder, &installFolder);
    std::vector<FolderEntry> entries;
    if (ListFolder(installFolder, false, &entries)) {
        std::printf("  install folder %s:\n", Narrow(installFolder).c_str());
        for (const FolderEntry &entry : entries) {
            if (entry.isFolder) continue;
            std::printf("    %-30s %8llu bytes\n", Narrow(entry.relativePath).c_str(),
                        static_cast<unsigned long long>(entry.bytes));
        }
    }
    std::wstring record = sample_program::InstalledFolder(CommonFolder()) + L"\\" +
                          sample_program::PrinterFileName(kSamplePrinterName);
    std::vector<std::wstring> lines = sample_program::ReadLines(record);
    if (lines.empty()) {
        std::printf("  no record of the set-up program at %s\n", Narrow(record).c_str());
        return;
    }
    std::printf("  the set-up program's record %s:\n", Narrow(record).c_str());
    for (const std::wstring &line : lines) std::printf("    %s\n", Narrow(line).c_str());
}

int AddThePrinter(kv::unique_hprinter *printer, int step, const std::string &title) {
    DWORD since = Step(step, title);
    const std::string what = "step " + std::to_string(step) + ", adding the printer";
    if (Outcome removed = RemoveEarlierDemoPrinter(); !removed) return ReportFailure(what, removed);
    if (Outcome added = AddLocalPrinter(kSamplePrinterName, kSampleDriverName, L"FILE:", L"winprint", printer);
        !added) {
        PrintDispatcherRecordsSince(since);
        return ReportFailure(what, added);
    }
    std::printf("  AddPrinterW level 2: driver %s, port FILE:, print processor winprint\n",
                Quoted(kSampleDriverName).c_str());
    std::printf("  the spooler sent PRINTER_EVENT_INITIALIZE to the dispatcher, which set the driver\n"
                "  environment up before the configuration module heard of the printer:\n");
    ShowTheEnvironment(printer->get());
    PrintDispatcherRecordsSince(since);
    return kExitOk;
}

int UseThePrinter() {
    Step(3, "Use the printer: the configuration exports, as the print UI calls them");
    ConfiguredPrinter configured;
    std::string failedStep;
    if (Outcome opened = OpenConfiguredPrinter(kSamplePrinterName, &configured, &failedStep); !opened)
        return ReportFailure("step 3, " + failedStep, opened);
    std::printf("  LoadLibraryW %s (the driver's configuration file)\n",
                Quoted(configured.dispatcher.path()).c_str());
    const DispatcherModule &dispatcher = configured.dispatcher;
    const CallTarget &target = configured.target;
    std::vector<ExportCall> calls;
    calls.push_back(CallDevQueryPrintEx(dispatcher, target));
    for (WORD capability : {DC_PAPERNAMES, DC_ENUMRESOLUTIONS, DC_VERSION, DC_COPIES})
        calls.push_back(CallDrvDeviceCapabilities(dispatcher, target, capability));
    for (ExportCall &call : CallDrvConvertDevModeDefault(dispatcher, target)) calls.push_back(std::move(call));
    for (ExportCall &call : CallDrvDocumentPropertySheets(dispatcher, target)) calls.push_back(std::move(call));
    calls.push_back(CallDrvDocumentEvent(dispatcher, target, DOCUMENTEVENT_STARTDOC));
    calls.push_back(CallDrvDocumentEvent(dispatcher, target, DOCUMENTEVENT_ENDDOC));
    for (const ExportCall &call : calls) PrintExportCall(call);

    std::printf("\n  The print-ticket provider, as the print-ticket service reaches it:\n");
    int ticket = CallPrintTicketProvider(kSamplePrinterName, {"versions", "bind", "namespace", "validate"});
    if (ticket != kExitOk) return ticket;
    return kExitOk;
}

Outcome SetAndTell(HANDLE printer, DWORD set, DWORD clear) {
    DWORD before = 0;
    DWORD after = 0;
    if (Outcome changed = ChangePrinterAttributes(printer, set, clear, &before, &after); !changed) return changed;
    std::printf("  SetPrinterW level 2: attributes %s -> %s\n", FormatAttributes(before).c_str(),
                FormatAttributes(after).c_str());
    return Outcome::Ok();
}

int UpgradeThePrinter(const std::wstring &packageFolder) {
    DWORD since = Step(4, "Hide the printer, upgrade its driver and bring it back");
    const std::string what = "step 4, upgrading the printer";
    kv::unique_hprinter printer;
    if (Outcome opened = OpenPrinterByName(kSamplePrinterName, PRINTER_ALL_ACCESS, &printer); !opened)
        return ReportFailure(what, opened);
    std::printf("  (hidden and offline while its driver changes: the mark by which the dispatcher knows,\n"
                "  when both bits go, that the printer comes back from an upgrade)\n");
    if (Outcome hidden = SetAndTell(printer.get(), kUpgradeMark, 0); !hidden) return ReportFailure(what, hidden);
    if (Outcome replaced = InstallDriver(SampleDriverFiles(packageFolder)); !replaced)
        return ReportFailure(what, replaced);
    std::printf("  AddPrinterDriverExW level 3 replaced the driver %s: the spooler called the\n"
                "  dispatcher's DrvUpgradePrinter for the printer, which set it up again\n",
                Quoted(kSampleDriverName).c_str());
    if (Outcome back = SetAndTell(printer.get(), 0, kUpgradeMark); !back) return ReportFailure(what, back);
    std::printf("  the spooler sent PRINTER_EVENT_ATTRIBUTES_CHANGED: the environment was set up again\n");
    PrintDispatcherRecordsSince(since);
    return kExitOk;
}

int DeleteThePrinter() {
    DWORD since = Step(5, "Delete the printer");
    const std::string what = "step 5, deleting the printer";
    std::wstring last = CommonFolder() + L"\\LastCleanup.txt";
    if (Outcome deleted = DeletePrinterByName(kSamplePrinterName); !deleted) return ReportFailure(what, deleted);
    std::printf("  DeletePrinter: the spooler sent PRINTER_EVENT_DELETE; the dispatcher ran the package's\n"
                "  clean-up program, then told the configuration module\n");
    std::vector<std::wstring> lines = sample_program::ReadLines(last);
    if (lines.empty()) {
        std::printf("  the clean-up program left no %s\n", Narrow(last).c_str());
    } else {
        std::printf("  the clean-up program's record %s:\n", Narrow(last).c_str());
        for (const std::wstring &line : lines) std::printf("    %s\n", Narrow(line).c_str());
    }
    PrintDispatcherRecordsSince(since);
    return kExitOk;
}

int ShowThePrinterData(HANDLE printer) {
    Step(7, "The printer's data");
    std::vector<PrinterDataValue> values;
    if (Outcome listed = ListPrinterData(printer, &values); !listed)
        return ReportFailure("step 7, listing the printer data", listed);
    // A spooler that lists nothing (Wine's does so) still answers for the
    // value the set-up wrote.
    if (values.empty()) {
        PrinterDataValue package;
        if (Outcome read = ReadPrinterData(printer, kDriverPackageValue, &package); !read)
            return ReportFailure("step 7, reading the printer data", read);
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
    std::printf("  kvspool %sevents          (every record of the dispatcher's event source)\n", machine.c_str());
    std::printf("  kvspool %slogfile         (the dispatcher's log file under C:\\Log Files)\n", machine.c_str());
    std::printf("  kvspool %sdriver list\n", machine.c_str());
    std::printf("  kvspool %smachine show\n", machine.c_str());
    return kExitOk;
}

int Demo() {
    // The machine is made anew before the first Windows call fixes it.
    std::string problem;
    if (!PrepareFreshMachine(&problem)) return ReportProblem("cannot prepare the demo machine: " + problem);
    std::wstring packageFolder = SamplePackageFolder();
    if (!CheckBuiltFiles(packageFolder, &problem)) return ReportProblem(problem);
    std::printf("kvspool demo: a label printer's life, from its driver's installation to its deletion\n");
    std::printf("Machine: %s\n", DescribeMachine().c_str());

    if (int exit = InstallTheDriver(packageFolder); exit != kExitOk) return exit;
    {
        kv::unique_hprinter printer;
        if (int exit = AddThePrinter(&printer, 2, "Add the printer " + Quoted(kSamplePrinterName)); exit != kExitOk)
            return exit;
    }
    if (int exit = UseThePrinter(); exit != kExitOk) return exit;
    if (int exit = UpgradeThePrinter(packageFolder); exit != kExitOk) return exit;
    if (int exit = DeleteThePrinter(); exit != kExitOk) return exit;
    // The machine keeps a printer, so that the commands below have one.
    kv::unique_hprinter printer;
    if (int exit = AddThePrinter(&printer, 6, "Add the printer " + Quoted(kSamplePrinterName) +
                                                   " again, for the commands below");
        exit != kExitOk)
        return exit;
    return ShowThePrinterData(printer.get());
}

}  // namespace

void AddDemoCommand(CLI::App &app, SelectedCommand *selected) {
    CLI::App *demo = app.add_subcommand(
        "demo", "Play a label printer's life on a fresh machine with the sample driver package: install the "
                "driver, add the printer (its driver environment is set up), call its configuration exports "
                "through the dispatcher, upgrade its driver, delete it and add it again, showing the "
                "dispatcher's event-log records of each step. Without --machine or KV_MACHINE the machine is "
                "./kvspool-demo-machine, made anew; a given machine is emptied first (only a kvspool machine, a new "
                "folder or an empty one; nothing else in the folder is removed).");
    demo->footer(Examples({"kvspool demo", "kvspool --machine /tmp/demo-machine demo"}));
    demo->callback([selected] {
        selected->run = Demo;
        selected->machineUse = MachineUse::kFresh;
    });
}

}  // namespace kvspool
