// Printing what an export call returned, and reaching a printer's
// configuration file the way the print UI does.
#pragma once

#include <string>
#include <vector>

#include "tools/kvspool/dispatcher_calls.h"
#include "tools/kvspool/json_out.h"
#include "tools/kvspool/outcome.h"

namespace kvspool {

//   DrvDeviceCapabilities DC_PAPERNAMES: returned 3
//       "Label 4x6", "Label 4x4", "Label 2x1"
void PrintExportCall(const ExportCall &call, const char *indent = "  ");
// The same as a JSON object: call, result, failed, details.
void PutExportCallJson(JsonWriter *json, const ExportCall &call);

// A printer opened for use and its driver's configuration file loaded.
struct ConfiguredPrinter {
    kv::unique_hprinter printer;
    DispatcherModule dispatcher;
    CallTarget target;
};
// `failedStep` names what failed ("open the printer", ...).
Outcome OpenConfiguredPrinter(const std::wstring &printerName, ConfiguredPrinter *configured, std::string *failedStep);

}  // namespace kvspool
