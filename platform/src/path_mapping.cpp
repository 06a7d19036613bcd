// The mapping of Windows paths onto the machine. Every path a file, module
// or process call accepts is made a full path by Windows' rules (drive
// paths, UNC paths, paths relative to the process's current folder, the
// "\\?\" and "\\.\" forms) and then mapped below the machine root: drive C
// onto "<root>/drive_c", a share "\\server\share" onto
// "<root>/network/server/share". No spelling of a Windows path reaches a
// host folder outside the root, and a host link on the way that leads out of
// the root is refused.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "../win32.h"
#include "entry.h"
#include "folder_names.h"
#include "machine.h"
#include "paths.h"
#include "text.h"

namespace kvp {

namespace {

constexpr DWORD kErrorBadNetPath = 53;
// The longest path Windows takes with the "\\?\" prefix, and the longest name.
constexpr size_t kVerbatimPathLimit = 32767;
constexpr size_t kNameLimit = 255;
// Links followed on one path before it counts as a loop (Linux's own bound).
constexpr int kLinkHops = 40;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Characters Windows does not allow in a file name.
bool HasInvalidNameCharacter(std::wstring_view component) {
    for (wchar_t c : component) {
        if (c < 32 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' || c == L'?' || c == L'*' ||
            c == L'/' || c == L'\\')
            return true;
    }
    return false;
}

// A full path: a drive or a share, and the names below it.
struct FullPath {
    bool onShare = false;
    wchar_t drive = L'C';
    std::wstring server;
    std::wstring share;
    std::vector<std::wstring> names;
    bool verbatim = false;
};

std::wstring TextOf(const FullPath &path) {
    std::wstring text = path.onShare ? L"\\\\" + path.server + L"\\" + path.share : std::wstring{path.drive, L':'};
    if (path.names.empty()) return path.onShare ? text : text + L"\\";
    for (const std::wstring &name : path.names) text += L"\\" + name;
    return text;
}

// Adds the names of `rest` as Windows normalises a path: "\" and "/" both
// separate, empty names and "." go, ".." climbs one name (never above the
// drive or the share), and trailing dots and blanks are dropped.
void AddNormalised(std::wstring_view rest, std::vector<std::wstring> *names) {
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = start;
        while (end < rest.size() && !IsSeparator(rest[end])) ++end;
        std::wstring name(rest.substr(start, end - start));
        start = end + 1;
        if (name == L"..") {
            if (!names->empty()) names->pop_back();
            continue;
        }
        while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
        if (!name.empty()) names->push_back(std::move(name));
    }
}

// Adds the names of a "\\?\" path as written: only "\" separates, and a
// name is taken whole, trailing dots and blanks included. "." and ".." are
// not names a file system keeps, and an empty name stands only at the end.
DWORD AddVerbatim(std::wstring_view rest, std::vector<std::wstring> *names) {
    if (rest.empty()) return NO_ERROR;
    if (rest.front() != L'\\') return ERROR_INVALID_NAME;
    rest.remove_prefix(1);
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find(L'\\', start);
        if (end == std::wstring_view::npos) end = rest.size();
        std::wstring_view name = rest.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == L"." || name == L"..") return ERROR_INVALID_NAME;
        names->emplace_back(name);
    }
    return NO_ERROR;
}

// A server or share name that names a folder of the network's folder.
bool IsShareName(std::wstring_view name) {
    if (name.empty() || HasInvalidNameCharacter(name)) return false;
    return name.find_first_not_of(L". ") != std::wstring_view::npos;
}

// "server\share\rest" (after the two leading separators).
DWORD ParseShare(std::wstring_view text, bool verbatim, FullPath *path) {
    auto next = [&](std::wstring *name) {
        size_t end = 0;
        while (end < text.size() && (verbatim ? text[end] != L'\\' : !IsSeparator(text[end]))) ++end;
        *name = std::wstring(text.substr(0, end));
        text.remove_prefix(end);
        if (!text.empty()) text.remove_prefix(1);
    };
    next(&path->server);
    next(&path->share);
    if (!IsShareName(path->server) || !IsShareName(path->share)) return kErrorBadNetPath;
    path->onShare = true;
    path->verbatim = verbatim;
    if (verbatim) return text.empty() ? NO_ERROR : AddVerbatim(std::wstring(L"\\") + std::wstring(text), &path->names);
    AddNormalised(text, &path->names);
    return NO_ERROR;
}

