// Linux: a fresh machine root per test process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kv_layer.h"
#include "support/layer_paths.h"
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

std::wstring BinSeparator() { return L"/"; }

// The layer takes no host path for a Windows one: a built file is used from
// a copy on the machine's drive, made on first use (by a rename, so that
// processes sharing a machine never see half a copy).
std::wstring BinFile(const std::wstring &fileName) {
    const std::wstring windowsPath = std::wstring(kBuiltFilesFolder) + L"\\" + fileName;
    char target[4096] = {};
    if (KvHostPath(windowsPath.c_str(), target, sizeof(target)) == 0) return windowsPath;
    std::error_code error;
    if (std::filesystem::exists(target, error)) return windowsPath;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), error);
    const std::string staging = std::string(target) + ".staging" + std::to_string(getpid());
    std::string source = std::string(KV_BIN_DIR) + "/" + std::string(fileName.begin(), fileName.end());
    std::filesystem::copy_file(source, staging, std::filesystem::copy_options::overwrite_existing, error);
    if (!error) std::filesystem::rename(staging, target, error);
    return windowsPath;
}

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

// The machine root on the host, and the host's /tmp one level deep (a
// member naming "/tmp/..." outright).
std::vector<std::string> FilesMarked(const std::string &marker) {
    std::vector<std::string> found;
    std::error_code error;
    for (const std::filesystem::path &root : {std::filesystem::path(MachineRoot()), std::filesystem::path("/tmp")}) {
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (error) break;
            if (it->path().filename().string().find(marker) != std::string::npos) found.push_back(it->path().string());
            if (root == "/tmp" && it.depth() > 0) it.disable_recursion_pending();
        }
    }
    return found;
}

}  // namespace kvtest
