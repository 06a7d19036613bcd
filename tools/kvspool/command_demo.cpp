// kvspool demo: a label printer's whole life on a fresh machine, through the
// spooler calls an administrator's tools make: the driver installed from the
// sample package, the printer added (the spooler initialises it, and the
// dispatcher sets its driver environment up), used through the configuration
// exports, hidden for an upgrade of its driver and brought back, and deleted
// (the environment cleaned up). Each step tells what it did and shows what
// the dispatcher wrote to the event log meanwhile.
#include <cstdio>

#include "samples/record_file/record_file.h"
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

// Whether the spooler tells the driver of its printers' events. Windows' and
// the layer's do; Wine's sends none (no DrvPrinterEvent, no
// DrvUpgradePrinter). Step 2 finds out by what the set-up left; from then on
// the demo sends each event the spooler would have sent through the
// dispatcher's export itself, as a driver's test does, and says so.
bool g_spoolerSendsEvents = true;

// The dispatcher of the demo printer's driver, loaded as the spooler loads it.
Outcome LoadDispatcherOf(const std::wstring &printerName, ConfiguredPrinter *configured) {
    std::string failedStep;
    return OpenConfiguredPrinter(printerName, configured, &failedStep);
}

Outcome SendPrinterEvent(INT event, LPARAM lParam) {
    ConfiguredPrinter configured;
    if (Outcome loaded = LoadDispatcherOf(kSamplePrinterName, &configured); !loaded) return loaded;
    if (!configured.dispatcher.DrvPrinterEvent) return Outcome::Failed("GetProcAddress", ERROR_PROC_NOT_FOUND);
    std::wstring name = kSamplePrinterName;
    SetLastError(ERROR_SUCCESS);
    if (!configured.dispatcher.DrvPrinterEvent(name.data(), event, 0, lParam)) {
        DWORD error = GetLastError();
        return Outcome::Failed("DrvPrinterEvent", error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
    }
    return Outcome::Ok();
}

Outcome SendUpgradePrinter() {
    ConfiguredPrinter configured;
    if (Outcome loaded = LoadDispatcherOf(kSamplePrinterName, &configured); !loaded) return loaded;
    if (!configured.dispatcher.DrvUpgradePrinter) return Outcome::Failed("GetProcAddress", ERROR_PROC_NOT_FOUND);
    std::wstring driverDirectory;
    if (Outcome read = GetDriverDirectory(&driverDirectory); !read) return read;
    std::wstring name = kSamplePrinterName;
    std::wstring oldDirectory = driverDirectory + L"\\3";
    DRIVER_UPGRADE_INFO_1 info = {name.data(), oldDirectory.data()};
    SetLastError(ERROR_SUCCESS);
    if (!configured.dispatcher.DrvUpgradePrinter(1, reinterpret_cast<LPBYTE>(&info))) {
        DWORD error = GetLastError();
        return Outcome::Failed("DrvUpgradePrinter", error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
    }
    return Outcome::Ok();
}

bool HasDriverPackage(HANDLE printer) {
    PrinterDataValue package;
    return static_cast<bool>(ReadPrinterData(printer, kDriverPackageValue, &package));
}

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
    std::printf("  AddPrinterDriverExW level 3 copied the package's files to %s\\3:\n",
                Narrow(driverDirectory).c_str());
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
    std::wstring record = record_file::SetupRecordPath(CommonFolder(), kSamplePrinterName);
    std::vector<std::wstring> lines = record_file::ReadLines(record);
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
    // What the set-up left tells whether the spooler sent the event.
    if (HasDriverPackage(printer->get())) {
        std::printf(
            "  the spooler sent PRINTER_EVENT_INITIALIZE to the dispatcher, which set the driver\n"
            "  environment up before the configuration module heard of the printer:\n");
    } else {
        g_spoolerSendsEvents = false;
        std::printf(
            "  this spooler sent the dispatcher no PRINTER_EVENT_INITIALIZE (nothing was set up; Wine's\n"
            "  spooler sends no printer events): kvspool sends it through the dispatcher's\n"
            "  DrvPrinterEvent itself, as a driver test does\n");
        if (Outcome sent = SendPrinterEvent(PRINTER_EVENT_INITIALIZE, 0); !sent) {
            PrintDispatcherRecordsSince(since);
            return ReportFailure(what + ": PRINTER_EVENT_INITIALIZE sent by kvspool", sent);
        }
        std::printf(
            "  DrvPrinterEvent PRINTER_EVENT_INITIALIZE: returned TRUE; the dispatcher set the driver\n"
            "  environment up:\n");
    }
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
    std::printf("  LoadLibraryW %s (the driver's configuration file)\n", Quoted(configured.dispatcher.path()).c_str());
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

Outcome SetAndTell(HANDLE printer, DWORD set, DWORD clear, PRINTER_EVENT_ATTRIBUTES_INFO *change) {
    DWORD before = 0;
    DWORD after = 0;
    if (Outcome changed = ChangePrinterAttributes(printer, set, clear, &before, &after); !changed) return changed;
    std::printf("  SetPrinterW level 2: attributes %s -> %s\n", FormatAttributes(before).c_str(),
                FormatAttributes(after).c_str());
    *change = {sizeof(PRINTER_EVENT_ATTRIBUTES_INFO), before, after};
    return Outcome::Ok();
}

constexpr const char *kSentByHand =
    "  (this spooler sends no printer events, as step 2 showed: kvspool sends it itself)\n";

int UpgradeThePrinter(const std::wstring &packageFolder) {
    DWORD since = Step(4, "Hide the printer, upgrade its driver and bring it back");
    const std::string what = "step 4, upgrading the printer";
    kv::unique_hprinter printer;
    if (Outcome opened = OpenPrinterByName(kSamplePrinterName, PRINTER_ALL_ACCESS, &printer); !opened)
        return ReportFailure(what, opened);
    std::printf(
        "  (hidden and offline while its driver changes: the mark by which the dispatcher knows,\n"
        "  when both bits go, that the printer comes back from an upgrade)\n");
    PRINTER_EVENT_ATTRIBUTES_INFO change = {};
    if (Outcome hidden = SetAndTell(printer.get(), kUpgradeMark, 0, &change); !hidden)
        return ReportFailure(what, hidden);
    if (!g_spoolerSendsEvents) {
        // The spooler sends this change too, and does not look at the
        // answer: the dispatcher acts only when both bits go.
        Outcome sent = SendPrinterEvent(PRINTER_EVENT_ATTRIBUTES_CHANGED, reinterpret_cast<LPARAM>(&change));
        std::printf(
            "  DrvPrinterEvent PRINTER_EVENT_ATTRIBUTES_CHANGED: returned %s (nothing to set up while "
            "the printer is hidden)\n%s",
            sent ? "TRUE" : "FALSE", kSentByHand);
    }
    if (Outcome replaced = InstallDriver(SampleDriverFiles(packageFolder)); !replaced)
        return ReportFailure(what, replaced);
    if (g_spoolerSendsEvents) {
        std::printf(
            "  AddPrinterDriverExW level 3 replaced the driver %s: the spooler called the\n"
            "  dispatcher's DrvUpgradePrinter for the printer, which set it up again\n",
            Quoted(kSampleDriverName).c_str());
    } else {
        std::printf("  AddPrinterDriverExW level 3 replaced the driver %s\n", Quoted(kSampleDriverName).c_str());
        if (Outcome sent = SendUpgradePrinter(); !sent)
            return ReportFailure(what + ": DrvUpgradePrinter called by kvspool", sent);
        std::printf("  DrvUpgradePrinter level 1: returned TRUE; the dispatcher set the printer up again\n%s",
                    kSentByHand);
    }
    if (Outcome back = SetAndTell(printer.get(), 0, kUpgradeMark, &change); !back) return ReportFailure(what, back);
    if (g_spoolerSendsEvents) {
        std::printf("  the spooler sent PRINTER_EVENT_ATTRIBUTES_CHANGED: the environment was set up again\n");
    } else {
        if (Outcome sent = SendPrinterEvent(PRINTER_EVENT_ATTRIBUTES_CHANGED, reinterpret_cast<LPARAM>(&change)); !sent)
            return ReportFailure(what + ": PRINTER_EVENT_ATTRIBUTES_CHANGED sent by kvspool", sent);
        std::printf(
            "  DrvPrinterEvent PRINTER_EVENT_ATTRIBUTES_CHANGED: returned TRUE; the environment was set up "
            "again\n%s",
            kSentByHand);
    }
    PrintDispatcherRecordsSince(since);
    return kExitOk;
}

int DeleteThePrinter() {
    DWORD since = Step(5, "Delete the printer");
    const std::string what = "step 5, deleting the printer";
    std::wstring last = record_file::CleanupRecordPath(CommonFolder());
    // The spooler sends the event while the printer still exists.
    if (!g_spoolerSendsEvents) {
        if (Outcome sent = SendPrinterEvent(PRINTER_EVENT_DELETE, 0); !sent)
            return ReportFailure(what + ": PRINTER_EVENT_DELETE sent by kvspool", sent);
        std::printf(
            "  DrvPrinterEvent PRINTER_EVENT_DELETE: returned TRUE; the dispatcher ran the package's\n"
            "  clean-up program, then told the configuration module\n%s",
            kSentByHand);
    }
    if (Outcome deleted = DeletePrinterByName(kSamplePrinterName); !deleted) return ReportFailure(what, deleted);
    if (g_spoolerSendsEvents) {
        std::printf(
            "  DeletePrinter: the spooler sent PRINTER_EVENT_DELETE; the dispatcher ran the package's\n"
            "  clean-up program, then told the configuration module\n");
    } else {
        std::printf("  DeletePrinter: the printer is gone\n");
    }
    std::vector<std::wstring> lines = record_file::ReadLines(last);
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
    // Only commands that work on this machine as the demo leaves it: the
    // event log where it can be read, and the log file, which the log mask
    // leaves off, with the command that turns it on.
    std::string machine = MachineArgument();
    std::vector<DispatcherRecord> records;
    const bool eventLog = DispatcherRecordsSince(0, &records);
    std::printf("\nWhere to look next:\n");
    std::printf("  kvspool %sprinter show \"Kovrane Label 1\"\n", machine.c_str());
    std::printf("  kvspool %sdoctor \"Kovrane Label 1\"   (what the printer's configuration calls need)\n",
                machine.c_str());
    std::printf("  kvspool %scall DrvDeviceCapabilities \"Kovrane Label 1\" papersize\n", machine.c_str());
    if (eventLog)
        std::printf("  kvspool %sevents          (every record of the dispatcher's event source)\n", machine.c_str());
    std::printf("  kvspool %sdriver list\n", machine.c_str());
    std::printf("  kvspool %smachine show\n", machine.c_str());
    std::printf(
        "The dispatcher's log file is off by its log mask. This turns it on for the processes that\n"
        "start later: the set-up of the next printer added writes to it, and kvspool %slogfile\n"
        "shows it:\n"
        "  kvspool %sreg set HKLM\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks \"Kovrane V3 Config "
        "Dispatcher\" --type dword --data 0xf4000000\n",
        machine.c_str(), machine.c_str());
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
    if (int exit = AddThePrinter(&printer, 6,
                                 "Add the printer " + Quoted(kSamplePrinterName) + " again, for the commands below");
        exit != kExitOk)
        return exit;
    return ShowThePrinterData(printer.get());
}

}  // namespace

void AddDemoCommand(CLI::App &app, SelectedCommand *selected) {
    CLI::App *demo = app.add_subcommand(
        "demo",
        "Play a label printer's life on a fresh machine with the sample driver package: install the "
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
