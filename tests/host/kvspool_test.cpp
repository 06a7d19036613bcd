// The spooler host as a user runs it: the built kvspool started as a
// process on a machine of the test's own, its exit code and its account
// checked.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

namespace fs = std::filesystem;
using kvhost::ProcessRun;

// The line of `text` that contains `marker`, and the one after it.
std::string LineAfter(const std::string &text, const std::string &marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    size_t next = text.find('\n', at);
    if (next == std::string::npos) return {};
    size_t end = text.find('\n', next + 1);
    return text.substr(next + 1, end == std::string::npos ? std::string::npos : end - next - 1);
}

class KvspoolTest : public kvhost::HostTest {
protected:
    KvspoolTest() : HostTest("kvhost") {}

    void RunDemo() {
        ProcessRun demo = Kvspool({"demo"});
        ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;
        demoOutput_ = demo.out;
    }

    std::string demoOutput_;
};

TEST_F(KvspoolTest, DemoNamesThePrinterAndThePaperNamesItsDriverReports) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    EXPECT_NE(demoOutput_.find("\"Kovrane Label 1\""), std::string::npos) << demoOutput_;
    EXPECT_NE(demoOutput_.find("\"Kovrane V3 Label Printer\""), std::string::npos) << demoOutput_;

    // The paper names of the account are the ones the printer's driver
    // gives a later process on the same machine.
    std::string demoNames = LineAfter(demoOutput_, "DrvDeviceCapabilities DC_PAPERNAMES: returned");
    ProcessRun call = Kvspool({"call", "DrvDeviceCapabilities", "Kovrane Label 1", "papernames"});
    ASSERT_EQ(call.exitCode, 0) << call.out << call.err;
    std::string callNames = LineAfter(call.out, "DrvDeviceCapabilities DC_PAPERNAMES: returned");
    EXPECT_NE(demoNames.find('"'), std::string::npos) << "no paper names in the account:\n" << demoOutput_;
    EXPECT_EQ(demoNames.substr(demoNames.find_first_not_of(' ')), callNames.substr(callNames.find_first_not_of(' ')));
}

TEST_F(KvspoolTest, DemoReachesTheConfigurationModuleThroughTheDispatcher) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    // Each forwarding export answered with the module's result, not with
    // the dispatcher's failure value.
    for (const char *call : {"DrvDeviceCapabilities DC_PAPERNAMES: returned",
                             "DrvDeviceCapabilities "
                             "DC_ENUMRESOLUTIONS: returned",
                             "DrvConvertDevMode CDM_DRIVER_DEFAULT: returned",
                             "DrvDocumentPropertySheets without UI, DM_OUT_BUFFER: returned",
                             "DrvDocumentEvent DOCUMENTEVENT_STARTDOC: returned"}) {
        size_t at = demoOutput_.find(call);
        ASSERT_NE(at, std::string::npos) << call << " missing in\n" << demoOutput_;
        std::string line = demoOutput_.substr(at, demoOutput_.find('\n', at) - at);
        EXPECT_EQ(line.find("returned -1"), std::string::npos) << line;
        EXPECT_EQ(line.find("returned 0 (FALSE)"), std::string::npos) << line;
    }
    EXPECT_NE(demoOutput_.find(" dpi"), std::string::npos) << demoOutput_;
    ProcessRun package = Kvspool({"printer", "data", "get", "Kovrane Label 1", "DriverPackage"});
    ASSERT_EQ(package.exitCode, 0) << package.err;
    EXPECT_NE(package.out.find("REG_SZ"), std::string::npos) << package.out;
    EXPECT_NE(package.out.find("Kovrane\\Label Printer"), std::string::npos) << package.out;
}

TEST_F(KvspoolTest, DemoStartsAnewOnTheMachineOfAnEarlierDemo) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    ASSERT_EQ(Kvspool({"printer", "add", "Left Behind"}).exitCode, 0);
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    ProcessRun list = Kvspool({"printer", "list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("\"Kovrane Label 1\""), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("Left Behind"), std::string::npos) << list.out;
}

TEST_F(KvspoolTest, DemoWithoutAMachineMakesOneInTheCurrentFolder) {
    ProcessRun demo = kvhost::RunToEnd({KV_KVSPOOL_PATH, "demo"}, work_, {{"KV_MACHINE", ""}});
    ASSERT_EQ(demo.exitCode, 0) << demo.out << demo.err;
    EXPECT_TRUE(fs::is_directory(work_ / "kvspool-demo-machine" / "drive_c"));
    EXPECT_NE(demo.out.find((work_ / "kvspool-demo-machine").string()), std::string::npos) << demo.out;
}

struct FailingCommand {
    const char *name;
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
    const char *error;  // what stderr must name
};

// Test names in ctest's listing say the case, not its bytes.
void PrintTo(const FailingCommand &command, std::ostream *out) { *out << command.name; }

