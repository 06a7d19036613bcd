// kvspool printer add|list|show|delete, printer data get|set
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/printer_account.h"
#include "tools/kvspool/sample_package.h"
#include "tools/kvspool/spooler_calls.h"

namespace kvspool {

namespace {

struct PrinterOptions {
    std::string name;
    std::string driver = "Kovrane V3 Label Printer";
    std::string port = "FILE:";
    std::string printProcessor = "winprint";
    std::string valueName;
    std::vector<std::string> data;
    std::string type = "sz";
};

int Add(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    kv::unique_hprinter printer;
    Outcome added = AddLocalPrinter(name, Widen(options.driver), Widen(options.port), Widen(options.printProcessor),
                                    &printer);
    if (!added) return ReportFailure("cannot add the printer " + Quoted(name), added);
    std::printf("Added the printer %s: driver \"%s\", port %s, print processor %s\n", Quoted(name).c_str(),
                options.driver.c_str(), options.port.c_str(), options.printProcessor.c_str());
    return kExitOk;
}

int List() {
    std::vector<PrinterSummary> printers;
    if (Outcome listed = ListPrinters(&printers); !listed) return ReportFailure("cannot list the printers", listed);
    if (printers.empty()) std::printf("No printers.\n");
    for (const PrinterSummary &printer : printers) {
        std::printf("%s  driver %s, port %s\n", Quoted(printer.name).c_str(), Quoted(printer.driver).c_str(),
                    Narrow(printer.port).c_str());
    }
    return kExitOk;
}

int Show(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    const std::string what = "cannot show the printer " + Quoted(name);
    kv::unique_hprinter printer;
    if (Outcome opened = OpenPrinterByName(name, PRINTER_ACCESS_USE, &printer); !opened)
        return ReportFailure(what, opened);
    if (Outcome shown = PrintPrinter(printer.get(), "  "); !shown) return ReportFailure(what, shown);
    return kExitOk;
}

int Delete(const PrinterOptions &options) {
    std::wstring name = Widen(options.name);
    if (Outcome deleted = DeletePrinterByName(name); !deleted)
        return ReportFailure("cannot delete the printer " + Quoted(name), deleted);
    std::printf("Deleted the printer %s\n", Quoted(name).c_str());
    return kExitOk;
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
    std::printf("%s  %s  %s\n", Quoted(value.name).c_str(), RegistryTypeName(value.type),
                FormatValueData(value).c_str());
    return kExitOk;
}

// The value a user typed, in the registry's form for `type`.
bool ParseValue(DWORD type, const std::wstring &name, const std::vector<std::string> &data, PrinterDataValue *value,
                std::string *problem) {
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        if (data.size() != 1) {
            *problem = "a string value takes one DATA argument";
            return false;
        }
        *value = MakeStringValue(name, Widen(data[0]), type);
        return true;
    }
    if (type == REG_MULTI_SZ) {
        std::wstring list;
        for (const std::string &item : data) list += Widen(item) + L'\0';
        *value = MakeStringValue(name, list, REG_MULTI_SZ);  // the final NUL ends the list
        return true;
    }
    if (type == REG_DWORD) {
        char *end = nullptr;
        unsigned long number = data.size() == 1 ? std::strtoul(data[0].c_str(), &end, 0) : 0;
        if (data.size() != 1 || end == data[0].c_str() || *end != '\0' || number > 0xFFFFFFFFul) {
            *problem = "a REG_DWORD value takes one number (decimal or 0x...)";
            return false;
        }
        *value = MakeDwordValue(name, static_cast<DWORD>(number));
        return true;
    }
    if (type == REG_BINARY) {
        value->name = name;
        value->type = REG_BINARY;
        value->data.clear();
        std::string hex;
        for (const std::string &part : data) hex += part;
        for (size_t i = 0; i < hex.size(); i += 2) {
            char *end = nullptr;
            std::string pair = hex.substr(i, 2);
            unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
            if (pair.size() != 2 || *end != '\0') {
                *problem = "a REG_BINARY value takes hex bytes, such as 01ff or \"01 ff\"";
                return false;
            }
            value->data.push_back(static_cast<BYTE>(byte));
        }
        return true;
    }
    *problem = "the type must be sz, expand_sz, multi_sz, dword or binary";
    return false;
}

int SetData(PrinterOptions options) {
    std::wstring name = Widen(options.name);
    std::wstring valueName = Widen(options.valueName);
    // Blanks between hex bytes are the user's spacing, not data.
    if (ParseRegistryType(options.type) == REG_BINARY) {
        for (std::string &part : options.data) std::erase(part, ' ');
    }
    PrinterDataValue value;
    std::string problem;
    if (!ParseValue(ParseRegistryType(options.type), valueName, options.data, &value, &problem))
        return ReportProblem(problem);
    const std::string what = "cannot write " + Quoted(valueName) + " of the printer " + Quoted(name);
    kv::unique_hprinter printer;
    if (Outcome opened = OpenPrinterByName(name, PRINTER_ALL_ACCESS, &printer); !opened)
        return ReportFailure(what, opened);
    if (Outcome written = WritePrinterData(printer.get(), value); !written) return ReportFailure(what, written);
    std::printf("%s  %s  %s\n", Quoted(value.name).c_str(), RegistryTypeName(value.type),
                FormatValueData(value).c_str());
    return kExitOk;
}

}  // namespace

