#include "tools/kvspool/monitor_ports.h"

namespace kvspool {

namespace {

std::wstring PortKey(const std::wstring &name) { return std::wstring(kMonitorPortsKey) + L"\\" + name; }

Outcome OpenPortKey(const std::wstring &name, REGSAM access, kv::unique_hkey *key) {
    HKEY opened = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, PortKey(name).c_str(), 0, access, &opened);
    if (status != ERROR_SUCCESS) return Outcome::Failed("RegOpenKeyExW", static_cast<DWORD>(status));
    key->reset(opened);
    return Outcome::Ok();
}

Outcome WriteSetting(HKEY key, DWORD disableTlsCert) {
    LSTATUS status = RegSetValueExW(key, kDisableTlsCertValue, 0, REG_DWORD,
                                    reinterpret_cast<const BYTE *>(&disableTlsCert), sizeof disableTlsCert);
    if (status != ERROR_SUCCESS) return Outcome::Failed("RegSetValueExW", static_cast<DWORD>(status));
    return Outcome::Ok();
}

std::optional<DWORD> ReadSetting(HKEY key) {
    DWORD value = 0;
    DWORD type = REG_NONE;
    DWORD size = sizeof value;
    LSTATUS status = RegQueryValueExW(key, kDisableTlsCertValue, nullptr, &type, reinterpret_cast<BYTE *>(&value),
                                      &size);
    if (status != ERROR_SUCCESS || size != sizeof value) return std::nullopt;
    return value;
}

}  // namespace

Outcome AddMonitorPort(const std::wstring &name, DWORD disableTlsCert) {
    // A port's name is one key: a backslash would make it a path of keys.
    if (name.empty() || name.find(L'\\') != std::wstring::npos)
        return Outcome::Failed("RegCreateKeyExW", ERROR_INVALID_NAME);
    HKEY created = nullptr;
    DWORD disposition = 0;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, PortKey(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &created, &disposition);
    if (status != ERROR_SUCCESS) return Outcome::Failed("RegCreateKeyExW", static_cast<DWORD>(status));
    kv::unique_hkey key(created);
    if (disposition == REG_OPENED_EXISTING_KEY) return Outcome::Failed("RegCreateKeyExW", ERROR_ALREADY_EXISTS);
    return WriteSetting(key.get(), disableTlsCert);
}

Outcome SetMonitorPort(const std::wstring &name, DWORD disableTlsCert) {
    kv::unique_hkey key;
    if (Outcome opened = OpenPortKey(name, KEY_ALL_ACCESS, &key); !opened) return opened;
    return WriteSetting(key.get(), disableTlsCert);
}

Outcome RemoveMonitorPort(const std::wstring &name) {
    if (name.empty()) return Outcome::Failed("RegDeleteKeyW", ERROR_INVALID_NAME);
    LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, PortKey(name).c_str());
    if (status != ERROR_SUCCESS) return Outcome::Failed("RegDeleteKeyW", static_cast<DWORD>(status));
    return Outcome::Ok();
}

Outcome ReadMonitorPort(const std::wstring &name, MonitorPort *port) {
    kv::unique_hkey key;
    if (Outcome opened = OpenPortKey(name, KEY_READ, &key); !opened) return opened;
    port->name = name;
    port->disableTlsCert = ReadSetting(key.get());
    return Outcome::Ok();
}

Outcome ListMonitorPorts(std::vector<MonitorPort> *ports) {
    ports->clear();
    HKEY opened = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMonitorPortsKey, 0, KEY_READ, &opened);
    if (status == ERROR_FILE_NOT_FOUND) return Outcome::Ok();  // no port was ever added
    if (status != ERROR_SUCCESS) return Outcome::Failed("RegOpenKeyExW", static_cast<DWORD>(status));
    kv::unique_hkey portsKey(opened);
    for (DWORD index = 0;; ++index) {
        WCHAR name[256] = {};  // the registry's longest key name, and its terminator
        DWORD chars = sizeof name / sizeof name[0];
        status = RegEnumKeyExW(portsKey.get(), index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return Outcome::Ok();
        if (status != ERROR_SUCCESS) return Outcome::Failed("RegEnumKeyExW", static_cast<DWORD>(status));
        MonitorPort port;
        port.name.assign(name, chars);
        HKEY portKey = nullptr;
        if (RegOpenKeyExW(portsKey.get(), name, 0, KEY_READ, &portKey) == ERROR_SUCCESS) {
            kv::unique_hkey held(portKey);
            port.disableTlsCert = ReadSetting(held.get());
        }
        ports->push_back(std::move(port));
    }
}

}  // namespace kvspool
