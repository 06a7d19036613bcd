// A printer's life through the spooler calls an administrator's tools make,
// on the layer's spooler, which calls the driver's configuration file (the
// dispatcher) as the Windows spooler does: adding sets the environment up,
// deleting cleans it up, the end of an upgrade and a replaced driver set it
// up again, and the configuration module hears of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/kv_layer.h"
#include "support/environment_package.h"
#include "support/event_log_reader.h"
#include "support/fault_scope.h"

namespace {

using envtest::PackageMachine;
using kvtest::SampleModuleView;

constexpr DWORD kEveryChannel = 0xF0000000u;  // Error, Warning, Info, DetailInfo
// Both bits count together. The cases of PrinterLifeAttributes show that the printer is set up
// again only if both were set before a change and neither is left after it.
constexpr DWORD kUpgradeMark = PRINTER_ATTRIBUTE_HIDDEN | PRINTER_ATTRIBUTE_WORK_OFFLINE;

// Builds a line as the module logs it, so EventCall(L"P", 3) gives
// "DrvPrinterEvent|P|DriverEvent=3 Flags=0". The tests compare whole strings, so this format and
// the module's have to change together.
std::wstring EventCall(const std::wstring &name, INT event, DWORD flags = 0) {
    return L"DrvPrinterEvent|" + name + L"|DriverEvent=" + std::to_wstring(event) + L" Flags=" + std::to_wstring(flags);
}

// Every test gets its own machine with the driver installed. A test that expects a second setup
// first wipes the traces of the one made by the addition, so that IsSetUp can only be true again
// through new work.
class PrinterLife : public testing::Test {
protected:
    void SetUp() override {
        // Two tests look for Info and DetailInfo records, so the channels are opened before any
        // spooler call can reach the dispatcher.
        ASSERT_TRUE(kvtest::SetDispatcherMask(kEveryChannel));
        // A fatal failure here keeps the test body from running, so the tests can rely on an
        // installed driver.
        ASSERT_TRUE(machine.InstallDriver()) << "AddPrinterDriverExW failed with " << machine.lastError;
    }

    // A printer as AddPrinterW leaves it, set up by its initialisation.
    std::wstring AddSetUpPrinter(const std::wstring &suffix) {
        std::wstring printer = machine.AddPrinterAsAdded(suffix);
        // ASSERT macros need a function returning void, so the failure is only noted here and the
        // caller must stop on an empty name.
        if (printer.empty()) ADD_FAILURE() << "AddPrinterW failed with " << machine.lastError;
        return printer;
    }

    // Setup leaves two traces, the DriverPackage value naming the install folder and the printer's
    // record file. Either one missing or different counts as not set up.
    bool IsSetUp(const std::wstring &printer) const {
        return envtest::ReadPrinterData(printer, L"DriverPackage").Text() == machine.InstallFolder() &&
               envtest::IsFile(PackageMachine::RecordOf(printer));
    }
    // Removes both traces that IsSetUp looks for while the printer itself stays. A failed ASSERT
    // leaves only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void TakeBackSetup(const std::wstring &printer) {
        envtest::DeletePrinterValue(printer, L"DriverPackage");
        DeleteFileW(PackageMachine::RecordOf(printer).c_str());
        ASSERT_FALSE(IsSetUp(printer));
    }

    // The module's event calls; the view keeps the module loaded, so its
    // log outlives the printer.
    std::vector<std::wstring> EventCalls(const SampleModuleView &module) const {
        // The result keeps the order of the calls, and the tests compare it as a whole, so an
        // extra, repeated or misplaced event fails them.
        std::vector<std::wstring> events;
        for (const std::wstring &call : module.Calls()) {
            // With a start position of 0, rfind matches at the front of the line only.
            // DrvUpgradePrinter lines are kept too although no test expects one, so an upgrade
            // passed on under that name would show up as an extra entry.
            if (call.rfind(L"DrvPrinterEvent|", 0) == 0 || call.rfind(L"DrvUpgradePrinter|", 0) == 0)
                events.push_back(call);
        }
        return events;
    }