void AddPrinterCommand(CLI::App &app, SelectedCommand *selected) {
    CLI::App *printer = app.add_subcommand("printer", "Add, list, show and delete printers; read and write "
                                                      "their printer data");
    printer->require_subcommand(1);
    printer->footer(Examples({"kvspool printer list", "kvspool printer show \"Kovrane Label 1\""}));
    auto options = std::make_shared<PrinterOptions>();

    CLI::App *add = printer->add_subcommand(
        "add", "Add a local printer (AddPrinterW level 2); the spooler initialises it through the driver");
    add->add_option("name", options->name, "The printer's name")->required();
    add->add_option("--driver", options->driver, "An installed driver")->capture_default_str();
    add->add_option("--port", options->port, "The port")->capture_default_str();
    add->add_option("--processor", options->printProcessor, "The print processor")->capture_default_str();
    add->footer(Examples({"kvspool printer add \"Kovrane Label 2\" --driver \"Kovrane V3 Label Printer\""}));
    add->callback([selected, options] { selected->run = [options] { return Add(*options); }; });

    CLI::App *list = printer->add_subcommand("list", "List the local printers (EnumPrintersW level 2)");
    list->footer(Examples({"kvspool printer list"}));
    list->callback([selected] { selected->run = List; });

    CLI::App *show = printer->add_subcommand("show", "Show a printer, its driver and its printer data");
    show->add_option("name", options->name, "The printer's name")->required();
    show->footer(Examples({"kvspool printer show \"Kovrane Label 1\""}));
    show->callback([selected, options] { selected->run = [options] { return Show(*options); }; });

    CLI::App *remove = printer->add_subcommand(
        "delete", "Delete a printer (DeletePrinter); the spooler tells the driver first");
    remove->add_option("name", options->name, "The printer's name")->required();
    remove->footer(Examples({"kvspool printer delete \"Kovrane Label 1\""}));
    remove->callback([selected, options] { selected->run = [options] { return Delete(*options); }; });

    CLI::App *data = printer->add_subcommand("data", "Read or write one printer-data value");
    data->require_subcommand(1);
    data->footer(Examples({"kvspool printer data get \"Kovrane Label 1\" DriverPackage"}));

    CLI::App *get = data->add_subcommand("get", "Read a value (GetPrinterDataW)");
    get->add_option("name", options->name, "The printer's name")->required();
    get->add_option("value", options->valueName, "The value's name")->required();
    get->footer(Examples({"kvspool printer data get \"Kovrane Label 1\" DriverPackage"}));
    get->callback([selected, options] { selected->run = [options] { return GetData(*options); }; });

    CLI::App *set = data->add_subcommand("set", "Write a value (SetPrinterDataW; needs administrator rights)");
    set->add_option("name", options->name, "The printer's name")->required();
    set->add_option("value", options->valueName, "The value's name")->required();
    set->add_option("data", options->data, "The data: a text, a number, hex bytes, or the items of a list")
        ->required();
    set->add_option("--type", options->type, "sz, expand_sz, multi_sz, dword or binary")->capture_default_str();
    set->footer(Examples({"kvspool printer data set \"Kovrane Label 1\" DriverPackage "
                          "\"C:\\Program Files\\Kovrane\\Label Printer\"",
                          "kvspool printer data set \"Kovrane Label 1\" DisableTLSCert 1 --type dword"}));
    set->callback([selected, options] { selected->run = [options] { return SetData(*options); }; });
}

}  // namespace kvspool