// What a "\\.\" or "\\?\" path names when it is neither a drive nor a
// share: a device, and this machine has none.
DWORD NoSuchDevice(std::wstring_view name) {
    for (wchar_t c : name) {
        if (IsSeparator(c)) return ERROR_PATH_NOT_FOUND;
    }
    return ERROR_FILE_NOT_FOUND;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

struct CurrentFolderState {
    std::mutex lock;
    bool known = false;
    FullPath folder;
};

CurrentFolderState &CurrentState() {
    static CurrentFolderState *state = new CurrentFolderState;
    return *state;
}

DWORD Parse(std::wstring_view text, FullPath *path);

// The process's current folder: as set by SetCurrentDirectoryW; at the
// start, the Windows path of the host folder the process started in when
// that lies on the machine (a program started by CreateProcessW starts in
// its folder there), else C:\Windows\System32, where the spooler runs.
FullPath CurrentFolderPath() {
    CurrentFolderState &state = CurrentState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.known) {
        char buffer[PATH_MAX];
        std::wstring start;
        if (getcwd(buffer, sizeof buffer) != nullptr) start = WindowsPathOfHost(buffer);
        FullPath parsed;
        if (start.empty() || Parse(start, &parsed) != NO_ERROR) {
            parsed = FullPath{};
            AddNormalised(L"Windows\\System32", &parsed.names);
        }
        state.folder = parsed;
        state.known = true;
    }
    return state.folder;
}

// The full path of `text` by Windows' rules.
DWORD Parse(std::wstring_view text, FullPath *path) {
    *path = FullPath{};
    if (text.empty()) return ERROR_PATH_NOT_FOUND;
    if (text.size() >= 4 && text.substr(0, 4) == L"\\\\?\\") {
        // Verbatim: the rest is taken as it stands.
        std::wstring_view rest = text.substr(4);
        if (rest.size() >= 2 && IsDriveLetter(rest[0]) && rest[1] == L':' && (rest.size() == 2 || rest[2] == L'\\')) {
            path->drive = FoldChar(rest[0]);
            path->verbatim = true;
            return AddVerbatim(rest.substr(2), &path->names);
        }
        if (StartsWithNoCase(rest, L"UNC\\")) return ParseShare(rest.substr(4), true, path);
        return NoSuchDevice(rest);
    }
    if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1])) {
        std::wstring_view rest = text.substr(2);
        if (!rest.empty() && (rest[0] == L'.' || rest[0] == L'?') && (rest.size() == 1 || IsSeparator(rest[1]))) {
            // The device namespace: normalised, then a drive, a share or a device.
            rest.remove_prefix(rest.size() == 1 ? 1 : 2);
            if (rest.size() >= 2 && IsDriveLetter(rest[0]) && rest[1] == L':' &&
                (rest.size() == 2 || IsSeparator(rest[2]))) {
                path->drive = FoldChar(rest[0]);
                AddNormalised(rest.substr(2), &path->names);
                return NO_ERROR;
            }
            if (rest.size() >= 4 && StartsWithNoCase(rest, L"UNC") && IsSeparator(rest[3]))
                return ParseShare(rest.substr(4), false, path);
            return NoSuchDevice(rest);
        }
        return ParseShare(rest, false, path);
    }
    if (text.size() >= 2 && IsDriveLetter(text[0]) && text[1] == L':') {
        wchar_t drive = FoldChar(text[0]);
        if (text.size() == 2 || !IsSeparator(text[2])) {
            // Drive-relative: from the current folder when it is on that drive.
            FullPath current = CurrentFolderPath();
            if (!current.onShare && current.drive == drive) *path = current;
            path->verbatim = false;
        }
        path->drive = drive;
        AddNormalised(text.substr(2), &path->names);
        return NO_ERROR;
    }
    *path = CurrentFolderPath();
    path->verbatim = false;
    // Rooted: the root of the current folder's drive or share.
    if (IsSeparator(text[0])) path->names.clear();
    AddNormalised(text, &path->names);
    return NO_ERROR;
}

