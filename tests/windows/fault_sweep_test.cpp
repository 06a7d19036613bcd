// The fault sweep on the real DLL: the import interposer counts and fails the
// Windows functions the dispatcher imports, keeps account of the handles it
// opens through them, and the records are read back from the log file (Wine
// keeps no event log). The scenarios and their expectations are those of the
// layer's sweep (reliability/fault_sweep_cases.h).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "import_interposer.h"
#include "support/driver_fixture.h"
#include "support/log_file_reader.h"

namespace {

class SweepBackend {
public:
    // Every channel on, and the log file, so that the sweep sees every record.
    static DWORD Mask() { return 0xF0000000u | kvtest::kFileOutputSwitch; }

    bool Ready() {
        HMODULE dispatcher = GetModuleHandleW(kvtest::DispatcherPath().c_str());
        if (dispatcher == nullptr) return false;
        flush_ = reinterpret_cast<PFN_DrvPrinterEvent>(
            reinterpret_cast<void *>(GetProcAddress(dispatcher, "DrvPrinterEvent")));
        interposer_ = std::make_unique<kvwin::ImportInterposer>(std::vector<HMODULE>{dispatcher});
        EXPECT_TRUE(interposer_->Installed()) << interposer_->Problem();
        return interposer_->Installed();
    }
    void SkipRecords() { RecordTexts(); }
    // A record of the dispatcher's own, made with nothing armed, carries to
    // the file every record that a faulted write left in the sink's history.
    std::vector<std::wstring> RecordTexts() {
        if (flush_ != nullptr) flush_(nullptr, PRINTER_EVENT_CACHE_REFRESH, 0, 0);
        return log_.NextTexts();
    }
    void MakeMaskRefreshDue() { kvwin::AdvanceTickCount(5001); }
    void StartRecording() {
        before_.clear();
        for (const kvwin::InterposedFunction &function : kvwin::InterposedFunctions())
            before_[function.name] = kvwin::CallCount(function.name);
    }
    std::vector<std::string> StopRecording() {
        std::vector<std::string> called;

        for (const kvwin::InterposedFunction &function : kvwin::InterposedFunctions())
            if (kvwin::CallCount(function.name) != before_[function.name]) called.push_back(function.name);
        return called;
    }
    LONG CallCount(const std::string &function) { return kvwin::CallCount(function); }
    void Arm(const std::string &function, DWORD error, LONG skip) {
        EXPECT_TRUE(kvwin::ArmFault(function, error, skip)) << function;
    }
    void Disarm() { kvwin::DisarmFaults(); }
    LONG OpenHandles() { return kvwin::OpenHandleCount(); }

private:
    std::unique_ptr<kvwin::ImportInterposer> interposer_;
    kvtest::LogFileFollower log_;
    std::map<std::string, LONG> before_;
    PFN_DrvPrinterEvent flush_ = nullptr;
};

}  // namespace

#include "reliability/fault_sweep_cases.h"
