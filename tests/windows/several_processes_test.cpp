// Several processes on the real DLL under Wine: 8 probe processes
// (kv_windows_printer_probe.exe) start together, each on a printer of its own
// driver and install folder, and each sets its printer up, uses it through
// the forwarding exports and deletes it, in rounds, through the dispatcher
// it loaded, while every process logs into the one log file. Afterwards no
// probe failed or hung, each printer's set-up deployed its package, and the
// log file holds every record of every process, whole.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/log_file_reader.h"
#include "support/machine.h"
#include "support/sample_driver.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kRounds = 3;
constexpr DWORD kProbeTimeoutMilliseconds = 120000;

struct Probe {
    std::unique_ptr<kvtest::SampleDriver> driver;
    std::wstring printer;
    std::wstring install;
    PROCESS_INFORMATION process = {};
    bool ended = false;
    DWORD exitCode = 0;
};

// The run is made once for the suite; its tests look at what it left.
class SeveralProcesses : public testing::Test {
protected:
    static void SetUpTestSuite() { run = new Run; }
    static void TearDownTestSuite() {
        delete run;
        run = nullptr;
        kvtest::RemoveDispatcherMask();
    }

    struct Run {
        Run() {
            kvtest::SetDispatcherMask(0xF0000000u | kvtest::kFileOutputSwitch);
            kvtest::LogFileFollower log;
            const std::wstring tag = kvtest::ShortTestTag();
            probes.resize(kProcesses);
            for (int i = 0; i < kProcesses; ++i) {
                Probe &probe = probes[i];
                const std::wstring n = std::to_wstring(i);
                probe.driver = std::make_unique<kvtest::SampleDriver>(L"Kovrane Processes " + n,
                                                                      L"PROCESSES" + n + L".GPD");
                const std::wstring relative = L"Kovrane\\Processes\\Probe" + n;
                if (!probe.driver->Install(relative)) {
                    problem = "AddPrinterDriverExW failed with " + std::to_string(probe.driver->LastError());
                    return;
                }
                probe.printer = probe.driver->AddPrinter(L"Kv Processes " + n);
                if (probe.printer.empty()) {
                    problem = "AddPrinterW failed with " + std::to_string(probe.driver->LastError());
                    return;
                }
                probe.install = kvtest::ProgramFilesFolder() + L"\\" + relative;
            }
            const std::wstring startName = L"KvSeveralProcessesStart" + std::to_wstring(GetCurrentProcessId());
            kv::unique_handle start(CreateEventW(nullptr, TRUE, FALSE, startName.c_str()));
            const std::wstring program = kvtest::BinFile(L"kv_windows_printer_probe.exe");
            for (Probe &probe : probes) {
                std::wstring line = L"\"" + program + L"\" \"" + probe.printer + L"\" " + startName + L" " +
                                    std::to_wstring(kRounds);
                STARTUPINFOW startup = {};
                startup.cb = sizeof(startup);
                if (!start || !CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                              nullptr, &startup, &probe.process)) {
                    problem = "cannot start a probe, error " + std::to_string(GetLastError());
                    break;
                }
            }
            if (start) SetEvent(start.get());
            for (Probe &probe : probes) {
                if (probe.process.hProcess == nullptr) continue;
                probe.ended = WaitForSingleObject(probe.process.hProcess, kProbeTimeoutMilliseconds) == WAIT_OBJECT_0;
                if (!probe.ended) TerminateProcess(probe.process.hProcess, 200);
                GetExitCodeProcess(probe.process.hProcess, &probe.exitCode);
                CloseHandle(probe.process.hThread);
                CloseHandle(probe.process.hProcess);
            }
            for (const std::wstring &text : log.NextTexts()) ++records[text];
        }
        std::vector<Probe> probes;
        std::map<std::wstring, int> records;  // text -> how often
        std::string problem;
    };
    static Run *run;
};

SeveralProcesses::Run *SeveralProcesses::run = nullptr;

TEST_F(SeveralProcesses, EveryProcessSetsUpUsesAndDeletesItsPrinterWithoutAFailedCall) {
    ASSERT_EQ(run->problem, "");
    for (const Probe &probe : run->probes) {
        SCOPED_TRACE(kvtest::Narrow(probe.printer));
        EXPECT_TRUE(probe.ended) << "the probe hung";
        EXPECT_EQ(probe.exitCode, 0u) << "calls without their documented answer";
        // The set-up deployed the package and wrote the printer's package.
        EXPECT_NE(GetFileAttributesW((probe.install + L"\\Kovrane_V3_Config.dll").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(kvtest::PrinterText(probe.printer, L"DriverPackage"), probe.install);
    }
}

// Every record of every process, whole: each printer's initialisations,
// unhandled events and deletions, kRounds of each.
TEST_F(SeveralProcesses, EveryProcessesRecordsReachTheOneLogFile) {
    ASSERT_EQ(run->problem, "");
    for (const Probe &probe : run->probes) {
        SCOPED_TRACE(kvtest::Narrow(probe.printer));
        EXPECT_EQ(run->records[L"Info EnvironmentSetup::SetupDriverEnvironment: Driver environment successfully "
                               L"initialized for " +
                               probe.printer],
                  kRounds);
        EXPECT_EQ(run->records[L"Info _DrvPrinterEvent: Cleaning up driver environment due to PRINTER_EVENT_DELETE. "
                               L"Printer name: " +
                               probe.printer],
                  kRounds);
    }
    EXPECT_EQ(run->records[L"DetailInfo _DrvPrinterEvent: Driver Event: PRINTER_EVENT_CACHE_REFRESH"],
              kProcesses * kRounds);
}

}  // namespace
