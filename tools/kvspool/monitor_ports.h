// The ports of the port monitor "Kovranex Port": one registry key per port
// under the monitor's "Ports" key, holding the REG_DWORD "DisableTLSCert"
// that the driver environment copies into a printer's data.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "tools/kvspool/outcome.h"

namespace kvspool {

inline constexpr const wchar_t *kPortMonitorName = L"Kovranex Port";
// Under HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t *kMonitorPortsKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Kovranex Port\\Ports";
inline constexpr const wchar_t *kDisableTlsCertValue = L"DisableTLSCert";

struct MonitorPort {
    std::wstring name;
    // The port's value as a number; empty when the port has none (or one
    // that is not 4 bytes long).
    std::optional<DWORD> disableTlsCert;
};

// Creates the port's key (and the monitor's keys when missing) and writes
// its setting. Fails with ERROR_ALREADY_EXISTS when the port exists.
Outcome AddMonitorPort(const std::wstring &name, DWORD disableTlsCert);
// Writes the setting of an existing port.
Outcome SetMonitorPort(const std::wstring &name, DWORD disableTlsCert);
Outcome RemoveMonitorPort(const std::wstring &name);
// An existing port and its setting.
Outcome ReadMonitorPort(const std::wstring &name, MonitorPort *port);
// Every port of the monitor; none when the monitor has no key yet.
Outcome ListMonitorPorts(std::vector<MonitorPort> *ports);

}  // namespace kvspool
