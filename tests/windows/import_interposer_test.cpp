// The import interposer on the dispatcher DLL itself: every Windows function
// the DLL imports is interposed (or is the C runtime's own), a call through
// the patched table is counted and can be failed, and the table is as the
// loader left it once the interposer is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_interposer.h"
#include "support/driver_fixture.h"

namespace {

class ImportInterposerTest : public testing::Test {
protected:
    HMODULE Dispatcher() const { return GetModuleHandleW(kvtest::DispatcherPath().c_str()); }
    kvtest::LoadedDispatcher dispatcher;
};

TEST_F(ImportInterposerTest, EveryWindowsImportOfTheDispatcherIsInterposedOrTheRuntimes) {
    ASSERT_TRUE(dispatcher.Loaded());
    kvwin::ImportInterposer interposer({Dispatcher()});
    ASSERT_TRUE(interposer.Installed()) << interposer.Problem();
    std::vector<std::string> unaccounted = interposer.Unaccounted();
    std::string list;
    for (const std::string &name : unaccounted) list += name + " ";
    EXPECT_TRUE(unaccounted.empty()) << "imported but neither interposed nor the runtime's: " << list;
    // The calls the product makes of each Windows API DLL are among them.
    for (const char *name : {"OpenPrinterW", "RegQueryValueExW", "CreateProcessW", "SetupIterateCabinetW",
                             "SHCreateDirectoryExW", "LoadLibraryW"}) {
        bool found = false;
        for (const kvwin::ImportedFunction &imported : interposer.Imports())
            if (imported.name == name) found = imported.interposed;
        EXPECT_TRUE(found) << name << " is not imported or not interposed";
    }
}

// The dispatcher's answer to a printer it cannot open, reached through the
// patched OpenPrinterW; the fault is given once, at the chosen call.
TEST_F(ImportInterposerTest, CountsAndFailsTheNthCallThenRestoresTheTable) {
    ASSERT_TRUE(dispatcher.Loaded());
    PFN_DrvDeviceCapabilities capabilities = dispatcher.DrvDeviceCapabilities;
    ASSERT_NE(capabilities, nullptr);
    LPWSTR unknown = const_cast<LPWSTR>(L"Kv No Such Printer For The Interposer");
    // The logger, its key and its event source are made by the first export
    // call of the process and kept for its life: made here, before the count.
    capabilities(nullptr, unknown, DC_PAPERS, nullptr, nullptr);
    {
        kvwin::ImportInterposer interposer({Dispatcher()});
        ASSERT_TRUE(interposer.Installed()) << interposer.Problem();
        const LONG opens = kvwin::CallCount("OpenPrinterW");
        const LONG handles = kvwin::OpenHandleCount();
        EXPECT_EQ(capabilities(nullptr, unknown, DC_PAPERS, nullptr, nullptr), GDI_ERROR);
        const LONG perCall = kvwin::CallCount("OpenPrinterW") - opens;
        EXPECT_GE(perCall, 1) << "the call did not go through the patched table";
        EXPECT_EQ(kvwin::OpenHandleCount(), handles);

        ASSERT_TRUE(kvwin::ArmFault("OpenPrinterW", ERROR_ACCESS_DENIED, 0));
        EXPECT_FALSE(kvwin::ArmFault("GetTickCount64", ERROR_ACCESS_DENIED, 0)) << "a call that cannot fail was armed";
        ASSERT_TRUE(kvwin::ArmFault("OpenPrinterW", ERROR_ACCESS_DENIED, 0));
        EXPECT_EQ(capabilities(nullptr, unknown, DC_PAPERS, nullptr, nullptr), GDI_ERROR);
        EXPECT_TRUE(kvwin::FaultGiven());
        // Given once: the next call reaches the spooler again.
        const LONG before = kvwin::CallCount("OpenPrinterW");
        EXPECT_EQ(capabilities(nullptr, unknown, DC_PAPERS, nullptr, nullptr), GDI_ERROR);
        EXPECT_EQ(kvwin::CallCount("OpenPrinterW") - before, perCall);
        // A fault armed past the calls a run makes is never given.
        ASSERT_TRUE(kvwin::ArmFault("OpenPrinterW", ERROR_ACCESS_DENIED, 1000));
        EXPECT_EQ(capabilities(nullptr, unknown, DC_PAPERS, nullptr, nullptr), GDI_ERROR);
        EXPECT_FALSE(kvwin::FaultGiven());
        kvwin::DisarmFaults();
    }
    const LONG after = kvwin::CallCount("OpenPrinterW");
    EXPECT_EQ(capabilities(nullptr, unknown, DC_PAPERS, nullptr, nullptr), GDI_ERROR);
    EXPECT_EQ(kvwin::CallCount("OpenPrinterW"), after) << "the table still calls the interposer";
}

TEST_F(ImportInterposerTest, OneInterposerAtATime) {
    ASSERT_TRUE(dispatcher.Loaded());
    kvwin::ImportInterposer first({Dispatcher()});
    ASSERT_TRUE(first.Installed());
    kvwin::ImportInterposer second({Dispatcher()});
    EXPECT_FALSE(second.Installed());
}

}  // namespace
