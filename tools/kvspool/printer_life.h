// What a print server does to a printer after adding it: change its
// attributes (SetPrinterW level 2, which the spooler tells the driver about)
// and replace or remove its driver.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"
#include "tools/kvspool/outcome.h"

namespace kvspool {

// The attribute bits a user names: "hidden", "offline" (WORK_OFFLINE),
// "shared", ... or their full names "PRINTER_ATTRIBUTE_HIDDEN", case
// ignored, several separated by commas.
struct AttributeName {
    const char *name;
    DWORD bit;
};
const std::vector<AttributeName> &AttributeNames();
// False, with a problem text, for a name the table lacks.
bool ParseAttributes(const std::vector<std::string> &names, DWORD *bits, std::string *problem);
// "LOCAL | HIDDEN": the bits' names alone, "none" when no bit is set.
std::vector<std::string> AttributeBitNames(DWORD attributes);

// Reads the printer's level-2 information, sets `set`, clears `clear` and
// writes it back (the handle needs PRINTER_ACCESS_ADMINISTER). `before` and
// `after` receive the attributes; no write when nothing changes.
Outcome ChangePrinterAttributes(HANDLE printer, DWORD set, DWORD clear, DWORD *before, DWORD *after);

// The level-2 fields an administrator changes; null: left as it is.
struct PrinterFields {
    const std::wstring *name = nullptr;  // a new name: the printer is renamed
    const std::wstring *port = nullptr;
    const std::wstring *comment = nullptr;
    const std::wstring *location = nullptr;
    const std::wstring *shareName = nullptr;
};
// Reads the printer's level-2 information, changes the fields given and
// writes it back with SetPrinterW (the handle needs PRINTER_ACCESS_ADMINISTER).
Outcome ChangePrinterFields(HANDLE printer, const PrinterFields &fields);

// DeletePrinterDriverExW for the Windows x64 environment; with `keepFiles`
// the files stay in the printer-driver directory.
Outcome RemoveDriver(const std::wstring &name, bool keepFiles);

}  // namespace kvspool
