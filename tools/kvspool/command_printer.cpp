// kvspool printer add|list|show|attributes|upgrade|delete, printer data get|set
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/driver_package.h"
#include "tools/kvspool/host_folder.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/json_out.h"
#include "tools/kvspool/monitor_ports.h"
#include "tools/kvspool/printer_account.h"
#include "tools/kvspool/printer_life.h"
#include "tools/kvspool/progress.h"
#include "tools/kvspool/sample_package.h"
#include "tools/kvspool/spooler_calls.h"
#include "tools/kvspool/win32_errors.h"

namespace kvspool {

namespace {

// Carries out the `printer` commands, from listing and adding printers to replacing a driver and
// editing printer data. AddPrinterCommand binds the subcommands to one shared PrinterOptions, and
// the chosen one leaves a closure in selected->run for the caller to run after parsing. Handlers
// that open a printer ask for PRINTER_ACCESS_USE to read and PRINTER_ALL_ACCESS to change it.
// Upgrade has a fixed sequence: it hides the printer, replaces the driver and brings the printer
// back, the last also when the replacement failed. Printer data travels as PrinterDataValue, which
// ParseValue fills from typed text and PutValueJson turns into JSON.
struct PrinterOptions {
    std::string name;
    std::string driver = "Kovrane V3 Label Printer";
    // Read by `add`. `set` has newPort instead, since a default of "FILE:" would hide whether the
    // user gave a port at all.
    std::string port = "FILE:";
    std::string printProcessor = "winprint";
    std::string valueName;
    // Several entries make sense for multi_sz, where each is one list item, and for binary, where
    // they are joined; ParseValue refuses more than one for the other types.
    std::vector<std::string> data;
    std::string type = "sz";
    bool json = false;
    std::vector<std::string> setAttributes;
    std::vector<std::string> clearAttributes;
    std::string package;
    std::string config;
    std::string dataFile;
    // printer set: each field only when given.
    std::optional<std::string> newPort, comment, location, shareName;
    std::string newName;
};

// " (port of the "Kovranex Port" monitor, DisableTLSCert 1)" for a port of
// the monitor, nothing for another port.
std::string MonitorPortNote(const std::wstring &port) {
    MonitorPort found;
    // A failed read is taken as "not a port of this monitor" and is not reported, since FILE: and
    // the like are ordinary printer ports. The note begins with a blank, so callers can print it
    // straight after the port's name.
    if (!ReadMonitorPort(port, &found)) return "";
    std::string setting = found.disableTlsCert ? std::to_string(*found.disableTlsCert) : std::string("(none)");
    return " (port of the " + Quoted(kPortMonitorName) + " monitor, DisableTLSCert " + setting + ")";
}

// The name is checked before the spooler is asked, so the user hears which character is at fault:
// for "Dock,4" the message quotes the comma. With both characters present, the first one in the
// name is quoted.
int Add(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    std::wstring port = Widen(options.port);
    // The spooler keeps "\" for server names and "," for its own use: it
    // refuses such a name with "no printer has this name", which says
    // nothing of why.
    if (size_t at = name.find_first_of(L"\\,"); at != std::wstring::npos)
        return ReportProblem("cannot add the printer " + Quoted(name) + ": a printer's name cannot hold \"" +
                             Narrow(name.substr(at, 1)) + "\"");
    // Receives the handle of the new printer. The printer itself stays when the handle is released
    // on return.
    kv::unique_hprinter printer;
    // The spooler has the driver set the printer up before AddPrinterW returns.
    Outcome added = WithProgress("Adding the printer " + Quoted(name) + " (the driver sets it up)", [&] {
        return AddLocalPrinter(name, Widen(options.driver), port, Widen(options.printProcessor), &printer);
    });
    if (!added) return ReportFailure("cannot add the printer " + Quoted(name), added);
    std::printf("Added the printer %s: driver \"%s\", port %s%s, print processor %s\n", Quoted(name).c_str(),
                options.driver.c_str(), options.port.c_str(), MonitorPortNote(port).c_str(),
                options.printProcessor.c_str());
    return kExitOk;
}

// The members of a printer's JSON object, as printer list and show write them.
void PutPrinterMembers(JsonWriter *json, const PrinterSummary &printer) {
    // Writes into an object that the caller has opened and leaves it open: List closes it at once,
    // ShowJson first adds the driver's files and the data. The attributes go out twice, as the
    // number and as names, so a script can use either.
    json->Member("name", Narrow(printer.name))
        .Member("driver", Narrow(printer.driver))
        .Member("port", Narrow(printer.port))
        .Member("printProcessor", Narrow(printer.printProcessor))
        .Member("datatype", Narrow(printer.datatype))
        .Member("attributes", printer.attributes)
        .Member("attributeNames", AttributeBitNames(printer.attributes))
        .Member("status", printer.status)
        .Member("comment", Narrow(printer.comment))
        .Member("location", Narrow(printer.location))
        .Member("shareName", Narrow(printer.shareName));
}

int List(const PrinterOptions &options) {
    std::vector<PrinterSummary> printers;
    if (Outcome listed = ListPrinters(&printers); !listed) return ReportFailure("cannot list the printers", listed);
    // JSON is handled before the empty case, so with no printers a script gets an empty array and
    // not the sentence meant for people.
    if (options.json) {
        JsonWriter json;
        json.BeginArray();
        for (const PrinterSummary &printer : printers) {
            json.BeginObject();
            PutPrinterMembers(&json, printer);
            json.EndObject();
        }
        json.EndArray().Print();
        return kExitOk;
    }
    if (printers.empty()) std::printf("No printers.\n");
    for (const PrinterSummary &printer : printers) {
        std::printf("%s  driver %s, port %s\n", Quoted(printer.name).c_str(), Quoted(printer.driver).c_str(),
                    Narrow(printer.port).c_str());
    }
    return kExitOk;
}

// The install folder that the driver environment recorded as the printer's
// "DriverPackage", and the files in it. A printer that has none yet, or a
// folder that is gone, is part of what the user came to see, not a failure.
void ShowInstallFolder(HANDLE printer) {
    PrinterDataValue package;
    Outcome read = ReadPrinterData(printer, kDriverPackageValue, &package);
    // The bytes can be read as text for the two string types; a value of another type is shown
    // like a missing one.
    if (!read || (package.type != REG_SZ && package.type != REG_EXPAND_SZ)) {
        std::printf("  install folder      (no \"DriverPackage\" printer data)\n");
        return;
    }
    // `data` holds bytes and FromBuffer takes a count of WCHARs, hence the division: 20 bytes are
    // 10 characters, with the terminating NUL among them when one is stored.
    std::wstring folder = FromBuffer(reinterpret_cast<const WCHAR *>(package.data.data()),
                                     package.data.size() / sizeof(WCHAR));
    std::printf("  install folder      %s (\"DriverPackage\")\n", Narrow(folder).c_str());
    std::vector<FolderEntry> entries;
    if (Outcome listed = ListFolder(folder, true, &entries); !listed) {
        std::printf("    (cannot list it: %s)\n", listed.Describe().c_str());
        return;
    }
    if (entries.empty()) std::printf("    (empty)\n");
    for (const FolderEntry &entry : entries) {
        if (entry.isFolder) {
            std::printf("    %s\\\n", Narrow(entry.relativePath).c_str());
        } else {
            // %llu needs an unsigned long long whatever type `bytes` has, hence the cast.
            std::printf("    %-40s %llu bytes\n", Narrow(entry.relativePath).c_str(),
                        static_cast<unsigned long long>(entry.bytes));
        }
    }
}

// Declared ahead because ShowJson uses it, while its body stands with the printer-data commands
// further down.
void PutValueJson(JsonWriter *json, const PrinterDataValue &value);

// printer show --json: the printer's level-2 fields, its driver and its data.
int ShowJson(HANDLE printer, const std::string &what) {
    // The three reads come before any JSON is begun, so a failure in one of them leaves no
    // half-written object on stdout. `what` is the start of the error message, made by Show.
    PrinterSummary summary;
    if (Outcome read = DescribePrinter(printer, &summary); !read) return ReportFailure(what, read);
    DriverSummary driver;
    if (Outcome read = DescribePrinterDriver(printer, &driver); !read) return ReportFailure(what, read);
    std::vector<PrinterDataValue> values;
    if (Outcome listed = ListPrinterData(printer, &values); !listed) return ReportFailure(what, listed);
    JsonWriter json;
    json.BeginObject();
    PutPrinterMembers(&json, summary);
    json.Member("configFile", Narrow(driver.configFile))
        .Member("dataFile", Narrow(driver.dataFile))
        .Key("data")
        .BeginArray();
    // "data" is an array and not an object keyed by name, so each value can carry its type and
    // byte count beside its name.
    for (const PrinterDataValue &value : values) PutValueJson(&json, value);
    json.EndArray().EndObject().Print();
    return kExitOk;
}

// The JSON path leaves before the first line of text is printed. The text path prints the account
// of the printer, then the port note, then the install folder; a missing folder does not alter the
// exit code, since ShowInstallFolder returns nothing.
int Show(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    const std::string what = "cannot show the printer " + Quoted(name);
    kv::unique_hprinter printer;
    if (Outcome opened = OpenPrinterByName(name, PRINTER_ACCESS_USE, &printer); !opened)
        return ReportFailure(what, opened);
    if (options.json) return ShowJson(printer.get(), what);
    if (Outcome shown = PrintPrinter(printer.get(), "  "); !shown) return ReportFailure(what, shown);
    // PrintPrinter returns an Outcome and no fields, so the printer is read again here to get the
    // port's name for the note.
    PrinterSummary summary;
    if (Outcome read = DescribePrinter(printer.get(), &summary); !read) return ReportFailure(what, read);
    if (std::string note = MonitorPortNote(summary.port); !note.empty())
        std::printf("  port %s%s\n", Narrow(summary.port).c_str(), note.c_str());
    ShowInstallFolder(printer.get());
    return kExitOk;
}

// One command with two modes: with both masks zero it reads and prints, otherwise it changes the
// printer. The mode also picks the wording of the error and the access asked for, so that reading
// does not demand administrator rights.
int Attributes(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    DWORD set = 0;
    DWORD clear = 0;
    std::string problem;
    if (!ParseAttributes(options.setAttributes, &set, &problem)) return ReportProblem(problem);
    if (!ParseAttributes(options.clearAttributes, &clear, &problem)) return ReportProblem(problem);
    // The masks are compared as bits, not as the words typed: --set hidden,offline and --clear
    // offline share the offline bit and are refused, as the result would hang on which was applied
    // first.
    if (set & clear) return ReportProblem("an attribute cannot be set and cleared at once");
    const bool changing = set != 0 || clear != 0;
    const std::string what = std::string(changing ? "cannot change" : "cannot read") + " the attributes of " +
                             Quoted(name);
    kv::unique_hprinter printer;
    // Changing needs PRINTER_ACCESS_ADMINISTER; reading does not.
    if (Outcome opened = OpenPrinterByName(name, changing ? PRINTER_ALL_ACCESS : PRINTER_ACCESS_USE, &printer); !opened)
        return ReportFailure(what, opened);
    if (!changing) {
        PrinterSummary summary;
        if (Outcome read = DescribePrinter(printer.get(), &summary); !read) return ReportFailure(what, read);
        std::printf("Printer %s: attributes %s\n", Quoted(name).c_str(), FormatAttributes(summary.attributes).c_str());
        return kExitOk;
    }
    // ChangePrinterAttributes fills both, with the attributes it found and those it left. Equal
    // values mean that the request asked for nothing new, which the last line of the output says.
    DWORD before = 0;
    DWORD after = 0;
    // A printer that comes back from hidden or offline is set up again by its
    // driver, which runs the package's set-up program.
    Outcome changed = WithProgress("Changing the attributes of " + Quoted(name),
                                   [&] { return ChangePrinterAttributes(printer.get(), set, clear, &before, &after); });
    if (!changed) return ReportFailure(what, changed);
    std::printf("Printer %s\n", Quoted(name).c_str());
    std::printf("  before  %s\n", FormatAttributes(before).c_str());
    std::printf("  after   %s%s\n", FormatAttributes(after).c_str(),
                before == after ? "  (unchanged: SetPrinterW not called)" : "");
    return kExitOk;
}

// The print server's sequence for replacing the driver of a printer in use:
// the printer is hidden and taken offline, the driver is replaced (the
// spooler calls DrvUpgradePrinter for each printer of the driver), and the
// printer comes back, which the spooler tells the driver as an attribute
// change.
constexpr DWORD kUpgradeAttributes = PRINTER_ATTRIBUTE_HIDDEN | PRINTER_ATTRIBUTE_WORK_OFFLINE;

// `number` runs from 1 to 3, one for each step of Upgrade. The total is written into the format
// and must change along with the number of steps.
void UpgradeStep(int number, const std::string &title) { std::printf("[%d/3] %s\n", number, title.c_str()); }

// Driver names are compared without regard to case. A failed listing comes back as words in place
// of names, because the driver is already replaced when Upgrade asks and the result serves a
// message alone.
std::string PrintersOfDriver(const std::wstring &driver) {
    std::vector<PrinterSummary> printers;
    if (!ListPrinters(&printers)) return "(the printers cannot be listed)";
    std::string names;
    for (const PrinterSummary &printer : printers) {
        if (_wcsicmp(printer.driver.c_str(), driver.c_str()) != 0) continue;
        names += (names.empty() ? "" : ", ") + Quoted(printer.name);
    }
    return names;
}

// Step 3, also after a failed replacement: the attributes the printer had.
Outcome BringBack(HANDLE printer, DWORD added, DWORD *before, DWORD *after) {
    // `added` goes in as the mask to clear, with nothing to set. It holds the bits that step 1
    // turned on, so a printer that was hidden or offline beforehand keeps that state.
    return WithProgress("Bringing the printer back (the driver sets the environment up again)",
                        [&] { return ChangePrinterAttributes(printer, 0, added, before, after); });
}

// The options, the printer's handle and the list of driver files are settled before step 1, so an
// error in them leaves the printer as it was. Once step 1 has succeeded the printer is hidden and
// offline, and both ways on, failed replacement or not, go through BringBack. Keep that so when
// adding a return between the steps.
int Upgrade(const PrinterOptions &options) {
    if (options.package.empty() && options.config.empty() && options.dataFile.empty())
        return ReportProblem(
            "printer upgrade needs the new driver: --driver-package DIR, --config FILE or "
            "--data FILE");
    std::wstring name = Widen(options.name);
    const std::string what = "cannot upgrade the printer " + Quoted(name);
    kv::unique_hprinter printer;
    if (Outcome opened = OpenPrinterByName(name, PRINTER_ALL_ACCESS, &printer); !opened)
        return ReportFailure(what, opened);

    // The new driver: the installed one, with the files the user names.
    DriverFiles files;
    // The installed driver is the starting point, and the options write over it in a fixed order:
    // the package first, then --config and --data, so a file named on its own wins over the
    // package's.
    if (Outcome read = ReadInstalledDriver(printer.get(), &files); !read) return ReportFailure(what, read);
    // Taken before any file is replaced, since afterwards the two paths may differ. When one DLL
    // serves as both driver file and configuration file, a new --config has to move both;
    // otherwise the driver file would still name the old DLL.
    const bool driverIsConfig = _wcsicmp(files.driverFile.c_str(), files.configFile.c_str()) == 0;
    if (!options.package.empty()) {
        std::string problem;
        std::wstring folder = Widen(options.package);
        if (Outcome taken = TakeDriverPackage(folder, &files, &problem); !taken)
            return ReportFailure(what + ": cannot read the driver package " + Quoted(folder), taken);
        // A problem with the package's contents ends the upgrade unless --data is given, because
        // that option supplies the data file from elsewhere.
        if (!problem.empty() && options.dataFile.empty()) return ReportProblem(problem);
    }
    if (!options.config.empty()) {
        files.configFile = UserFilePath(Widen(options.config));
        if (driverIsConfig) files.driverFile = files.configFile;
    }
    if (!options.dataFile.empty()) files.dataFile = UserFilePath(Widen(options.dataFile));
    std::printf("Upgrading the printer %s: driver %s\n", Quoted(name).c_str(), Quoted(files.name).c_str());

    UpgradeStep(1, "Hide the printer and take it offline");
    // `before` is the state to return to, `hidden` the state that step 1 leaves.
    DWORD before = 0;
    DWORD hidden = 0;
    Outcome hid = WithProgress("Hiding the printer", [&] {
        return ChangePrinterAttributes(printer.get(), kUpgradeAttributes, 0, &before, &hidden);
    });
    if (!hid) return ReportFailure(what + ": step 1, hiding the printer", hid);
    std::printf("  SetPrinterW level 2: attributes %s -> %s\n", FormatAttributes(before).c_str(),
                FormatAttributes(hidden).c_str());
    // Example: a printer with 0x440 (local and offline) becomes 0x460 when hidden is added, so
    // `added` is 0x20. Step 3 then clears hidden alone and the printer stays offline, as it was. A
    // printer that was already hidden and offline gives 0.
    const DWORD added = hidden & ~before;  // what step 3 takes away again

    UpgradeStep(2, "Replace the driver " + Quoted(files.name));
    Outcome replaced = WithProgress("Replacing the driver (the spooler upgrades its printers)",
                                    [&] { return InstallDriver(files); });
    if (!replaced) {
        // The printer is not left hidden and offline by a failed replacement.
        DWORD restoredFrom = 0;
        DWORD restored = 0;
        // The result goes into variables of its own, and a failure here is printed but not
        // returned: the exit code is kept for the failed replacement, which is the cause the user
        // has to deal with.
        Outcome back = BringBack(printer.get(), added, &restoredFrom, &restored);
        std::printf("  the replacement failed; the printer's attributes are %s again\n",
                    back ? FormatAttributes(restored).c_str() : ("not restored: " + back.Describe()).c_str());
        // What this finds is put in brackets after the step's name in the error; an empty answer
        // adds nothing.
        std::string missing = MissingDriverFile(files);
        return ReportFailure(what + ": step 2, replacing the driver" + (missing.empty() ? "" : " (" + missing + ")"),
                             replaced);
    }
    // The driver has been replaced by now. The paths come from `files`, the same set that
    // InstallDriver was given, so they show the outcome of the options and not the installed
    // driver's old paths.
    std::printf("  AddPrinterDriverExW level 3 with the new files:\n");
    std::printf("    configuration file  %s\n", Narrow(files.configFile).c_str());
    std::printf("    data file           %s\n", Narrow(files.dataFile).c_str());
    std::printf("    driver file         %s\n", Narrow(files.driverFile).c_str());
    for (const std::wstring &file : files.dependentFiles)
        std::printf("    dependent file      %s\n", Narrow(file).c_str());
    // A driver can serve several printers, so this may name more than the one being upgraded,
    // while steps 1 and 3 touch that one alone.
    std::printf("  the spooler called DrvUpgradePrinter for the driver's printers: %s\n",
                PrintersOfDriver(files.name).c_str());

    UpgradeStep(3, "Bring the printer back");
    DWORD back = 0;
    // `hidden` is reused for the attributes found at the start of step 3, so the message below
    // shows the state at that moment. `added` was worked out earlier and does not change with it.
    Outcome restored = BringBack(printer.get(), added, &hidden, &back);
    if (!restored) return ReportFailure(what + ": step 3, bringing the printer back", restored);
    std::printf("  SetPrinterW level 2: attributes %s -> %s\n", FormatAttributes(hidden).c_str(),
                FormatAttributes(back).c_str());
    // Equal values mean that there was nothing to clear, as for a printer that was hidden and
    // offline from the start. No attribute changed then, so the line about the event is left out.
    if (back != hidden)
        std::printf(
            "  the spooler sent PRINTER_EVENT_ATTRIBUTES_CHANGED, on which the driver sets the environment "
            "up again\n");
    std::printf("Upgraded the printer %s.\n", Quoted(name).c_str());
    return kExitOk;
}

// No handle is opened here: DeletePrinterByName takes the name, so one Outcome covers the whole
// operation.
int Delete(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    // The spooler tells the driver first, which cleans the environment up.
    Outcome deleted = WithProgress("Deleting the printer " + Quoted(name) + " (the driver cleans up)",
                                   [&] { return DeletePrinterByName(name); });
    if (!deleted) return ReportFailure("cannot delete the printer " + Quoted(name), deleted);
    std::printf("Deleted the printer %s\n", Quoted(name).c_str());
    return kExitOk;
}

// Writes one complete object, opened and closed here, so it can stand alone (data get) or as an
// element of an array (data list, show).
void PutValueJson(JsonWriter *json, const PrinterDataValue &value) {
    json->BeginObject().Member("name", Narrow(value.name)).Member("type", RegistryTypeName(value.type)).Key("data");
    // Text as it is, numbers as numbers, other data as the account shows them.
    unsigned long long number = 0;
    // The length that a number of this type must have, with 0 for types that are not numbers.
    // Comparing it with the stored length keeps the loop below inside the data: a REG_DWORD of 2
    // bytes goes to FormatValueData instead.
    const size_t size = value.type == REG_DWORD ? 4 : value.type == REG_QWORD ? 8 : 0;
    // A string value with no bytes at all also falls through to FormatValueData, as there is no
    // text to convert.
    if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && !value.data.empty()) {
        json->String(
            Narrow(FromBuffer(reinterpret_cast<const WCHAR *>(value.data.data()), value.data.size() / sizeof(WCHAR))));
    } else if (size != 0 && value.data.size() == size) {
        // The number is stored with its low byte first, so the loop runs from the last byte down.
        // For 01 02 00 00 `number` goes 0, 0, 0x02, 0x0201, which is 513.
        for (size_t i = size; i-- > 0;) number = (number << 8) | value.data[i];
        json->Number(static_cast<long long>(number));
    } else {
        json->String(FormatValueData(value));
    }
    // The stored length in bytes, not the length of the text shown: "ab" with its NUL counts 6.
    json->Member("bytes", static_cast<long long>(value.data.size())).EndObject();
}

int GetData(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    std::wstring valueName = Widen(options.valueName);
    const std::string what = "cannot read " + Quoted(valueName) + " of the printer " + Quoted(name);
    kv::unique_hprinter printer;
    if (Outcome opened = OpenPrinterByName(name, PRINTER_ACCESS_USE, &printer); !opened)
        return ReportFailure(what, opened);
    PrinterDataValue value;
    if (Outcome read = ReadPrinterData(printer.get(), valueName, &value); !read) return ReportFailure(what, read);
    // One value gives a bare object here, where ListData gives an array even for a single value.
    if (options.json) {
        JsonWriter json;
        PutValueJson(&json, value);
        json.Print();
        return kExitOk;
    }
    std::printf("%s  %s  %s\n", Quoted(value.name).c_str(), RegistryTypeName(value.type),
                FormatValueData(value).c_str());
    return kExitOk;
}

int ListData(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    const std::string what = "cannot list the printer data of " + Quoted(name);
    kv::unique_hprinter printer;
    if (Outcome opened = OpenPrinterByName(name, PRINTER_ACCESS_USE, &printer); !opened)
        return ReportFailure(what, opened);
    std::vector<PrinterDataValue> values;
    if (Outcome listed = ListPrinterData(printer.get(), &values); !listed) return ReportFailure(what, listed);
    if (options.json) {
        JsonWriter json;
        json.BeginArray();
        for (const PrinterDataValue &value : values) PutValueJson(&json, value);
        json.EndArray().Print();
        return kExitOk;
    }
    if (values.empty()) std::printf("The printer %s has no printer data.\n", Quoted(name).c_str());
    // The widths are minimums: a longer name pushes the other columns to the right and is not cut
    // off.
    for (const PrinterDataValue &value : values)
        std::printf("%-24s %-14s %s\n", Quoted(value.name).c_str(), RegistryTypeName(value.type),
                    FormatValueData(value).c_str());
    return kExitOk;
}

int DeleteData(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    std::wstring valueName = Widen(options.valueName);
    const std::string what = "cannot delete " + Quoted(valueName) + " of the printer " + Quoted(name);
    kv::unique_hprinter printer;
    // The value is not looked up first; a name that the printer does not have comes back as an
    // error from the delete call itself.
    if (Outcome opened = OpenPrinterByName(name, PRINTER_ALL_ACCESS, &printer); !opened)
        return ReportFailure(what, opened);
    // The call takes a non-const LPWSTR, which is why valueName is not const and data() is passed.
    // It returns its error code directly, so the status goes into the Outcome and GetLastError is
    // not asked.
    DWORD status = DeletePrinterDataW(printer.get(), valueName.data());
    if (status != ERROR_SUCCESS) return ReportFailure(what, Outcome::Failed("DeletePrinterDataW", status));
    std::printf("Deleted the printer data %s of %s\n", Quoted(valueName).c_str(), Quoted(name).c_str());
    return kExitOk;
}

int SetFields(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    // Tested before the printer is opened. The test is whether the optional holds a value, so one
    // that holds empty text still counts as something to change.
    if (!options.newPort && !options.comment && !options.location && !options.shareName)
        return ReportProblem("printer set needs what to change: --port, --comment, --location or --share-name");
    const std::string what = "cannot change the printer " + Quoted(name);
    kv::unique_hprinter printer;
    if (Outcome opened = OpenPrinterByName(name, PRINTER_ALL_ACCESS, &printer); !opened)
        return ReportFailure(what, opened);
    // These strings are the storage behind the pointers in `fields`, so they have to live until
    // ChangePrinterFields has returned.
    std::wstring port, comment, location, shareName;
    PrinterFields fields;
    // Gives a pointer to the converted text, or null when the option was not given. Null and empty
    // text stay apart in this way: the first means "not given", the second is a value.
    auto given = [](const std::optional<std::string> &text, std::wstring *wide) -> const std::wstring * {
        if (!text) return nullptr;
        *wide = Widen(*text);
        return wide;
    };
    fields.port = given(options.newPort, &port);
    fields.comment = given(options.comment, &comment);
    fields.location = given(options.location, &location);
    fields.shareName = given(options.shareName, &shareName);
    if (Outcome changed = ChangePrinterFields(printer.get(), fields); !changed) return ReportFailure(what, changed);
    // Read back from the spooler, so the message tells what the printer now has and not what the
    // user typed. If this read fails, the command reports a failure although the change was
    // accepted.
    PrinterSummary summary;
    if (Outcome read = DescribePrinter(printer.get(), &summary); !read) return ReportFailure(what, read);
    std::printf("Changed the printer %s: port %s, comment %s, location %s\n", Quoted(name).c_str(),
                Quoted(summary.port).c_str(), Quoted(summary.comment).c_str(), Quoted(summary.location).c_str());
    return kExitOk;
}

// Renaming is a change of fields with the name as the one filled in. The new name gets the same
// check for "\" and "," as in Add; the old one is just looked up, so it needs none.
int Rename(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    std::wstring newName = Widen(options.newName);
    if (size_t at = newName.find_first_of(L"\\,"); at != std::wstring::npos)
        return ReportProblem("cannot rename the printer " + Quoted(name) + ": a printer's name cannot hold \"" +
                             Narrow(newName.substr(at, 1)) + "\"");
    const std::string what = "cannot rename the printer " + Quoted(name) + " to " + Quoted(newName);
    kv::unique_hprinter printer;
    if (Outcome opened = OpenPrinterByName(name, PRINTER_ALL_ACCESS, &printer); !opened)
        return ReportFailure(what, opened);
    PrinterFields fields;
    // `fields` keeps the address, so newName has to outlive the call below.
    fields.name = &newName;
    if (Outcome changed = ChangePrinterFields(printer.get(), fields); !changed) {
        // The usual report comes first and its exit code is kept, so the advice for
        // ERROR_NOT_SUPPORTED is an extra line and does not alter the result.
        int exit = ReportFailure(what, changed);
        if (changed.code() == ERROR_NOT_SUPPORTED)
            std::fprintf(stderr,
                         "kvspool: this machine's spooler does not rename printers; add the printer under "
                         "its new name and delete the old one\n");
        return exit;
    }
    std::printf("Renamed the printer %s to %s\n", Quoted(name).c_str(), Quoted(newName).c_str());
    return kExitOk;
}

// The value a user typed, in the registry's form for `type`.
bool ParseValue(DWORD type, const std::wstring &name, const std::vector<std::string> &data, PrinterDataValue *value,
                std::string *problem) {
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // A text with blanks must be quoted in the shell: Dock 4 without quotes arrives as two
        // arguments and is refused, not joined.
        if (data.size() != 1) {
            *problem = "a string value takes one DATA argument";
            return false;
        }
        *value = MakeStringValue(name, Widen(data[0]), type);
        return true;
    }
    if (type == REG_MULTI_SZ) {
        // The string carries its NULs as ordinary characters. "one" and "two" make 8 characters
        // with a NUL after each, and the final NUL makes 9, or 18 bytes.
        std::wstring list;
        for (const std::string &item : data) list += Widen(item) + L'\0';
        *value = MakeStringValue(name, list, REG_MULTI_SZ);  // the final NUL ends the list
        return true;
    }
    if (type == REG_DWORD) {
        char *end = nullptr;
        // Base 0 lets the prefix choose the form: "16" and "0x10" both give 16, and "010" gives 8.
        unsigned long number = data.size() == 1 ? std::strtoul(data[0].c_str(), &end, 0) : 0;
        // The count is tested first because `end` is still null when strtoul was not called. `end`
        // at the start means that no digit was read, as for "abc"; a character left at `end` means
        // trailing text, as for "12x".
        if (data.size() != 1 || end == data[0].c_str() || *end != '\0' || number > 0xFFFFFFFFul) {
            *problem = "a REG_DWORD value takes one number (decimal or 0x...)";
            return false;
        }
        *value = MakeDwordValue(name, static_cast<DWORD>(number));
        return true;
    }
    if (type == REG_QWORD) {
        char *end = nullptr;
        // strtoull reports a number out of range through errno and does not reset it on success,
        // so errno has to be 0 before the call for the test below to mean anything.
        errno = 0;
        unsigned long long number = data.size() == 1 ? std::strtoull(data[0].c_str(), &end, 0) : 0;
        // A leading minus is refused by hand, since strtoull accepts it and wraps: "-1" would come
        // out as the largest 64-bit number.
        if (data.size() != 1 || end == data[0].c_str() || *end != '\0' || errno != 0 || data[0][0] == '-') {
            *problem = "a REG_QWORD value takes one number (decimal or 0x...)";
            return false;
        }
        value->name = name;
        value->type = REG_QWORD;
        value->data.clear();
        // Low byte first, the reverse of the loop in PutValueJson: 513 is stored as 01 02 and six
        // zero bytes.
        for (int i = 0; i < 8; ++i) value->data.push_back(static_cast<BYTE>(number >> (8 * i)));
        return true;
    }
    if (type == REG_BINARY) {
        value->name = name;
        value->type = REG_BINARY;
        value->data.clear();
        std::string hex;
        // The arguments are joined before they are cut into pairs, so a byte may be split between
        // them: "0" and "1ff" give 01 ff. Empty text gives a value of no bytes.
        for (const std::string &part : data) hex += part;
        for (size_t i = 0; i < hex.size(); i += 2) {
            char *end = nullptr;
            std::string pair = hex.substr(i, 2);
            unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
            // An odd number of digits leaves a last pair of one character, which the size test
            // catches. A character that is not hex stops strtoul early, so for "0g" *end is 'g'.
            // Bytes appended before the failure stay in *value; SetData does not use it then.
            if (pair.size() != 2 || *end != '\0') {
                *problem = "a REG_BINARY value takes hex bytes, such as 01ff or \"01 ff\"";
                return false;
            }
            value->data.push_back(static_cast<BYTE>(byte));
        }
        return true;
    }
    *problem = "the type must be sz, expand_sz, multi_sz, dword, qword or binary";
    return false;
}

