// The ports and print processors the spooler knows: the local port
// monitor's own ports and those kept under
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion\Ports", each monitor's ports
// under "...\Control\Print\Monitors\<monitor>\Ports", and the print
// processors of the environment ("winprint" on every machine). EnumPortsW,
// and the checks AddPrinterW makes of a new printer's port and processor.
#include <algorithm>
#include <string>
#include <vector>

#include "entry.h"
#include "spooler.h"
#include "text.h"

namespace kvp::spooler {

namespace {

constexpr const wchar_t *kLocalMonitor = L"Local Port";
// The local ports are the value names of this key. Under a monitor's "Ports" key they are subkeys
// instead, which is why AllPorts reads the two places differently.
constexpr const wchar_t *kLocalPortsKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports";
constexpr const wchar_t *kMonitorsKey = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
constexpr const wchar_t *kPrintProcessorsKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows x64\\Print Processors";
// The local monitor's ports on a fresh Windows machine.
constexpr const wchar_t *kBuiltInPorts[] = {L"COM1:", L"COM2:", L"COM3:", L"COM4:",       L"FILE:",
                                            L"LPT1:", L"LPT2:", L"LPT3:", L"PORTPROMPT:", L"nul:"};
constexpr const wchar_t *kBuiltInProcessor = L"winprint";

// One port as gathered by AllPorts. The type stays PORT_TYPE_WRITE, since AddPort stores nothing
// else.
struct PortRecord {
    std::wstring name;
    std::wstring monitor;
    DWORD type = PORT_TYPE_WRITE;
};

// The first entry of a name wins, so the order of the calls decides which monitor a port belongs
// to. A "COM1:" found in the registry is dropped, because the built-in one is already there.
void AddPort(std::vector<PortRecord> *ports, const std::wstring &name, const std::wstring &monitor) {
    for (const PortRecord &port : *ports) {
        if (IEquals(port.name, name)) return;
    }
    ports->push_back({name, monitor, PORT_TYPE_WRITE});
}

// Gathers built-in ports, then the local ones from the registry, then those of the monitors. A key
// that cannot be opened just adds no ports, but an error while reading an opened key ends the
// call, and the list may then be partly filled.
DWORD AllPorts(std::vector<PortRecord> *ports) {
    for (const wchar_t *name : kBuiltInPorts) AddPort(ports, name, kLocalMonitor);
    store::KeyId key = store::kNoKey;
    if (store::OpenKey(store::kHKLM, kLocalPortsKey, &key) == ERROR_SUCCESS) {
        std::vector<store::Value> values;
        if (DWORD error = store::Values(key, &values)) return error;
        for (const store::Value &value : values) {
            // The value without a name is the key's default value, not a port.
            if (!value.name.empty()) AddPort(ports, value.name, kLocalMonitor);
        }
    }
    store::KeyId monitors = store::kNoKey;
    if (store::OpenKey(store::kHKLM, kMonitorsKey, &monitors) != ERROR_SUCCESS) return ERROR_SUCCESS;
    std::vector<std::wstring> monitorNames;
    if (DWORD error = store::SubKeys(monitors, &monitorNames)) return error;
    for (const std::wstring &monitor : monitorNames) {
        store::KeyId portsKey = store::kNoKey;
        // A monitor without a "Ports" subkey has no ports to add here, so the loop goes on to the
        // next one.
        if (store::OpenKey(monitors, monitor + L"\\Ports", &portsKey) != ERROR_SUCCESS) continue;
        std::vector<std::wstring> names;
        if (DWORD error = store::SubKeys(portsKey, &names)) return error;
        for (const std::wstring &name : names) AddPort(ports, name, monitor);
    }
    return ERROR_SUCCESS;
}

size_t PortInfoSize(DWORD level) { return level == 1 ? sizeof(PORT_INFO_1W) : sizeof(PORT_INFO_2W); }

// Structures come first and strings after them, and a null buffer only measures. The strings are
// put whether or not there is a structure to fill, so that both passes reach the same size.
size_t PackPorts(const std::vector<PortRecord> &ports, DWORD level, LPBYTE buffer) {
    StringPacker strings(buffer, ports.size() * PortInfoSize(level));
    for (size_t i = 0; i < ports.size(); ++i) {
        LPBYTE at = buffer != nullptr ? buffer + i * PortInfoSize(level) : nullptr;
        if (level == 1) {
            PORT_INFO_1W out{strings.Put(ports[i].name)};
            if (at != nullptr) *reinterpret_cast<PORT_INFO_1W *>(at) = out;
        } else {
            PORT_INFO_2W out{};
            out.pPortName = strings.Put(ports[i].name);
            out.pMonitorName = strings.Put(ports[i].monitor);
            // The record has no description of its own, so the monitor's name serves for both
            // fields.
            out.pDescription = strings.Put(ports[i].monitor);
            out.fPortType = ports[i].type;
            if (at != nullptr) *reinterpret_cast<PORT_INFO_2W *>(at) = out;
        }
    }
    return strings.End();
}

}  // namespace

// A pooled printer names its ports as a list, "A,B": each must exist.
bool IsKnownPort(std::wstring_view name) {
    std::vector<PortRecord> ports;
    if (name.empty() || AllPorts(&ports) != ERROR_SUCCESS) return false;
    size_t start = 0;
    // For "A,B" the first round takes "A" and moves start to 2, the second takes "B" and moves it
    // to 4, past the size of 3, which ends the loop. Because start may equal the size, "A," yields
    // an empty last name, which matches no port. Blanks are not trimmed.
    while (start <= name.size()) {
        size_t end = std::min(name.find(L',', start), name.size());
        std::wstring_view one = name.substr(start, end - start);
        bool known = false;
        for (const PortRecord &port : ports) known = known || IEquals(port.name, one);
        if (!known) return false;
        start = end + 1;
    }
    return true;
}

// The built-in processor is accepted without a look at the registry, so it is known even where its
// key is missing.
bool IsKnownPrintProcessor(std::wstring_view name) {
    if (IEquals(name, kBuiltInProcessor)) return true;
    // A backslash would let the name reach a key below a processor's own, and an empty name
    // denotes no processor.
    if (name.empty() || name.find(L'\\') != std::wstring_view::npos) return false;
    store::KeyId key = store::kNoKey;
    return store::OpenKey(store::kHKLM, std::wstring(kPrintProcessorsKey) + L"\\" + std::wstring(name), &key) ==
           ERROR_SUCCESS;
}

}  // namespace kvp::spooler

