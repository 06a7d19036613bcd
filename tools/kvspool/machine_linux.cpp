// The Linux machine: a folder under which the platform layer keeps drives
// and store. The layer reads KV_MACHINE at its first call, so every choice
// here is made before that.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/kv_layer.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/machine.h"

namespace kvspool {

namespace fs = std::filesystem;

namespace {

constexpr const char *kDemoMachineFolder = "kvspool-demo-machine";

std::string g_origin = "the default machine";

std::string Absolute(const std::string &folder) {
    std::error_code ignored;
    fs::path path = fs::absolute(folder, ignored);
    return path.empty() ? folder : path.lexically_normal().string();
}

// A folder the host may empty: absent, empty, or holding a machine's C drive.
bool LooksLikeMachine(const fs::path &folder, std::string *problem) {
    std::error_code error;
    if (!fs::exists(folder, error)) return true;
    if (!fs::is_directory(folder, error)) {
        *problem = folder.string() + " is not a folder";
        return false;
    }
    if (fs::is_empty(folder, error) || fs::is_directory(folder / "drive_c", error)) return true;
    *problem = folder.string() + " is not empty and holds no machine (no drive_c folder); not removing it";
    return false;
}

bool EmptyMachineFolder(const fs::path &folder, std::string *problem) {
    if (!LooksLikeMachine(folder, problem)) return false;
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) {
        *problem = "cannot remove " + folder.string() + ": " + error.message();
        return false;
    }
    fs::create_directories(folder, error);
    if (error) {
        *problem = "cannot make " + folder.string() + ": " + error.message();
        return false;
    }
    return true;
}

// The machine root as the layer will fix it at its first call.
std::string ChosenRoot() {
    if (const char *machine = std::getenv("KV_MACHINE"); machine != nullptr && *machine != '\0') return machine;
    std::string root;
    if (const char *data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
        root = data;
    } else if (const char *home = std::getenv("HOME"); home != nullptr) {
        root = std::string(home) + "/.local/share";
    }
    return root + "/kovrane/machine";
}

}  // namespace

bool ChooseMachine(const std::string &folder, std::string *problem) {
    if (!folder.empty()) {
        std::string root = Absolute(folder);
        setenv("KV_MACHINE", root.c_str(), 1);
        g_origin = "from --machine";
        return true;
    }
    if (const char *machine = std::getenv("KV_MACHINE"); machine != nullptr && *machine != '\0') {
        g_origin = "from KV_MACHINE";
    }
    return true;
}

bool PrepareFreshMachine(std::string *problem) {
    if (const char *machine = std::getenv("KV_MACHINE"); machine == nullptr || *machine == '\0') {
        std::string root = Absolute(kDemoMachineFolder);
        setenv("KV_MACHINE", root.c_str(), 1);
        g_origin = "the demo machine, made anew in the current folder";
    } else {
        g_origin += ", emptied for the demo";
    }
    return EmptyMachineFolder(ChosenRoot(), problem);
}

bool ResetMachine(std::string *problem) { return EmptyMachineFolder(ChosenRoot(), problem); }

std::string DescribeMachine() {
    char root[4096] = {};
    if (KvMachineRoot(root, sizeof root) == 0) return ChosenRoot() + " (" + g_origin + ")";
    return std::string(root) + " (" + g_origin + ")";
}

std::string MachineArgument() {
    char root[4096] = {};
    std::string folder = KvMachineRoot(root, sizeof root) != 0 ? root : ChosenRoot();
    if (folder.find_first_of(" \"'$") != std::string::npos) folder = "'" + folder + "'";
    return "--machine " + folder + " ";
}

void PrintMachineDetails() {
    char drive[4096] = {};
    if (KvHostPath(L"C:\\", drive, sizeof drive) != 0) std::printf("  drive C:             %s\n", drive);
    std::printf("  administrator:       %s\n", KvIsAdministrator() ? "yes" : "no (KV_ADMIN=0)");
}

Outcome ImportHostFile(const std::wstring &hostPath, const std::wstring &machinePath) {
    // A Windows path is already on the machine: the machine copies it.
    if (hostPath.empty() || hostPath[0] != L'/') {
        if (!CopyFileW(hostPath.c_str(), machinePath.c_str(), FALSE)) return Outcome::LastError("CopyFileW");
        return Outcome::Ok();
    }
    std::ifstream source(Narrow(hostPath), std::ios::binary);
    if (!source) return Outcome::Failed("CopyFileW", ERROR_FILE_NOT_FOUND);
    std::vector<char> bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    // The copy is written through the machine, with the caller's rights.
    kv::unique_hfile target(CreateFileW(machinePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target) return Outcome::LastError("CreateFileW");
    DWORD written = 0;
    if (!WriteFile(target.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        return Outcome::LastError("WriteFile");
    if (written != bytes.size()) return Outcome::Failed("WriteFile", ERROR_WRITE_FAULT);
    return Outcome::Ok();
}

}  // namespace kvspool
