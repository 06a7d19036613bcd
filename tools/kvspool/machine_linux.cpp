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

bool Exists(const fs::path &path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// A machine folder: it carries the layer's marker, or it is a machine made
// before machines carried one (its drive and its store; the layer marks it
// at its next use). A Wine prefix has a drive_c but no store.db.
bool IsMachineFolder(const fs::path &folder) {
    std::error_code error;
    if (fs::is_regular_file(folder / KV_MACHINE_MARKER, error)) return true;
    return fs::is_directory(folder / "drive_c", error) && fs::is_regular_file(folder / "store.db", error);
}

bool IsEmptyFolder(const fs::path &folder) {
    std::error_code error;
    return fs::is_directory(folder, error) && fs::is_empty(folder, error) && !error;
}

// What a machine is made of: its drive and its store's files. The marker
// stays, so that the emptied folder is still known as a machine.
bool IsMachinePart(const std::string &name) { return name == "drive_c" || name.rfind("store.db", 0) == 0; }

// Removes what a machine is made of from `folder`, which must be a machine,
// an empty folder, or missing (then it is made). Anything else in it stays.
bool EmptyMachineFolder(const fs::path &folder, std::string *problem) {
    std::error_code error;
    if (!Exists(folder)) {
        fs::create_directories(folder, error);
        if (error) *problem = "cannot make " + folder.string() + ": " + error.message();
        return !error;
    }
    if (!fs::is_directory(folder, error)) {
        *problem = folder.string() + " is not a folder";
        return false;
    }
    if (IsEmptyFolder(folder)) return true;
    if (!IsMachineFolder(folder)) {
        *problem = folder.string() + " is not a kvspool machine (it has no " + KV_MACHINE_MARKER +
                   "); nothing in it was removed";
        return false;
    }
    std::vector<fs::path> parts;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (IsMachinePart(entry->path().filename().string())) parts.push_back(entry->path());
    }
    if (error) {
        *problem = "cannot read " + folder.string() + ": " + error.message();
        return false;
    }
    for (const fs::path &part : parts) {
        fs::remove_all(part, error);
        if (error) {
            *problem = "cannot remove " + part.string() + ": " + error.message();
            return false;
        }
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

bool g_chosenByUser = false;  // --machine or KV_MACHINE, not the default

std::string MakeHint(const std::string &folder) {
    std::string quoted = folder.find_first_of(" \"'$") == std::string::npos ? folder : "'" + folder + "'";
    return "kvspool --machine " + quoted + " machine make";
}

// Whether a command that works on a machine may run on `root`: it must be
// a machine or an empty folder (a default machine that is not there yet is
// made on first use, as the layer does). A folder the user named is never
// made, nor a machine made in a folder of other files, by such a command.
bool CheckExistingMachine(const fs::path &root, std::string *problem) {
    if (!Exists(root)) {
        if (!g_chosenByUser) return true;
        *problem = "the machine " + root.string() + " does not exist; make it with " + MakeHint(root.string());
        return false;
    }
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        *problem = "the machine " + root.string() + " is not a folder";
        return false;
    }
    // An empty folder holds nothing to harm: the layer makes the machine in
    // it. Emptiness is looked at first: a layer that makes the machine
    // meanwhile writes the marker before anything else.
    if (IsEmptyFolder(root) || IsMachineFolder(root)) return true;
    *problem = root.string() + " is not a kvspool machine (it has no " + KV_MACHINE_MARKER +
               "); make one in a new or empty folder with kvspool --machine DIR machine make";
    return false;
}

// `machine make` makes a machine in a new or empty folder, or finds one.
bool CheckMachineToMake(const fs::path &root, std::string *problem) {
    std::error_code error;
    if (!Exists(root) || IsEmptyFolder(root) || IsMachineFolder(root)) return true;
    if (!fs::is_directory(root, error)) {
        *problem = root.string() + " is not a folder";
        return false;
    }
    *problem = root.string() + " holds other files and no kvspool machine; make the machine in a new or empty folder";
    return false;
}

// KV_FAULT="Function:error[:count[:skip]]" arms a fault point of the layer
// in this process, so that a test of the host reaches a failure through the
// real call as the layer's own tests do (count -1: every call).
bool ArmFaultsFromEnvironment(std::string *problem) {
    const char *setting = std::getenv("KV_FAULT");
    if (setting == nullptr || *setting == '\0') return true;
    std::vector<std::string> parts;
    std::string text = setting;
    for (size_t start = 0;;) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    long numbers[3] = {0, 1, 0};
    bool valid = parts.size() >= 2 && parts.size() <= 4 && !parts[0].empty();
    for (size_t i = 1; valid && i < parts.size(); ++i) {
        char *end = nullptr;
        numbers[i - 1] = std::strtol(parts[i].c_str(), &end, 0);
        valid = !parts[i].empty() && *end == '\0';
    }
    if (!valid) {
        *problem = "KV_FAULT must be Function:error[:count[:skip]], such as RegDeleteKeyW:5:1:2";
        return false;
    }
    KvArmFault(parts[0].c_str(), static_cast<DWORD>(numbers[0]), numbers[1], numbers[2]);
    return true;
}

}  // namespace

bool ChooseMachine(const std::string &folder, MachineUse use, std::string *problem) {
    if (!folder.empty()) {
        std::string root = Absolute(folder);
        setenv("KV_MACHINE", root.c_str(), 1);
        g_origin = "from --machine";
        g_chosenByUser = true;
    } else if (const char *machine = std::getenv("KV_MACHINE"); machine != nullptr && *machine != '\0') {
        g_origin = "from KV_MACHINE";
        g_chosenByUser = true;
    }
    fs::path root = Absolute(ChosenRoot());
    if (use != MachineUse::kNone && !ArmFaultsFromEnvironment(problem)) return false;
    switch (use) {
        case MachineUse::kExisting: return CheckExistingMachine(root, problem);
        case MachineUse::kMake: return CheckMachineToMake(root, problem);
        case MachineUse::kFresh:  // the demo chooses and checks its machine itself
        case MachineUse::kNone: return true;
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

bool ResetMachine(std::string *problem) {
    // ChooseMachine let only a machine through; a missing default machine
    // has nothing to remove.
    fs::path root = Absolute(ChosenRoot());
    if (!Exists(root)) return true;
    return EmptyMachineFolder(root, problem);
}

// The root as the layer fixes it, computed without a layer call, which
// would make the machine (a reset that has just emptied it says so without
// making it again).
std::string ChosenRootFolder() {
    std::string folder = Absolute(ChosenRoot());
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string DescribeMachine() { return ChosenRootFolder() + " (" + g_origin + ")"; }

std::string MachineArgument() {
    std::string folder = ChosenRootFolder();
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
    kv::unique_hfile target(
        CreateFileW(machinePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!target) return Outcome::LastError("CreateFileW");
    DWORD written = 0;
    if (!WriteFile(target.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        return Outcome::LastError("WriteFile");
    if (written != bytes.size()) return Outcome::Failed("WriteFile", ERROR_WRITE_FAULT);
    return Outcome::Ok();
}

}  // namespace kvspool
