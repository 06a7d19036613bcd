// The layer's spooler calls the driver's configuration file as the Windows
// spooler does: PRINTER_EVENT_INITIALIZE when a printer is added (a refusal
// undoes the add), PRINTER_EVENT_DELETE before a printer goes,
// PRINTER_EVENT_ATTRIBUTES_CHANGED when its attributes change, and
// DrvUpgradePrinter for each printer of a replaced driver. The driver here
// is the event-recorder module, which writes down every call it receives.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures/event_recorder.h"
#include "support/event_log_reader.h"
#include "support/machine.h"
#include "platform/kv_layer.h"
#include "test_driver.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;
using namespace kvrecorder;

// The two drivers have different names so that a test can replace one and check that printers of
// the other are left alone.
constexpr const wchar_t *kDriverName = L"Kovrane Events Driver";
constexpr const wchar_t *kOtherDriverName = L"Kovrane Other Driver";
constexpr const wchar_t *kVersionFolder = L"C:\\Windows\\System32\\spool\\drivers\\x64\\3";
// The trailing backslash lets a printer name be appended directly to form its registry key.
constexpr const wchar_t *kPrintersKey = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
// Nearly all modules are staged under this name, whatever they are called in the build folder. An
// install of another staged version therefore lands on the same installed path and replaces the
// earlier file.
constexpr const wchar_t *kConfigFile = L"kvrecorder.dll";

using spoolertest::W;

// The paths here are ASCII: the build folder and the machine root.
std::wstring Wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }
// Copies character by character with no encoding step, so it is right for ASCII text only. Printer
// names and log texts printed through it must keep to ASCII as well.
std::string Narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }
// Recorded fields are text, so expected numbers are turned into decimal text before they are
// compared.
std::wstring Number(unsigned long long value) { return std::to_wstring(value); }

std::wstring InVersionFolder(const std::wstring &file) { return std::wstring(kVersionFolder) + L"\\" + file; }

// One recorded call: its fields by name.
using Call = std::map<std::wstring, std::wstring>;

// Parses the record that the driver module leaves in an environment variable of this process. Each
// call is one line ended by a newline, with fields separated by bars: "call=attach|generation=1\n"
// becomes one map with call=attach and generation=1. An unset variable gives an empty list, and
// text after the last newline is ignored.
std::vector<Call> RecordedCalls() {
    std::wstring text;
    DWORD size = GetEnvironmentVariableW(kCallsVariable, nullptr, 0);
    if (size > 0) {
        // The size query counts the terminating null, while the second call returns the length
        // without it. The second resize therefore trims the null, which would otherwise stay in
        // the text.
        text.resize(size);
        text.resize(GetEnvironmentVariableW(kCallsVariable, text.data(), size));
    }
    std::vector<Call> calls;
    size_t start = 0;
    for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1) {
        Call call;
        std::wstring line = text.substr(start, end - start);
        size_t at = 0;
        // The bound is inclusive so that a trailing bar yields one last empty field. For "a=1|b",
        // of length 5, the fields start at 0 and 4; the step past the end then sets the position
        // to 6 and ends the loop.
        while (at <= line.size()) {
            size_t bar = line.find(L'|', at);
            if (bar == std::wstring::npos) bar = line.size();
            std::wstring field = line.substr(at, bar - at);
            size_t equals = field.find(L'=');
            // Splits at the first equals sign, so a value may itself contain more of them. A field
            // without one becomes a key with empty text, and a key that appears twice in a line
            // keeps the later value.
            call[field.substr(0, equals)] = equals == std::wstring::npos ? L"" : field.substr(equals + 1);
            at = bar + 1;
        }
        calls.push_back(call);
    }
    return calls;
}

// Keeps the order in which the calls were made, which the upgrade tests rely on. Each record must
// have a "call" field, since at() throws when it is absent.
std::vector<Call> RecordedCalls(const wchar_t *name) {
    std::vector<Call> matching;
    for (const Call &call : RecordedCalls()) {
        if (call.at(L"call") == name) matching.push_back(call);
    }
    return matching;
}

std::vector<Call> PrinterEvents() { return RecordedCalls(L"DrvPrinterEvent"); }
std::vector<Call> Upgrades() { return RecordedCalls(L"DrvUpgradePrinter"); }
// Passing null removes the variable, so the next read finds no calls at all. Tests use it after
// their preparation to count only what the step under test causes; those that also check the last
// error set it after this call.
void ForgetRecordedCalls() { SetEnvironmentVariableW(kCallsVariable, nullptr); }

// Asks for the size first, then reads the list, and copies the names out because the structures
// point into the local buffer. This also serves as a lookup in the tests where an adder died.
std::vector<std::wstring> PrinterNames() {
    DWORD needed = 0;
    DWORD returned = 0;
    EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 4, nullptr, 0, &needed, &returned);
    // The extra byte keeps the buffer non-empty when there are no printers and the needed size is
    // 0.
    std::vector<BYTE> buffer(needed + 1);
    EXPECT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 4, buffer.data(), needed, &needed, &returned));
    std::vector<std::wstring> names;
    const auto *infos = reinterpret_cast<const PRINTER_INFO_4W *>(buffer.data());
    for (DWORD i = 0; i < returned; ++i) names.emplace_back(infos[i].pPrinterName);
    return names;
}