// Takes the options by value because blanks are removed from `data` in its own copy; the shared
// options stay as parsed.
int SetData(PrinterOptions options) {
    std::wstring name = Widen(options.name);
    std::wstring valueName = Widen(options.valueName);
    // Blanks between hex bytes are the user's spacing, not data.
    if (ParseRegistryType(options.type) == REG_BINARY) {
        for (std::string &part : options.data) std::erase(part, ' ');
    }
    PrinterDataValue value;
    std::string problem;
    // The text is parsed before the printer is opened, so a bad number is reported without a call
    // to the spooler. A type that ParseValue has no branch for ends in its last message, which
    // lists the names it takes.
    if (!ParseValue(ParseRegistryType(options.type), valueName, options.data, &value, &problem))
        return ReportProblem(problem);
    const std::string what = "cannot write " + Quoted(valueName) + " of the printer " + Quoted(name);
    kv::unique_hprinter printer;
    if (Outcome opened = OpenPrinterByName(name, PRINTER_ALL_ACCESS, &printer); !opened)
        return ReportFailure(what, opened);
    if (Outcome written = WritePrinterData(printer.get(), value); !written) return ReportFailure(what, written);
    // Shows the value built from the arguments, not one read back, in the same layout as GetData's
    // line.
    std::printf("%s  %s  %s\n", Quoted(value.name).c_str(), RegistryTypeName(value.type),
                FormatValueData(value).c_str());
    return kExitOk;
}

}  // namespace

