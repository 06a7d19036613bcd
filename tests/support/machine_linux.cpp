// Linux: a fresh machine root per test process.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/machine.h"

namespace kvtest {

namespace {
std::string g_madeMachine;
}

void PrepareTestMachine() {
    if (std::getenv("KV_MACHINE") != nullptr) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
    if (char *made = mkdtemp(pattern.data())) {
        g_madeMachine = made;
        setenv("KV_MACHINE", made, 1);
    }
}

void RemoveTestMachine() {
    if (g_madeMachine.empty() || std::getenv("KV_KEEP_MACHINE") != nullptr) return;
    std::error_code ignored;
    std::filesystem::remove_all(g_madeMachine, ignored);
}

std::wstring BinDir() {
    std::string bin = KV_BIN_DIR;
    return std::wstring(bin.begin(), bin.end());
}

}  // namespace kvtest