// Reports how an open of the name ends: ERROR_SUCCESS, with the handle closed again, or the error
// of the failed open. Tests use it to tell whether a printer exists.
DWORD OpenError(const std::wstring &name) {
    std::wstring copy = name;
    HANDLE printer = nullptr;
    if (OpenPrinterW(W(copy), &printer, nullptr)) {
        ClosePrinter(printer);
        return ERROR_SUCCESS;
    }
    return GetLastError();
}

// The returned structure is a copy, but its string pointers still point into the caller's buffer.
// The buffer must stay alive and unchanged until the structure has been used, for example in
// SetPrinterW. The first call is there for the size alone and is expected to fail, which changes
// the last error.
PRINTER_INFO_2W ReadInfo2(HANDLE printer, std::vector<BYTE> *buffer) {
    DWORD needed = 0;
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    buffer->assign(needed, 0);
    EXPECT_TRUE(GetPrinterW(printer, 2, buffer->data(), needed, &needed)) << GetLastError();
    return *reinterpret_cast<const PRINTER_INFO_2W *>(buffer->data());
}

// The insertion strings of the System log's events from `source`.
std::vector<std::wstring> SystemEventTexts(const std::wstring &source) {
    // Strings of all matching events are put into one flat list in the order they are read, so its
    // size equals the number of events only when each event carries one string.
    std::vector<std::wstring> texts;
    kvtest::EventLogEnd end;
    std::vector<kvtest::LoggedEvent> events = kvtest::EventsOf(L"System", source, &end);
    EXPECT_TRUE(end.opened);
    for (kvtest::LoggedEvent &event : events)
        for (std::wstring &text : event.strings) texts.push_back(std::move(text));
    return texts;
}

// A machine with the driver's files staged in a host folder: the recorder
// module as it is built, its next version, the version without
// DrvPrinterEvent, and a file that is no module at all, each staged under
// the same file name so that installing one over another replaces the
// driver's configuration file.
class SpoolerEventsTest : public testing::Test {
protected:
    // The environment variable outlives a test, and the deletions in TearDown may add records of
    // their own, so each test starts by clearing it. A failed copy in StageModule is a fatal
    // failure, and GoogleTest then skips the test body.
    void SetUp() override {
        ForgetRecordedCalls();
        char root[4096] = {};
        KvMachineRoot(root, sizeof(root));
        // A host path below the machine's root, since the files are written with std::filesystem
        // and not through the Windows calls.
        sources_ = fs::path(root) / "event-sources";
        WriteSource("kvdriver.dll", "driver file");
        WriteSource("kvdata.ini", "[Version]\r\n");
        WriteSource("kvhelp.hlp", "help file");
        WriteSource("kvfirst.cab", "first dependent file");
        WriteSource("kvsecond.dat", "second dependent file");
        StageModule(L"kv_event_recorder.dll", "first", kConfigFile);
        StageModule(L"kv_event_recorder_next.dll", "next", kConfigFile);
        StageModule(L"kv_event_recorder_silent.dll", "silent", kConfigFile);
        // The second driver gets a configuration file name of its own. With the shared name, its
        // install would replace the first driver's file in the version folder.
        StageModule(L"kv_event_recorder.dll", "other", L"kvrecorder_other.dll");
        StageModule(L"KvFixture_ThrowingConfig.dll", "throwing", kConfigFile);
        WriteSource("text/kvrecorder.dll", "configuration file that is no module");
    }

    // The machine is the process's: what a test added goes again, so that
    // tests may also run one after another in one process.
    void TearDown() override {
        // Printers go before the drivers, because a driver that still has printers cannot be
        // deleted.
        KvSetAdministrator(TRUE);
        // PrinterNames returns a finished copy of the list, so deleting printers inside the loop
        // does not disturb the iteration.
        for (std::wstring name : PrinterNames()) {
            PRINTER_DEFAULTSW defaults{};
            defaults.DesiredAccess = PRINTER_ALL_ACCESS;
            kv::unique_hprinter printer;
            if (OpenPrinterW(W(name), printer.put(), &defaults)) DeletePrinter(printer.get());
        }
        for (const wchar_t *driver : {kDriverName, kOtherDriverName}) {
            // The result is not checked, since many tests install only one of the two drivers.
            // Deleting the files too keeps one test's configuration file from being found by the
            // next.
            DeletePrinterDriverExW(nullptr, nullptr, W(driver), DPD_DELETE_UNUSED_FILES, 0);
        }
    }

