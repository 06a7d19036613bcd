#pragma once

#include "platform/win32.h"

// Sets up and cleans up the per-printer driver environment: the install folder, the deployed package
// files, the package's own set-up and clean-up programs, and the port's TLS setting.
class EnvironmentSetup {
public:
    static bool SetupDriverEnvironment(LPCWSTR printerName);
    static bool CleanupDriverEnvironment(LPCWSTR printerName);
};
