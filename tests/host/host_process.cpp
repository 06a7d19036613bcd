#include "host_process.h"

#include <fcntl.h>
#include <spawn.h>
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

int ExitCodeOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

ProcessRun RunToEnd(const std::vector<std::string> &argv, const fs::path &folder,
                    const std::map<std::string, std::string> &environment) {
    std::vector<std::string> argText = argv;
    std::vector<std::string> envText = EnvironmentWith(environment);
    std::vector<char *> args = Pointers(argText);
    std::vector<char *> envp = Pointers(envText);
    const fs::path outFile = folder / "run.out";
    const fs::path errFile = folder / "run.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    ProcessRun run;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.err = "posix_spawn failed: " + std::to_string(spawned);
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = ExitCodeOf(status);
    run.out = ReadFileBytes(outFile);
    run.err = ReadFileBytes(errFile);
    std::error_code ignored;
    fs::remove(outFile, ignored);
    fs::remove(errFile, ignored);
    return run;
}

void HostTest::SetUp() {
    std::string pattern = (fs::temp_directory_path() / (folderPrefix_ + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
    machine_ = work_ / "machine";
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

ProcessRun HostTest::Kvspool(const std::vector<std::string> &args, const std::map<std::string, std::string> &environment,
                             const fs::path &machine) {
    return RunToEnd(KvspoolArguments(args, machine), work_, KvspoolEnvironment(environment));
}

}  // namespace kvhost