    // Creates the parent folder first, so a name may contain a subfolder, as "text/kvrecorder.dll"
    // does.
    void WriteSource(const std::string &name, const std::string &content) {
        fs::path path = sources_ / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // Overwriting is allowed because SetUp stages the same files again for each test under the
    // same root. The error code form of the copy lets a failure be reported as a test failure with
    // its message and not as an exception.
    void StageModule(const std::wstring &builtFile, const std::string &folder, const std::wstring &stagedName) {
        fs::path target = sources_ / folder / Narrow(stagedName);
        fs::create_directories(target.parent_path());
        std::error_code failed;
        fs::copy_file(Narrow(kvtest::BinDir() + L"/" + builtFile), target, fs::copy_options::overwrite_existing,
                      failed);
        ASSERT_FALSE(failed) << failed.message();
    }

    std::wstring Staged(const std::string &folder, const std::wstring &name = kConfigFile) const {
        return Wide((sources_ / folder / Narrow(name)).string());
    }
    std::wstring Source(const std::string &name) const { return Wide((sources_ / name).string()); }

    // Installing under a name that already exists replaces that driver, which is how the tests
    // cause upgrades. The dependent files form a list in which each path ends with a null: the one
    // after kvsecond.dat ends the last path, and the string's own terminator closes the list.
    BOOL InstallDriver(const wchar_t *name, const std::wstring &configSource) {
        return spoolertest::InstallTestDriver(
            name, {Source("kvdriver.dll"), Source("kvdata.ini"), configSource, Source("kvhelp.hlp"),
                   Source("kvfirst.cab") + L'\0' + Source("kvsecond.dat") + L'\0', L"Kovrane Monitor"});
    }

    // Returns an owning handle, empty when the add fails; callers then read the reason from
    // GetLastError. The fields of the structure that are not set here stay null or zero.
    static kv::unique_hprinter AddPrinter(const std::wstring &name, const wchar_t *driver = kDriverName,
                                          DWORD attributes = PRINTER_ATTRIBUTE_QUEUED) {
        std::wstring printerName = name;
        PRINTER_INFO_2W info{};
        info.pPrinterName = W(printerName);
        info.pPortName = W(L"FILE:");
        info.pDriverName = W(driver);
        info.pPrintProcessor = W(L"winprint");
        info.Attributes = attributes;
        return kv::unique_hprinter(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
    }

    // A printer of the driver installed from the files staged in `before`,
    // the driver then replaced by those staged in `after`, which upgrades
    // the printer; the calls recorded before the replacement are forgotten.
    // Empty, the test failed, when a step fails.
    kv::unique_hprinter PrinterOfAReplacedDriver(const std::wstring &name, const std::string &before,
                                                 const std::string &after) {
        // The checks are EXPECT and not ASSERT because an ASSERT can only be used in a function
        // that returns void. A failed step therefore does not stop this method, and callers must
        // test the returned handle.
        EXPECT_TRUE(InstallDriver(kDriverName, Staged(before))) << GetLastError();
        kv::unique_hprinter printer = AddPrinter(name);
        EXPECT_TRUE(printer) << GetLastError();
        // Cleared between the add and the replacement, so that Upgrades() afterwards holds only
        // calls the new file received.
        ForgetRecordedCalls();
        const bool replaced = InstallDriver(kDriverName, Staged(after));
        EXPECT_TRUE(replaced) << GetLastError();
        // The printer still exists at this point, so its handle is dropped to make the caller's
        // ASSERT_TRUE stop the test.
        if (!replaced) printer.reset();
        return printer;
    }

    // Reads the whole structure and writes it back with one field changed, so the other settings
    // keep their values. The local buffer has to live until SetPrinterW returns, because the
    // strings are in it.
    static BOOL SetAttributes(HANDLE printer, DWORD attributes) {
        std::vector<BYTE> buffer;
        PRINTER_INFO_2W info = ReadInfo2(printer, &buffer);
        info.Attributes = attributes;
        return SetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(&info), 0);
    }

    fs::path sources_;
};

// ---------------------------------------------------------------------------
// PRINTER_EVENT_INITIALIZE

TEST_F(SpoolerEventsTest, AddPrinterSendsInitializeOnceWithThePrinterSavedAndNoTransactionOpen) {
    // The first install has no printers to upgrade, so the one recorded printer event below can
    // only come from the add.
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("first"))) << GetLastError();
    const std::wstring name = L"Kovrane Events Printer";
    auto printer = AddPrinter(name);
    ASSERT_TRUE(printer) << GetLastError();

    std::vector<Call> events = PrinterEvents();
    ASSERT_EQ(1u, events.size());
    // Indexing with [] gives empty text for a field that was not recorded, so an absent field
    // shows up as a failed comparison and not as an exception.
    EXPECT_EQ(name, events[0][L"printer"]);
    EXPECT_EQ(Number(PRINTER_EVENT_INITIALIZE), events[0][L"event"]);
    EXPECT_EQ(L"0", events[0][L"flags"]);
    EXPECT_EQ(L"0", events[0][L"lParam"]);
    EXPECT_EQ(Number(GetCurrentThreadId()), events[0][L"thread"]) << "the driver runs on the caller's thread";
    EXPECT_EQ(L"0", events[0][L"open"]) << "the printer is saved before the driver is told";
    EXPECT_EQ(L"0", events[0][L"openElsewhere"]) << "no store transaction is held during the call";
    EXPECT_EQ(L"0", events[0][L"setData"]) << "the driver may use the spooler during the call";

    // What the driver wrote during the call is the printer's.
    DWORD generation = 0;
    // Read back through the handle the add returned, after the call has ended, to show that the
    // value outlived the driver's call. The expected 1 is the generation of the "first" module;
    // the "next" module records 2.
    DWORD type = 0;
    DWORD needed = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetPrinterDataW(printer.get(), W(kInitializedValue), &type, reinterpret_cast<LPBYTE>(&generation),
                              sizeof(generation), &needed));
    EXPECT_EQ(1u, generation);
}