// The machine root with its own links followed, as host paths are compared.
const std::string &RealRoot();

// The host path with every link on it followed as far as it exists; below
// the first missing name the rest is kept as written. Empty for a loop.
std::string FollowLinks(const std::string &hostPath) {
    std::deque<std::string> pending;
    auto push = [&pending](const std::string &path, bool front) {
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            if (end > start) parts.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        if (front)
            pending.insert(pending.begin(), parts.begin(), parts.end());
        else
            pending.insert(pending.end(), parts.begin(), parts.end());
    };
    std::string resolved;
    if (hostPath.empty() || hostPath.front() != '/') {
        char buffer[PATH_MAX];
        if (getcwd(buffer, sizeof buffer) == nullptr) return {};
        push(buffer, false);
    }
    push(hostPath, false);
    bool missing = false;
    int hops = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            size_t slash = resolved.rfind('/');
            resolved.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        std::string candidate = resolved + "/" + name;
        struct stat info;
        if (missing || lstat(candidate.c_str(), &info) != 0) {
            missing = true;
            resolved = std::move(candidate);
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            resolved = std::move(candidate);
            continue;
        }
        if (++hops > kLinkHops) return {};
        char target[PATH_MAX];
        ssize_t length = readlink(candidate.c_str(), target, sizeof target - 1);
        if (length <= 0) return {};
        std::string text(target, static_cast<size_t>(length));
        if (text.front() == '/') resolved.clear();
        push(text, true);
    }
    return resolved.empty() ? std::string("/") : resolved;
}

const std::string &RealRoot() {
    static const std::string *root = new std::string(FollowLinks(MachineRoot()));
    return *root;
}

bool IsBelowRoot(const std::string &resolved) {
    const std::string &root = RealRoot();
    if (resolved.empty() || root.empty()) return false;
    return resolved == root || (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
                                resolved[root.size()] == '/');
}

