// Printer events: what the DLL's DrvPrinterEvent and DrvUpgradePrinter do,
// and the names the log gives the events.
#pragma once

#include <string>

#include "logging/log_message.h"
#include "platform/win32.h"

// A printer event as DrvPrinterEvent receives it: sets the driver
// environment up or cleans it up where the event asks for it, then calls the
// printer's module. FALSE for an event it does not handle or a step that
// failed. May throw; the export guards it.
BOOL HandlePrinterEvent(LPWSTR pPrinterName, INT DriverEvent, DWORD Flags, LPARAM lParam);

// A driver upgrade as DrvUpgradePrinter receives it (either information
// level): sets the driver environment up again and tells the printer's
// module of it as an initialisation. May throw; the export guards it.
BOOL HandleUpgradePrinter(LPBYTE pDriverUpgradeInfo);

// "PRINTER_EVENT_..." for the events the spooler defines, otherwise
// "Unknown Event: " and the value in decimal.
std::wstring GetPrinterEventName(INT driverEvent);

// The same name as a record piece, formatted only when the record is written.
struct PrinterEventNamePiece {
    INT driverEvent;
};
kv::LogMessage &operator<<(kv::LogMessage &message, PrinterEventNamePiece piece);
