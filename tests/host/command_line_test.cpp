// kvspool's command line as a user meets it: usage errors, the version,
// unknown commands, messages that name the file or printer at fault, help
// and completion, and progress drawn only where it is seen.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "host_process.h"

namespace {

namespace fs = std::filesystem;
using kvhost::ProcessRun;

// The tests start the built kvspool as a process of its own and judge it by its exit code and its
// two output streams. Each test gets a fresh work folder with an empty machine folder from
// HostTest, and MakeMachine turns that folder into a machine where a command needs one. Kvspool
// puts the --machine option before the command. Tests that need another argument order, no machine
// option or a terminal call the kvhost functions directly.
class CommandLineTest : public kvhost::HostTest {
protected:
    CommandLineTest() : HostTest("kvhost-cli") {}

    // A failed ASSERT only leaves this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    void MakeMachine() {
        ProcessRun made = Kvspool({"machine", "make"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
};

struct UsageCase {
    const char *name;
    // These words follow the program's path and the --machine option that Kvspool adds.
    std::vector<std::string> args;
    int exitCode;
    const char *shown;  // what stdout or stderr must hold
};

// GoogleTest finds this by the type of its argument and shows the case's name instead of the raw
// bytes of the structure.
void PrintTo(const UsageCase &usage, std::ostream *out) { *out << usage.name; }

// CommandLineTest already brings in testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UsageTest : public CommandLineTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, ExitsWithItsCodeAndSaysWhy) {
    // The machine is made beforehand, so the run under test has only its own command to answer
    // for.
    ASSERT_NO_FATAL_FAILURE(MakeMachine());
    const UsageCase &usage = GetParam();
    ProcessRun run = Kvspool(usage.args);
    EXPECT_EQ(run.exitCode, usage.exitCode) << run.out << run.err;
    // Both streams are searched as one text, so a case need not say whether its answer belongs on
    // stdout or stderr.
    EXPECT_NE((run.out + run.err).find(usage.shown), std::string::npos) << run.out << run.err;
}

// Usage errors exit with 2, help and version with 0. The arguments reach the program without a
// shell, so "Left\\Right" arrives with a single backslash. The names become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageTest,
    testing::Values(UsageCase{"Version", {"--version"}, 0, "kvspool 1."},
                    UsageCase{"UnknownCommand", {"frob"}, 2, "unknown command \"frob\" of kvspool"},
                    UsageCase{
                        "UnknownSubcommand", {"printer", "lsit"}, 2, "unknown command \"lsit\" of kvspool printer"},
                    UsageCase{"MissingArgument", {"printer", "add"}, 2, "name is required"},
                    UsageCase{"UnknownOption", {"printer", "list", "--colour"}, 2, "--colour"},
                    UsageCase{"BadNumber", {"events", "--last", "many"}, 2, "many"},
                    UsageCase{"BackslashInAPrinterName",
                              {"printer", "add", "Left\\Right"},
                              2,
                              "cannot add the printer \"Left\\Right\": a printer's name cannot hold \"\\\""},
                    UsageCase{"CommaInAPrinterName",
                              {"printer", "add", "One,Two"},
                              2,
                              "cannot add the printer \"One,Two\": a printer's name cannot hold \",\""},
                    UsageCase{"HelpOfACommand", {"help", "reg", "import"}, 0, "Apply a .reg file"},
                    UsageCase{"HelpOfAnUnknownCommand", {"help", "printer", "frob"}, 2, "unknown command \"frob\""}),
    [](const testing::TestParamInfo<UsageCase> &info) { return std::string(info.param.name); });

TEST_F(CommandLineTest, MessagesNameTheFileAtFault) {
    ASSERT_NO_FATAL_FAILURE(MakeMachine());
    fs::create_directories(work_ / "a-folder");
    ProcessRun folder = Kvspool({"reg", "import", (work_ / "a-folder").string()});
    EXPECT_EQ(folder.exitCode, 2);
    EXPECT_NE(folder.err.find("a-folder: it is a folder"), std::string::npos) << folder.err;
    // That word comes from the standard library's own exception text, which must not reach the
    // user in place of the program's message.
    EXPECT_EQ(folder.err.find("basic_filebuf"), std::string::npos) << folder.err;

    // Neither the folder nor the file exists, and the message must give the whole path as it was
    // typed.
    const fs::path missing = work_ / "no-such" / "Kovrane_V3_Dispatch.dll";
    ProcessRun install = Kvspool({"driver", "install", "--name", "Missing", "--config", missing.string()});
    EXPECT_EQ(install.exitCode, 2);
    EXPECT_NE(install.err.find("the configuration file " + missing.string() + " does not exist"), std::string::npos)
        << install.err;
}

TEST_F(CommandLineTest, GlobalOptionsMayFollowTheCommand) {
    ASSERT_NO_FATAL_FAILURE(MakeMachine());
    // Kvspool would put --machine in front, so the process is started directly with the option at
    // the end. KvspoolEnvironment takes KV_MACHINE out of the environment, so the machine can only
    // come from that option.
    ProcessRun run = kvhost::RunToEnd({KV_KVSPOOL_PATH, "printer", "list", "--machine", machine_.string()}, work_,
                                      KvspoolEnvironment({}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("No printers."), std::string::npos) << run.out;
}

TEST_F(CommandLineTest, CompletionKnowsTheCommandTree) {
    // No machine is named here, neither by option nor by environment: the script must come from
    // the program alone.
    ProcessRun run = kvhost::RunToEnd({KV_KVSPOOL_PATH, "completion"}, work_, KvspoolEnvironment({}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("complete -F _kvspool kvspool"), std::string::npos) << run.out;
    // The words after "kvspool printer data" and after "kvspool reg" come
    // from the commands themselves.
    EXPECT_NE(run.out.find("\"printer data\") words=\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"reg export\") words=\"--help"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::is_empty(machine_)) << "completion made a machine";
    // Bash reads it, and it completes the commands of a word.
    std::ofstream(work_ / "completion.bash") << run.out;
    // The script is found by a relative name because the run starts in the work folder. The line
    // fills the variables that bash itself would set: COMP_CWORD=2 points at "da", and _kvspool
    // leaves its answer in COMPREPLY.
    ProcessRun words = kvhost::RunToEnd(
        {"/bin/bash", "-c",
         "source ./completion.bash; COMP_WORDS=(kvspool printer da); COMP_CWORD=2; _kvspool; echo \"${COMPREPLY[*]}\""},
        work_, {});
    EXPECT_EQ(words.exitCode, 0) << words.err;
    // The whole output is compared, so "data" must be the only word offered for "da".
    EXPECT_EQ(words.out, "data\n") << words.err;
}

// Progress is drawn on stderr while a long step runs, and only when stderr
// is a terminal: a log file gets no spinner lines, a pipe on stdout does not
// hide it.
TEST_F(CommandLineTest, ProgressIsDrawnOnStandardErrorOnlyWhenItIsATerminal) {
    // The demo sets the machine up first, so the runs below only add a printer.
    ProcessRun demo = Kvspool({"demo"});
    ASSERT_EQ(demo.exitCode, 0) << demo.err;
    const std::string label = "Adding the printer \"Second\"";

    // Only stderr is the terminal here and stdout goes to a file, so the label must show on the
    // one and stay out of the other.
    ProcessRun shown = kvhost::RunOnTerminal(KvspoolArguments({"printer", "add", "Second"}), work_,
                                             KvspoolEnvironment({}), STDERR_FILENO);
    ASSERT_EQ(shown.exitCode, 0) << shown.out << shown.err;
    EXPECT_NE(shown.err.find(label), std::string::npos) << shown.err;
    EXPECT_NE(shown.out.find("Added the printer"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find(label), std::string::npos) << shown.out;

    // Now the terminal is on stdout and stderr goes to a file. A program that asked the wrong
    // stream would still draw its progress.
    ProcessRun logged = kvhost::RunOnTerminal(KvspoolArguments({"printer", "add", "Third"}), work_,
                                              KvspoolEnvironment({}), STDOUT_FILENO);
    ASSERT_EQ(logged.exitCode, 0) << logged.out << logged.err;
    EXPECT_EQ(logged.err, "") << "stderr to a file got progress";
    // The shorter text without a printer's name is searched for, so progress for any printer would
    // be caught.
    EXPECT_EQ(logged.out.find("Adding the printer"), std::string::npos) << logged.out;
}

}  // namespace
