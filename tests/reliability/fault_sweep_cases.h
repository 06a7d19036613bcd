// The fault sweep, written once for both targets: every call that the
// set-up, the clean-up, the printer events, the upgrade and the forwarding
// exports make is failed in turn, at each of its occurrences and with each
// error code Windows gives for it. Each faulted run must end in the export's
// documented result for the step that failed, with the Error records that
// step writes, and with every handle it opened closed again. The test process
// itself surviving the sweep is the "no crash" half of the check.
//
// The file that includes this one defines, before it, `SweepBackend`: how
// calls are counted and failed and how records are read back on its target
// (the layer's fault points and event log on Linux; the import interposer
// and the log file on the real DLL). Its members:
//   static DWORD Mask()                       the logger mask the sweep sets
//   bool Ready()                              set up, once per test
//   void SkipRecords()                        forgets the records so far
//   std::vector<std::wstring> RecordTexts()   the texts of the records since
//   void MakeMaskRefreshDue()                 the next record re-reads the mask
//   void StartRecording()
//   std::vector<std::string> StopRecording()  the functions called since the start
//   LONG CallCount(const std::string &)
//   void Arm(const std::string &, DWORD error, LONG skip)
//   void Disarm()
//   LONG OpenHandles()
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/driver_fixture.h"
#include "support/machine.h"
#include "support/sample_driver.h"

namespace {

using kvtest::SampleDriver;

// The error codes Windows gives for each function the scenarios call. A
// function missing here and from kCannotFail below fails the sweep, so that a
// new call in the system is swept as soon as it is made.
const std::map<std::string, std::vector<DWORD>> &ErrorsWindowsGives() {
    static const std::map<std::string, std::vector<DWORD>> errors = {
        {"OpenPrinterW", {ERROR_INVALID_PRINTER_NAME, ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY}},
        {"ClosePrinter", {ERROR_INVALID_HANDLE}},
        {"GetPrinterW", {ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY}},
        {"GetPrinterDriverW", {ERROR_UNKNOWN_PRINTER_DRIVER, ERROR_NOT_ENOUGH_MEMORY}},
        {"GetPrinterDriverDirectoryW", {ERROR_INVALID_ENVIRONMENT, ERROR_NOT_ENOUGH_MEMORY}},
        {"GetPrinterDataW", {ERROR_FILE_NOT_FOUND, ERROR_INVALID_HANDLE}},
        {"SetPrinterDataW", {ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY}},
        {"GetPrivateProfileStringW", {ERROR_FILE_NOT_FOUND}},
        {"SHGetSpecialFolderPathW", {ERROR_PATH_NOT_FOUND}},
        {"SHCreateDirectoryExW", {ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED}},
        {"CreateDirectoryW", {ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED}},
        {"GetWindowsDirectoryW", {ERROR_NOT_ENOUGH_MEMORY}},
        {"GetSystemDirectoryW", {ERROR_NOT_ENOUGH_MEMORY}},
        {"SetupIterateCabinetW", {ERROR_FILE_NOT_FOUND, ERROR_INVALID_DATA, ERROR_DISK_FULL}},
        {"GetFileAttributesW", {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED}},
        {"CopyFileW", {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DISK_FULL}},
        {"CreateFileW", {ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ERROR_SHARING_VIOLATION}},
        {"WriteFile", {ERROR_DISK_FULL, ERROR_INVALID_HANDLE}},
        {"ReadFile", {ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED}},
        {"SetFilePointer", {ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER}},
        {"GetFileSize", {ERROR_INVALID_HANDLE}},
        {"SetEndOfFile", {ERROR_DISK_FULL, ERROR_ACCESS_DENIED}},
        {"GetFileInformationByHandle", {ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED}},
        {"CreateProcessW", {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED}},
        {"WaitForSingleObject", {ERROR_INVALID_HANDLE}},
        {"CreateMutexW", {ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY}},
        {"ReleaseMutex", {ERROR_NOT_OWNER}},
        {"LockFileEx", {ERROR_LOCK_VIOLATION, ERROR_INVALID_HANDLE}},
        {"UnlockFileEx", {ERROR_NOT_LOCKED}},
        {"FlsAlloc", {ERROR_NO_MORE_ITEMS}},
        {"FlsSetValue", {ERROR_NOT_ENOUGH_MEMORY}},
        {"FlsFree", {ERROR_INVALID_PARAMETER}},
        {"GetFinalPathNameByHandleW", {ERROR_NOT_ENOUGH_MEMORY, ERROR_PATH_NOT_FOUND}},
        {"CloseHandle", {ERROR_INVALID_HANDLE}},
        {"LoadLibraryW", {ERROR_MOD_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ERROR_ACCESS_DENIED}},
        {"GetProcAddress", {ERROR_PROC_NOT_FOUND}},
        {"FreeLibrary", {ERROR_INVALID_HANDLE}},
        {"GetEnvironmentVariableW", {ERROR_ENVVAR_NOT_FOUND}},
        {"SetEnvironmentVariableW", {ERROR_NOT_ENOUGH_MEMORY}},
        {"RegOpenKeyW", {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED}},
        {"RegOpenKeyExW", {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED}},
        {"RegCreateKeyExW", {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND}},
        {"RegQueryValueExW", {ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA}},
        {"RegSetValueExW", {ERROR_ACCESS_DENIED}},
        {"RegCloseKey", {ERROR_INVALID_HANDLE}},
        {"RegisterEventSourceW", {ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER}},
        {"ReportEventW", {ERROR_INVALID_HANDLE, ERROR_DISK_FULL}},
        {"DeregisterEventSource", {ERROR_INVALID_HANDLE}},
    };
    return errors;
}

// Calls that Windows documents as unable to fail: they are recorded, but
// there is no error to give them.
const std::set<std::string> kCannotFail = {
    "GetLastError",
    "SetLastError",
    "GetTickCount",
    "GetTickCount64",
    "QueryPerformanceCounter",
    "QueryPerformanceFrequency",
    "GetCurrentProcessId",
    "GetCurrentThreadId",
    "OutputDebugStringW",
    "EnterCriticalSection",
    "LeaveCriticalSection",
    "InitializeCriticalSection",
    "DeleteCriticalSection",
    "GetLocalTime",
    "GetSystemTime",
    "GetSystemTimeAsFileTime",
    "swprintf_s",
    "IsEqualGUID",
};

// One faulted call: the function, which of its calls in the run (0 first),
// and the error it was given.
struct Fault {
    std::string function;
    LONG occurrence = 0;
    DWORD error = 0;
};

// What a run must end in: the export's result and the Error records it
// writes (in order; none when empty).
struct Outcome {
    LONG result = 0;
    std::vector<std::wstring> errors;
};

// Calls whose failure leaves the handle they were to close open: the close
// was made, so the one handle that stays is the fault's, not the system's.
bool IsClose(const std::string &function) {
    return function == "ClosePrinter" || function == "CloseHandle" || function == "RegCloseKey";
}

std::wstring Code(DWORD code) { return std::to_wstring(code); }

class FaultSweep : public testing::Test {
protected:
    static constexpr LONG kTrue = TRUE;
    static constexpr LONG kFalse = FALSE;
    static constexpr ULONGLONG kPastMaskRefresh = 5001;

