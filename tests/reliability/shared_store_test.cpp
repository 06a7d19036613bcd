// Several processes on one machine store: 8 probe processes start together on
// the test's machine and each adds printers of its own, writes their printer
// data, reads it back, lists the machine's printers and reads the other
// probes' values, while holding the dispatcher's logger and refreshing its
// mask. Then this process changes the mask and each probe must take the change
// by the refresh rule: not before the interval has passed, and then at once.
// Afterwards every printer and every value of every probe is in the store,
// exactly as written, and no call of any probe failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/store_probe_values.h"
#include "reliability_machine.h"

extern char **environ;

namespace {

using reliability::Narrow;
using reliability::SampleDriver;

constexpr int kProcesses = 8;
constexpr int kPrinters = 20;
constexpr int kValues = 30;
constexpr DWORD kMaskBefore = 0xE0000000u;  // DetailInfo off
constexpr DWORD kMaskAfter = 0xF0000000u;   // DetailInfo on

// One probe process: its start line, its pipe of report lines, and every
// line it wrote.
struct ProbeProcess {
    int index = 0;
    pid_t pid = -1;
    int start = -1;
    FILE *reports = nullptr;
    std::vector<std::string> lines;
    int status = -1;

    // Reads report lines up to one whose first word is `word` (an empty word:
    // to the end); false at the end of the probe's output.
    bool ReadUntil(const std::string &word) {
        for (std::string text; NextLine(&text);) {
            if (!word.empty() && text.rfind(word, 0) == 0 && (text.size() == word.size() || text[word.size()] == ' '))
                return true;
        }
        return false;
    }

    bool NextLine(std::string *text) {
        char line[1024];
        if (reports == nullptr || std::fgets(line, sizeof(line), reports) == nullptr) return false;
        *text = line;
        if (!text->empty() && text->back() == '\n') text->pop_back();
        lines.push_back(*text);
        return true;
    }

    // The words after `word` on its line, or empty.
    std::vector<std::string> Line(const std::string &word) const {
        for (const std::string &text : lines) {
            std::istringstream words(text);
            std::string first;
            words >> first;
            if (first != word) continue;
            std::vector<std::string> rest;
            for (std::string item; words >> item;) rest.push_back(item);
            return rest;
        }
        return {};
    }

    std::string Transcript() const {
        std::string text = "probe " + std::to_string(index) + ":\n";
        for (const std::string &line : lines) text += "  " + line + "\n";
        return text;
    }
};

// The probes, each held on a start line of its own: each phase of a probe
// begins with one byte read from it, and closing it makes a waiting probe
// give up. (One line shared by all would let a fast probe take the byte
// meant for a slow one.)
class ProbeGroup {
public:
    ~ProbeGroup() { Finish(); }

    bool Start(const std::string &program, const std::wstring &driverName) {
        for (int i = 0; i < kProcesses; ++i) {
            int start[2];
            if (pipe2(start, O_CLOEXEC) != 0) return false;
            int reports[2];
            if (pipe2(reports, O_CLOEXEC) != 0) {
                close(start[0]);
                close(start[1]);
                return false;
            }
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, start[0], STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, reports[1], STDOUT_FILENO);
            std::string index = std::to_string(i);
            std::string printers = std::to_string(kPrinters);
            std::string values = std::to_string(kValues);
            std::string driver = Narrow(driverName);
            char *argv[] = {const_cast<char *>(program.c_str()),
                            index.data(),
                            printers.data(),
                            values.data(),
                            driver.data(),
                            nullptr};
            ProbeProcess probe;
            probe.index = i;
            // The probes inherit this process's environment, KV_MACHINE
            // included: they run on this test's machine.
            int spawned = posix_spawn(&probe.pid, program.c_str(), &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            close(start[0]);
            close(reports[1]);
            if (spawned != 0) {
                close(start[1]);
                close(reports[0]);
                return false;
            }
            probe.start = start[1];
            probe.reports = fdopen(reports[0], "r");
            probes_.push_back(std::move(probe));
        }
        return true;
    }

    // Lets every probe into its next phase.
    bool Release() {
        bool all = true;
        for (ProbeProcess &probe : probes_) all = write(probe.start, "g", 1) == 1 && all;
        return all;
    }

    // Waits for every probe's report line `word`.
    bool AllReached(const std::string &word) {
        bool all = true;
        for (ProbeProcess &probe : probes_) all = probe.ReadUntil(word) && all;
        return all;
    }