// The name in `folder` that `component` stands for: the exact name when it
// exists, else the first (in sorted order, so the choice is stable) that
// differs only in case. Empty when there is none. *link (when given) says
// whether the name found is a link.
// `exactAbsent` says that a look just made found no exact name there, so
// that the folder's names alone decide.
std::string ResolveComponent(const std::string &folder, std::wstring_view component, bool *link = nullptr,
                             bool exactAbsent = false) {
    std::string exact = ToUtf8(component);
    struct stat info;
    if (link != nullptr) *link = false;
    if (!exactAbsent && lstat((folder + "/" + exact).c_str(), &info) == 0) {
        if (link != nullptr) *link = S_ISLNK(info.st_mode);
        return exact;
    }
    std::string best;
    if (!FindCaseVariant(folder, component, &best)) {
        DIR *directory = opendir(folder.c_str());
        if (directory == nullptr) return {};
        while (const dirent *entry = readdir(directory)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (IEquals(FromUtf8(name), component) && (best.empty() || name < best)) best = name;
        }
        closedir(directory);
    }
    if (link != nullptr && !best.empty())
        *link = lstat((folder + "/" + best).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    return best;
}

bool IsLink(const std::string &hostPath) {
    struct stat info;
    return lstat(hostPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Resolves `names` below the host folder `mapped`: existing names
// case-insensitively, the rest as written. A link among the folders on the
// way must lead to a place inside the machine.
DWORD MapNames(const std::vector<std::wstring> &names, std::string mapped, std::string *hostPath) {
    bool resolving = true;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string name;
        bool link = false;
        if (resolving) name = ResolveComponent(mapped, names[i], &link);
        // Below a name that does not exist, nothing exists.
        if (name.empty()) {
            resolving = false;
            name = ToUtf8(names[i]);
        }
        mapped += "/" + name;
        if (resolving && link && i + 1 < names.size() && !IsBelowRoot(FollowLinks(mapped))) return ERROR_ACCESS_DENIED;
    }
    if (names.empty()) mapped += "/";
    *hostPath = std::move(mapped);
    return NO_ERROR;
}

std::string NetworkFolder() { return MachineRoot() + "/network"; }

// Whether the machine root's own path holds no link: then a path below it
// that holds none either is where it says.
bool RootHasNoLinks() {
    static const bool none = RealRoot() == MachineRoot();
    return none;
}

// Hosts without openat2 (before Linux 5.6) take the look at each name.
std::atomic<bool> g_noOpenat2{false};

// open(2) through no link at all, the machine root's own path included;
// -1 when the path holds a link anywhere, or the host cannot tell.
int OpenThroughNoLink(const std::string &hostPath, int flags, mode_t mode) {
    if (g_noOpenat2.load(std::memory_order_relaxed)) return -1;
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = syscall(SYS_openat2, AT_FDCWD, hostPath.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR) continue;
        if (errno == ENOSYS) g_noOpenat2.store(true, std::memory_order_relaxed);
        return -1;
    }
}

// Whether `hostPath` names something that is there as written, through
// folders none of which is a link; its last name may be a link only where
// `lastMayBeLink` says so (a folder on the way to a name may not). *missing
// (when given) says that the look failed for want of the name (ENOENT).
bool ThereThroughNoLink(const std::string &hostPath, bool lastMayBeLink, bool *missing = nullptr) {
    const int fd = OpenThroughNoLink(hostPath, O_PATH | (lastMayBeLink ? O_NOFOLLOW : 0), 0);
    if (missing != nullptr) *missing = fd < 0 && errno == ENOENT && !g_noOpenat2.load(std::memory_order_relaxed);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// MapNames for the usual path on the drive: every name spelt as the folders
// hold it and no link on the way, which one look at the whole path (or at
// its folder, for a name to be made) tells. The answer is the one MapNames
// gives; false when the look cannot tell, and MapNames looks name by name.
// *absent says that the folder was there through no link and held no name
// the last one stands for.
bool MapNamesAtOnce(const std::vector<std::wstring> &names, const std::string &base, std::string *hostPath,
                    bool *absent) {
    *absent = false;
    if (!RootHasNoLinks()) return false;
    std::string mapped = base;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        mapped += '/';
        mapped += ToUtf8(names[i]);
    }
    if (names.empty()) {
        if (!ThereThroughNoLink(mapped, false)) return false;
        *hostPath = std::move(mapped) + "/";
        return true;
    }
    const std::string folder = mapped;
    // A folder whose names are kept answers for its last name at once, after
    // the look that its path holds no link.
    std::string kept;
    if (KeepsNamesOf(folder) && ThereThroughNoLink(folder, false) && FindCaseVariant(folder, names.back(), &kept)) {
        *absent = kept.empty();
        *hostPath = folder + "/" + (kept.empty() ? ToUtf8(names.back()) : kept);
        return true;
    }
    mapped += '/';
    mapped += ToUtf8(names.back());
    bool missing = false;
    if (ThereThroughNoLink(mapped, true, &missing)) {
        *hostPath = std::move(mapped);
        return true;
    }
    // The last name in another case, or not there yet: looked for in its
    // folder as MapNames does, where no link can lead the answer out.
    if (!ThereThroughNoLink(folder, false)) return false;
    std::string name = ResolveComponent(folder, names.back(), nullptr, missing);
    if (name.empty()) {
        *absent = missing;
        name = ToUtf8(names.back());
    }
    *hostPath = folder + "/" + name;
    return true;
}

}  // namespace

