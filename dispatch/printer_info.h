// The level-4 information of the printer a call concerns; its pPrinterName,
// the printer's own name, is the key to everything printer-specific.
#pragma once

#include "platform/win32.h"

// Empty buffers mean failure. The buffer lives for one call.
kv::unique_buffer GetPrinterInfoByHandle(HANDLE hPrinter);
kv::unique_buffer QueryPrinterInfo(LPCWSTR printerName);

inline const PRINTER_INFO_4W *AsPrinterInfo4(const kv::unique_buffer &buffer) {
    return reinterpret_cast<const PRINTER_INFO_4W *>(buffer.get());
}
