#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char **environ;

namespace kvhost {

std::string ReadFileBytes(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Utf16Le(const std::string &ascii) {
    std::string bytes;
    for (char c : ascii) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

std::string AsciiFromUtf16Le(const std::string &bytes) {
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i]);
    return text;
}

void WriteFileBytes(const fs::path &file, const std::string &bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string> &changes) {
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (changes.count(text.substr(0, text.find('='))) == 0) env.push_back(text);
    }
    for (const auto &[name, value] : changes) {
        if (!value.empty()) env.push_back(name + "=" + value);
    }
    return env;
}

std::vector<char *> Pointers(std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    for (std::string &text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

int ExitCodeOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus); }

namespace {

// Spawns `argv` in `folder` with the process environment changed by
// `environment`: stdout and stderr go to the run's files in the folder, but
// for `terminalFd` (-1: none), which is opened on the terminal `terminal`;
// with a terminal stdin is /dev/null unless it is the terminal. Returns the
// process, or 0 with run->err set when it did not start.
pid_t Spawn(const std::vector<std::string> &argv, const fs::path &folder,
            const std::map<std::string, std::string> &environment, int terminalFd, const std::string &terminal,
            ProcessRun *run) {
    std::vector<std::string> argText = argv;
    std::vector<std::string> envText = EnvironmentWith(environment);
    std::vector<char *> args = Pointers(argText);
    std::vector<char *> envp = Pointers(envText);
    const fs::path outFile = folder / "run.out";
    const fs::path errFile = folder / "run.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (terminalFd >= 0) {
        posix_spawn_file_actions_addopen(&actions, terminalFd, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
        if (terminalFd != STDIN_FILENO)
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (terminalFd != STDOUT_FILENO)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (terminalFd != STDERR_FILENO)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run->err = "posix_spawn failed: " + std::to_string(spawned);
        return 0;
    }
    return pid;
}

// The end of a spawned run: its exit code, and its streams from the run's
// files (removed once read), the one that went to the terminal (`terminalFd`,
// -1: none) from what the terminal showed.
void Collect(const fs::path &folder, int waitStatus, int terminalFd, const std::string &shown, ProcessRun *run) {
    const fs::path outFile = folder / "run.out";
    const fs::path errFile = folder / "run.err";
    run->exitCode = ExitCodeOf(waitStatus);
    run->out = terminalFd == STDOUT_FILENO ? shown : ReadFileBytes(outFile);
    run->err = terminalFd == STDERR_FILENO ? shown : run->err + ReadFileBytes(errFile);
    std::error_code ignored;
    fs::remove(outFile, ignored);
    fs::remove(errFile, ignored);
}

}  // namespace

ProcessRun RunToEnd(const std::vector<std::string> &argv, const fs::path &folder,
                    const std::map<std::string, std::string> &environment) {
    ProcessRun run;
    pid_t pid = Spawn(argv, folder, environment, -1, {}, &run);
    if (pid == 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    Collect(folder, status, -1, {}, &run);
    return run;
}

ProcessRun RunOnTerminal(const std::vector<std::string> &argv, const fs::path &folder,
                         const std::map<std::string, std::string> &environment, int terminalFd,
                         const std::string &typed) {
    ProcessRun run;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
        run.err = "no pseudo-terminal";
        if (master >= 0) close(master);
        return run;
    }
    pid_t pid = Spawn(argv, folder, environment, terminalFd, ptsname(master), &run);
    if (pid == 0) {
        close(master);
        return run;
    }
    // What the user types waits in the terminal until the program reads it.
    if (!typed.empty() && write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
        run.err = "could not type on the terminal";
    // The terminal is read while the program runs, so that it never blocks
    // on a full terminal; it ends when the program has ended and nothing
    // more is left to read.
    std::string shown;
    int status = 0;
    bool ended = false;
    for (;;) {
        pollfd ready = {master, POLLIN, 0};
        int polled = poll(&ready, 1, ended ? 0 : 50);
        if (polled > 0 && (ready.revents & POLLIN) != 0) {
            char buffer[4096];
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) {
                shown.append(buffer, static_cast<size_t>(got));
                continue;
            }
        }
        if (ended) break;
        if (waitpid(pid, &status, WNOHANG) == pid) ended = true;
    }
    close(master);
    Collect(folder, status, terminalFd, shown, &run);
    return run;
}

void HostTest::SetUp() {
    std::string pattern = (fs::temp_directory_path() / (folderPrefix_ + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
    // An empty folder, which kvspool takes as a machine to make; a folder
    // that is not there it refuses.
    machine_ = work_ / "machine";
    fs::create_directory(machine_);
}

void HostTest::TearDown() {
    std::error_code ignored;
    fs::remove_all(work_, ignored);
}

std::vector<std::string> HostTest::KvspoolArguments(const std::vector<std::string> &args,
                                                    const fs::path &machine) const {
    std::vector<std::string> argText = {KV_KVSPOOL_PATH, "--machine", (machine.empty() ? machine_ : machine).string()};
    argText.insert(argText.end(), args.begin(), args.end());
    return argText;
}

std::map<std::string, std::string> HostTest::KvspoolEnvironment(std::map<std::string, std::string> environment) {
    environment.emplace("KV_MACHINE", "");
    return environment;
}

ProcessRun HostTest::Kvspool(const std::vector<std::string> &args,
                             const std::map<std::string, std::string> &environment, const fs::path &machine) {
    return RunToEnd(KvspoolArguments(args, machine), work_, KvspoolEnvironment(environment));
}

}  // namespace kvhost
