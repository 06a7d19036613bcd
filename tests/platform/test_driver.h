// Installing a test driver from files the test wrote on the host, as the
// spooler tests of the layer do.
#pragma once

#include <string>

#include "platform/win32.h"

namespace spoolertest {

// The spooler's structures take writable strings.
inline LPWSTR W(const wchar_t *text) { return const_cast<LPWSTR>(text); }
inline LPWSTR W(std::wstring &text) { return text.data(); }

// The files of one driver, as paths AddPrinterDriverExW copies from.
struct DriverFiles {
    std::wstring driverPath;
    std::wstring dataFile;
    std::wstring configFile;
    std::wstring helpFile;
    std::wstring dependentFiles;  // a multi-string
    std::wstring monitor;         // empty: none
};

// AddPrinterDriverExW level 3 of a version-3 driver for "Windows x64".
inline BOOL InstallTestDriver(const wchar_t *name, DriverFiles files) {
    std::wstring driverName = name;
    std::wstring environment = L"Windows x64";
    std::wstring datatype = L"RAW";
    DRIVER_INFO_3W info{};
    info.cVersion = 3;
    info.pName = W(driverName);
    info.pEnvironment = W(environment);
    info.pDriverPath = W(files.driverPath);
    info.pDataFile = W(files.dataFile);
    info.pConfigFile = W(files.configFile);
    info.pHelpFile = W(files.helpFile);
    info.pDependentFiles = W(files.dependentFiles);
    if (!files.monitor.empty()) info.pMonitorName = W(files.monitor);
    info.pDefaultDataType = W(datatype);
    return AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&info), APD_COPY_NEW_FILES);
}

}  // namespace spoolertest