using namespace kvp::spooler;

// Measures, reports the size, then fills. *pcReturned is zeroed early, so it stays 0 when a later
// check fails.
KV_PLATFORM_API BOOL WINAPI EnumPortsW(LPWSTR pName, DWORD Level, LPBYTE pPort, DWORD cbBuf, LPDWORD pcbNeeded,
                                       LPDWORD pcReturned) try {
    KVP_ENTRY(EnumPortsW);
    if (pcbNeeded == nullptr || pcReturned == nullptr) return kvp::Fail(ERROR_INVALID_PARAMETER, FALSE);
    *pcReturned = 0;
    if (!IsLocalServerName(pName)) return kvp::Fail(ERROR_INVALID_NAME, FALSE);
    if (Level != 1 && Level != 2) return kvp::Fail(ERROR_INVALID_LEVEL, FALSE);
    std::vector<PortRecord> ports;
    if (DWORD error = AllPorts(&ports)) return kvp::Fail(error, FALSE);
    size_t needed = PackPorts(ports, Level, nullptr);
    *pcbNeeded = static_cast<DWORD>(needed);
    // No special case for an empty list is needed, since the built-in ports make the size greater
    // than zero.
    if (pPort == nullptr || cbBuf < needed) return kvp::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    PackPorts(ports, Level, pPort);
    *pcReturned = static_cast<DWORD>(ports.size());
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}