// One way for the driver to refuse an add. The word is placed in the printer's name, which is the
// only difference between the two cases, and expectedError is the last error the caller must then
// see.
struct Refusal {
    const wchar_t *word;
    DWORD expectedError;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// type. Without it, a failing case would be printed as raw bytes.
void PrintTo(const Refusal &c, std::ostream *out) { *out << Narrow(c.word); }

class InitializeRefusedTest : public SpoolerEventsTest, public testing::WithParamInterface<Refusal> {};

// The second printer, added normally beforehand, shows that undoing the refused add removes that
// printer alone. The checks cover the list, an open by name and the registry key, because a
// leftover could show in one and not in the others.
TEST_P(InitializeRefusedTest, FailsTheAddAndLeavesNoPrinter) {
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("first"))) << GetLastError();
    auto kept = AddPrinter(L"Kovrane Kept Printer");
    ASSERT_TRUE(kept) << GetLastError();
    ForgetRecordedCalls();

    const std::wstring name = std::wstring(L"Kovrane ") + GetParam().word + L" Printer";
    // Clears the last error so that a value left from an earlier call cannot pass for the expected
    // one.
    SetLastError(ERROR_SUCCESS);
    auto refused = AddPrinter(name);
    EXPECT_FALSE(refused);
    EXPECT_EQ(GetParam().expectedError, GetLastError());

    std::vector<Call> events = PrinterEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(name, events[0][L"printer"]);
    // The recorded open succeeded, although every lookup after the failed add finds nothing. The
    // printer is therefore saved first and removed again on refusal.
    EXPECT_EQ(L"0", events[0][L"open"]) << "the refused printer existed while the driver was asked";
    EXPECT_EQ(std::vector<std::wstring>{L"Kovrane Kept Printer"}, PrinterNames());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME), OpenError(name));
    // Nothing of it stays behind, not even the data the driver wrote.
    kv::unique_hkey key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrintersKey + name).c_str(), 0, KEY_READ, key.put()));
}

// A refusal that sets its own error hands that error to the caller; one that gives no reason
// becomes ERROR_GEN_FAILURE. The words also serve as test names, so they must consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Answers, InitializeRefusedTest,
                         testing::Values(Refusal{kRefuseWithReason, kRefusalReason},
                                         Refusal{kRefuseSilently, static_cast<DWORD>(ERROR_GEN_FAILURE)}),
                         [](const testing::TestParamInfo<Refusal> &info) { return Narrow(info.param.word); });

// An add cut short by the death of the adding process (inside the driver's
// set-up, after the printer was saved and the driver wrote its data) does
// not leave a printer that looks whole: the next lookup of any process
// removes it, and the name can be added again.
TEST_F(SpoolerEventsTest, APrinterWhoseAdderDiedInTheSetUpIsGoneAtTheNextLookup) {
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("first"))) << GetLastError();
    auto kept = AddPrinter(L"Kovrane Kept Printer");
    ASSERT_TRUE(kept) << GetLastError();
    const std::wstring name = std::wstring(L"Kovrane ") + kDieInSetUp + L" Printer";

    // The add runs in a child process so that its death leaves the test running. The child has its
    // own copy of the environment, so its recorded calls never reach the parent; the exit status
    // is the evidence that the set-up was entered.
    pid_t adder = fork();
    ASSERT_GE(adder, 0);
    if (adder == 0) {
        AddPrinter(name);
        // _exit skips the exit handlers and the flushing of output inherited from the parent. If
        // the add did return, the child would end with 0 and the status check below would fail.
        _exit(0);  // not reached: the set-up ends the process
    }
    int status = 0;
    // The lookups below must come after the child's death, so the parent waits here. This also
    // collects the child.
    ASSERT_EQ(adder, waitpid(adder, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(kDiedInSetUp, WEXITSTATUS(status)) << "the adder did not die inside the set-up";

    // This open is the first lookup after the death, so it is the one that must remove the
    // unfinished printer. The listing and the registry check then confirm the result.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME), OpenError(name));
    EXPECT_EQ(std::vector<std::wstring>{L"Kovrane Kept Printer"}, PrinterNames());
    kv::unique_hkey key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrintersKey + name).c_str(), 0, KEY_READ, key.put()));
    // The printer beside it, whose add finished, is untouched.
    EXPECT_EQ(ERROR_SUCCESS, OpenError(L"Kovrane Kept Printer"));
}

// Listing the printers is a lookup too: the half-made printer never shows.
TEST_F(SpoolerEventsTest, AListingAfterTheAdderDiedInTheSetUpLeavesThePrinterOut) {
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("first"))) << GetLastError();
    const std::wstring name = std::wstring(L"Kovrane ") + kDieInSetUp + L" Listed Printer";
    pid_t adder = fork();
    ASSERT_GE(adder, 0);
    if (adder == 0) {
        AddPrinter(name);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(adder, waitpid(adder, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDiedInSetUp);
    // The listing must be the first lookup here; an open by name before it could do the removal
    // and hide a listing that does not. The registry check below tells a removed printer from one
    // that is merely left out of the list.
    EXPECT_TRUE(PrinterNames().empty());
    kv::unique_hkey key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrintersKey + name).c_str(), 0, KEY_READ, key.put()));
}

// The driver's set-up changes the last error, but a successful add must restore the value set
// before the call. PrinterEvents runs before the final check, so that check also depends on
// reading the variable leaving the last error alone.
TEST_F(SpoolerEventsTest, AcceptedAddGivesTheCallerItsLastErrorBack) {
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("first"))) << GetLastError();
    SetLastError(4242);
    auto printer = AddPrinter(L"Kovrane Events Printer");
    ASSERT_TRUE(printer);
    ASSERT_EQ(1u, PrinterEvents().size());
    EXPECT_EQ(4242u, GetLastError()) << "not the driver's " << kDriverLastError;
}

// ---------------------------------------------------------------------------
// PRINTER_EVENT_DELETE

class DeleteEventTest : public SpoolerEventsTest, public testing::WithParamInterface<const wchar_t *> {};

