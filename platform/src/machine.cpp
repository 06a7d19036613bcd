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

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveAbsolute(std::wstring_view path) {
    return path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
           path[1] == L':' && IsSeparator(path[2]);
}

// Characters Windows does not allow in a file name.
bool HasInvalidNameCharacter(std::wstring_view component) {
    for (wchar_t c : component) {
        if (c < 32 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' || c == L'?' || c == L'*')
            return true;
    }
    return false;
}

bool IsDirectory(const std::string &hostPath) {
    struct stat info;
    return stat(hostPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The name in `folder` that `component` stands for: the exact name when it
// exists, else the first (in sorted order, so the choice is stable) that
// differs only in case. Empty when there is none.
std::string ResolveComponent(const std::string &folder, std::wstring_view component) {
    std::string exact = ToUtf8(component);
    struct stat info;
    if (lstat((folder + "/" + exact).c_str(), &info) == 0) return exact;
    std::string variant;
    if (FindCaseVariant(folder, component, &variant)) return variant;
    DIR *directory = opendir(folder.c_str());
    if (directory == nullptr) return {};
    std::string best;
    while (const dirent *entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (IEquals(FromUtf8(name), component) && (best.empty() || name < best)) best = name;
    }
    closedir(directory);
    return best;
}

std::vector<std::wstring> Components(std::wstring_view rest) {
    std::vector<std::wstring> components;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find(L'\\', start);
        if (end == std::wstring_view::npos) end = rest.size();
        if (end > start) components.emplace_back(rest.substr(start, end - start));
        start = end + 1;
    }
    return components;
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

bool SplitWindowsPath(std::wstring_view windowsPath, std::wstring *drive, std::wstring *rest) {
    // The long-path prefix changes nothing here.
    if (windowsPath.size() >= 4 && windowsPath.substr(0, 4) == L"\\\\?\\") windowsPath.remove_prefix(4);
    if (!IsDriveAbsolute(windowsPath)) return false;
    std::vector<std::wstring> kept;
    size_t start = 3;
    while (start <= windowsPath.size()) {
        size_t end = start;
        while (end < windowsPath.size() && !IsSeparator(windowsPath[end])) ++end;
        std::wstring component(windowsPath.substr(start, end - start));
        start = end + 1;
        if (component == L"..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        // Windows drops trailing dots and blanks from every name.
        while (!component.empty() && (component.back() == L'.' || component.back() == L' ')) component.pop_back();
        if (component.empty()) continue;
        kept.push_back(std::move(component));
    }
    if (drive != nullptr) *drive = std::wstring{FoldChar(windowsPath[0]), L':'};
    if (rest != nullptr) {
        rest->clear();
        for (const std::wstring &component : kept) {
            if (!rest->empty()) rest->push_back(L'\\');
            *rest += component;
        }
    }
    return true;
}

bool MapPath(std::wstring_view windowsPath, std::string *hostPath, DWORD *error) {
    std::wstring drive, rest;
    DWORD ignored = 0;
    if (error == nullptr) error = &ignored;
    if (!SplitWindowsPath(windowsPath, &drive, &rest) || drive != L"C:") {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::vector<std::wstring> components = Components(rest);
    for (const std::wstring &component : components) {
        if (HasInvalidNameCharacter(component)) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
    }
    std::string mapped = MachineRoot() + "/drive_c";
    bool resolving = true;
    for (const std::wstring &component : components) {
        std::string name;
        if (resolving) name = ResolveComponent(mapped, component);
        // Below a name that does not exist, nothing exists: the rest is kept
        // as written.
        if (name.empty()) {
            resolving = false;
            name = ToUtf8(component);
        }
        mapped += "/" + name;
    }
    if (components.empty()) mapped += "/";
    if (hostPath != nullptr) *hostPath = std::move(mapped);
    return true;
}

bool IsProtectedPath(std::wstring_view windowsPath) {
    std::wstring drive, rest;
    if (!SplitWindowsPath(windowsPath, &drive, &rest) || drive != L"C:") return false;
    std::wstring first = rest.substr(0, rest.find(L'\\'));
    return IEquals(first, L"Program Files") || IEquals(first, L"Windows");
}

DWORD MissingPathError(const std::string &hostPath) {
    std::string folder = hostPath;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    size_t slash = folder.find_last_of('/');
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    return IsDirectory(folder) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

std::wstring WindowsPathOfHost(const std::string &hostPath) {
    std::string drive = MachineRoot() + "/drive_c";
    if (hostPath.compare(0, drive.size(), drive) != 0) return {};
    if (hostPath.size() > drive.size() && hostPath[drive.size()] != '/') return {};
    std::wstring rest = FromUtf8(hostPath.substr(drive.size()));
    for (wchar_t &c : rest) {
        if (c == L'/') c = L'\\';
    }
    std::wstring path = L"C:" + rest;
    if (path.size() == 2) path += L'\\';
    return path;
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
