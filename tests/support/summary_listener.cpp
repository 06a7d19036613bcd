// The run's one-line count. It is printed on the program-end event, which
// comes after the last iteration's end, where the default printer writes
// its report, so the count is the last line of the output.
#include <cstdio>

#include <gtest/gtest.h>

#include "support/summary_listener.h"

namespace kvtest {

namespace {

class SummaryListener : public testing::EmptyTestEventListener {
public:
    void OnTestProgramEnd(const testing::UnitTest &unitTest) override {
        std::printf("%d passed, %d failed", unitTest.successful_test_count(), unitTest.failed_test_count());
        if (unitTest.skipped_test_count() > 0) std::printf(", %d skipped", unitTest.skipped_test_count());
        std::printf("\n");
        std::fflush(stdout);
    }
};

}  // namespace

void AddSummaryListener() {
    // GoogleTest owns and deletes the listeners it is given.
    testing::UnitTest::GetInstance()->listeners().Append(new SummaryListener);
}

}  // namespace kvtest
