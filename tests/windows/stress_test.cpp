// The stress run on the real DLL under Wine: the import interposer counts the
// module loads and the handles, and the records are read back from the log
// file, which keeps no thread of a record: each printer event must have left
// exactly one whole record of its own text. KV_STRESS_CALLS sets the calls
// per thread (the default keeps the run within a few seconds under Wine,
// whose spooler calls cost far more than the layer's).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "import_interposer.h"
#include "reliability/stress_run.h"
#include "support/driver_fixture.h"
#include "support/log_file_reader.h"

namespace {

class StressBackend {
public:
    static DWORD Mask() { return 0xF0000000u | kvtest::kFileOutputSwitch; }
    static int DefaultCalls() { return 300; }
    void Start() {
        HMODULE dispatcher = GetModuleHandleW(kvtest::DispatcherPath().c_str());
        ASSERT_NE(dispatcher, nullptr);
        interposer_ = std::make_unique<kvwin::ImportInterposer>(std::vector<HMODULE>{dispatcher});
        ASSERT_TRUE(interposer_->Installed()) << interposer_->Problem();
        // A logger made earlier in this process takes the mask with the log
        // file at its next re-read, which the next record makes now.
        auto printerEvent = reinterpret_cast<PFN_DrvPrinterEvent>(
            reinterpret_cast<void *>(GetProcAddress(dispatcher, "DrvPrinterEvent")));
        ASSERT_NE(printerEvent, nullptr);
        kvwin::AdvanceTickCount(5001);
        printerEvent(nullptr, PRINTER_EVENT_CACHE_REFRESH, 0, 0);
        log_.Skip();
    }
    LONG Loads() { return kvwin::CallCount("LoadLibraryW"); }
    LONG OpenHandles() { return kvwin::OpenHandleCount(); }

    // Every printer event left one whole record of its own text.
    void CheckRecords(const stress::StressRun &run) {
        using stress::Call;
        std::map<Call, long> made;
        for (const std::map<Call, long> &thread : run.made)
            for (const auto &[call, count] : thread) made[call] += count;
        std::map<Call, long> logged;
        long torn = 0;
        long records = 0;
        for (const std::wstring &text : log_.NextTexts()) {
            ++records;
            if (text == stress::kAddConnectionRecord)
                ++logged[Call::AddConnection];
            else if (text == stress::kCacheRefreshRecord)
                ++logged[Call::CacheRefresh];
            else
                ++torn;
        }
        EXPECT_EQ(torn, 0) << "records that are not one whole record of a printer event";
        EXPECT_EQ(records, run.printerEvents);
        EXPECT_EQ(logged[Call::AddConnection], made[Call::AddConnection]);
        EXPECT_EQ(logged[Call::CacheRefresh], made[Call::CacheRefresh]);
        std::printf("[ stress   ] %ld calls, %ld printer events, %ld log-file records\n", run.total, run.printerEvents,
                    records);
    }

private:
    std::unique_ptr<kvwin::ImportInterposer> interposer_;
    kvtest::LogFileFollower log_;
};

}  // namespace

#include "reliability/stress_cases.h"
