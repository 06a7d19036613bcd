// kvspool doctor on the demo's printer, whole and with one part of the path
// of a configuration call broken at a time: each break is named, with what
// to do, and makes the doctor exit 1.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

namespace fs = std::filesystem;
using kvhost::ProcessRun;

// Each test starts from a machine that the demo command has just filled, so damage done by one
// test cannot reach another. DoctorTest keeps what the demo printed and can change the printer's
// DriverPackage value through kvspool itself. DoctorBreakTest spoils that value or the module file
// according to its parameter, then reads the doctor's report line by line. The last test takes the
// commands out of the kept demo output and runs them in their printed order on the same machine.
constexpr const char *kPrinter = "Kovrane Label 1";

class DoctorTest : public kvhost::HostTest {
protected:
    DoctorTest() : HostTest("kvhost-doctor") {}

    void SetUp() override {
        // The base class makes the work and machine folders, so it has to run before the demo can
        // use them.
        HostTest::SetUp();
        ProcessRun demo = Kvspool({"demo"});
        ASSERT_EQ(demo.exitCode, 0) << demo.err;
        demoOutput_ = demo.out;
    }

    // This is the host's path to a file on the machine's C: drive. Tests change it directly,
    // behind the back of the program.
    fs::path Module() const {
        return machine_ / "drive_c" / "Program Files" / "Kovrane" / "Label Printer" / "Kovrane_V3_Config.dll";
    }

    // The value is replaced by a separate kvspool run, so the doctor later meets it as stored on
    // the machine. The type can be changed as well, which lets a break store a number where text
    // is expected.
    void SetPackage(const std::string &data, const std::string &type = "sz") {
        ProcessRun set = Kvspool({"printer", "data", "set", kPrinter, "DriverPackage", data, "--type", type});
        ASSERT_EQ(set.exitCode, 0) << set.err;
    }

    std::string demoOutput_;
};

