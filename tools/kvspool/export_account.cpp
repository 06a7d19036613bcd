#include "tools/kvspool/export_account.h"

#include <cstdio>

#include "tools/kvspool/host_text.h"
#include "tools/kvspool/spooler_calls.h"

namespace kvspool {

void PrintExportCall(const ExportCall &call, const char *indent) {
    std::printf("%s%s: %s\n", indent, call.what.c_str(), call.result.c_str());
    for (const std::string &detail : call.details) std::printf("%s    %s\n", indent, detail.c_str());
}

void PutExportCallJson(JsonWriter *json, const ExportCall &call) {
    json->BeginObject()
        .Member("call", call.what)
        .Member("result", call.result)
        .Member("failed", call.failed)
        .Member("details", call.details)
        .EndObject();
}

Outcome OpenConfiguredPrinter(const std::wstring &printerName, ConfiguredPrinter *configured, std::string *failedStep) {
    Outcome opened = OpenPrinterByName(printerName, PRINTER_ACCESS_USE, &configured->printer);
    if (!opened) {
        *failedStep = "cannot open the printer " + Quoted(printerName);
        return opened;
    }
    DriverSummary driver;
    Outcome described = DescribePrinterDriver(configured->printer.get(), &driver);
    if (!described) {
        *failedStep = "cannot read the driver of " + Quoted(printerName);
        return described;
    }
    Outcome loaded = configured->dispatcher.Load(driver.configFile);
    if (!loaded) {
        *failedStep = "cannot load the configuration file " + Quoted(driver.configFile);
        return loaded;
    }
    configured->target.printerName = printerName;
    configured->target.printer = configured->printer.get();
    return Outcome::Ok();
}

}  // namespace kvspool
