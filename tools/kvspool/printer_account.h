// Showing a printer: its settings, its driver's files and its printer data.
#pragma once

#include "platform/win32.h"
#include "tools/kvspool/outcome.h"

namespace kvspool {

Outcome PrintPrinter(HANDLE printer, const char *indent);
Outcome PrintPrinterData(HANDLE printer, const char *indent);

}  // namespace kvspool
