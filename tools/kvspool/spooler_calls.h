// The spooler as an administrator's tools use it: drivers, printers and
// printer data, each step a few Win32 calls with its Outcome.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"
#include "tools/kvspool/outcome.h"

namespace kvspool {

inline constexpr const wchar_t *kEnvironmentX64 = L"Windows x64";

// A driver package's files, as paths the spooler can copy from.
struct DriverFiles {
    std::wstring name;
    std::wstring driverFile;
    std::wstring dataFile;
    std::wstring configFile;
    std::wstring helpFile;                     // may be empty
    std::vector<std::wstring> dependentFiles;  // may be empty
};
Outcome InstallDriver(const DriverFiles &files);

struct DriverSummary {
    DWORD version = 0;
    std::wstring name;
    std::wstring environment;
    std::wstring driverPath;
    std::wstring dataFile;
    std::wstring configFile;
};
Outcome ListDrivers(std::vector<DriverSummary> *drivers);
// The printer-driver directory of the machine (without the version folder).
Outcome GetDriverDirectory(std::wstring *directory);

struct PrinterSummary {
    std::wstring name;
    std::wstring port;
    std::wstring driver;
    std::wstring printProcessor;
    std::wstring datatype;
    std::wstring comment;
    std::wstring location;
    std::wstring shareName;
    DWORD attributes = 0;
    DWORD priority = 0;
    DWORD status = 0;
};
Outcome ListPrinters(std::vector<PrinterSummary> *printers);

Outcome OpenPrinterByName(const std::wstring &name, ACCESS_MASK access, kv::unique_hprinter *printer);
Outcome AddLocalPrinter(const std::wstring &name, const std::wstring &driver, const std::wstring &port,
                        const std::wstring &printProcessor, kv::unique_hprinter *printer);
Outcome DeletePrinterByName(const std::wstring &name);
Outcome DescribePrinter(HANDLE printer, PrinterSummary *summary);
Outcome DescribePrinterDriver(HANDLE printer, DriverSummary *driver);
// The printer's own name (level 4), as the spooler reports it.
Outcome GetPrinterOwnName(HANDLE printer, std::wstring *name);

// One printer-data value as the registry holds it.
struct PrinterDataValue {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};
Outcome ReadPrinterData(HANDLE printer, const std::wstring &name, PrinterDataValue *value);
Outcome WritePrinterData(HANDLE printer, const PrinterDataValue &value);
Outcome ListPrinterData(HANDLE printer, std::vector<PrinterDataValue> *values);

// Building and showing values: REG_SZ "C:\x", REG_DWORD 7 (0x7), ...
PrinterDataValue MakeStringValue(const std::wstring &name, const std::wstring &text, DWORD type = REG_SZ);
PrinterDataValue MakeDwordValue(const std::wstring &name, DWORD number);
const char *RegistryTypeName(DWORD type);
// Parses "sz", "REG_SZ", "dword" ...; REG_NONE when unknown.
DWORD ParseRegistryType(const std::string &text);
std::string FormatValueData(const PrinterDataValue &value);
std::string FormatAttributes(DWORD attributes);

}  // namespace kvspool
