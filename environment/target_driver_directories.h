// The four folders of one set-up run: filled by the set-up sequence, read by
// file deployment and by the start of the set-up program.
#pragma once

#include "platform/win32.h"

struct TargetDriverDirectories {
    // Program Files, then "\Kovrane\Printer Drivers\Common": shared by every
    // printer and package; empty when Program Files could not be found.
    WCHAR CommonFolder[MAX_PATH] = {};
    // The package's install folder, from the setup information.
    WCHAR InstallFolder[MAX_PATH] = {};
    WCHAR WindowsFolder[MAX_PATH] = {};
    WCHAR SystemFolder[MAX_PATH] = {};
};
