// The spooler's calls into a driver's configuration file: DrvPrinterEvent for
// a printer's initialisation, deletion and attribute changes, and
// DrvUpgradePrinter after a driver was replaced.
//
// For now the spooler only records where these calls happen: each one
// answers as a driver that accepts everything would, so printers can be
// added, changed and deleted without loading any configuration file.
#include "spooler.h"

namespace kvp::spooler {

DWORD SendPrinterInitialize(const std::wstring &printerName) { return ERROR_SUCCESS; }

void SendPrinterDelete(const std::wstring &printerName) {}

void SendAttributesChanged(const std::wstring &printerName, DWORD oldAttributes, DWORD newAttributes) {}

void UpgradePrinter(const std::wstring &printerName, const std::wstring &oldDriverDirectory) {}

}  // namespace kvp::spooler
