// The dispatcher's printer events and upgrades, called the way the spooler
// calls them, on a machine with the sample package installed: which events
// set the environment up or clean it up, which reach the configuration
// module and with what, and which are answered FALSE untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/environment_package.h"
#include "support/event_log_reader.h"
#include "support/wine.h"

namespace {

using envtest::PackageMachine;
using kvtest::SampleModuleView;

constexpr DWORD kEveryChannel = 0xF0000000u;  // Error, Warning, Info, DetailInfo

class PrinterEvents : public testing::Test {
protected:
    void SetUp() override {
        // Read when the dispatcher's logger is made, at its first export call.
        ASSERT_TRUE(kvtest::SetDispatcherMask(kEveryChannel));
        ASSERT_TRUE(dispatcher.Loaded()) << "cannot load the dispatcher";
        ASSERT_NE(dispatcher.DrvPrinterEvent, nullptr);
        ASSERT_NE(dispatcher.DrvUpgradePrinter, nullptr);
        ASSERT_TRUE(machine.InstallDriver()) << "AddPrinterDriverExW failed with " << machine.lastError;
        // A printer that was never set up: no "DriverPackage", nothing
        // deployed, no record of the set-up program.
        printer = machine.AddPrinter(L"Events");
        ASSERT_FALSE(printer.empty()) << "AddPrinterW failed with " << machine.lastError;
    }
    void TearDown() override { kvtest::RemoveDispatcherMask(); }

    BOOL Event(const std::wstring &name, INT event, LPARAM lParam = 0) {
        std::wstring received = name;
        return dispatcher.DrvPrinterEvent(received.data(), event, 0, lParam);
    }
    BOOL AttributesChanged(DWORD before, DWORD after) {
        PRINTER_EVENT_ATTRIBUTES_INFO change = {sizeof(change), before, after};
        return Event(printer, PRINTER_EVENT_ATTRIBUTES_CHANGED, reinterpret_cast<LPARAM>(&change));
    }

    bool IsSetUp() const {
        return envtest::ReadPrinterData(printer, L"DriverPackage").Text() == machine.InstallFolder() &&
               envtest::IsFile(PackageMachine::RecordOf(printer));
    }
    // Takes back a set-up, so that the next one is seen to happen.
    void TakeBackSetup() {
        envtest::DeletePrinterValue(printer, L"DriverPackage");
        DeleteFileW(PackageMachine::RecordOf(printer).c_str());
        ASSERT_FALSE(IsSetUp());
    }

    // The module's DrvPrinterEvent calls since the last ClearModuleCalls.
    std::vector<std::wstring> ModuleEventCalls() const {
        std::vector<std::wstring> events;
        for (const std::wstring &call : SampleModuleView(machine.ModulePath()).Calls()) {
            if (call.rfind(L"DrvPrinterEvent|", 0) == 0 || call.rfind(L"DrvUpgradePrinter|", 0) == 0)
                events.push_back(call);
        }
        return events;
    }
    void ClearModuleCalls() const { SampleModuleView(machine.ModulePath()).ClearCalls(); }
    static std::wstring EventCall(const std::wstring &name, INT event, DWORD flags = 0) {
        return L"DrvPrinterEvent|" + name + L"|DriverEvent=" + std::to_wstring(event) + L" Flags=" +
               std::to_wstring(flags);
    }

