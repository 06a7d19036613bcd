// Programs run as processes the way a user runs them, for the host's tests:
// a run to its end with its output captured, and a fixture that gives each
// test a work folder and a machine of its own inside it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvhost {

namespace fs = std::filesystem;

// A program that ran to its end: its exit code (128 + the signal when a
// signal ended it) and what it wrote.
struct ProcessRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string ReadFileBytes(const fs::path &file);
// UTF-16LE bytes of ASCII text, as the file sink and regedit write them, and
// the ASCII text of such bytes.
std::string Utf16Le(const std::string &ascii);
std::string AsciiFromUtf16Le(const std::string &bytes);
void WriteFileBytes(const fs::path &file, const std::string &bytes);

// The process environment with `changes` applied (an empty value removes).
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string> &changes);

// The null-terminated pointer array that argv and envp take; it points into
// `texts`, which must outlive it.
std::vector<char *> Pointers(std::vector<std::string> &texts);

// The exit code of a status from waitpid, a signal's end as 128 + signal.
int ExitCodeOf(int waitStatus);

// Runs `argv` (argv[0] the program's path) in `folder` with the process
// environment changed by `environment`, and waits for its end. Its stdout
// and stderr go through files in `folder`, removed once read.
ProcessRun RunToEnd(const std::vector<std::string> &argv, const fs::path &folder,
                    const std::map<std::string, std::string> &environment);

// As RunToEnd, with one of stdin, stdout and stderr (`terminalFd`) a
// terminal (the slave of a pseudo-terminal) instead of a file: what the
// program wrote to the terminal is returned in place of that stream, and
// `typed` is typed on it. Without a terminal stdin is /dev/null.
ProcessRun RunOnTerminal(const std::vector<std::string> &argv, const fs::path &folder,
                         const std::map<std::string, std::string> &environment, int terminalFd,
                         const std::string &typed = {});

// A test with a fresh work folder under the temporary folder (its name
// begins with `folderPrefix`), removed after the test, and the machine that
// kvspool runs on in it: an empty folder, made a machine by the first
// kvspool command.
class HostTest : public testing::Test {
protected:
    explicit HostTest(std::string folderPrefix) : folderPrefix_(std::move(folderPrefix)) {}

    void SetUp() override;
    void TearDown() override;

    // kvspool's command line on `machine` (the test's machine unless
    // given), chosen by --machine.
    std::vector<std::string> KvspoolArguments(const std::vector<std::string> &args, const fs::path &machine = {}) const;
    // `environment` without KV_MACHINE, so that only --machine chooses.
    static std::map<std::string, std::string> KvspoolEnvironment(std::map<std::string, std::string> environment);

    // kvspool run to its end in the work folder.
    ProcessRun Kvspool(const std::vector<std::string> &args, const std::map<std::string, std::string> &environment = {},
                       const fs::path &machine = {});

    fs::path work_;
    fs::path machine_;

private:
    std::string folderPrefix_;
};

}  // namespace kvhost