// Runs once with a printer whose deletion the driver accepts and once with a name that makes it
// refuse. Both expect the same outcome, which shows that the answer is ignored. The event is sent
// once, before the printer is removed: the driver's open succeeds, while the test's open
// afterwards fails.
TEST_P(DeleteEventTest, IsSentWhileThePrinterExistsAndTheAnswerDoesNotStopTheDeletion) {
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("first"))) << GetLastError();
    const std::wstring name = GetParam();
    auto printer = AddPrinter(name);
    ASSERT_TRUE(printer) << GetLastError();
    ForgetRecordedCalls();

    // Set after the preparation and immediately before the deletion, so that nothing else can have
    // changed it when it is compared.
    SetLastError(4242);
    EXPECT_TRUE(DeletePrinter(printer.get())) << GetLastError();
    EXPECT_EQ(4242u, GetLastError()) << "the driver's last error is not the caller's";

    std::vector<Call> events = PrinterEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(name, events[0][L"printer"]);
    EXPECT_EQ(Number(PRINTER_EVENT_DELETE), events[0][L"event"]);
    EXPECT_EQ(L"0", events[0][L"lParam"]);
    EXPECT_EQ(L"0", events[0][L"open"]) << "the driver can still open the printer it is told about";
    EXPECT_EQ(L"0", events[0][L"openElsewhere"]) << "no store transaction is held during the call";
    EXPECT_EQ(Number(GetCurrentThreadId()), events[0][L"thread"]);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME), OpenError(name));
    EXPECT_TRUE(PrinterNames().empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, DeleteEventTest,
                         testing::Values(L"Kovrane Events Printer", L"Kovrane RefuseDelete Printer"),
                         [](const testing::TestParamInfo<const wchar_t *> &info) {
                             // The printer names contain spaces and cannot be test names, so the
                             // label comes from the position. The order of the two values above
                             // must match: 0 is accepted, 1 is refused.
                             return info.index == 0 ? std::string("Accepted") : std::string("Refused");
                         });

// ---------------------------------------------------------------------------
// PRINTER_EVENT_ATTRIBUTES_CHANGED

TEST_F(SpoolerEventsTest, AttributeChangeSendsOldAndNewAttributes) {
    // Makes two changes, there and back, so that each attribute set appears once as the old value
    // and once as the new. A driver told of a fixed or swapped pair would fail one of the two.
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("first"))) << GetLastError();
    const std::wstring name = L"Kovrane Events Printer";
    auto printer = AddPrinter(name, kDriverName, PRINTER_ATTRIBUTE_QUEUED);
    ASSERT_TRUE(printer) << GetLastError();
    ForgetRecordedCalls();

    // With the standard flag values this is 1 + 32 + 1024 = 1057. The first event must therefore
    // carry old=1 and new=1057, and the second old=1057 and new=1.
    const DWORD upgrading = PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_HIDDEN | PRINTER_ATTRIBUTE_WORK_OFFLINE;
    std::vector<BYTE> buffer;
    PRINTER_INFO_2W info = ReadInfo2(printer.get(), &buffer);
    info.Attributes = upgrading;
    // This has to follow ReadInfo2, whose size query changes the last error. That is why the first
    // change is written out here, while the second, whose last error is not checked, goes through
    // SetAttributes.
    SetLastError(4242);
    ASSERT_TRUE(SetPrinterW(printer.get(), 2, reinterpret_cast<LPBYTE>(&info), 0)) << GetLastError();
    EXPECT_EQ(4242u, GetLastError()) << "the driver's last error is not the caller's";
    ASSERT_TRUE(SetAttributes(printer.get(), PRINTER_ATTRIBUTE_QUEUED)) << GetLastError();

    std::vector<Call> events = PrinterEvents();
    ASSERT_EQ(2u, events.size());
    for (const Call &event : events) {
        EXPECT_EQ(name, event.at(L"printer"));
        EXPECT_EQ(Number(PRINTER_EVENT_ATTRIBUTES_CHANGED), event.at(L"event"));
        EXPECT_EQ(Number(sizeof(PRINTER_EVENT_ATTRIBUTES_INFO)), event.at(L"cbSize"));
        EXPECT_EQ(L"0", event.at(L"openElsewhere")) << "no store transaction is held during the call";
    }
    EXPECT_EQ(Number(PRINTER_ATTRIBUTE_QUEUED), events[0][L"old"]);
    EXPECT_EQ(Number(upgrading), events[0][L"new"]);
    EXPECT_EQ(Number(upgrading), events[1][L"old"]);
    EXPECT_EQ(Number(PRINTER_ATTRIBUTE_QUEUED), events[1][L"new"]);
    // The structure is three DWORDs of 4 bytes, 3 * 4 = 12. The comparison in the loop uses sizeof
    // and would follow a change in the size of DWORD; this literal would not.
    EXPECT_EQ(L"12", events[0][L"cbSize"]);
}

TEST_F(SpoolerEventsTest, ChangeThatKeepsTheAttributesSendsNothing) {
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("first"))) << GetLastError();
    auto printer = AddPrinter(L"Kovrane Events Printer", kDriverName, PRINTER_ATTRIBUTE_QUEUED);
    ASSERT_TRUE(printer) << GetLastError();
    ForgetRecordedCalls();

    // Writes back the attributes exactly as they were read and changes only the comment, so
    // SetPrinterW succeeds with a real change but has no attribute event to send.
    std::vector<BYTE> buffer;
    PRINTER_INFO_2W info = ReadInfo2(printer.get(), &buffer);
    std::wstring comment = L"moved to the second floor";
    info.pComment = W(comment);
    ASSERT_TRUE(SetPrinterW(printer.get(), 2, reinterpret_cast<LPBYTE>(&info), 0)) << GetLastError();

    EXPECT_TRUE(PrinterEvents().empty());
}

