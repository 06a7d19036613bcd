// A driver package folder as an installer hands it to the spooler: the
// data file, the configuration file, and every other file of the folder as
// a dependent file (the cabinets and programs that the driver environment
// takes from the printer-driver directory).
#pragma once

#include <string>

#include "platform/win32.h"
#include "tools/kvspool/outcome.h"
#include "tools/kvspool/spooler_calls.h"

namespace kvspool {

// Takes the files of `folder` into `files`: its one data file (*.GPD) as the
// data file, the dispatcher (when the folder holds one) as configuration and
// driver file, and the rest as dependent files. What the folder does not
// hold stays as `files` had it. `problem` is set (and the outcome is OK)
// when the folder is no package: no data file, or several.
Outcome TakeDriverPackage(const std::wstring &folder, DriverFiles *files, std::string *problem);

// The files of the printer's driver as installed (GetPrinterDriverW level 3),
// to install again with some of them replaced.
Outcome ReadInstalledDriver(HANDLE printer, DriverFiles *files);

}  // namespace kvspool