    // Closes the start lines, reads what is left of each probe's output and
    // collects its exit status.
    void Finish() {
        for (ProbeProcess &probe : probes_) {
            if (probe.start >= 0) close(probe.start);
            probe.start = -1;
        }
        for (ProbeProcess &probe : probes_) {
            probe.ReadUntil("");
            if (probe.reports != nullptr) std::fclose(probe.reports);
            probe.reports = nullptr;
            if (probe.pid > 0) waitpid(probe.pid, &probe.status, 0);
            probe.pid = -1;
        }
    }

    std::vector<ProbeProcess> &Probes() { return probes_; }

    std::string Transcripts() const {
        std::string text;
        for (const ProbeProcess &probe : probes_) text += probe.Transcript();
        return text;
    }

private:
    std::vector<ProbeProcess> probes_;
};

std::set<std::wstring> MachinePrinters() {
    std::set<std::wstring> names;
    std::vector<BYTE> buffer;
    DWORD needed = 0;
    DWORD returned = 0;
    while (!EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 4, buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
                          &returned)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) return names;
        buffer.resize(needed);
    }
    const auto *printers = reinterpret_cast<const PRINTER_INFO_4W *>(buffer.data());
    for (DWORD i = 0; i < returned; ++i) names.insert(printers[i].pPrinterName);
    return names;
}

// A value of a probe's printer, exactly as its probe wrote it; the first
// difference otherwise.
testing::AssertionResult ValueAsWritten(HANDLE printer, int process, int n, int m) {
    std::wstring name = store_probe::ValueName(m);
    BYTE data[1024] = {};
    DWORD type = 0;
    DWORD needed = 0;
    DWORD status = GetPrinterDataW(printer, const_cast<LPWSTR>(name.c_str()), &type, data, sizeof(data) - sizeof(WCHAR),
                                   &needed);
    std::string where = Narrow(store_probe::PrinterName(process, n)) + " " + Narrow(name);
    if (status != ERROR_SUCCESS) return testing::AssertionFailure() << where << ": GetPrinterDataW " << status;
    if (store_probe::IsNumberValue(m)) {
        DWORD number = 0;
        std::memcpy(&number, data, sizeof(number));
        if (type != REG_DWORD || needed != sizeof(DWORD) || number != store_probe::NumberValue(process, n, m))
            return testing::AssertionFailure() << where << ": type " << type << ", " << needed << " bytes, " << number;
        return testing::AssertionSuccess();
    }
    std::wstring expected = store_probe::TextValue(process, n, m);
    std::wstring text(reinterpret_cast<const wchar_t *>(data));
    if (type != REG_SZ || needed != (expected.size() + 1) * sizeof(WCHAR) || text != expected)
        return testing::AssertionFailure()
               << where << ": type " << type << ", " << needed << " bytes, \"" << Narrow(text) << "\"";
    return testing::AssertionSuccess();
}

DWORD MaskInStore() {
    kv::unique_hkey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks", 0, KEY_READ, key.put()) !=
        ERROR_SUCCESS)
        return 0;
    DWORD mask = 0;
    DWORD size = sizeof(mask);
    if (RegQueryValueExW(key.get(), kvtest::kDispatcherLoggerName, nullptr, nullptr, reinterpret_cast<LPBYTE>(&mask),
                         &size) != ERROR_SUCCESS)
        return 0;
    return mask;
}

class SharedStore : public testing::Test {
protected:
    void SetUp() override {
        // A probe that dies would otherwise end this process at the next
        // release.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(kvtest::SetDispatcherMask(kMaskBefore));
        ASSERT_TRUE(driver.Install(L"Kovrane\\SharedStore\\Unused")) << driver.LastError();
    }
    // The probes' printers go with the test, before their driver: a run of
    // the test after this one in the process adds them again.
    void TearDown() override {
        for (int process = 0; process < kProcesses; ++process) {
            for (int n = 0; n < kPrinters; ++n) {
                kv::unique_hprinter printer = kvtest::OpenPrinterForAll(store_probe::PrinterName(process, n));
                if (printer) {
                    EXPECT_TRUE(DeletePrinter(printer.get())) << GetLastError();
                }
            }
        }
    }

    SampleDriver driver{L"Kovrane Shared Store", L"SHARED.GPD"};
};

