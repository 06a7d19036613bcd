// Linux: a fresh machine root per test process.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/kv_layer.h"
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

std::wstring BinFile(const std::wstring &fileName) { return BinDir() + L"/" + fileName; }

// The machine's drives are host folders: the copy goes to the host path the
// Windows target maps to.
bool CopyBinFile(const std::wstring &fileName, const std::wstring &windowsTarget) {
    char target[4096] = {};
    if (KvHostPath(windowsTarget.c_str(), target, sizeof(target)) == 0) return false;
    std::string source = std::string(KV_BIN_DIR) + "/" + std::string(fileName.begin(), fileName.end());
    // Copied beside the target and renamed over it: a module of an earlier
    // test that is still loaded from the target keeps its own file, as a
    // loaded module's image stays whole on Windows.
    const std::string fresh = std::string(target) + ".copying";
    std::error_code error;
    std::filesystem::copy_file(source, fresh, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) std::filesystem::rename(fresh, target, error);
    return !error;
}

}  // namespace kvtest