class KvspoolFailureTest : public KvspoolTest, public testing::WithParamInterface<FailingCommand> {};

TEST_P(KvspoolFailureTest, ExitsNonZeroNamingTheCallAndTheWindowsError) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    const FailingCommand &command = GetParam();
    ProcessRun run = Kvspool(command.args, command.environment);
    EXPECT_NE(run.exitCode, 0) << run.out;
    EXPECT_NE(run.err.find(command.error), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, KvspoolFailureTest,
                         testing::Values(FailingCommand{"ShowUnknownPrinter",
                                                        {"printer", "show", "No Such Printer"},
                                                        {},
                                                        "OpenPrinterW failed: ERROR_INVALID_PRINTER_NAME (1801)"},
                                         FailingCommand{"CallUnknownPrinter",
                                                        {"call", "DevQueryPrintEx", "No Such Printer"},
                                                        {},
                                                        "OpenPrinterW failed: ERROR_INVALID_PRINTER_NAME (1801)"},
                                         FailingCommand{"MissingValue",
                                                        {"printer", "data", "get", "Kovrane Label 1", "NoSuchValue"},
                                                        {},
                                                        "GetPrinterDataW failed: ERROR_FILE_NOT_FOUND (2)"},
                                         FailingCommand{"UnknownDriver",
                                                        {"printer", "add", "Other", "--driver", "No Such Driver"},
                                                        {},
                                                        "AddPrinterW failed: ERROR_UNKNOWN_PRINTER_DRIVER (1797)"},
                                         FailingCommand{"PrinterTwice",
                                                        {"printer", "add", "Kovrane Label 1"},
                                                        {},
                                                        "AddPrinterW failed: ERROR_PRINTER_ALREADY_EXISTS (1802)"},
                                         FailingCommand{"SetDataWithoutRights",
                                                        {"printer", "data", "set", "Kovrane Label 1", "Setting", "x"},
                                                        {{"KV_ADMIN", "0"}},
                                                        "ERROR_ACCESS_DENIED (5)"}),
                         [](const testing::TestParamInfo<FailingCommand> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(KvspoolTest, PrinterDataWrittenByOneRunIsReadByTheNext) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    ProcessRun set = Kvspool(
        {"printer", "data", "set", "Kovrane Label 1", "DisableTLSCert", "0x10", "--type", "dword"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    ProcessRun get = Kvspool({"printer", "data", "get", "Kovrane Label 1", "DisableTLSCert"});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_NE(get.out.find("REG_DWORD  16 (0x00000010)"), std::string::npos) << get.out;
}

TEST_F(KvspoolTest, DeletedPrinterIsGone) {
    ASSERT_NO_FATAL_FAILURE(RunDemo());
    ProcessRun removed = Kvspool({"printer", "delete", "Kovrane Label 1"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    ProcessRun show = Kvspool({"printer", "show", "Kovrane Label 1"});
    EXPECT_NE(show.exitCode, 0);
    EXPECT_NE(show.err.find("ERROR_INVALID_PRINTER_NAME"), std::string::npos) << show.err;
}

TEST_F(KvspoolTest, MakeMakesTheMachineThatResetEmpties) {
    ProcessRun made = Kvspool({"machine", "make"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_TRUE(fs::is_directory(machine_ / "drive_c" / "Windows" / "System32" / "spool" / "drivers" / "x64"));
    EXPECT_TRUE(fs::exists(machine_ / "store.db"));
    ProcessRun reset = Kvspool({"machine", "reset"});
    ASSERT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_FALSE(fs::exists(machine_ / "store.db"));
}

TEST_F(KvspoolTest, ResetKeepsAFolderThatHoldsNoMachine) {
    fs::create_directories(machine_);
    std::ofstream(machine_ / "notes.txt") << "not a machine";
    ProcessRun reset = Kvspool({"machine", "reset"});
    EXPECT_NE(reset.exitCode, 0);
    EXPECT_TRUE(fs::exists(machine_ / "notes.txt"));
}

TEST_F(KvspoolTest, EveryCommandsHelpShowsAnExample) {
    for (std::vector<std::string> command : std::vector<std::vector<std::string>>{{},
                                                                                  {"demo"},
                                                                                  {"machine", "make"},
                                                                                  {"machine", "show"},
                                                                                  {"machine", "reset"},
                                                                                  {"driver", "install"},
                                                                                  {"driver", "list"},
                                                                                  {"printer", "add"},
                                                                                  {"printer", "show"},
                                                                                  {"printer", "data", "set"},
                                                                                  {"call"}}) {
        command.push_back("--help");
        ProcessRun help = Kvspool(command);
        EXPECT_EQ(help.exitCode, 0) << command[0];
        EXPECT_NE(help.out.find("Example"), std::string::npos) << help.out;
    }
}

}  // namespace
