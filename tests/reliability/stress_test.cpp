// The stress run on the layer: its call counts and handle accounting, and
// the records from its event log, each under the thread that made it (the
// layer keeps every record's thread). Run under the thread sanitizer it also
// shows the calls free of data races. The normal test command runs 32 x
// 10,000 calls here, fewer under the sanitizers (KV_STRESS_CALLS).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "reliability_machine.h"
#include "stress_run.h"

namespace {

class StressBackend {
public:
    static DWORD Mask() { return 0xF0000000u; }
    static int DefaultCalls() { return 10000; }
    void Start() {
        ASSERT_TRUE(events_.Open());
        events_.Next();
    }
    LONG Loads() { return KvCallCount("LoadLibraryW"); }
    LONG OpenHandles() { return KvOpenHandleCount(); }

    // Every printer event left its record whole, under the thread that made it.
    void CheckRecords(const stress::StressRun &run) {
        using stress::Call;
        std::map<DWORD, int> threadOf;
        for (int t = 0; t < stress::kThreads; ++t) threadOf[run.threadIds[t]] = t;
        std::vector<std::map<Call, long>> logged(stress::kThreads);
        long torn = 0;
        long records = 0;
        for (const reliability::Event &event : events_.Next()) {
            ++records;
            DWORD process = 0;
            DWORD thread = 0;
            KvEventOrigin(L"Application", event.recordNumber, &process, &thread);
            if (event.strings.size() != 1 || threadOf.count(thread) == 0) {
                ++torn;
                continue;
            }
            if (event.strings[0] == stress::kAddConnectionRecord)
                ++logged[threadOf[thread]][Call::AddConnection];
            else if (event.strings[0] == stress::kCacheRefreshRecord)
                ++logged[threadOf[thread]][Call::CacheRefresh];
            else
                ++torn;
        }
        EXPECT_EQ(torn, 0) << "records that are not one whole record of a stress thread";
        EXPECT_EQ(records, run.printerEvents);
        for (int t = 0; t < stress::kThreads; ++t) {
            auto made = [&](Call call) {
                auto found = run.made[t].find(call);
                return found == run.made[t].end() ? 0L : found->second;
            };
            EXPECT_EQ(logged[t][Call::AddConnection], made(Call::AddConnection)) << "thread " << t;
            EXPECT_EQ(logged[t][Call::CacheRefresh], made(Call::CacheRefresh)) << "thread " << t;
        }
        std::printf("[ stress   ] %ld calls, %ld printer events, %ld event-log records\n", run.total, run.printerEvents,
                    records);
    }

private:
    reliability::EventFollower events_;
};

}  // namespace

#include "stress_cases.h"