TEST_F(SharedStore, EightProcessesKeepEveryWriteAndTakeAMaskChangeByTheRefreshRule) {
    ProbeGroup group;
    ASSERT_TRUE(group.Start(KV_STORE_PROBE_PATH, driver.Name())) << "cannot start the probes";

    // All probes hold the logger and wait on the start line; they begin their
    // printer work together.
    ASSERT_TRUE(group.Release());
    ASSERT_TRUE(group.AllReached("ready")) << group.Transcripts();

    // Each refreshes its mask (still the old one), then this process writes
    // the new mask while no probe's refresh is due.
    ASSERT_TRUE(group.Release());
    ASSERT_TRUE(group.AllReached("mask-refreshed")) << group.Transcripts();
    ASSERT_TRUE(kvtest::SetDispatcherMask(kMaskAfter));
    ASSERT_TRUE(group.Release());
    ASSERT_TRUE(group.AllReached("result")) << group.Transcripts();
    group.Finish();

    // Every probe ended well, reported no failed call and took the mask change
    // by the rule.
    long long firstStart = 0;
    std::vector<std::pair<long long, long long>> work;
    for (const ProbeProcess &probe : group.Probes()) {
        SCOPED_TRACE(probe.Transcript());
        EXPECT_TRUE(WIFEXITED(probe.status) && WEXITSTATUS(probe.status) == 0) << "status " << probe.status;
        for (const std::string &line : probe.lines) EXPECT_NE(line.rfind("error", 0), 0u) << line;
        EXPECT_EQ(probe.Line("result"), std::vector<std::string>{"0"});
        EXPECT_EQ(probe.Line("mask-refreshed"), std::vector<std::string>{"0"});
        EXPECT_EQ(probe.Line("mask-held"), std::vector<std::string>{"0"}) << "taken before the interval had passed";
        EXPECT_EQ(probe.Line("mask-after"), std::vector<std::string>{"1"}) << "not taken after the interval";
        std::vector<std::string> times = probe.Line("work");
        ASSERT_EQ(times.size(), 2u);
        work.emplace_back(std::stoll(times[0]), std::stoll(times[1]));
        firstStart = firstStart == 0 ? work.back().first : std::min(firstStart, work.back().first);
    }

    // The probes really ran at the same time: the log shows each one's work
    // on one time line, and at least two of them overlap.
    int overlapping = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        const ProbeProcess &probe = group.Probes()[i];
        std::vector<std::string> seen = probe.Line("seen");
        seen.resize(3, "?");
        std::printf(
            "probe %zu: work %lld..%lld ms, other printers seen %s, their values read %s, "
            "enumerations that found the list grown %s\n",
            i, work[i].first - firstStart, work[i].second - firstStart, seen[0].c_str(), seen[1].c_str(),
            seen[2].c_str());
        for (size_t j = i + 1; j < work.size(); ++j)
            if (work[i].first < work[j].second && work[j].first < work[i].second) ++overlapping;
    }
    std::printf("overlapping pairs of probes: %d of %zu\n", overlapping, work.size() * (work.size() - 1) / 2);
    EXPECT_GE(overlapping, 1);

    // No lost write: exactly the probes' printers are on the machine, each
    // with every value as its probe wrote it.
    std::set<std::wstring> expected;
    for (int process = 0; process < kProcesses; ++process)
        for (int n = 0; n < kPrinters; ++n) expected.insert(store_probe::PrinterName(process, n));
    EXPECT_EQ(MachinePrinters(), expected);
    int valuesFound = 0;
    for (int process = 0; process < kProcesses; ++process) {
        for (int n = 0; n < kPrinters; ++n) {
            std::wstring name = store_probe::PrinterName(process, n);
            kv::unique_hprinter printer;
            if (!OpenPrinterW(const_cast<LPWSTR>(name.c_str()), printer.put(), nullptr)) {
                printer.release();
                ADD_FAILURE() << Narrow(name) << ": OpenPrinterW " << GetLastError();
                continue;
            }
            for (int m = 0; m < kValues; ++m) {
                testing::AssertionResult written = ValueAsWritten(printer.get(), process, n, m);
                EXPECT_TRUE(written);
                if (written) ++valuesFound;
            }
        }
    }
    EXPECT_EQ(valuesFound, kProcesses * kPrinters * kValues);

    // No probe's refresh wrote its old mask back over the change.
    EXPECT_EQ(MaskInStore(), kMaskAfter);
}

}  // namespace