namespace {

bool MapPathFinding(std::wstring_view windowsPath, std::string *hostPath, DWORD *error, size_t limit, DWORD tooLong,
                    bool *absent) {
    *absent = false;
    DWORD ignored = 0;
    if (error == nullptr) error = &ignored;
    FullPath path;
    if ((*error = Parse(windowsPath, &path)) != NO_ERROR) return false;
    // Without "\\?\", Windows takes paths shorter than the call's limit only.
    if (!path.verbatim && limit != kNoPathLimit && TextOf(path).size() + 1 > limit) {
        *error = tooLong;
        return false;
    }
    if (path.verbatim && TextOf(path).size() > kVerbatimPathLimit) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    for (const std::wstring &name : path.names) {
        if (HasInvalidNameCharacter(name)) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
        if (name.size() > kNameLimit) {
            *error = ERROR_FILENAME_EXCED_RANGE;
            return false;
        }
    }
    std::string base;
    if (path.onShare) {
        // The network is a folder of the machine: a share is there or it is not.
        std::string folder = NetworkFolder();
        for (const std::wstring &name : {path.server, path.share}) {
            std::string found = ResolveComponent(folder, name);
            if (found.empty()) {
                *error = kErrorBadNetPath;
                return false;
            }
            folder += "/" + found;
        }
        struct stat info;
        if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            *error = kErrorBadNetPath;
            return false;
        }
        base = std::move(folder);
    } else if (path.drive == L'C') {
        base = MachineRoot() + "/drive_c";
        std::string mapped;
        if (MapNamesAtOnce(path.names, base, &mapped, absent)) {
            if (hostPath != nullptr) *hostPath = std::move(mapped);
            return true;
        }
    } else {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // The drive's or the share's own folders may be links too (the root's
    // own path is the user's choice and is not looked at).
    bool linked = IsLink(base);
    for (std::string folder = base; !linked && folder.size() > MachineRoot().size() + 1;
         folder.erase(folder.rfind('/')))
        linked = IsLink(folder);
    if (linked && !IsBelowRoot(FollowLinks(base))) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    std::string mapped;
    if ((*error = MapNames(path.names, std::move(base), &mapped)) != NO_ERROR) return false;
    if (hostPath != nullptr) *hostPath = std::move(mapped);
    return true;
}

}  // namespace

bool MapPath(std::wstring_view windowsPath, std::string *hostPath, DWORD *error, size_t limit, DWORD tooLong) {
    bool absent = false;
    return MapPathFinding(windowsPath, hostPath, error, limit, tooLong, &absent);
}

bool MapPathNotingAbsence(std::wstring_view windowsPath, std::string *hostPath, DWORD *error, bool *absent) {
    return MapPathFinding(windowsPath, hostPath, error, MAX_PATH, ERROR_PATH_NOT_FOUND, absent);
}

bool FullWindowsPath(std::wstring_view windowsPath, std::wstring *fullPath, DWORD *error) {
    FullPath path;
    DWORD failure = Parse(windowsPath, &path);
    if (error != nullptr) *error = failure;
    if (failure != NO_ERROR) return false;
    if (fullPath != nullptr) *fullPath = TextOf(path);
    return true;
}

bool SplitWindowsPath(std::wstring_view windowsPath, std::wstring *drive, std::wstring *rest) {
    bool absolute = windowsPath.size() >= 3 && IsDriveLetter(windowsPath[0]) && windowsPath[1] == L':' &&
                    IsSeparator(windowsPath[2]);
    bool verbatimDrive = windowsPath.size() >= 7 && windowsPath.substr(0, 4) == L"\\\\?\\" &&
                         IsDriveLetter(windowsPath[4]) && windowsPath[5] == L':' && windowsPath[6] == L'\\';
    FullPath path;
    if ((!absolute && !verbatimDrive) || Parse(windowsPath, &path) != NO_ERROR) return false;
    if (drive != nullptr) *drive = std::wstring{path.drive, L':'};
    if (rest != nullptr) {
        rest->clear();
        for (const std::wstring &name : path.names) {
            if (!rest->empty()) rest->push_back(L'\\');
            *rest += name;
        }
    }
    return true;
}

bool IsProtectedPath(std::wstring_view windowsPath) {
    FullPath path;
    if (Parse(windowsPath, &path) != NO_ERROR || path.onShare || path.drive != L'C' || path.names.empty()) return false;
    return IEquals(path.names.front(), L"Program Files") || IEquals(path.names.front(), L"Windows");
}

