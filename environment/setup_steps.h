// The set-up sequence's own two steps, apart from the Parts it calls.
#pragma once

#include "environment/target_driver_directories.h"
#include "platform/win32.h"

// The driver's data file path into dataFileName; false when the driver
// information cannot be read or the path does not fit MAX_PATH.
bool GetDriverDataFileName(HANDLE printer, WCHAR (&dataFileName)[MAX_PATH]);

// Fills the four folders; false only when the Windows or the system folder
// cannot be read.
bool InitializeTargetDriverDirectories(TargetDriverDirectories &directories, LPCWSTR installFolder);