TEST_F(DoctorTest, AWholePrinterPassesEveryCheck) {
    ProcessRun doctor = Kvspool({"doctor", kPrinter});
    ASSERT_EQ(doctor.exitCode, 0) << doctor.out << doctor.err;
    // Each text may stand anywhere in the report, so the order of the checks is not tested here.
    for (const char *line : {"ok       configuration file", "(the dispatcher)", "ok       DriverPackage        REG_SZ",
                             "a full path: \"C:\\Program Files\\Kovrane\\Label Printer\"", "ok       install folder",
                             "ok       module load          LoadLibraryW succeeded in a child",
                             "ok       entry points         16 of 16 exported", "ok       PATH", "info     log masks",
                             "ok       Error records"})
        EXPECT_NE(doctor.out.find(line), std::string::npos) << line << "\n" << doctor.out;
    // The word must be absent from the whole report, which also covers checks that the list above
    // does not name.
    EXPECT_EQ(doctor.out.find("problem"), std::string::npos) << doctor.out;

    ProcessRun json = Kvspool({"doctor", kPrinter, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // Searching backwards from position 0 can only match at the very start, so this tests a
    // prefix: the printer comes first, and its own check is the first finding.
    EXPECT_EQ(
        json.out.rfind("{\"printer\":\"Kovrane Label 1\",\"findings\":[{\"check\":\"printer\",\"verdict\":\"ok\"", 0),
        0u)
        << json.out;
}

struct Break {
    const char *name;
    const char *finding;  // the line's start: verdict and check
    // This text must stand on the same line as the finding. It tells apart breaks that are
    // reported under the same check.
    const char *detail;
};

void PrintTo(const Break &broken, std::ostream *out) { *out << broken.name; }

class DoctorBreakTest : public DoctorTest, public testing::WithParamInterface<Break> {
protected:
    // The parameter's name both picks the damage and names the test. The helpers return nothing,
    // so their calls can be returned directly, and a failure inside them is seen by the caller's
    // ASSERT_NO_FATAL_FAILURE.
    void BreakIt(const std::string &name) {
        if (name == "RelativePackage") return SetPackage("Kovrane\\Label Printer");
        if (name == "PackageOfTheWrongType") return SetPackage("7", "dword");
        if (name == "MissingFolder") return SetPackage("C:\\Program Files\\Kovrane\\Gone");
        if (name == "MissingModule") {
            ASSERT_TRUE(fs::remove(Module()));
            return;
        }
        if (name == "NotAModule") {
            // The file stays in place under its name, so the folder check has nothing to report
            // and the break shows only when the module is loaded.
            kvhost::WriteFileBytes(Module(), "MZ but nothing after it");
            return;
        }
        // A case added to the table without its damage here fails, instead of testing a whole
        // printer.
        FAIL() << "no such break: " << name;
    }
};

TEST_P(DoctorBreakTest, NamesTheBrokenPartAndExitsOne) {
    const Break &broken = GetParam();
    ASSERT_NO_FATAL_FAILURE(BreakIt(broken.name));
    ProcessRun doctor = Kvspool({"doctor", kPrinter});
    EXPECT_EQ(doctor.exitCode, 1) << doctor.out << doctor.err;
    size_t at = doctor.out.find(broken.finding);
    ASSERT_NE(at, std::string::npos) << broken.finding << "\n" << doctor.out;
    // The report is cut down to the finding's own line, so the detail cannot be matched by text
    // from another check.
    std::string line = doctor.out.substr(at, doctor.out.find('\n', at) - at);
    EXPECT_NE(line.find(broken.detail), std::string::npos) << line;
    // What to do follows the finding.
    const size_t next = doctor.out.find('\n', at) + 1;
    // The advice is the line right after the finding. Its indent is skipped in the check below, so
    // only the arrow at its start is fixed.
    const std::string advice = doctor.out.substr(next, doctor.out.find('\n', next) - next);
    EXPECT_EQ(advice.compare(advice.find_first_not_of(' '), 3, "-> "), 0) << doctor.out;
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, DoctorBreakTest,
    testing::Values(Break{"RelativePackage", "problem  DriverPackage", "is not a full path"},
                    Break{"PackageOfTheWrongType", "problem  DriverPackage",
                          "is REG_DWORD; the dispatcher reads only REG_SZ"},
                    Break{"MissingFolder", "problem  install folder", "Gone does not exist"},
                    Break{"MissingModule", "problem  install folder", "Kovrane_V3_Config.dll is not in it"},
                    Break{"NotAModule", "problem  module load", "LoadLibraryW failed in a child process"}),
    [](const testing::TestParamInfo<Break> &info) { return std::string(info.param.name); });

// The demo's "Where to look next" lists only commands that work on the
// machine it leaves: each one runs, and the log file works once the
// command it gives has turned it on.
TEST_F(DoctorTest, EveryCommandTheDemoSuggestsWorks) {
    const std::string &out = demoOutput_;
    // Every suggested command starts with this text, including the machine's path. It is cut off
    // because Kvspool adds the same option again.
    const std::string prefix = "  kvspool --machine " + machine_.string() + " ";
    std::vector<std::vector<std::string>> commands;
    // The search starts at the heading, so earlier lines are not taken for suggestions. Without
    // the heading the position is npos, the loop finds nothing, and the count below fails the
    // test.
    for (size_t at = out.find("Where to look next:"); (at = out.find(prefix, at)) != std::string::npos;) {
        std::string line = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
        at += prefix.size();
        // A line without a note gives npos here, and substr then keeps all of it.
        line = line.substr(0, line.find("   ("));  // the note after the command
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // Words, with "..." quoting as a shell takes it.
        std::vector<std::string> words(1);
        // Quotes only switch this flag and are dropped, so doctor "Kovrane Label 1" gives two
        // words, the second with its spaces.
        bool quoted = false;
        for (char c : line) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ' ' && !quoted) {
                // A new word is begun only after a filled one, so several spaces in a row do not
                // make empty arguments.
                if (!words.back().empty()) words.emplace_back();
            } else {
                words.back().push_back(c);
            }
        }
        commands.push_back(words);
    }
    // Without this check, a change in the demo's layout could leave the list empty and the loop
    // below would pass without running anything.
    ASSERT_GE(commands.size(), 6u) << out;
    for (const std::vector<std::string> &command : commands) {
        ProcessRun run = Kvspool(command);
        EXPECT_EQ(run.exitCode, 0) << command[0] << " " << (command.size() > 1 ? command[1] : "") << ": " << run.err;
    }
    // The last one turned the log file on; a printer's set-up in a later
    // process writes to it.
    EXPECT_EQ(commands.back()[0], "reg");
    ASSERT_EQ(Kvspool({"printer", "add", "Second"}).exitCode, 0);
    ProcessRun logfile = Kvspool({"logfile"});
    EXPECT_EQ(logfile.exitCode, 0) << logfile.err;
    // The name is that of the printer just added, so the entry must come from this later process
    // and not from the demo.
    EXPECT_NE(logfile.out.find("Printer name: Second"), std::string::npos) << logfile.out;
}

}  // namespace
