// kvspool call <Export> <printer> [args]: one configuration export of the
// printer's driver, called as the print UI calls it.
#include <cstdio>
#include <memory>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/export_account.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/json_out.h"

namespace kvspool {

namespace {

struct CallOptions {
    std::string exportName;
    std::string printerName;
    std::vector<std::string> arguments;
    bool json = false;
};

std::string CapabilityList() {
    std::string list;
    for (const CapabilityName &name : DeviceCapabilityNames())
        list += (list.empty() ? "" : ", ") + std::string(name.name);
    return list;
}

// The calls that one command line asks for; a problem text when the
// arguments do not fit the export.
bool PlanCalls(const CallOptions &options, const DispatcherModule &dispatcher, const CallTarget &target,
               std::vector<ExportCall> *calls, std::string *problem) {
    const std::string &name = options.exportName;
    const std::vector<std::string> &args = options.arguments;
    if (name == "DevQueryPrintEx") {
        calls->push_back(CallDevQueryPrintEx(dispatcher, target));
        return true;
    }
    if (name == "DrvDeviceCapabilities") {
        if (args.empty()) {
            *problem = "DrvDeviceCapabilities needs a capability: " + CapabilityList();
            return false;
        }
        for (const std::string &arg : args) {
            WORD capability = ParseDeviceCapability(arg);
            if (capability == 0) {
                *problem = "unknown capability \"" + arg + "\"; known: " + CapabilityList();
                return false;
            }
            calls->push_back(CallDrvDeviceCapabilities(dispatcher, target, capability));
        }
        return true;
    }
    if (name == "DrvConvertDevMode") {
        if (!args.empty() && !(args.size() == 1 && args[0] == "default")) {
            *problem = "DrvConvertDevMode knows one mode here: default (CDM_DRIVER_DEFAULT)";
            return false;
        }
        *calls = CallDrvConvertDevModeDefault(dispatcher, target);
        return true;
    }
    if (name == "DrvDocumentPropertySheets") {
        *calls = CallDrvDocumentPropertySheets(dispatcher, target);
        return true;
    }
    if (name == "DrvDocumentEvent") {
        if (args.empty()) {
            *problem = "DrvDocumentEvent needs an event, such as startdoc or enddoc";
            return false;
        }
        for (const std::string &arg : args) {
            INT escape = ParseDocumentEvent(arg);
            if (escape < 0) {
                *problem = "unknown document event \"" + arg + "\"";
                return false;
            }
            calls->push_back(CallDrvDocumentEvent(dispatcher, target, escape));
        }
        return true;
    }
    *problem = "unknown export \"" + name + "\"";
    return false;
}

int Call(const CallOptions &options) {
    std::wstring printerName = Widen(options.printerName);
    ConfiguredPrinter configured;
    std::string failedStep;
    if (Outcome opened = OpenConfiguredPrinter(printerName, &configured, &failedStep); !opened)
        return ReportFailure(failedStep, opened);
    std::vector<ExportCall> calls;
    std::string problem;
    if (!PlanCalls(options, configured.dispatcher, configured.target, &calls, &problem)) return ReportProblem(problem);
    bool failed = false;
    JsonWriter json;
    json.BeginArray();
    for (const ExportCall &call : calls) {
        failed = failed || call.failed;
        if (!options.json) {
            PrintExportCall(call, "");
            continue;
        }
        PutExportCallJson(&json, call);
    }
    if (options.json) json.EndArray().Print();
    return failed ? kExitExportFailed : kExitOk;
}

}  // namespace

void AddCallCommand(CLI::App &app, SelectedCommand *selected) {
    auto options = std::make_shared<CallOptions>();
    CLI::App *call = app.add_subcommand(
        "call",
        "Call a configuration export of a printer's driver, as the print UI does: the driver's "
        "configuration file is loaded with LoadLibraryW and the export is called with a handle "
        "opened for use. Exits 3 when the export returns its failure value.");
    call->add_option("export", options->exportName, "The export")
        ->required()
        ->check(CLI::IsMember({"DevQueryPrintEx", "DrvDeviceCapabilities", "DrvConvertDevMode",
                               "DrvDocumentPropertySheets", "DrvDocumentEvent"}));
    call->add_option("printer", options->printerName, "The printer's name")->required();
    call->add_option("args", options->arguments,
                     "DrvDeviceCapabilities: capabilities (papernames, papers, papersize, resolutions, version, "
                     "copies, ...); DrvConvertDevMode: default; DrvDocumentEvent: events (startdoc, enddoc, ...)");
    call->add_flag("--json", options->json, "Print a JSON array: each call, its result, whether it failed, details");
    call->footer(Examples({"kvspool call DrvDeviceCapabilities \"Kovrane Label 1\" papernames resolutions",
                           "kvspool call DrvConvertDevMode \"Kovrane Label 1\" default",
                           "kvspool call DevQueryPrintEx \"Kovrane Label 1\"",
                           "kvspool call DrvDocumentEvent \"Kovrane Label 1\" startdoc enddoc"}));
    call->callback([selected, options] { selected->run = [options] { return Call(*options); }; });
}

}  // namespace kvspool
