// The controls of kv_layer.h that tests and the host use on the machine,
// the rights, the test clock and the handle table. The fault-point controls
// live beside the fault table (faults.cpp).
#include <cstring>
#include <string>

#include "../kv_layer.h"
#include "handles.h"
#include "layer_controls.h"
#include "machine.h"

namespace {

// The Windows size contract: the length without the terminator when it fits,
// else the size needed with it (nothing written).
DWORD CopyHostText(const std::string &text, char *buffer, DWORD size) {
    if (buffer == nullptr || size < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD KvMachineRoot(char *buffer, DWORD size) { return CopyHostText(kvp::MachineRoot(), buffer, size); }

DWORD KvHostPath(LPCWSTR windowsPath, char *buffer, DWORD size) {
    if (windowsPath == nullptr) return 0;
    std::string hostPath;
    DWORD error = 0;
    if (!kvp::MapPath(windowsPath, &hostPath, &error, kvp::kNoPathLimit)) return 0;
    return CopyHostText(hostPath, buffer, size);
}

void KvSetAdministrator(BOOL administrator) { kvp::SetAdministrator(administrator != FALSE); }

BOOL KvIsAdministrator(void) { return kvp::IsAdministrator() ? TRUE : FALSE; }

void KvAdvanceTickCount(ULONGLONG milliseconds) { kvp::AdvanceTickCount(milliseconds); }

LONG KvOpenHandleCount(void) { return static_cast<LONG>(kvp::OpenHandleCount()); }