    void SetUp() override {
        ASSERT_TRUE(dispatcher.Loaded()) << "cannot load the dispatcher";
        if (dispatcher.DrvPrinterEvent == nullptr || dispatcher.DrvUpgradePrinter == nullptr)
            GTEST_SKIP() << "the dispatcher does not export DrvPrinterEvent and DrvUpgradePrinter yet: the set-up, "
                            "clean-up and upgrade sequences are reached only through them";
        // Every channel on, so that the sweep sees every record; set before
        // the dispatcher's logger is made, which the first export call does.
        ASSERT_TRUE(kvtest::SetDispatcherMask(SweepBackend::Mask()));
        ASSERT_TRUE(backend.Ready());
        ASSERT_TRUE(driver.Install(InstallRelative(0))) << "AddPrinterDriverExW failed with " << driver.LastError();
        // The logger, its sinks and its event source are made once per
        // process and kept for its life: made here, they stay out of the
        // handle counts of the runs.
        dispatcher.DevQueryPrintEx(nullptr);
        backend.SkipRecords();
    }
    void TearDown() override { backend.Disarm(); }

    // Folders of this instance's own: a test run again in the same process
    // (a repeated run) finds nothing of the earlier run deployed.
    std::wstring InstallRelative(int run) const {
        return L"Kovrane\\Sweep\\" + kvtest::CurrentTestTag() + L"\\" + std::to_wstring(instance) + L"\\Run" +
               std::to_wstring(run);
    }
    static int NextInstance() {
        static int instances = 0;
        return ++instances;
    }
    const int instance = NextInstance();
    std::wstring InstallFolder(int run) const { return kvtest::ProgramFilesFolder() + L"\\" + InstallRelative(run); }

