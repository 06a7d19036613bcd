// Printers of one package set up by several processes at once, as a print
// server does when printers are added together: each process's set-up waits
// for the install folder's turn, so none copies the package's programs
// while another runs them, and the sample program's record of the printers
// keeps every one.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "probe_process.h"
#include "support/driver_fixture.h"
#include "support/environment_package.h"
#include "support/wine.h"

namespace {

using envtest::PackageMachine;
using probetest::ProbeTest;

class EnvironmentProcesses : public ProbeTest {
protected:
    PackageMachine machine;
};

TEST_F(EnvironmentProcesses, PrintersOfOnePackageInitialisedAtOnceAllSucceed) {
    // Wine starts processes far more slowly; eight at once still overlap.
    const int count = kvtest::RunningUnderWine() ? 8 : 12;
    ASSERT_TRUE(machine.InstallDriver()) << machine.lastError;
    std::vector<std::wstring> printers;
    for (int i = 0; i < count; ++i) {
        printers.push_back(machine.AddPrinter(L"At once " + std::to_wstring(i)));
        ASSERT_FALSE(printers.back().empty()) << machine.lastError;
    }
    std::vector<Probe> runs;
    for (const std::wstring &printer : printers) {
        const std::wstring signal = Signal();
        runs.push_back(
            Start(L"initialize " + Quoted(kvtest::DispatcherPath()) + L" " + Quoted(printer) + L" " + Quoted(signal),
                  signal));
    }
    for (const Probe &run : runs) ASSERT_TRUE(Holding(run));
    // All at once.
    for (const Probe &run : runs) probetest::WriteAll(run.signal + L".go", "go");
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i].signal.clear();
        EXPECT_EQ(Finish(runs[i]), 0u) << "the set-up of " << i << " failed";
    }

    const std::vector<std::wstring> listed = record_file::ReadLines(
        record_file::PrintersListPath(envtest::CommonFolder()));
    for (const std::wstring &printer : printers) {
        envtest::PrinterData package = envtest::ReadPrinterData(printer, L"DriverPackage");
        EXPECT_EQ(package.status, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(package.Text(), machine.InstallFolder());
        // The set-up program ran for each printer, with its name.
        const std::vector<std::wstring> record = record_file::ReadLines(machine.RecordOf(printer));
        ASSERT_EQ(record.size(), 4u);
        EXPECT_EQ(record[3], printer);
        const std::wstring entry = record_file::PrinterEntry(printer, machine.InstallFolder());
        EXPECT_EQ(std::count(listed.begin(), listed.end(), entry), 1);
    }
}

// The sample set-up program run many times at once: its record of the
// printers keeps every one.
TEST_F(EnvironmentProcesses, SetupProgramsRunTogetherKeepEveryPrinterInTheirRecord) {
    const int count = kvtest::RunningUnderWine() ? 24 : 160;
    const std::wstring install = std::wstring(probetest::kFolder) + L"\\" + probetest::Unique(L"package");
    const std::wstring common = install + L" common";
    ASSERT_TRUE(CreateDirectoryW(install.c_str(), nullptr)) << GetLastError();
    ASSERT_TRUE(CreateDirectoryW(common.c_str(), nullptr)) << GetLastError();
    const std::wstring program = install + L"\\DriverEnvironmentSetup.exe";
    ASSERT_TRUE(CopyFileW(envtest::DriverFile(L"DriverEnvironmentSetup.exe").c_str(), program.c_str(), FALSE) ||
                kvtest::CopyBinFile(L"DriverEnvironmentSetup.exe", program))
        << GetLastError();

    std::vector<kv::unique_hfile> processes;
    for (int i = 0; i < count; ++i) {
        processes.push_back(probetest::StartProgram(Quoted(program) + L" " + Quoted(common) + L" " + Quoted(install) +
                                                    L" " + Quoted(L"Printer " + std::to_wstring(i))));
        ASSERT_TRUE(processes.back()) << GetLastError();
    }
    for (kv::unique_hfile &process : processes) {
        ASSERT_EQ(WaitForSingleObject(process.get(), probetest::kStartMilliseconds), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD code = 1;
        GetExitCodeProcess(process.get(), &code);
        EXPECT_EQ(code, 0u);
    }
    std::vector<std::wstring> listed = record_file::ReadLines(record_file::PrintersListPath(common));
    EXPECT_EQ(listed.size(), static_cast<size_t>(count));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end());
}

}  // namespace
