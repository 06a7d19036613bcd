// The machine: its root folder, the mapping of Windows paths onto it, the
// caller's rights, and the translation of host errors into Windows ones.
#include "machine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "environment.h"
#include "folder_names.h"
#include "../kv_layer.h"
#include "layer_controls.h"
#include "paths.h"
#include "text.h"

namespace kvp {

namespace {

constexpr DWORD kErrorTooManyOpenFiles = 4;
constexpr DWORD kErrorGenFailure = 31;

std::string HomeFolder() {
    if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd *entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return "/tmp";
}

std::string ChooseMachineRoot() {
    if (const char *machine = std::getenv("KV_MACHINE"); machine != nullptr && *machine != '\0') return machine;
    if (const char *data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0')
        return std::string(data) + "/kovrane/machine";
    return HomeFolder() + "/.local/share/kovrane/machine";
}

// What the marker file of a machine folder says, for a person who finds the
// folder; tools that empty a machine look for the file, not for its text.
constexpr const char kMarkerText[] =
    "This folder is a machine of the Kovrane platform layer: drive_c holds its\n"
    "drive C: and the store.db files its registry and event log. Emptying the\n"
    "machine removes those and nothing else in this folder.\n";

// Whether the folder holds what the layer makes and nothing else of note: it
// is missing or empty, or it has the drive and the store of a machine that
// was made before machines carried their marker.
bool IsMachineOrUnused(const std::string &root) {
    std::error_code error;
    if (!std::filesystem::exists(root, error)) return true;
    if (std::filesystem::is_empty(root, error) && !error) return true;
    return std::filesystem::is_directory(root + "/drive_c", error) &&
           std::filesystem::is_regular_file(root + "/store.db", error);
}

// The marker is written only into a folder that the layer makes a machine
// of or made one of before: a folder of other files that a program was
// pointed at (a Wine prefix has a drive_c too) is used, but never marked, so
// that no tool takes it for a machine it may empty.
void WriteMachineMarker(const std::string &root) {
    int fd = open((root + "/" + KV_MACHINE_MARKER).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;  // there already, or the folder is not ours to write
    ssize_t written = write(fd, kMarkerText, sizeof kMarkerText - 1);
    (void)written;  // a short marker still marks the folder
    close(fd);
}

// The folders every Windows machine has, made when the machine is first used.
// The marker comes first: a process that looks at the folder meanwhile
// finds it empty or marked, never a drive without its marker.
void MakeMachineFolders(const std::string &root) {
    const bool mark = IsMachineOrUnused(root);
    std::error_code ignored;
    if (mark) {
        std::filesystem::create_directories(root, ignored);
        WriteMachineMarker(root);
    }
    for (const char *folder : {"/drive_c/Windows/System32/spool/drivers/x64/3", "/drive_c/Program Files"})
        std::filesystem::create_directories(root + folder, ignored);
}

bool IsDirectory(const std::string &hostPath) {
    struct stat info;
    return stat(hostPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::atomic<int> &AdministratorState() {
    static std::atomic<int> state{-1};  // -1: not yet read from KV_ADMIN
    return state;
}

}  // namespace

const std::string &MachineRoot() {
    static std::once_flag once;
    static std::string *root = nullptr;
    std::call_once(once, [] {
        std::filesystem::path chosen = std::filesystem::absolute(ChooseMachineRoot()).lexically_normal();
        std::string text = chosen.string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        root = new std::string(text);
        MakeMachineFolders(*root);
    });
    return *root;
}

DWORD MissingPathError(const std::string &hostPath) {
    std::string folder = hostPath;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    size_t slash = folder.find_last_of('/');
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    return IsDirectory(folder) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

std::wstring ProgramPath() {
    std::error_code error;
    std::string host = std::filesystem::read_symlink("/proc/self/exe", error).string();
    std::wstring windows = WindowsPathOfHost(host);
    return windows.empty() ? FromUtf8(host) : windows;
}

bool IsAdministrator() {
    std::atomic<int> &state = AdministratorState();
    int value = state.load(std::memory_order_acquire);
    if (value < 0) {
        const char *setting = std::getenv("KV_ADMIN");
        int fromEnvironment = (setting != nullptr && std::string(setting) == "0") ? 0 : 1;
        state.compare_exchange_strong(value, fromEnvironment, std::memory_order_acq_rel);
        value = state.load(std::memory_order_acquire);
    }
    return value != 0;
}

void SetAdministrator(bool administrator) {
    AdministratorState().store(administrator ? 1 : 0, std::memory_order_release);
    // Programs this process starts inherit the setting, through the host
    // environment and through the Windows environment block alike.
    setenv("KV_ADMIN", administrator ? "1" : "0", 1);
    SetEnvironmentValue(L"KV_ADMIN", administrator ? L"1" : L"0");
}

DWORD ErrnoToWin32(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EMFILE:
        case ENFILE: return kErrorTooManyOpenFiles;
        case EBUSY:
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
        case ENOSYS:
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        case EPIPE: return ERROR_BROKEN_PIPE;
        default: return kErrorGenFailure;
    }
}

}  // namespace kvp