// ---------------------------------------------------------------------------
// DrvUpgradePrinter

TEST_F(SpoolerEventsTest, ReplacingTheDriverUpgradesEachOfItsPrintersWithTheNewFile) {
    // The printer of the other driver is added between the two of the replaced driver. Exactly two
    // upgrades, in the order First, Second, show that printers are chosen by driver.
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("first"))) << GetLastError();
    ASSERT_TRUE(InstallDriver(kOtherDriverName, Staged("other", L"kvrecorder_other.dll"))) << GetLastError();
    auto first = AddPrinter(L"Kovrane First Printer");
    auto other = AddPrinter(L"Kovrane Other Printer", kOtherDriverName);
    auto second = AddPrinter(L"Kovrane Second Printer");
    ASSERT_TRUE(first && other && second) << GetLastError();
    // Also drops the attach records of the modules loaded for the adds, so that the attach count
    // at the end covers only the replacing file.
    ForgetRecordedCalls();

    ASSERT_TRUE(InstallDriver(kDriverName, Staged("next"))) << GetLastError();

    std::vector<Call> upgrades = Upgrades();
    ASSERT_EQ(2u, upgrades.size());
    EXPECT_EQ(L"Kovrane First Printer", upgrades[0][L"printer"]);
    EXPECT_EQ(L"Kovrane Second Printer", upgrades[1][L"printer"]);
    for (const Call &upgrade : upgrades) {
        EXPECT_EQ(L"2", upgrade.at(L"generation")) << "the replaced file is loaded anew and called";
        EXPECT_EQ(L"2", upgrade.at(L"level"));
        // The new files are installed into the same folder as the old ones, so the old directory
        // is the version folder itself. The paths below are the installed ones and not the staged
        // sources.
        EXPECT_EQ(kVersionFolder, upgrade.at(L"oldDirectory"));
        EXPECT_EQ(L"3", upgrade.at(L"cVersion"));
        EXPECT_EQ(kDriverName, upgrade.at(L"name"));
        EXPECT_EQ(L"Windows x64", upgrade.at(L"environment"));
        EXPECT_EQ(InVersionFolder(L"kvdriver.dll"), upgrade.at(L"driverPath"));
        EXPECT_EQ(InVersionFolder(L"kvdata.ini"), upgrade.at(L"dataFile"));
        EXPECT_EQ(InVersionFolder(kConfigFile), upgrade.at(L"configFile"));
        EXPECT_EQ(InVersionFolder(L"kvhelp.hlp"), upgrade.at(L"helpFile"));
        // The two null-terminated paths given at the install appear in the record joined by a
        // semicolon.
        EXPECT_EQ(InVersionFolder(L"kvfirst.cab") + L";" + InVersionFolder(L"kvsecond.dat"),
                  upgrade.at(L"dependentFiles"));
        EXPECT_EQ(L"Kovrane Monitor", upgrade.at(L"monitor"));
        EXPECT_EQ(L"RAW", upgrade.at(L"datatype"));
        EXPECT_EQ(L"(null)", upgrade.at(L"previousNames"));
        EXPECT_EQ(Number(GetCurrentThreadId()), upgrade.at(L"thread"));
    }
    // The new file was loaded once for both printers.
    std::vector<Call> attaches = RecordedCalls(L"attach");
    ASSERT_EQ(1u, attaches.size());
    EXPECT_EQ(L"2", attaches[0][L"generation"]);
    // A failed upgrade is reported in the System log with the printer's name, so the absence of
    // the name means no failure was logged for it.
    for (const std::wstring &text : SystemEventTexts(L"Print")) {
        EXPECT_EQ(std::wstring::npos, text.find(L"Kovrane First Printer")) << Narrow(text);
    }
}

// The word in the printer's name makes the driver fail level 2 only. The expected record is two
// calls for the same printer, level 2 and then level 1, with the second accepted.
TEST_F(SpoolerEventsTest, UpgradeRefusedAtLevel2IsAskedAgainAtLevel1) {
    const std::wstring name = std::wstring(L"Kovrane ") + kLevel2Fails + L" Printer";
    ASSERT_TRUE(PrinterOfAReplacedDriver(name, "first", "next"));

    std::vector<Call> upgrades = Upgrades();
    ASSERT_EQ(2u, upgrades.size());
    EXPECT_EQ(L"2", upgrades[0][L"level"]);
    EXPECT_EQ(L"1", upgrades[1][L"level"]);
    EXPECT_EQ(name, upgrades[1][L"printer"]);
    EXPECT_EQ(kVersionFolder, upgrades[1][L"oldDirectory"]);
    // Uses count because at() would throw for a field that is expected to be absent.
    EXPECT_EQ(0u, upgrades[1].count(L"cVersion")) << "level 1 carries the printer and the old directory only";
    for (const std::wstring &text : SystemEventTexts(L"Print")) {
        EXPECT_EQ(std::wstring::npos, text.find(name)) << "an upgrade that level 1 took is no failure";
    }
}