    // Sets the printer's attributes with SetPrinterW level 2.
    bool SetAttributes(const std::wstring &printer, DWORD attributes) {
        kv::unique_hprinter handle = envtest::OpenPrinterForAll(printer);
        if (!handle) return false;
        DWORD needed = 0;
        // This call has no buffer and is meant to fail; it is made for the size it leaves in
        // needed.
        GetPrinterW(handle.get(), 2, nullptr, 0, &needed);
        kv::unique_buffer info = kv::make_buffer(needed);
        if (!info || !GetPrinterW(handle.get(), 2, info.get(), needed, &needed)) return false;
        // The other fields go back as they were read. The attributes are replaced, not merged, so
        // callers must pass PRINTER_ATTRIBUTE_LOCAL along with the bits they want.
        reinterpret_cast<PRINTER_INFO_2W *>(info.get())->Attributes = attributes;
        return SetPrinterW(handle.get(), 2, info.get(), 0) != FALSE;
    }

    PackageMachine machine;
};

TEST_F(PrinterLife, AddingAPrinterSetsItsEnvironmentUpAndReachesTheModule) {
    std::wstring printer = AddSetUpPrinter(L"Added");
    ASSERT_FALSE(printer.empty());

    EXPECT_TRUE(IsSetUp(printer));
    for (const std::wstring &file : envtest::DeployedFiles())
        EXPECT_TRUE(envtest::IsFile(machine.Deployed(file))) << envtest::Narrow(file) << " was not deployed";
    // The log is not cleared first, so the one expected line covers everything the module heard
    // since the printer was added.
    SampleModuleView module(machine.ModulePath());
    ASSERT_TRUE(module.module);
    EXPECT_EQ(EventCalls(module), std::vector<std::wstring>{EventCall(printer, PRINTER_EVENT_INITIALIZE)});
}

TEST_F(PrinterLife, APrinterWhoseSetupFailsIsNotAddedAndTheModuleIsNotCalled) {
    // The data file has to change before the addition, because it is the initialisation during
    // AddPrinterW that must fail on it.
    ASSERT_TRUE(machine.RewriteDataFile({{L"DriverHelp", L"Missing_ENU.chm"}}));
    std::wstring printer = machine.AddPrinterAsAdded(L"Refused");
    EXPECT_TRUE(printer.empty());
    EXPECT_NE(machine.lastError, static_cast<DWORD>(ERROR_SUCCESS));

    // The failed addition returned no name, so it is put together by hand. It must follow the
    // machine's own naming, since a misspelt name would not open either and the check would prove
    // nothing.
    kv::unique_hprinter handle = kvtest::OpenPrinterForUse(L"KvEnv " + machine.tag_ + L" Refused");
    EXPECT_FALSE(handle);
    // Deployment got as far as the base cabinet, which brings the module,
    // but nothing loaded or called it.
    SampleModuleView module(machine.ModulePath());
    ASSERT_TRUE(module.module);
    // The view loads the module itself, and that accounts for the one attach.
    EXPECT_EQ(module.AttachCount(), 1) << "the module was loaded before";
    EXPECT_TRUE(EventCalls(module).empty());
}

struct CleanupFault {
    const char *name;
    bool removeProgram;  // otherwise CreateProcessW fails
};

// GoogleTest finds this overload through the parameter's namespace and prints the name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const CleanupFault &fault, std::ostream *out) { *out << fault.name; }

// PrinterLife is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class PrinterLifeDelete : public PrinterLife, public testing::WithParamInterface<CleanupFault> {};

TEST_P(PrinterLifeDelete, DeletingReachesTheModuleEvenWhenTheCleanupFails) {
    std::wstring printer = AddSetUpPrinter(L"Deleted");
    ASSERT_FALSE(printer.empty());
    SampleModuleView module(machine.ModulePath());
    ASSERT_TRUE(module.module);
    // Drops the initialisation logged by the addition, leaving the deletion as the only event
    // expected below.
    module.ClearCalls();
    std::wstring last = record_file::CleanupRecordPath(envtest::CommonFolder());
    // The clean-up program writes its record to this same file, so a marker that is still there
    // after the deletion shows that no program ran.
    ASSERT_TRUE(record_file::WriteLines(last, {L"marker of " + machine.tag_}));
    std::optional<kvtest::FaultScope> fault;
    if (GetParam().removeProgram) {
        // The program can only be removed now, after the addition has deployed it.
        ASSERT_TRUE(DeleteFileW(machine.Deployed(L"DriverEnvironmentCleanup.exe").c_str()));
    } else {
        // The optional lets the fault exist in this case only and end at a chosen point rather
        // than at the end of the test.
        fault.emplace(KV_FAULT(CreateProcessW), ERROR_ACCESS_DENIED, -1, 0);
    }

    kv::unique_hprinter handle = envtest::OpenPrinterForAll(printer);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(DeletePrinter(handle.get()));
    // The handle is closed before the fault is lifted, so a clean-up started by the deletion or by
    // the close meets the fault either way.
    handle.reset();
    fault.reset();

    EXPECT_EQ(record_file::ReadLines(last), std::vector<std::wstring>{L"marker of " + machine.tag_})
        << "a clean-up program ran";
    EXPECT_EQ(EventCalls(module), std::vector<std::wstring>{EventCall(printer, PRINTER_EVENT_DELETE)});
    EXPECT_FALSE(kvtest::OpenPrinterForUse(printer));
}

