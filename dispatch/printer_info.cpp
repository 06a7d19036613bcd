#include "dispatch/printer_info.h"

kv::unique_buffer GetPrinterInfoByHandle(HANDLE hPrinter) {
    if (hPrinter == nullptr || hPrinter == INVALID_HANDLE_VALUE) return nullptr;

    DWORD needed = 0;
    if (GetPrinterW(hPrinter, 4, nullptr, 0, &needed)) return nullptr;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return nullptr;

    // Level 4 starts with its structure; a spooler (or print provider)
    // that answers with less, or without the printer's name, answers nothing
    // the callers could use.
    if (needed < sizeof(PRINTER_INFO_4W)) return nullptr;

    kv::unique_buffer info = kv::make_buffer(needed);
    if (!info) return nullptr;
    if (!GetPrinterW(hPrinter, 4, info.get(), needed, &needed)) return nullptr;
    if (AsPrinterInfo4(info)->pPrinterName == nullptr) return nullptr;
    return info;
}

kv::unique_buffer QueryPrinterInfo(LPCWSTR printerName) {
    if (printerName == nullptr) return nullptr;

    PRINTER_DEFAULTSW defaults = {nullptr, nullptr, PRINTER_ACCESS_USE};
    kv::unique_hprinter printer;
    if (!OpenPrinterW(const_cast<LPWSTR>(printerName), printer.put(), &defaults)) return nullptr;
    if (!printer) return nullptr;
    return GetPrinterInfoByHandle(printer.get());
}
