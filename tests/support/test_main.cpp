// Test entry point: on Linux every test process gets a machine of its own
// (a fresh root folder), fixed before the first layer call, so tests never
// see each other's registry, printers or files. Under Wine the prefix is the
// machine, and tests keep apart by their own names.
#include <gtest/gtest.h>

#include "support/machine.h"
#include "support/summary_listener.h"

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    kvtest::AddSummaryListener();
    kvtest::PrepareTestMachine();
    int result = RUN_ALL_TESTS();
    kvtest::RemoveTestMachine();
    return result;
}
