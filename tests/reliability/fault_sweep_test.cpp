// The fault sweep on the layer: its fault points fail the calls, its call
// recording and handle accounting count them, and the records are read back
// from its event log. The scenarios and their expectations are those of
// fault_sweep_cases.h, which the real DLL's sweep shares.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "reliability_machine.h"
#include "support/fault_scope.h"

namespace {

class SweepBackend {
public:
    // Every channel on, so that the sweep sees every record.
    static DWORD Mask() { return 0xF0000000u; }
    bool Ready() { return events_.Open(); }
    void SkipRecords() { events_.Next(); }
    std::vector<std::wstring> RecordTexts() { return events_.NextTexts(); }
    void MakeMaskRefreshDue() { KvAdvanceTickCount(5001); }
    void StartRecording() { KvRecordCalls(TRUE); }
    std::vector<std::string> StopRecording() {
        KvRecordCalls(FALSE);
        std::vector<char> buffer(KvRecordedCalls(nullptr, 0));
        KvRecordedCalls(buffer.data(), static_cast<DWORD>(buffer.size()));
        std::vector<std::string> calls;
        for (const char *name = buffer.data(); *name != '\0'; name += std::strlen(name) + 1) calls.emplace_back(name);
        return calls;
    }
    LONG CallCount(const std::string &function) { return KvCallCount(function.c_str()); }
    // The names armed are those the layer recorded.
    void Arm(const std::string &function, DWORD error, LONG skip) {
        fault_.emplace(kvtest::FaultPoint::Recorded(function.c_str()), error, 1, skip);
    }
    void Disarm() { fault_.reset(); }
    LONG OpenHandles() { return KvOpenHandleCount(); }

private:
    reliability::EventFollower events_;
    std::optional<kvtest::FaultScope> fault_;
};

}  // namespace

#include "fault_sweep_cases.h"