// Writes the steps out without PrinterOfAReplacedDriver, because the log has to be counted and the
// last error set immediately before the replacement. Neither refusal may make the install fail.
TEST_F(SpoolerEventsTest, UpgradeRefusedAtBothLevelsIsReportedAndTheReplaceStands) {
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("first"))) << GetLastError();
    const std::wstring name = std::wstring(L"Kovrane ") + kUpgradeFails + L" Printer";
    auto printer = AddPrinter(name);
    ASSERT_TRUE(printer) << GetLastError();
    ForgetRecordedCalls();
    // Earlier tests may have left events in the log, so only the increase is checked. The count is
    // taken before SetLastError, so reading the log cannot disturb the marker.
    const size_t reportedBefore = SystemEventTexts(L"Print").size();

    SetLastError(4242);
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("next"))) << GetLastError();
    EXPECT_EQ(4242u, GetLastError()) << "the driver's last error is not the caller's";

    std::vector<Call> upgrades = Upgrades();
    ASSERT_EQ(2u, upgrades.size());
    EXPECT_EQ(L"2", upgrades[0][L"level"]);
    EXPECT_EQ(L"1", upgrades[1][L"level"]);

    std::vector<std::wstring> texts = SystemEventTexts(L"Print");
    // One more string means one report for the printer, not one for each refused level, and that
    // the event has a single insertion string. The new text is expected to be the last in the
    // list.
    ASSERT_EQ(reportedBefore + 1, texts.size());
    const std::wstring &text = texts.back();
    EXPECT_NE(std::wstring::npos, text.find(L"\"" + name + L"\"")) << Narrow(text);
    EXPECT_NE(std::wstring::npos, text.find(std::wstring(L"\"") + kDriverName + L"\"")) << Narrow(text);
    EXPECT_NE(std::wstring::npos, text.find(L"error " + Number(kUpgradeFailure))) << Narrow(text);
    // The printer keeps working with the new driver.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OpenError(name));
}

// ---------------------------------------------------------------------------
// The application calls that the configuration file answers

using PFN_KvThrowingCallCount = LONG(WINAPI *)(LPCSTR entryName);