    // A fresh printer whose set-up deploys into a folder of its own, so that
    // the run finds nothing deployed and a module path not loaded yet. A
    // folder that is there already would give the run a record for each
    // file found deployed, and the reference run's counts would then depend
    // on what an earlier run of the process left.
    std::wstring FreshPrinter(int run) {
        EXPECT_EQ(GetFileAttributesW(InstallFolder(run).c_str()), INVALID_FILE_ATTRIBUTES)
            << kvtest::Narrow(InstallFolder(run)) << " is left from an earlier run";
        EXPECT_TRUE(driver.MoveInstallFolder(InstallRelative(run)));
        std::wstring printer = driver.AddPrinter(L"Sweep " + kvtest::CurrentTestTag() + L" " + std::to_wstring(run));
        EXPECT_FALSE(printer.empty()) << "AddPrinterW failed with " << driver.LastError();
        return printer;
    }

    // A fresh printer whose "DriverPackage" names a new folder holding the
    // sample module, for the exports that only forward.
    std::wstring PrinterWithPackage(int run) {
        std::wstring printer = FreshPrinter(run);
        std::wstring folder = InstallFolder(run);
        SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        EXPECT_TRUE(kvtest::CopyBinFile(kvtest::kSampleConfigFile, folder + L"\\" + kvtest::kSampleConfigFile));
        kv::unique_hprinter handle = kvtest::OpenPrinterForAll(printer);
        std::wstring value = folder;
        EXPECT_EQ(SetPrinterDataW(handle.get(), const_cast<LPWSTR>(L"DriverPackage"), REG_SZ,
                                  reinterpret_cast<LPBYTE>(value.data()),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                  static_cast<DWORD>(ERROR_SUCCESS));
        return printer;
    }

    BOOL Initialize(const std::wstring &printer) {
        return dispatcher.DrvPrinterEvent(const_cast<LPWSTR>(printer.c_str()), PRINTER_EVENT_INITIALIZE, 0, 0);
    }

    // The sweep of one scenario. `prepare` makes the state for a run (not
    // recorded, never faulted) and `call` makes the export call; `expect`
    // gives the documented outcome of a fault.
    struct Scenario {
        std::function<void(int run)> prepare;
        std::function<LONG()> call;
        std::function<Outcome(const Fault &)> expect;
        Outcome success;
    };

    void Sweep(const Scenario &scenario) {
        // A first run, not recorded, makes what a process makes only once
        // (the event sources of the set-up's own records, say), so that the
        // reference run and the faulted runs make the same calls.
        int run = 1;
        scenario.prepare(run);
        if (HasFatalFailure()) return;
        scenario.call();
        // The reference run: what the scenario calls, and how often.
        scenario.prepare(++run);
        if (HasFatalFailure()) return;
        backend.SkipRecords();
        std::map<std::string, LONG> before = Counts();
        // Each run begins with the logger's mask refresh due, so that every
        // run makes the same registry reads whatever the real clock did.
        backend.MakeMaskRefreshDue();
        backend.StartRecording();
        LONG handles = backend.OpenHandles();
        LONG result = scenario.call();
        LONG handlesAfter = backend.OpenHandles();
        std::vector<std::string> calls = backend.StopRecording();
        std::map<std::string, LONG> after = Counts();
        std::vector<std::wstring> records = backend.RecordTexts();
        ASSERT_EQ(result, scenario.success.result) << "the scenario does not succeed without faults; its records:\n"
                                                   << kvtest::Narrow(Joined(records));
        ASSERT_EQ(ErrorRecords(records), scenario.success.errors);
        ASSERT_EQ(handlesAfter, handles);

        std::vector<Fault> faults;
        for (const std::string &function : calls) {
            if (kCannotFail.count(function) != 0) continue;
            auto codes = ErrorsWindowsGives().find(function);
            ASSERT_NE(codes, ErrorsWindowsGives().end())
                << function << " is called but the sweep knows no error Windows gives for it";
            LONG occurrences = after[function] - before[function];
            functions.insert(function);
            const size_t tried = std::min(codes->second.size(), CodesPerFunction());
            for (LONG occurrence = 0; occurrence < occurrences; ++occurrence)
                for (size_t code = 0; code < tried; ++code) {
                    faults.push_back({function, occurrence, codes->second[code]});
                    errorCodes.insert(codes->second[code]);
                }
        }

        size_t startsAgain = 0;
        for (const Fault &fault : faults) {
            SCOPED_TRACE(testing::Message()
                         << fault.function << " call " << fault.occurrence << " failing with " << fault.error);
            for (int attempt = 1;; ++attempt) {
                scenario.prepare(++run);
                if (HasFatalFailure()) return;
                backend.SkipRecords();
                LONG handlesBefore = backend.OpenHandles();
                LONG callsBefore = backend.CallCount(fault.function);
                backend.MakeMaskRefreshDue();
                backend.Arm(fault.function, fault.error, fault.occurrence);
                LONG faulted = scenario.call();
                backend.Disarm();
                LONG handlesAfter = backend.OpenHandles();
                std::vector<std::wstring> errors = ErrorRecords(backend.RecordTexts());
                if (attempt < kStartAttempts && fault.function != "CreateProcessW" && HostCouldNotStart(errors)) {
                    ++startsAgain;
                    continue;
                }
                ASSERT_GT(backend.CallCount(fault.function) - callsBefore, fault.occurrence)
                    << "the run made fewer calls than the reference run: the fault did not hit";
                Outcome expected = scenario.expect(fault);
                EXPECT_EQ(faulted, expected.result);
                EXPECT_EQ(handlesAfter, handlesBefore + (IsClose(fault.function) ? 1 : 0)) << "a handle stayed open";
                EXPECT_EQ(errors, expected.errors);
                break;
            }
            ++runs;
        }
        if (startsAgain != 0)
            std::printf("[ sweep    ] %zu runs made again: the system could not start a program (%lu)\n", startsAgain,
                        static_cast<unsigned long>(ERROR_INTERNAL_ERROR));
        std::printf("[ sweep    ] %zu calls recorded, %zu faulted runs\n", calls.size(), faults.size());
        std::string swept;
        for (const std::string &function : functions) swept.append(1, ' ').append(function);
        std::string codes;
        for (DWORD code : errorCodes) codes.append(1, ' ').append(std::to_string(code));
        std::printf("[ sweep    ] failed functions:%s\n[ sweep    ] error codes:%s\n", swept.c_str(), codes.c_str());
    }

    // KV_SWEEP_CODES bounds the error codes tried per function (the first
    // ones of its table) where a run costs much; every occurrence is always
    // failed. Without it every code is tried.
    static size_t CodesPerFunction() {
        const char *value = std::getenv("KV_SWEEP_CODES");
        const long codes = value != nullptr ? std::atol(value) : 0;
        return codes > 0 ? static_cast<size_t>(codes) : SIZE_MAX;
    }
    std::map<std::string, LONG> Counts() {
        std::map<std::string, LONG> counts;
        for (const auto &[function, codes] : ErrorsWindowsGives()) counts[function] = backend.CallCount(function);
        return counts;
    }
    static std::wstring Joined(const std::vector<std::wstring> &texts) {
        std::wstring joined;
        for (const std::wstring &text : texts) joined += text + L"\n";
        return joined;
    }
    // Wine now and then fails a CreateProcessW that nothing faulted with
    // ERROR_INTERNAL_ERROR: the new process ended before its start was
    // complete (seen once in about a thousand starts of a loaded machine).
    // The dispatcher's answer to that is right, but it is not the fault the
    // run armed, so such a run is made again, up to kStartAttempts times in
    // all. The layer gives that error only where a test arms it.
    static constexpr int kStartAttempts = 3;
    static bool HostCouldNotStart(const std::vector<std::wstring> &errors) {
        const std::wstring internal = L"CreateProcess failed with GetLastError code = " +
                                      std::to_wstring(ERROR_INTERNAL_ERROR);
        for (const std::wstring &error : errors)
            if (error.size() >= internal.size() &&
                error.compare(error.size() - internal.size(), internal.size(), internal) == 0)
                return true;
        return false;
    }

    static std::vector<std::wstring> ErrorRecords(const std::vector<std::wstring> &texts) {
        std::vector<std::wstring> errors;
        for (const std::wstring &text : texts)
            if (text.rfind(L"Error ", 0) == 0) errors.push_back(text);
        return errors;
    }

    kvtest::SampleDispatcher dispatcher;
    SweepBackend backend;
    SampleDriver driver{L"Kovrane Sweep " + kvtest::CurrentTestTag(), kvtest::CurrentTestTag() + L".GPD"};
    std::set<std::string> functions;
    std::set<DWORD> errorCodes;
    int runs = 0;
};

// Faults that no step examines: the event-source registration, the records
// themselves (the event log's and the log file's: a record the file could not
// take waits in the sink's history for its next write), the PATH edit before
// a load, the last open of the set-up, the closes, the port's TLS lookup on a
// port of another monitor, and the test for an existing file before a cabinet
// member is extracted.
bool Tolerated(const Fault &fault, LONG lastSetupOpen) {
    const std::string &f = fault.function;
    if (f == "ReportEventW" || f == "RegCreateKeyExW" || f == "RegCloseKey" || IsClose(f)) return true;
    if (f == "GetEnvironmentVariableW" || f == "SetEnvironmentVariableW" || f == "RegOpenKeyW") return true;
    if (f == "RegQueryValueExW") return true;  // the logger's mask refresh keeps the mask it has
    if (f == "GetFileAttributesW") return true;
    // A turn that is not given back stays with this thread, which takes it
    // again as often as it likes.
    if (f == "ReleaseMutex") return true;
    if (f == "CreateFileW" || f == "ReadFile" || f == "WriteFile" || f == "SetFilePointer" || f == "GetFileSize" ||
        f == "SetEndOfFile" || f == "GetFileInformationByHandle" || f == "LockFileEx" || f == "UnlockFileEx" ||
        f == "GetFinalPathNameByHandleW")
        return true;                                               // the log file's writes
    if (f == "GetProcAddress") return true;                        // an entry point this call does not need
    if (f == "GetPrinterW" && fault.occurrence >= 2) return true;  // the port's TLS setting
    if (f == "OpenPrinterW" && fault.occurrence == lastSetupOpen) return true;
    return false;
}

// The forwarding tail every scenario ends in: the printer's "DriverPackage"
// read through its own open, then (for a module path not loaded yet) the
// PATH edit, the load and the resolution of the sixteen entry points.
// `open` is the occurrence of OpenPrinterW and GetPrinterDataW there, `entry`
// the index of the entry point the export needs in the resolution order.
bool BreaksForwarding(const Fault &fault, LONG open, LONG dataRead, LONG entry) {
    if (fault.function == "OpenPrinterW") return fault.occurrence == open;
    if (fault.function == "GetPrinterDataW") return fault.occurrence == dataRead;
    if (fault.function == "LoadLibraryW") return true;
    if (fault.function == "GetProcAddress") return fault.occurrence == entry;
    return false;
}

constexpr LONG kPrinterEventEntry = 2;  // "DrvPrinterEvent", third resolved

// The set-up sequence as DrvPrinterEvent(PRINTER_EVENT_INITIALIZE), the end
// of an upgrade (PRINTER_EVENT_ATTRIBUTES_CHANGED) and DrvUpgradePrinter run
// it: the printer's information, the set-up's steps in order, and the
// forwarding to the module.
Outcome ExpectedSetupOutcome(const Fault &fault, const std::wstring &dataFile, const std::wstring &install,
                             const std::wstring &common) {
    const std::string &f = fault.function;
    const LONG n = fault.occurrence;
    const std::wstring code = Code(fault.error);
    auto failed = [](std::vector<std::wstring> errors = {}) { return Outcome{FALSE, std::move(errors)}; };
    const std::wstring setup = L"Error EnvironmentSetup::SetupDriverEnvironment: ";
    const std::wstring deploy = L"Error CopyFilesToInstallLocation: ";
    const std::wstring cabinetCall = L"Error ExtractCabinetFiles: SetupIterateCabinet failed with GetLastError code = ";

    // Printer information of the event (first open, first two GetPrinterW).
    if ((f == "OpenPrinterW" && n == 0) || (f == "GetPrinterW" && n < 2)) return failed();
    if (f == "OpenPrinterW" && n == 1) return failed({setup + L"OpenPrinter failed with GetLastError code = " + code});
    if (f == "GetPrinterDriverW") return failed({setup + L"GetDriverDataFileName failed"});
    if (f == "GetPrivateProfileStringW") {
        static const wchar_t *const keys[] = {L"BaseCab",   L"DriverCab",  L"BaseDdz",
                                              L"DriverDdz", L"DriverHelp", L"DriverSettings"};
        if (n == 0)
            return failed(
                {L"Error GetDriverSetupInformation: Could not retrieve the install folder name from " + dataFile});
        return failed({L"Error GetDriverSetupInformation: Could not retrieve \"" + std::wstring(keys[n - 1]) +
                       L"\" file name from " + dataFile});
    }
    if (f == "SHGetSpecialFolderPathW" && n == 0)
        return failed(
            {L"Error GetDriverSetupInformation: Could not retrieve the system's \"Program Files\" folder name"});
    if (f == "SetPrinterDataW") return failed();
    // The Common folder's lookup is passed over; the empty folder then
    // cannot be created.
    if (f == "SHGetSpecialFolderPathW" && n == 1)
        return failed(
            {L"Error InitializeTargetDriverDirectories: SHGetSpecialFolderPath failed to get the system's "
             L"\"Program Files\" folder",
             setup + L"Could not create directory path "});
    if (f == "GetWindowsDirectoryW" || f == "GetSystemDirectoryW") return failed();
    if (f == "SHCreateDirectoryExW")
        return failed({setup + L"Could not create directory path " + (n == 0 ? install : common)});
    if (f == "GetPrinterDriverDirectoryW")
        return failed({deploy + L"GetPrinterDriverDirectory failed with GetLastError code = " + code});
    if (f == "SetupIterateCabinetW") {
        if (n == 0)
            return failed({cabinetCall + code, deploy + L"Failed extracting files from the cabinet file KVBASE.CAB"});
        if (n == 1)
            return failed({cabinetCall + code, deploy + L"Failed extracting files from the cabinet file KVLABEL.CAB"});
        return failed({cabinetCall + code, deploy + L"Could not copy kv#wzx_x64.cab to " + install});
    }
    if (f == "CopyFileW") {
        if (n == 0) return failed({deploy + L"Could not copy KvBase_x64.ddz to " + install});
        if (n == 1) return failed({deploy + L"Could not copy ModelToDriverInfo.txt to " + install});
        if (n == 2) return failed({deploy + L"Could not copy Label_ENU.chm to " + install});
        return failed({deploy + L"Could not copy Label_ENU.sds to " + install});
    }
    // The install folder's turn (a mutex and a wait for it), then the program.
    if (f == "CreateMutexW") return failed({setup + L"CreateMutex failed with GetLastError code = " + code});
    if (f == "WaitForSingleObject" && n == 0)
        return failed({setup + L"WaitForSingleObject failed with GetLastError code = " + code});
    if (f == "CreateProcessW")
        return failed({L"Error SetupDriverRuntimeEnvironment: CreateProcess failed with GetLastError code = " + code});
    if (f == "WaitForSingleObject")
        return failed(
            {L"Error SetupDriverRuntimeEnvironment: WaitForSingleObject failed with event code = 4294967295"});
    // After the set-up: the last open, then the forwarding's own open.
    if (BreaksForwarding(fault, 3, 0, kPrinterEventEntry)) return failed();
    if (Tolerated(fault, 2)) return Outcome{TRUE, {}};
    ADD_FAILURE() << "no expectation for " << f << " call " << n;
    return Outcome{-2, {}};
}

class SetupFaultSweep : public FaultSweep {
protected:
    std::wstring DataFile() const { return kvtest::DriverDirectory() + L"\\" + kvtest::CurrentTestTag() + L".GPD"; }
    std::wstring CommonFolder() const { return kvtest::ProgramFilesFolder() + L"\\Kovrane\\Printer Drivers\\Common"; }

