// Printer events: the names the log gives them.
#pragma once

#include <string>

#include "logging/log_message.h"
#include "platform/win32.h"

// "PRINTER_EVENT_..." for the events the spooler defines, otherwise
// "Unknown Event: " and the value in decimal.
std::wstring GetPrinterEventName(INT driverEvent);

// The same name as a record piece, formatted only when the record is written.
struct PrinterEventNamePiece {
    INT driverEvent;
};
kv::LogMessage &operator<<(kv::LogMessage &message, PrinterEventNamePiece piece);