// A configuration file that throws from every entry point: the call answers
// -1, nothing it raised reaches the caller, and the printer handle that the
// spooler opened for the driver is closed again.
TEST_F(SpoolerEventsTest, ApplicationCallAnsweredByADriverThatThrowsLeavesNoHandleOpen) {
    // Replaced by the throwing file: its upgrade throws, and the printer
    // stays with the new driver.
    std::wstring name = L"Kovrane Throwing Printer";
    kv::unique_hprinter printer = PrinterOfAReplacedDriver(name, "first", "throwing");
    ASSERT_TRUE(printer);
    // Loads the installed copy by its full path in order to ask it how often each entry point was
    // entered. The handle keeps the module loaded while the function pointer below is in use.
    kv::unique_hmodule throwing(LoadLibraryW(InVersionFolder(kConfigFile).c_str()));
    ASSERT_TRUE(throwing) << GetLastError();
    auto calls = reinterpret_cast<PFN_KvThrowingCallCount>(
        reinterpret_cast<void *>(GetProcAddress(throwing.get(), "KvThrowingCallCount")));
    ASSERT_NE(calls, nullptr) << "the installed configuration file is not the throwing one";

    // Each case pairs an application call with the driver entry point that has to answer it. The
    // lambdas refer to the local name and printer, so they must run within this test.
    struct Case {
        const char *call;
        const char *entry;
        std::function<long long()> run;
    } cases[] = {
        {"DeviceCapabilitiesW", "DrvDeviceCapabilities",
         [&] { return DeviceCapabilitiesW(name.c_str(), L"FILE:", DC_SIZE, nullptr, nullptr); }},
        {"DocumentPropertiesW", "DrvDocumentPropertySheets",
         [&] { return DocumentPropertiesW(nullptr, printer.get(), W(name), nullptr, nullptr, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // Both counts are taken afresh for each case. The upgrade that ran earlier and the handles
        // the test itself holds are thus part of the starting values and do not affect the
        // comparison.
        const LONG entered = calls(c.entry);
        const LONG handles = KvOpenHandleCount();
        // Starts at 0 so that a call that throws before giving an answer cannot pass the check for
        // -1.
        long long answer = 0;
        // Catching here reports an escaped exception as a failure and still lets the handle check
        // and the remaining case run.
        try {
            answer = c.run();
        } catch (...) {
            ADD_FAILURE() << "the driver's exception reached the caller";
        }
        EXPECT_EQ(answer, -1);
        // Without this check, a -1 returned before the driver was called would pass as the answer
        // to its exception.
        EXPECT_EQ(calls(c.entry), entered + 1) << "the driver was not reached";
        EXPECT_EQ(KvOpenHandleCount(), handles) << "a handle opened for the call was left open";
    }
}

// ---------------------------------------------------------------------------
// Loading the configuration file

TEST_F(SpoolerEventsTest, ConfigurationFileIsLoadedOncePerProcessAndKeptLoaded) {
    // The counter covers the whole process, so the starting value is taken before the install and
    // only the difference is compared.
    const LONG loadsBefore = KvCallCount("LoadLibraryW");
    ASSERT_TRUE(InstallDriver(kDriverName, Staged("first"))) << GetLastError();
    auto first = AddPrinter(L"Kovrane First Printer");
    auto second = AddPrinter(L"Kovrane Second Printer");
    auto third = AddPrinter(L"Kovrane Third Printer");
    ASSERT_TRUE(first && second && third) << GetLastError();
    ASSERT_TRUE(SetAttributes(second.get(), PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_SHARED));
    ASSERT_TRUE(DeletePrinter(third.get()));

    // Three adds, one attribute change and one deletion: 3 + 1 + 1 = 5 events, all served by the
    // single load checked below.
    EXPECT_EQ(5u, PrinterEvents().size());
    EXPECT_EQ(1u, RecordedCalls(L"attach").size());
    std::wstring installed = InVersionFolder(kConfigFile);
    // GetModuleHandleW finds only modules that are already loaded and does not load one, so a
    // result here means that the file stayed loaded after the calls.
    EXPECT_NE(nullptr, GetModuleHandleW(installed.c_str())) << "the spooler keeps its configuration file loaded";
    EXPECT_EQ(loadsBefore + 1, KvCallCount("LoadLibraryW")) << "one load serves every later call";
}

// What the spooler relies on when a driver is replaced: the new file at the
// old path is a module of its own, and the old copy stays loaded.
TEST_F(SpoolerEventsTest, FileReplacedByRenameIsLoadedAnewAtTheSamePath) {
    // Works on a folder of its own with LoadLibraryW directly, so no driver or printer is involved
    // in the result.
    const std::wstring path = std::wstring(L"C:\\Loaded\\") + kConfigFile;
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\Loaded", nullptr) == ERROR_SUCCESS ||
                  GetLastError() == ERROR_ALREADY_EXISTS,
              true);
    // The copy and the rename are host operations, so the Windows path is first translated to the
    // host file it names.
    char host[4096] = {};
    ASSERT_GT(KvHostPath(path.c_str(), host, sizeof host), 0u);
    fs::path loaded = host;
    fs::copy_file(Narrow(Staged("first")), loaded, fs::copy_options::overwrite_existing);
    kv::unique_hmodule old(LoadLibraryW(path.c_str()));
    ASSERT_TRUE(old) << GetLastError();

    // The new file is written beside the old one and then renamed over it. The rename gives the
    // path a different file while the loaded module keeps the old one; copying onto the old file
    // would change the contents beneath a module in use.
    fs::path staging = loaded;
    staging += ".new";
    fs::copy_file(Narrow(Staged("next")), staging);
    fs::rename(staging, loaded);
    kv::unique_hmodule replaced(LoadLibraryW(path.c_str()));
    ASSERT_TRUE(replaced) << GetLastError();
    kv::unique_hmodule again(LoadLibraryW(path.c_str()));

    // The same path gives two modules because the file behind it changed between the loads. The
    // third load finds the file unchanged and returns the second module.
    EXPECT_NE(old.get(), replaced.get());
    EXPECT_EQ(replaced.get(), again.get()) << "the replaced file is one module again";
    EXPECT_NE(reinterpret_cast<void *>(GetProcAddress(old.get(), "DrvUpgradePrinter")),
              reinterpret_cast<void *>(GetProcAddress(replaced.get(), "DrvUpgradePrinter")));
    std::vector<Call> attaches = RecordedCalls(L"attach");
    // Three loads but only two attaches, since the last one reuses a loaded module. Generation 1
    // comes from the "first" copy and 2 from the "next" copy.
    ASSERT_EQ(2u, attaches.size());
    EXPECT_EQ(L"1", attaches[0][L"generation"]);
    EXPECT_EQ(L"2", attaches[1][L"generation"]);
}

// A driver that receives no printer events, either because its module lacks the entry point or
// because the file is not a module. The loads flag tells whether an attach record is expected.
struct SilentDriver {
    const char *name;
    const char *stagedFolder;
    bool loads;
};

void PrintTo(const SilentDriver &c, std::ostream *out) { *out << c.name; }

class SilentDriverTest : public SpoolerEventsTest, public testing::WithParamInterface<SilentDriver> {};

// Add, attribute change and deletion must all succeed although no event can be delivered. An
// absent entry point or a file that cannot be loaded therefore does not count as a refusal.
TEST_P(SilentDriverTest, StillAddsChangesAndDeletesPrinters) {
    ASSERT_TRUE(InstallDriver(kDriverName, Staged(GetParam().stagedFolder))) << GetLastError();
    const std::wstring name = L"Kovrane Events Printer";
    auto printer = AddPrinter(name);
    ASSERT_TRUE(printer) << GetLastError();
    EXPECT_EQ(std::vector<std::wstring>{name}, PrinterNames());
    EXPECT_TRUE(SetAttributes(printer.get(), PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_SHARED)) << GetLastError();
    EXPECT_TRUE(DeletePrinter(printer.get())) << GetLastError();

    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME), OpenError(name));
    EXPECT_TRUE(PrinterEvents().empty());
    // Tells the two cases apart: the "silent" module is loaded once and records its attach, while
    // the text file never runs any code.
    EXPECT_EQ(GetParam().loads ? 1u : 0u, RecordedCalls(L"attach").size());
}

INSTANTIATE_TEST_SUITE_P(Drivers, SilentDriverTest,
                         testing::Values(SilentDriver{"WithoutPrinterEvent", "silent", true},
                                         SilentDriver{"NotAModule", "text", false}),
                         [](const testing::TestParamInfo<SilentDriver> &info) { return info.param.name; });

// The driver is replaced by the same staged file, which still counts as a replacement and causes
// an upgrade. The level 2 call is accepted, so there is one record and no second request at level
// 1.
TEST_F(SpoolerEventsTest, DriverWithoutPrinterEventIsStillAskedToUpgrade) {
    ASSERT_TRUE(PrinterOfAReplacedDriver(L"Kovrane Events Printer", "silent", "silent"));

    std::vector<Call> upgrades = Upgrades();
    ASSERT_EQ(1u, upgrades.size());
    EXPECT_EQ(L"Kovrane Events Printer", upgrades[0][L"printer"]);
    EXPECT_EQ(L"2", upgrades[0][L"level"]);
}

}  // namespace