void AddPrinterCommand(CLI::App &app, SelectedCommand *selected) {
    CLI::App *printer = app.add_subcommand("printer",
                                           "Add, list, show, change, upgrade and delete printers; read "
                                           "and write their printer data");
    printer->require_subcommand(1);
    printer->footer(Examples({"kvspool printer list", "kvspool printer show \"Kovrane Label 1\""}));
    // The parser writes into these fields through the references bound below, so the object must
    // stay alive until parsing is over. The closures' copies of the pointer see to that and keep
    // it for the handler too. Subcommands can bind the same field, such as name or json, because
    // one of them is chosen per run.
    auto options = std::make_shared<PrinterOptions>();

    CLI::App *add = printer->add_subcommand(
        "add", "Add a local printer (AddPrinterW level 2); the spooler initialises it through the driver");
    add->add_option("name", options->name, "The printer's name")->required();
    // capture_default_str puts the field's initial value into the help, so the default is written
    // in one place, PrinterOptions.
    add->add_option("--driver", options->driver, "An installed driver")->capture_default_str();
    add->add_option("--port", options->port,
                    "The port: FILE:, or a port of the \"Kovranex Port\" monitor (kvspool port add)")
        ->capture_default_str();
    add->add_option("--processor", options->printProcessor, "The print processor")->capture_default_str();
    add->footer(Examples({"kvspool printer add \"Kovrane Label 2\" --driver \"Kovrane V3 Label Printer\"",
                          "kvspool printer add \"Kovrane Label 3\" --port KVX_1"}));
    // Runs during parsing and just stores the work, so a mistake later on the command line is
    // found before the spooler is touched. The callbacks below work in the same two stages.
    add->callback([selected, options] { selected->run = [options] { return Add(*options); }; });

    CLI::App *list = printer->add_subcommand("list", "List the local printers (EnumPrintersW level 2)");
    list->add_flag("--json", options->json, "Print a JSON array for scripts");
    list->footer(Examples({"kvspool printer list", "kvspool printer list --json"}));
    list->callback([selected, options] { selected->run = [options] { return List(*options); }; });

    // The names in the help come from AttributeNames(), so a new entry there shows up without a
    // change here; "offline" is written in by hand as the first.
    std::string attributeList = "offline";
    for (const AttributeName &entry : AttributeNames()) attributeList += std::string(", ") + entry.name;
    CLI::App *attributes = printer->add_subcommand(
        "attributes",
        "Show a printer's attributes, or change them (SetPrinterW level 2; the spooler tells the "
        "driver with PRINTER_EVENT_ATTRIBUTES_CHANGED; needs administrator rights). Names: " +
            attributeList);
    attributes->add_option("name", options->name, "The printer's name")->required();
    // The delimiter splits one argument, so "hidden,offline" reaches ParseAttributes as two
    // entries.
    attributes->add_option("--set", options->setAttributes, "Attributes to set, separated by commas")->delimiter(',');
    attributes->add_option("--clear", options->clearAttributes, "Attributes to clear, separated by commas")
        ->delimiter(',');
    attributes->footer(Examples({"kvspool printer attributes \"Kovrane Label 1\"",
                                 "kvspool printer attributes \"Kovrane Label 1\" --set hidden,offline",
                                 "kvspool printer attributes \"Kovrane Label 1\" --clear hidden,offline"}));
    attributes->callback([selected, options] { selected->run = [options] { return Attributes(*options); }; });

    CLI::App *upgrade = printer->add_subcommand(
        "upgrade",
        "Replace a printer's driver as a print server does, telling each step: hide the printer and "
        "take it offline, replace the driver (AddPrinterDriverExW; the spooler calls "
        "DrvUpgradePrinter for each printer of the driver), bring the printer back (the driver sets "
        "the environment up again). The new driver is the installed one with the files given here.");
    upgrade->add_option("name", options->name, "The printer's name")->required();
    // None of the three file options is marked required, because one of them is enough and which
    // one is the user's choice. Upgrade checks that at least one was given.
    upgrade->add_option("--driver-package", options->package,
                        "A driver package folder: its data file (*.GPD), its other files as dependent files, "
                        "and its Kovrane_V3_Dispatch.dll when it holds one");
    upgrade->add_option("--config", options->config, "A new configuration file");
    upgrade->add_option("--data", options->dataFile, "A new data file");
    upgrade->footer(Examples({"kvspool printer upgrade \"Kovrane Label 1\" --driver-package build/linux/package",
                              "kvspool printer upgrade \"Kovrane Label 1\" --config ./Kovrane_V3_Dispatch.dll"}));
    upgrade->callback([selected, options] { selected->run = [options] { return Upgrade(*options); }; });

    CLI::App *show = printer->add_subcommand("show", "Show a printer, its driver and its printer data");
    show->add_option("name", options->name, "The printer's name")->required();
    show->add_flag("--json", options->json, "Print one JSON object: the printer's fields, driver and data");
    show->footer(
        Examples({"kvspool printer show \"Kovrane Label 1\"", "kvspool printer show \"Kovrane Label 1\" --json"}));
    show->callback([selected, options] { selected->run = [options] { return Show(*options); }; });

    CLI::App *remove = printer->add_subcommand("delete",
                                               "Delete a printer (DeletePrinter); the spooler tells the driver first");
    remove->add_option("name", options->name, "The printer's name")->required();
    remove->footer(Examples({"kvspool printer delete \"Kovrane Label 1\""}));
    remove->callback([selected, options] { selected->run = [options] { return Delete(*options); }; });

    CLI::App *fieldsCommand = printer->add_subcommand(
        "set",
        "Change a printer's port, comment, location or share name (SetPrinterW level 2; needs administrator "
        "rights)");
    fieldsCommand->add_option("name", options->name, "The printer's name")->required();
    // Bound to newPort, an optional, and not to port, so that SetFields can tell an absent option
    // from one with a value. The next three options work in the same way.
    fieldsCommand->add_option("--port", options->newPort, "The new port (FILE:, or a port of kvspool port add)");
    fieldsCommand->add_option("--comment", options->comment, "The new comment");
    fieldsCommand->add_option("--location", options->location, "The new location");
    fieldsCommand->add_option("--share-name", options->shareName, "The new share name");
    fieldsCommand->footer(
        Examples({"kvspool printer set \"Kovrane Label 1\" --location \"Dock 4\" --comment "
                  "\"4x6 labels\"",
                  "kvspool printer set \"Kovrane Label 1\" --port KVX_1"}));
    fieldsCommand->callback([selected, options] { selected->run = [options] { return SetFields(*options); }; });

    CLI::App *rename = printer->add_subcommand("rename", "Rename a printer (SetPrinterW level 2 with the new name)");
    rename->add_option("name", options->name, "The printer's name")->required();
    // Positional arguments are filled in the order of registration, so the old name has to be
    // added before the new one.
    rename->add_option("new-name", options->newName, "Its new name")->required();
    rename->footer(Examples({"kvspool printer rename \"Kovrane Label 1\" \"Dock 4 Labels\""}));
    rename->callback([selected, options] { selected->run = [options] { return Rename(*options); }; });

    CLI::App *data = printer->add_subcommand("data", "List, read, write and delete printer-data values");
    // A second level with its own requirement: `printer data` without one of its subcommands is
    // refused, just as `printer` alone is.
    data->require_subcommand(1);
    data->footer(Examples({"kvspool printer data get \"Kovrane Label 1\" DriverPackage"}));

    CLI::App *get = data->add_subcommand("get", "Read a value (GetPrinterDataW)");
    get->add_option("name", options->name, "The printer's name")->required();
    get->add_option("value", options->valueName, "The value's name")->required();
    get->add_flag("--json", options->json, "Print one JSON object: name, type, data, bytes");
    get->footer(Examples({"kvspool printer data get \"Kovrane Label 1\" DriverPackage",
                          "kvspool printer data get \"Kovrane Label 1\" DriverPackage --json"}));
    get->callback([selected, options] { selected->run = [options] { return GetData(*options); }; });

    CLI::App *listData = data->add_subcommand("list", "List a printer's values (EnumPrinterDataW)");
    listData->add_option("name", options->name, "The printer's name")->required();
    listData->add_flag("--json", options->json, "Print a JSON array of name, type, data, bytes");
    listData->footer(Examples({"kvspool printer data list \"Kovrane Label 1\""}));
    listData->callback([selected, options] { selected->run = [options] { return ListData(*options); }; });

    CLI::App *deleteData = data->add_subcommand("delete",
                                                "Delete a value (DeletePrinterDataW; needs administrator "
                                                "rights)");
    deleteData->add_option("name", options->name, "The printer's name")->required();
    deleteData->add_option("value", options->valueName, "The value's name")->required();
    deleteData->footer(Examples({"kvspool printer data delete \"Kovrane Label 1\" Setting"}));
    deleteData->callback([selected, options] { selected->run = [options] { return DeleteData(*options); }; });

    CLI::App *set = data->add_subcommand("set", "Write a value (SetPrinterDataW; needs administrator rights)");
    set->add_option("name", options->name, "The printer's name")->required();
    set->add_option("value", options->valueName, "The value's name")->required();
    // The vector takes one or more arguments. How many are right depends on --type, which is left
    // to ParseValue and not to the parser.
    set->add_option("data", options->data, "The data: a text, a number, hex bytes, or the items of a list")->required();
    // Kept as plain text here; SetData has it translated by ParseRegistryType when the command
    // runs.
    set->add_option("--type", options->type, "sz, expand_sz, multi_sz, dword, qword or binary")->capture_default_str();
    set->footer(
        Examples({"kvspool printer data set \"Kovrane Label 1\" DriverPackage "
                  "\"C:\\Program Files\\Kovrane\\Label Printer\"",
                  "kvspool printer data set \"Kovrane Label 1\" DisableTLSCert 1 --type dword"}));
    set->callback([selected, options] { selected->run = [options] { return SetData(*options); }; });
}

}  // namespace kvspool
