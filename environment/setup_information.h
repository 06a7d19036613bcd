// The driver's setup information: where the package is installed and which
// of its files the driver environment needs, read from the "Version" section
// of the driver's data file.
#pragma once

#include "platform/win32.h"

struct DriverSetupInformation {
    // Program Files, a backslash and the data file's "InstallFolder".
    WCHAR InstallFolder[MAX_PATH] = {};
    // File names exactly as the data file gives them, without a path.
    WCHAR BaseCab[128] = {};
    WCHAR DriverCab[128] = {};
    WCHAR BaseDdz[128] = {};
    WCHAR DriverDdz[128] = {};
    WCHAR DriverHelp[128] = {};
    WCHAR DriverSettings[128] = {};
};

// Reads the seven keys into setupInfo. False, with one Error record (none for
// a null file name), at the first key that is missing or empty, or when the
// Program Files folder cannot be found or the install folder would not fit.
bool GetDriverSetupInformation(LPCWSTR dataFileName, DriverSetupInformation &setupInfo);
