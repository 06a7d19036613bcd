#include "fuzz_entry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kvfuzz {

namespace {

std::string &TemporaryMachine() {
    static std::string folder;
    return folder;
}

// Only the process that made the machine removes it: libFuzzer's -fork and
// -jobs children each run LLVMFuzzerInitialize and make their own.
pid_t &MachineOwner() {
    static pid_t owner = 0;
    return owner;
}

void RemoveTemporaryMachine() {
    if (TemporaryMachine().empty() || MachineOwner() != getpid()) return;
    std::error_code ignored;
    std::filesystem::remove_all(TemporaryMachine(), ignored);
}

}  // namespace

void UseTemporaryMachine() {
    if (!TemporaryMachine().empty()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "kvfuzz-machine-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("kvfuzz: cannot make a temporary machine");
        std::abort();
    }
    TemporaryMachine() = pattern;
    MachineOwner() = getpid();
    setenv("KV_MACHINE", pattern.c_str(), 1);
    std::atexit(RemoveTemporaryMachine);
}

void Violated(const char *rule, const char *file, int line) {
    std::fprintf(stderr, "kvfuzz: rule broken at %s:%d: %s\n", file, line, rule);
    std::fflush(stderr);
    __builtin_trap();
}

}  // namespace kvfuzz
