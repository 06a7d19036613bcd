// Where the Linux layer keeps the test machine's files: for the tests that
// look at a machine's files from the host side (the layer's own tests and the
// Linux-only suites).
#pragma once

#include <string>

#include "platform/kv_layer.h"
#include "platform/win32.h"

namespace kvtest {

// The host path that a Windows path of the machine maps to; empty when it is
// on no machine drive.
inline std::string HostPath(const std::wstring &windowsPath) {
    char buffer[4096] = {};
    DWORD length = KvHostPath(windowsPath.c_str(), buffer, sizeof buffer);
    return std::string(buffer, length);
}

// The host folder that holds the machine.
inline std::string MachineRoot() {
    char buffer[4096] = {};
    DWORD length = KvMachineRoot(buffer, sizeof buffer);
    return std::string(buffer, length);
}

}  // namespace kvtest