DWORD CheckLinkAtPath(const std::string &hostPath) {
    if (!IsLink(hostPath)) return NO_ERROR;
    return IsBelowRoot(FollowLinks(hostPath)) ? NO_ERROR : ERROR_ACCESS_DENIED;
}

int OpenInsideMachine(const std::string &hostPath, int flags, mode_t mode, bool *outside) {
    *outside = false;
    // A path of the machine through no link at all is inside it as written:
    // the root's path is whole, normalised and free of links, and MapPath
    // adds names only.
    const std::string &root = MachineRoot();
    if (RootHasNoLinks() && hostPath.size() > root.size() && hostPath.compare(0, root.size(), root) == 0 &&
        hostPath[root.size()] == '/') {
        const int fd = OpenThroughNoLink(hostPath, flags, mode);
        if (fd >= 0) return fd;
    }
    const int fd = ::open(hostPath.c_str(), flags, mode);
    if (fd < 0 || DescriptorInsideMachine(fd)) return fd;
    close(fd);
    *outside = true;
    return -1;
}

bool DescriptorInsideMachine(int fd) {
    char target[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    return IsBelowRoot(std::string(target, static_cast<size_t>(length)));
}

std::wstring WindowsPathOfHost(const std::string &hostPath) {
    for (const std::string &root : {MachineRoot(), RealRoot()}) {
        auto below = [&hostPath](const std::string &folder) {
            return hostPath.compare(0, folder.size(), folder) == 0 &&
                   (hostPath.size() == folder.size() || hostPath[folder.size()] == '/');
        };
        std::string drive = root + "/drive_c";
        std::string network = root + "/network";
        std::wstring rest;
        std::wstring path;
        if (below(drive)) {
            rest = FromUtf8(hostPath.substr(drive.size()));
            path = L"C:";
        } else if (below(network)) {
            rest = FromUtf8(hostPath.substr(network.size()));
            path = L"\\";
        } else {
            continue;
        }
        for (wchar_t &c : rest) {
            if (c == L'/') c = L'\\';
        }
        path += rest;
        if (path == L"C:") path += L'\\';
        // A share's path names at least its server and its share.
        if (path.front() == L'\\' && std::count(path.begin(), path.end(), L'\\') < 3) return {};
        return path;
    }
    return {};
}

std::wstring CurrentFolder() { return TextOf(CurrentFolderPath()); }

}  // namespace kvp

// The process's current folder, as Windows keeps it: a full path on the
// machine, without a trailing separator except at a drive's root.
DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) try {
    KVP_ENTRY(GetCurrentDirectoryW);
    std::wstring folder = kvp::CurrentFolder();
    if (lpBuffer == nullptr || nBufferLength < folder.size() + 1) return static_cast<DWORD>(folder.size() + 1);
    kvp::CopyOut(folder, lpBuffer, nBufferLength);
    return static_cast<DWORD>(folder.size());
} catch (...) {
    return kvp::CaughtLastError(0);
}

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName) try {
    KVP_ENTRY(SetCurrentDirectoryW);
    if (lpPathName == nullptr) return kvp::Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::string hostPath;
    DWORD error = 0;
    // The current folder takes MAX_PATH less the room for a separator.
    if (!kvp::MapPath(lpPathName, &hostPath, &error, MAX_PATH - 1, ERROR_FILENAME_EXCED_RANGE)) {
        return kvp::Fail(error, FALSE);
    }
    if ((error = kvp::CheckLinkAtPath(hostPath)) != NO_ERROR) return kvp::Fail(error, FALSE);
    struct stat info;
    if (stat(hostPath.c_str(), &info) != 0) {
        return kvp::Fail(errno == ENOENT ? kvp::MissingPathError(hostPath) : kvp::ErrnoToWin32(errno), FALSE);
    }
    if (!S_ISDIR(info.st_mode)) return kvp::Fail(ERROR_DIRECTORY, FALSE);
    kvp::FullPath path;
    kvp::Parse(lpPathName, &path);
    path.verbatim = false;
    kvp::CurrentFolderState &state = kvp::CurrentState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.folder = path;
    state.known = true;
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}
