// Fault points and call accounting of this process. Every layer function
// passes through FaultHit on entry, so the table also counts calls and,
// while recording is on, notes which functions were used.
#include "faults.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../kv_layer.h"

namespace kvp {

namespace {

struct ArmedFault {
    DWORD error = 0;
    LONG count = 0;  // calls still to fail; < 0: every call
    LONG skip = 0;   // calls still to let pass first
};

struct FaultTable {
    std::mutex lock;
    std::unordered_map<std::string, ArmedFault> armed;
    std::unordered_map<std::string, LONG> calls;
    bool recording = false;
    std::vector<std::string> recorded;
    std::unordered_set<std::string> recordedNames;
};

// Never destroyed: layer calls made while the process exits still pass here.
FaultTable &Table() {
    static FaultTable *table = new FaultTable;
    return *table;
}

}  // namespace

bool FaultHit(const char *function, DWORD *error) {
    FaultTable &table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    std::string name(function);
    ++table.calls[name];
    if (table.recording && table.recordedNames.insert(name).second) table.recorded.push_back(name);

    auto found = table.armed.find(name);
    if (found == table.armed.end()) return false;
    ArmedFault &fault = found->second;
    if (fault.skip > 0) {
        --fault.skip;
        return false;
    }
    if (fault.count == 0) return false;
    if (fault.count > 0) --fault.count;
    *error = fault.error;
    return true;
}

}  // namespace kvp

void KvArmFault(const char *function, DWORD error, LONG count, LONG skip) {
    if (function == nullptr) return;
    kvp::FaultTable &table = kvp::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.armed[function] = kvp::ArmedFault{error, count, std::max<LONG>(skip, 0)};
}

void KvDisarmFaults(void) {
    kvp::FaultTable &table = kvp::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.armed.clear();
}

LONG KvCallCount(const char *function) {
    if (function == nullptr) return 0;
    kvp::FaultTable &table = kvp::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.calls.find(function);
    return found == table.calls.end() ? 0 : found->second;
}

// Turning recording on starts a fresh record; turning it off keeps the
// record for reading.
void KvRecordCalls(BOOL on) {
    kvp::FaultTable &table = kvp::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    if (on && !table.recording) {
        table.recorded.clear();
        table.recordedNames.clear();
    }
    table.recording = on != FALSE;
}

DWORD KvRecordedCalls(char *buffer, DWORD size) {
    kvp::FaultTable &table = kvp::Table();
    std::lock_guard<std::mutex> guard(table.lock);
    std::string list;
    for (const std::string &name : table.recorded) {
        list += name;
        list.push_back('\0');
    }
    list.push_back('\0');
    if (list.size() < 2) list.push_back('\0');  // an empty list is still double-NUL terminated
    if (buffer != nullptr && size >= list.size()) std::memcpy(buffer, list.data(), list.size());
    return static_cast<DWORD>(list.size());
}