    kvtest::LoadedDispatcher dispatcher;
    PackageMachine machine;
    std::wstring printer;
};

TEST_F(PrinterEvents, InitializeSetsTheEnvironmentUpThenReachesTheModule) {
    ASSERT_TRUE(Event(printer, PRINTER_EVENT_INITIALIZE));

    EXPECT_TRUE(IsSetUp());
    EXPECT_EQ(ModuleEventCalls(), std::vector<std::wstring>{EventCall(printer, PRINTER_EVENT_INITIALIZE)});
}

TEST_F(PrinterEvents, InitializeWhoseSetupFailsDoesNotReachTheModule) {
    // Set up once, so that the module is deployed and could be called.
    ASSERT_TRUE(Event(printer, PRINTER_EVENT_INITIALIZE));
    ClearModuleCalls();
    ASSERT_TRUE(machine.RewriteDataFile({{L"DriverHelp", L"Missing_ENU.chm"}}));

    EXPECT_FALSE(Event(printer, PRINTER_EVENT_INITIALIZE));

    EXPECT_TRUE(ModuleEventCalls().empty());
}

TEST_F(PrinterEvents, DeleteReachesTheModuleEvenWhenTheCleanupProgramIsMissing) {
    ASSERT_TRUE(Event(printer, PRINTER_EVENT_INITIALIZE));
    ClearModuleCalls();
    std::wstring last = record_file::CleanupRecordPath(envtest::CommonFolder());
    ASSERT_TRUE(record_file::WriteLines(last, {L"marker of " + machine.tag_}));
    ASSERT_TRUE(DeleteFileW(machine.Deployed(L"DriverEnvironmentCleanup.exe").c_str()));

    EXPECT_TRUE(Event(printer, PRINTER_EVENT_DELETE)) << "the module's answer";

    EXPECT_EQ(record_file::ReadLines(last), std::vector<std::wstring>{L"marker of " + machine.tag_})
        << "a clean-up program ran";
    EXPECT_EQ(ModuleEventCalls(), std::vector<std::wstring>{EventCall(printer, PRINTER_EVENT_DELETE)});
}

TEST_F(PrinterEvents, DeleteRunsTheCleanupBeforeTheModuleHearsOfIt) {
    ASSERT_TRUE(Event(printer, PRINTER_EVENT_INITIALIZE));
    ClearModuleCalls();

    EXPECT_TRUE(Event(printer, PRINTER_EVENT_DELETE));

    EXPECT_FALSE(envtest::IsFile(PackageMachine::RecordOf(printer))) << "the clean-up program did not run";
    EXPECT_EQ(ModuleEventCalls(), std::vector<std::wstring>{EventCall(printer, PRINTER_EVENT_DELETE)});
}

struct AttributeChange {
    const char *name;
    DWORD before;
    DWORD after;
    bool acts;  // the end of an upgrade: set up again and forwarded
};

void PrintTo(const AttributeChange &change, std::ostream *out) { *out << change.name; }

class PrinterEventsAttributes : public PrinterEvents, public testing::WithParamInterface<AttributeChange> {};

TEST_P(PrinterEventsAttributes, OnlyTheEndOfAnUpgradeSetsUpAndForwards) {
    const AttributeChange &change = GetParam();
    ASSERT_TRUE(Event(printer, PRINTER_EVENT_INITIALIZE));
    ClearModuleCalls();
    ASSERT_NO_FATAL_FAILURE(TakeBackSetup());

    EXPECT_EQ(AttributesChanged(change.before, change.after), change.acts ? TRUE : FALSE);

    EXPECT_EQ(IsSetUp(), change.acts);
    std::vector<std::wstring> expected;
    if (change.acts) expected.push_back(EventCall(printer, PRINTER_EVENT_ATTRIBUTES_CHANGED));
    EXPECT_EQ(ModuleEventCalls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Marks, PrinterEventsAttributes,
                         testing::Values(AttributeChange{"HiddenOfflineToNone", 0x420, 0x0, true},
                                         AttributeChange{"HiddenOfflineSharedToShared", 0x428, 0x8, true},
                                         AttributeChange{"HiddenAloneToNone", 0x20, 0x0, false},
                                         AttributeChange{"HiddenOfflineToOffline", 0x420, 0x400, false},
                                         AttributeChange{"NoneToHiddenOffline", 0x0, 0x420, false}),
                         [](const testing::TestParamInfo<AttributeChange> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(PrinterEvents, AttributesChangedWithoutTheChangeIsFalse) {
    EXPECT_FALSE(Event(printer, PRINTER_EVENT_ATTRIBUTES_CHANGED, 0));
    EXPECT_FALSE(IsSetUp());
}

// Both upgrade-information levels begin with the printer's name; the module
// hears of the upgrade as an initialisation, never through its own
// DrvUpgradePrinter.
TEST_F(PrinterEvents, UpgradeSetsUpAndReachesTheModuleAsAnInitialization) {
    ASSERT_TRUE(Event(printer, PRINTER_EVENT_INITIALIZE));
    std::wstring name = printer;
    std::wstring oldDirectory = envtest::DriverFile(L"");
    DRIVER_UPGRADE_INFO_1 basic = {};
    basic.pPrinterName = name.data();
    basic.pOldDriverDirectory = oldDirectory.data();
    DRIVER_UPGRADE_INFO_2 full = {};
    full.pPrinterName = name.data();
    full.pOldDriverDirectory = oldDirectory.data();
    const struct {
        DWORD level;
        LPBYTE info;
    } levels[] = {{1, reinterpret_cast<LPBYTE>(&basic)}, {2, reinterpret_cast<LPBYTE>(&full)}};
    for (const auto &row : levels) {
        SCOPED_TRACE("level " + std::to_string(row.level));
        ClearModuleCalls();
        ASSERT_NO_FATAL_FAILURE(TakeBackSetup());

        EXPECT_TRUE(dispatcher.DrvUpgradePrinter(row.level, row.info));

        EXPECT_TRUE(IsSetUp());
        EXPECT_EQ(ModuleEventCalls(), std::vector<std::wstring>{EventCall(printer, PRINTER_EVENT_INITIALIZE, 0)});
    }
}

TEST_F(PrinterEvents, UpgradeWithoutInformationOrPrinterIsFalse) {
    EXPECT_FALSE(dispatcher.DrvUpgradePrinter(1, nullptr));
    DRIVER_UPGRADE_INFO_1 nameless = {};
    EXPECT_FALSE(dispatcher.DrvUpgradePrinter(1, reinterpret_cast<LPBYTE>(&nameless)));
    std::wstring unknown = L"KvEnv no such printer " + machine.tag_;
    DRIVER_UPGRADE_INFO_1 stranger = {};
    stranger.pPrinterName = unknown.data();
    EXPECT_FALSE(dispatcher.DrvUpgradePrinter(2, reinterpret_cast<LPBYTE>(&stranger)));
    EXPECT_FALSE(IsSetUp());
}

TEST_F(PrinterEvents, AddConnectionOnlyForwards) {
    // Without a package there is no module to forward to, and nothing is set up.
    EXPECT_FALSE(Event(printer, PRINTER_EVENT_ADD_CONNECTION));
    EXPECT_FALSE(IsSetUp());

    ASSERT_TRUE(Event(printer, PRINTER_EVENT_INITIALIZE));
    ClearModuleCalls();
    DeleteFileW(PackageMachine::RecordOf(printer).c_str());
    EXPECT_TRUE(Event(printer, PRINTER_EVENT_ADD_CONNECTION));
    EXPECT_FALSE(envtest::IsFile(PackageMachine::RecordOf(printer))) << "the set-up program ran";
    EXPECT_EQ(ModuleEventCalls(), std::vector<std::wstring>{EventCall(printer, PRINTER_EVENT_ADD_CONNECTION)});
}

TEST_F(PrinterEvents, NullOrUnknownPrinterNameIsFalse) {
    for (INT event : {PRINTER_EVENT_ADD_CONNECTION, PRINTER_EVENT_INITIALIZE, PRINTER_EVENT_DELETE}) {
        SCOPED_TRACE(event);
        EXPECT_FALSE(dispatcher.DrvPrinterEvent(nullptr, event, 0, 0));
        EXPECT_FALSE(Event(L"KvEnv no such printer " + machine.tag_, event));
    }
    PRINTER_EVENT_ATTRIBUTES_INFO change = {sizeof(change), 0x420, 0};
    EXPECT_FALSE(
        dispatcher.DrvPrinterEvent(nullptr, PRINTER_EVENT_ATTRIBUTES_CHANGED, 0, reinterpret_cast<LPARAM>(&change)));
}

// Events other than 1, 3, 4 and 7 are answered FALSE without calling the
// module, but each is logged under its name and registers the event source.
struct UnhandledEvent {
    INT event;
    const wchar_t *name;
};

TEST_F(PrinterEvents, UnhandledEventsAreFalseAndLoggedByName) {
    ASSERT_TRUE(Event(printer, PRINTER_EVENT_INITIALIZE));
    ClearModuleCalls();
    const UnhandledEvent events[] = {{PRINTER_EVENT_CONFIGURATION_CHANGE, L"PRINTER_EVENT_CONFIGURATION_CHANGE"},
                                     {PRINTER_EVENT_DELETE_CONNECTION, L"PRINTER_EVENT_DELETE_CONNECTION"},
                                     {PRINTER_EVENT_CACHE_REFRESH, L"PRINTER_EVENT_CACHE_REFRESH"},
                                     {PRINTER_EVENT_CACHE_DELETE, L"PRINTER_EVENT_CACHE_DELETE"},
                                     {8, L"Unknown Event: 8"},
                                     {-3, L"Unknown Event: -3"}};
    for (const UnhandledEvent &row : events) {
        SCOPED_TRACE(envtest::Narrow(row.name));
        EXPECT_FALSE(Event(printer, row.event));
    }
    EXPECT_TRUE(ModuleEventCalls().empty());

    KVTEST_SKIP_IF_NO_EVENT_LOG();
    std::vector<kvtest::LoggedEvent> logged = kvtest::ApplicationEventsOf(kvtest::kDispatcherLoggerName);
    for (const UnhandledEvent &row : events) {
        std::wstring text = std::wstring(L"DetailInfo _DrvPrinterEvent: Driver Event: ") + row.name;
        auto found = std::find_if(logged.begin(), logged.end(), [&text](const kvtest::LoggedEvent &event) {
            return event.strings.size() == 1 && event.strings[0] == text;
        });
        ASSERT_NE(found, logged.end()) << envtest::Narrow(text) << " was not reported";
        EXPECT_EQ(found->eventId, 0x4FFF0100u);
        EXPECT_EQ(found->type, EVENTLOG_INFORMATION_TYPE);
    }
}

TEST_F(PrinterEvents, EveryEventRegistersTheEventSource) {
    const std::wstring sourceKey = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\") +
                                   kvtest::kDispatcherLoggerName;
    // The logger registered the source when it was made; taken away, only
    // the event itself can bring it back.
    EXPECT_FALSE(Event(printer, PRINTER_EVENT_CACHE_REFRESH));
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, sourceKey.c_str()), ERROR_SUCCESS);

    EXPECT_FALSE(Event(printer, PRINTER_EVENT_CACHE_DELETE));

    kv::unique_hkey key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKey.c_str(), 0, KEY_READ, key.put()), ERROR_SUCCESS);
}

// The module hears the name the spooler used; set-up, the lookup and the
// set-up program's record go by the printer's own name.
TEST_F(PrinterEvents, ConnectionNameReachesTheModuleWhileSetupUsesTheOwnName) {
    std::wstring connection = kvtest::ConnectionNameOf(printer);
    ASSERT_FALSE(connection.empty());
    if (!kvtest::OpenPrinterForUse(connection)) GTEST_SKIP() << "the spooler does not open connection names here";

    ASSERT_TRUE(Event(connection, PRINTER_EVENT_INITIALIZE));

    EXPECT_EQ(ModuleEventCalls(), std::vector<std::wstring>{EventCall(connection, PRINTER_EVENT_INITIALIZE)});
    std::vector<std::wstring> received = record_file::ReadLines(PackageMachine::RecordOf(printer));
    ASSERT_EQ(received.size(), 4u) << "the set-up program kept no record under the printer's own name";
    EXPECT_EQ(received[3], printer);
    EXPECT_EQ(envtest::ReadPrinterData(printer, L"DriverPackage").Text(), machine.InstallFolder());
}

}  // namespace