// The lambda turns each name into the end of a test name, as in
// DeletingReachesTheModuleEvenWhenTheCleanupFails/ProgramMissing. Names must therefore be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cleanup, PrinterLifeDelete,
                         testing::Values(CleanupFault{"ProgramMissing", true},
                                         CleanupFault{"ProgramDoesNotStart", false}),
                         [](const testing::TestParamInfo<CleanupFault> &info) { return std::string(info.param.name); });

TEST_F(PrinterLife, DeletingRunsTheCleanupProgram) {
    std::wstring printer = AddSetUpPrinter(L"Cleaned");
    ASSERT_FALSE(printer.empty());
    kv::unique_hprinter handle = envtest::OpenPrinterForAll(printer);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(DeletePrinter(handle.get()));

    // The printer handle is still open here, so the record must already be complete when
    // DeletePrinter returns.
    std::vector<std::wstring> received = record_file::ReadLines(
        record_file::CleanupRecordPath(envtest::CommonFolder()));
    // The record holds three lines in this order: the path of the program, the common folder and
    // the install folder.
    std::vector<std::wstring> expected = {machine.InstallFolder() + L"\\DriverEnvironmentCleanup.exe",
                                          envtest::CommonFolder(), machine.InstallFolder()};
    EXPECT_EQ(received, expected);
    EXPECT_FALSE(envtest::IsFile(PackageMachine::RecordOf(printer)));
}

// One change from before to after, where acts says whether it must both set the printer up again
// and reach the module.
struct AttributeChange {
    const char *name;
    DWORD before;  // besides PRINTER_ATTRIBUTE_LOCAL
    DWORD after;
    bool acts;
};

void PrintTo(const AttributeChange &change, std::ostream *out) { *out << change.name; }

class PrinterLifeAttributes : public PrinterLife, public testing::WithParamInterface<AttributeChange> {};

