#include "environment/port_tls_setting.h"

#include <cstdint>

#include "environment/bounded_text.h"

namespace {

constexpr const wchar_t *kMonitorsKey = L"System\\CurrentControlSet\\Control\\Print\\Monitors";
constexpr const wchar_t *kPortsOfMonitor = L"\\Kovranex Port\\Ports\\";
constexpr const wchar_t *kTlsValue = L"DisableTLSCert";

// Opens the port's key; false when it cannot be opened or its path does not
// fit (a port list long enough to pass MAX_PATH names no key of the monitor
// either).
bool OpenPortKey(LPCWSTR portName, kv::unique_hkey &port) {
    WCHAR path[MAX_PATH] = {};
    if (!environment_text::Append(path, kMonitorsKey) || !environment_text::Append(path, kPortsOfMonitor) ||
        !environment_text::Append(path, portName != nullptr ? portName : L""))
        return false;
    return RegOpenKeyW(HKEY_LOCAL_MACHINE, path, port.put()) == ERROR_SUCCESS;
}

// The port's setting: on only when the value reads as exactly the number 1.
bool ReadPortTlsSetting(LPCWSTR portName) {
    kv::unique_hkey port;
    if (!OpenPortKey(portName, port)) return false;
    uint32_t setting = 0;
    DWORD size = sizeof(setting);
    LSTATUS read = RegQueryValueExW(port.get(), kTlsValue, nullptr, nullptr, reinterpret_cast<LPBYTE>(&setting), &size);
    return read == ERROR_SUCCESS && setting == 1;
}

// Whether the port belongs to the monitor: its key exists.
bool IsMonitorPort(LPCWSTR portName) {
    kv::unique_hkey port;
    return OpenPortKey(portName, port);
}

}  // namespace

bool CopyPortTlsSetting(HANDLE printer) {
    if (printer == nullptr || printer == INVALID_HANDLE_VALUE) return false;

    DWORD needed = 0;
    if (GetPrinterW(printer, 2, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
        return true;
    kv::unique_buffer buffer = kv::make_buffer(needed);
    if (!buffer) return true;
    if (!GetPrinterW(printer, 2, buffer.get(), needed, &needed)) return true;
    const auto *info = reinterpret_cast<const PRINTER_INFO_2W *>(buffer.get());

    if (!IsMonitorPort(info->pPortName)) return true;

    DWORD setting = ReadPortTlsSetting(info->pPortName) ? 1 : 0;
    return SetPrinterDataW(printer, const_cast<LPWSTR>(kTlsValue), REG_DWORD, reinterpret_cast<LPBYTE>(&setting),
                           sizeof(setting)) == ERROR_SUCCESS;
}