    // Sweeps one way into the set-up sequence.
    void SweepSetup(std::function<LONG(const std::wstring &printer)> call) {
        Scenario scenario;
        scenario.prepare = [this](int run) {
            printer = FreshPrinter(run);
            install = InstallFolder(run);
        };
        scenario.call = [this, call] { return call(printer); };
        scenario.expect = [this](const Fault &fault) {
            return ExpectedSetupOutcome(fault, DataFile(), install, CommonFolder());
        };
        scenario.success = Outcome{TRUE, {}};
        Sweep(scenario);
    }

    std::wstring printer;
    std::wstring install;
};

TEST_F(SetupFaultSweep, PrinterInitialization) {
    SweepSetup([this](const std::wstring &name) { return static_cast<LONG>(Initialize(name)); });
}

TEST_F(SetupFaultSweep, EndOfPrinterUpgrade) {
    SweepSetup([this](const std::wstring &name) {
        PRINTER_EVENT_ATTRIBUTES_INFO change = {sizeof(change), 0x420, 0};
        return static_cast<LONG>(dispatcher.DrvPrinterEvent(
            const_cast<LPWSTR>(name.c_str()), PRINTER_EVENT_ATTRIBUTES_CHANGED, 0, reinterpret_cast<LPARAM>(&change)));
    });
}

TEST_F(SetupFaultSweep, DriverUpgrade) {
    SweepSetup([this](const std::wstring &name) {
        DRIVER_UPGRADE_INFO_2 info = {};
        info.pPrinterName = const_cast<LPWSTR>(name.c_str());
        return static_cast<LONG>(dispatcher.DrvUpgradePrinter(2, reinterpret_cast<LPBYTE>(&info)));
    });
}

// The deletion: clean-up runs the package's clean-up program, and the event
// reaches the module whether or not clean-up worked.
TEST_F(FaultSweep, PrinterDeletion) {
    std::wstring printer;
    Scenario scenario;
    scenario.prepare = [&](int run) {
        printer = FreshPrinter(run);
        ASSERT_TRUE(Initialize(printer)) << "the printer to delete cannot be set up";
    };
    scenario.call = [&] {
        return static_cast<LONG>(
            dispatcher.DrvPrinterEvent(const_cast<LPWSTR>(printer.c_str()), PRINTER_EVENT_DELETE, 0, 0));
    };
    scenario.expect = [](const Fault &fault) -> Outcome {
        const std::string &f = fault.function;
        const LONG n = fault.occurrence;
        const std::wstring cleanup = L"Error EnvironmentSetup::CleanupDriverEnvironment: ";
        if ((f == "OpenPrinterW" && n == 0) || (f == "GetPrinterW" && n < 2)) return {FALSE, {}};
        if (f == "CreateMutexW")
            return {TRUE, {cleanup + L"CreateMutex failed with GetLastError code = " + Code(fault.error)}};
        if (f == "WaitForSingleObject" && n == 0)
            return {TRUE, {cleanup + L"WaitForSingleObject failed with GetLastError code = " + Code(fault.error)}};
        if (f == "CreateProcessW")
            return {TRUE, {cleanup + L"CreateProcess failed with GetLastError code = " + Code(fault.error)}};
        if (f == "WaitForSingleObject")
            return {TRUE, {cleanup + L"WaitForSingleObject failed with event code = 4294967295"}};
        // The clean-up's own read of "DriverPackage" and of Program Files
        // only stop the clean-up, silently.
        if ((f == "OpenPrinterW" || f == "GetPrinterDataW") && n == (f == "OpenPrinterW" ? 1 : 0)) return {TRUE, {}};
        if (f == "SHGetSpecialFolderPathW") return {TRUE, {}};
        if (BreaksForwarding(fault, 2, 1, kPrinterEventEntry)) return {FALSE, {}};
        if (Tolerated(fault, -1)) return {TRUE, {}};
        ADD_FAILURE() << "no expectation for " << f << " call " << n;
        return {-2, {}};
    };
    scenario.success = Outcome{TRUE, {}};
    Sweep(scenario);
}

// The print-ticket service's bind of a provider to a printer handle: the
// printer's information through the handle, then the module's PT_BindPrinter.
// The provider is made before the run and released after it, outside the
// recorded calls.
TEST_F(FaultSweep, PrintTicketBind) {
    ASSERT_NE(dispatcher.DllGetClassObject, nullptr);
    constexpr LONG kBindEntry = 9;  // "PT_BindPrinter", tenth resolved
    std::wstring printer;
    kv::unique_hprinter handle;
    IPrintTicketProvider *provider = nullptr;
    auto release = [&] {
        if (provider != nullptr) provider->Release();
        provider = nullptr;
    };
    Scenario scenario;
    scenario.prepare = [&](int run) {
        release();
        printer = PrinterWithPackage(run);
        handle = kvtest::OpenPrinterForUse(printer);
        ASSERT_TRUE(handle);
        void *object = nullptr;
        ASSERT_EQ(dispatcher.DllGetClassObject(KV_CLSID_PTPROVIDER, KV_IID_IClassFactory, &object), S_OK);
        auto *factory = static_cast<IClassFactory *>(object);
        object = nullptr;
        HRESULT made = factory->CreateInstance(nullptr, KV_IID_IPrintTicketProvider, &object);
        factory->Release();
        ASSERT_EQ(made, S_OK);
        provider = static_cast<IPrintTicketProvider *>(object);
    };
    scenario.call = [&]() -> LONG {
        SHIMOPTS options = PTSHIM_NOSNAPSHOT;
        DWORD devModeFlags = 0;
        INT namespaces = 0;
        BSTR *namespaceList = nullptr;
        return provider->BindPrinter(handle.get(), 1, &options, &devModeFlags, &namespaces, &namespaceList);
    };
    scenario.expect = [](const Fault &fault) -> Outcome {
        if (fault.function == "GetPrinterW" && fault.occurrence < 2) return {E_FAIL, {}};
        if (BreaksForwarding(fault, 0, 0, kBindEntry)) return {E_UNEXPECTED, {}};
        if (Tolerated(fault, -1)) return {S_OK, {}};
        ADD_FAILURE() << "no expectation for " << fault.function << " call " << fault.occurrence;
        return {-2, {}};
    };
    scenario.success = Outcome{S_OK, {}};
    Sweep(scenario);
    release();
}

// The exports that only forward: the printer's information, then the
// module's entry point; every failure ends in the export's own value.
struct ForwardingCase {
    const char *name;
    LONG entry;     // index of the export's entry point in the resolution order
    bool byHandle;  // the printer is found through a handle, not a name
    LONG failure;   // the export's failure value
};

void PrintTo(const ForwardingCase &c, std::ostream *out) { *out << c.name; }

class ForwardingFaultSweep : public FaultSweep, public testing::WithParamInterface<ForwardingCase> {};

TEST_P(ForwardingFaultSweep, EndsInTheFailureValue) {
    const ForwardingCase &c = GetParam();
    std::wstring printer;
    kv::unique_hprinter handle;
    DEVMODEW devMode = {};
    LONG size = 0;
    Scenario scenario;
    scenario.prepare = [&](int run) {
        printer = PrinterWithPackage(run);
        handle = kvtest::OpenPrinterForUse(printer);
        ASSERT_TRUE(handle);
    };
    scenario.call = [&]() -> LONG {
        LPWSTR name = const_cast<LPWSTR>(printer.c_str());
        switch (c.entry) {
            case 1:
                return dispatcher.DrvDocumentEvent(handle.get(), nullptr, DOCUMENTEVENT_STARTDOCPRE, 0, nullptr, 0,
                                                   nullptr);
            case 4:
                size = sizeof(devMode);
                return dispatcher.DrvConvertDevMode(name, nullptr, &devMode, &size, CDM_DRIVER_DEFAULT);
            default:
                return static_cast<LONG>(
                    dispatcher.DrvDeviceCapabilities(handle.get(), name, DC_PAPERS, nullptr, nullptr));
        }
    };
    // Found by name: the query's open and two reads come first, then the
    // lookup's open; by handle only the two reads.
    const LONG lookupOpen = c.byHandle ? 0 : 1;
    scenario.expect = [&](const Fault &fault) -> Outcome {
        const std::string &f = fault.function;
        if ((f == "OpenPrinterW" && fault.occurrence < lookupOpen) || (f == "GetPrinterW" && fault.occurrence < 2))
            return {c.failure, {}};
        if (BreaksForwarding(fault, lookupOpen, 0, c.entry)) return {c.failure, {}};
        if (Tolerated(fault, -1)) return {-3, {}};
        ADD_FAILURE() << "no expectation for " << f << " call " << fault.occurrence;
        return {-2, {}};
    };
    scenario.prepare(0);
    scenario.success = Outcome{scenario.call(), {}};
    ASSERT_NE(scenario.success.result, c.failure) << "the module does not answer";
    scenario.expect = [&, inner = scenario.expect](const Fault &fault) {
        Outcome outcome = inner(fault);
        if (outcome.result == -3) outcome.result = scenario.success.result;
        return outcome;
    };
    Sweep(scenario);
}

INSTANTIATE_TEST_SUITE_P(Exports, ForwardingFaultSweep,
                         testing::Values(ForwardingCase{"DrvDocumentEvent", 1, true, DOCUMENTEVENT_FAILURE},
                                         ForwardingCase{"DrvConvertDevMode", 4, false, FALSE},
                                         ForwardingCase{"DrvDeviceCapabilities", 7, false,
                                                        static_cast<LONG>(GDI_ERROR)}),
                         [](const testing::TestParamInfo<ForwardingCase> &info) { return info.param.name; });

}  // namespace