TEST_P(PrinterLifeAttributes, OnlyTheEndOfAnUpgradeSetsUpAgain) {
    const AttributeChange &change = GetParam();
    std::wstring printer = AddSetUpPrinter(L"Attributes");
    ASSERT_FALSE(printer.empty());
    // The starting attributes are set before the log is cleared and the setup taken back, so
    // nothing this first change causes can be mistaken for an effect of the second.
    ASSERT_TRUE(SetAttributes(printer, PRINTER_ATTRIBUTE_LOCAL | change.before));
    SampleModuleView module(machine.ModulePath());
    ASSERT_TRUE(module.module);
    module.ClearCalls();
    ASSERT_NO_FATAL_FAILURE(TakeBackSetup(printer));

    // For HiddenOfflineToNone the attributes go from 0x460 to 0x40, both marks vanish and setup
    // runs. For HiddenOfflineToOffline they go from 0x460 to 0x440, one mark stays and nothing may
    // happen.
    ASSERT_TRUE(SetAttributes(printer, PRINTER_ATTRIBUTE_LOCAL | change.after));

    EXPECT_EQ(IsSetUp(printer), change.acts);
    std::vector<std::wstring> expected;
    if (change.acts) expected.push_back(EventCall(printer, PRINTER_EVENT_ATTRIBUTES_CHANGED));
    EXPECT_EQ(EventCalls(module), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, PrinterLifeAttributes,
    testing::Values(AttributeChange{"HiddenOfflineToNone", kUpgradeMark, 0x0, true},
                    AttributeChange{"HiddenOfflineSharedToShared", kUpgradeMark | PRINTER_ATTRIBUTE_SHARED,
                                    PRINTER_ATTRIBUTE_SHARED, true},
                    AttributeChange{"HiddenAloneToNone", PRINTER_ATTRIBUTE_HIDDEN, 0x0, false},
                    AttributeChange{"HiddenOfflineToOffline", kUpgradeMark, PRINTER_ATTRIBUTE_WORK_OFFLINE, false}),
    [](const testing::TestParamInfo<AttributeChange> &info) { return std::string(info.param.name); });

// Replacing the driver calls the dispatcher's DrvUpgradePrinter, which sets
// the printer up again and tells the module of an initialisation.
TEST_F(PrinterLife, ReplacingTheDriverSetsUpAgainAndTheModuleHearsAnInitialization) {
    std::wstring printer = AddSetUpPrinter(L"Upgraded");
    ASSERT_FALSE(printer.empty());
    SampleModuleView module(machine.ModulePath());
    ASSERT_TRUE(module.module);
    module.ClearCalls();
    ASSERT_NO_FATAL_FAILURE(TakeBackSetup(printer));

    // Installing the same driver a second time is what replaces it under the existing printer.
    ASSERT_TRUE(machine.InstallDriver()) << "AddPrinterDriverExW failed with " << machine.lastError;

    EXPECT_TRUE(IsSetUp(printer));
    EXPECT_EQ(EventCalls(module), std::vector<std::wstring>{EventCall(printer, PRINTER_EVENT_INITIALIZE, 0)});
}

// The whole upgrade as a print server plays it: hidden and offline, the
// driver replaced, then back.
TEST_F(PrinterLife, HiddenUpgradeAndBackSetsUpAtEachEnd) {
    std::wstring printer = AddSetUpPrinter(L"Round Trip");
    ASSERT_FALSE(printer.empty());
    SampleModuleView module(machine.ModulePath());
    ASSERT_TRUE(module.module);
    module.ClearCalls();

    // Setting the marks must not reach the module: the list below has one event for the replaced
    // driver and one for the marks being cleared, and none for this step.
    ASSERT_TRUE(SetAttributes(printer, PRINTER_ATTRIBUTE_LOCAL | kUpgradeMark));
    ASSERT_TRUE(machine.InstallDriver());
    ASSERT_TRUE(SetAttributes(printer, PRINTER_ATTRIBUTE_LOCAL));

    EXPECT_TRUE(IsSetUp(printer));
    // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
    // two macro arguments.
    EXPECT_EQ(EventCalls(module), (std::vector<std::wstring>{EventCall(printer, PRINTER_EVENT_INITIALIZE),
                                                             EventCall(printer, PRINTER_EVENT_ATTRIBUTES_CHANGED)}));
}

// The spooler's own copy of the configuration file, as it loaded it.
class SpoolersDispatcher {
public:
    SpoolersDispatcher() : module_(LoadLibraryW(envtest::DriverFile(L"Kovrane_V3_Dispatch.dll").c_str())) {
        // Looked up in the body because printerEvent is declared before module_, so an initialiser
        // for it would run before the module is loaded.
        printerEvent = reinterpret_cast<PFN_DrvPrinterEvent>(
            reinterpret_cast<void *>(GetProcAddress(module_.get(), "DrvPrinterEvent")));
    }
    PFN_DrvPrinterEvent printerEvent = nullptr;

private:
    // Holds a reference to the library, so printerEvent may be called only while this object
    // lives.
    kv::unique_hmodule module_;
};

TEST_F(PrinterLife, EventsTheDispatcherLeavesAloneAreFalseAndLoggedByName) {
    std::wstring printer = AddSetUpPrinter(L"Unhandled");
    ASSERT_FALSE(printer.empty());
    SpoolersDispatcher spooler;
    ASSERT_NE(spooler.printerEvent, nullptr);
    SampleModuleView module(machine.ModulePath());
    module.ClearCalls();
    // The texts do not name the printer: only the records this test adds
    // are its own, as the log keeps every earlier test's.
    const std::vector<kvtest::LoggedEvent> earlier = kvtest::ApplicationEventsOf(kvtest::kDispatcherLoggerName);
    // Relies on the log being listed oldest first, so that the last entry has the highest record
    // number; an empty log gives 0 and filters nothing out.
    const DWORD lastEarlier = earlier.empty() ? 0 : earlier.back().recordNumber;
    // Events 1, 3, 4 and 7 are absent because the dispatcher acts on them. 8 stands for a number
    // without a name, which is logged as the number itself.
    const struct {
        INT event;
        const wchar_t *name;
    } events[] = {{0, L"PRINTER_EVENT_CONFIGURATION_CHANGE"},
                  {2, L"PRINTER_EVENT_DELETE_CONNECTION"},
                  {5, L"PRINTER_EVENT_CACHE_REFRESH"},
                  {6, L"PRINTER_EVENT_CACHE_DELETE"},
                  {8, L"Unknown Event: 8"}};
    for (const auto &row : events) EXPECT_FALSE(spooler.printerEvent(printer.data(), row.event, 0, 0));

    EXPECT_TRUE(EventCalls(module).empty());
    std::vector<kvtest::LoggedEvent> logged = kvtest::ApplicationEventsOf(kvtest::kDispatcherLoggerName);
    // If the last earlier record was number 40, records up to 40 go and those from 41 on stay.
    logged.erase(
        std::remove_if(logged.begin(), logged.end(),
                       [lastEarlier](const kvtest::LoggedEvent &event) { return event.recordNumber <= lastEarlier; }),
        logged.end());
    for (const auto &row : events) {
        std::wstring text = std::wstring(L"DetailInfo _DrvPrinterEvent: Driver Event: ") + row.name;
        // Exactly one record per event, so both a missing and a doubled one fail.
        EXPECT_EQ(kvtest::CountEventsWithText(logged, text), 1u) << envtest::Narrow(text);
        for (const kvtest::LoggedEvent &event : logged) {
            if (event.strings.size() != 1 || event.strings[0] != text) continue;
            EXPECT_EQ(event.eventId, 0x4FFF0100u);
            EXPECT_EQ(event.type, EVENTLOG_INFORMATION_TYPE);
        }
    }
    kv::unique_hkey source;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Kovrane V3 Config Dispatcher",
                            0, KEY_READ, source.put()),
              ERROR_SUCCESS);
}

TEST_F(PrinterLife, AConnectionNameReachesTheModuleWhileSetupUsesTheOwnName) {
    std::wstring printer = AddSetUpPrinter(L"Connection");
    ASSERT_FALSE(printer.empty());
    // Without this the traces of the addition would satisfy IsSetUp, even if the call below set up
    // nothing or used the connection name.
    ASSERT_NO_FATAL_FAILURE(TakeBackSetup(printer));
    SampleModuleView module(machine.ModulePath());
    module.ClearCalls();
    SpoolersDispatcher spooler;
    ASSERT_NE(spooler.printerEvent, nullptr);
    std::wstring connection = L"\\\\KVMACHINE\\" + printer;

    // The dispatcher is called directly with the connection name, which the module must receive
    // unchanged, while setup has to work with the part after the machine name.
    EXPECT_TRUE(spooler.printerEvent(connection.data(), PRINTER_EVENT_INITIALIZE, 0, 0));

    EXPECT_EQ(EventCalls(module), std::vector<std::wstring>{EventCall(connection, PRINTER_EVENT_INITIALIZE)});
    EXPECT_TRUE(IsSetUp(printer)) << "set up under another name than the printer's own";
    std::vector<std::wstring> received = record_file::ReadLines(PackageMachine::RecordOf(printer));
    // Fatal, because the next line reads the fourth entry, which holds the printer name that setup
    // was given.
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[3], printer);
    std::vector<kvtest::LoggedEvent> logged = kvtest::ApplicationEventsOf(kvtest::kDispatcherLoggerName);
    // The addition alone accounts for one such record. The second can only come from the direct
    // call, and only if that reported the name without the machine in front.
    EXPECT_GE(kvtest::CountEventsWithText(
                  logged,
                  L"Info _DrvPrinterEvent: Setting up driver environment due to PRINTER_EVENT_INIITIALIZE. "
                  L"Printer name: " +
                      printer),
              2u)
        << "the addition and the call each report the printer's own name";
}

}  // namespace
