// Modules: a ".dll" here is an ELF shared object, opened with dlopen. As the
// Windows loader does, the layer keeps one load count per module file, calls
// the module's own DllMain on the first load and the last free (or at the
// process's end), and GetProcAddress finds only what the module itself
// defines. The Windows modules that a module imports (its DT_NEEDED entries
// other than the host's own libraries) are found in the Windows search order
// and loaded first, by their full paths, never through the host loader's
// own search.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../win32.h"
#include "environment.h"
#include "entry.h"
#include "machine.h"
#include "module_image.h"
#include "module_search.h"
#include "paths.h"
#include "text.h"

namespace {

using DllEntry = BOOL(WINAPI *)(HINSTANCE, DWORD, LPVOID);

struct Module {
    HMODULE handle = nullptr;  // the module's base address, as on Windows
    void *library = nullptr;   // dlopen's handle
    const link_map *map = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    std::wstring path;  // as the module was found: its Windows path, or the host path
    std::string hostPath;
    std::string openedAs;  // the path dlopen was given
    long references = 0;
    DllEntry entry = nullptr;
    std::vector<HMODULE> dependencies;  // the modules it imports, one reference each
};

// A module file mapped as data (LOAD_LIBRARY_AS_DATAFILE and its kin): its
// bytes only. Its handle is the mapping's address with a low bit set, so it
// is never mistaken for a loaded module.
struct DataFile {
    HMODULE handle = nullptr;
    void *base = nullptr;
    size_t size = 0;
};

// The loader lock: taken around loads, frees and DllMain calls, and
// recursive, so that a DllMain may load or free modules itself.
struct Loader {
    std::recursive_mutex lock;
    std::vector<Module> modules;  // in order of loading
    std::vector<DataFile> dataFiles;
    int depth = 0;  // imports being loaded, nested
};

// Never destroyed: the process-exit detach runs after static destructors
// of modules loaded earlier have been queued.
Loader &TheLoader() {
    static Loader *loader = new Loader;
    return *loader;
}

Module *FindByHandle(Loader &loader, HMODULE handle) {
    for (Module &module : loader.modules) {
        if (module.handle == handle) return &module;
    }
    return nullptr;
}

std::wstring FileNameOf(std::wstring_view path);

// The first loaded module of that file name (compared as Windows does,
// without regard to case).
Module *FindByName(Loader &loader, std::wstring_view fileName) {
    for (Module &module : loader.modules) {
        if (kvp::IEquals(FileNameOf(module.path), fileName)) return &module;
    }
    return nullptr;
}

Module *FindByFile(Loader &loader, dev_t device, ino_t inode) {
    for (Module &module : loader.modules) {
        if (module.device == device && module.inode == inode) return &module;
    }
    return nullptr;
}

// The object that defines the symbol at `address`.
const link_map *OwnerOf(const void *address) {
    Dl_info info;
    link_map *map = nullptr;
    if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0)
        return nullptr;
    return map;
}

// A symbol of `library` that `map` itself defines (not one of its dependencies).
void *OwnSymbol(void *library, const link_map *map, const char *name) {
    dlerror();
    void *symbol = dlsym(library, name);
    if (symbol == nullptr || OwnerOf(symbol) != map) return nullptr;
    return symbol;
}

// Where the module is mapped: the start of its first mapping.
HMODULE BaseOf(const link_map *map) {
    Dl_info info;
    if (map->l_ld != nullptr && dladdr(map->l_ld, &info) != 0 && info.dli_fbase != nullptr)
        return static_cast<HMODULE>(info.dli_fbase);
    return reinterpret_cast<HMODULE>(map->l_addr);
}

bool IsFile(const std::string &hostPath, struct stat *info) {
    return stat(hostPath.c_str(), info) == 0 && S_ISREG(info->st_mode);
}

std::wstring FileNameOf(std::wstring_view path) {
    size_t slash = path.find_last_of(L"\\/");
    return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

// A bare name gets ".dll" unless it has an extension (or ends in a dot,
// which means "no extension").
std::wstring WithDefaultExtension(std::wstring name) {
    if (!name.empty() && name.back() == L'.') {
        name.pop_back();
        return name;
    }
    if (FileNameOf(name).find(L'.') == std::wstring::npos) name += L".dll";
    return name;
}

// A module path that names its folder ("C:\\x.dll", "\\\\srv\\share\\x.dll",
// "sub\\x.dll", "\\\\?\\C:\\x.dll"), mapped onto the machine as every file call
// maps it: *found is its full Windows path. *error says why it is not a module file.
bool MapModulePath(std::wstring_view name, std::wstring *found, std::string *hostPath, DWORD *error) {
    struct stat info;
    if (!kvp::FullWindowsPath(name, found, error) || !kvp::MapPath(name, hostPath, error)) return false;
    if ((*error = kvp::CheckLinkAtPath(*hostPath)) != NO_ERROR) return false;
    *error = ERROR_MOD_NOT_FOUND;
    return IsFile(*hostPath, &info);
}

bool NamesFolder(std::wstring_view name) { return name.find_first_of(L"\\/:") != std::wstring_view::npos; }

// Finds a module file the way this layer's loader does: paths mapped onto
// the machine, and bare names in the folders of the System32 folder, the
// Windows folder and the process's PATH.
bool LocateModule(std::wstring_view name, std::wstring *found, std::string *hostPath, DWORD *error) {
    *error = ERROR_MOD_NOT_FOUND;
    if (NamesFolder(name)) return MapModulePath(name, found, hostPath, error);
    std::vector<std::wstring> folders = {kvp::kSystemFolder, kvp::kWindowsFolder};
    std::wstring path;
    if (kvp::GetEnvironmentValue(L"PATH", &path)) {
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find(L';', start);
            if (end == std::wstring::npos) end = path.size();
            if (end > start) folders.push_back(path.substr(start, end - start));
            start = end + 1;
        }
    }
    std::wstring file = WithDefaultExtension(std::wstring(name));
    for (std::wstring folder : folders) {
        if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
        std::wstring candidate = folder + file;
        DWORD ignored = 0;
        if (MapModulePath(candidate, found, hostPath, &ignored)) return true;
    }
    return false;
}

// What a failed dlopen means in Windows terms: a file that is not a module of
// this machine's kind, or one whose dependencies cannot be found.
DWORD LoadError(const char *message) {
    std::string text = message == nullptr ? "" : message;
    for (const char *badFormat : {"invalid ELF header", "wrong ELF class", "ELF file",
                                  "position-independent executable", "file too short", "not a dynamic"}) {
        if (text.find(badFormat) != std::string::npos) return ERROR_BAD_EXE_FORMAT;
    }
    return ERROR_MOD_NOT_FOUND;
}

// dlopen hands back an object it already has when it is given the same path
// again, even when the file at that path was replaced since. A file that is
// not loaded yet is therefore opened under a spelling of its path that no
// loaded module was opened with ("dir/./file", "dir/././file", ...), so that a
// replaced file is loaded anew while its old copy stays loaded.
std::string UnusedSpelling(const Loader &loader, const std::string &hostPath) {
    auto used = [&loader](const std::string &spelling) {
        for (const Module &module : loader.modules) {
            if (module.openedAs == spelling) return true;
        }
        return false;
    };
    std::string spelling = hostPath;
    size_t fileName = hostPath.rfind('/') + 1;
    while (used(spelling)) spelling.insert(fileName, "./");
    return spelling;
}

BOOL CallEntry(const Module &module, DWORD reason, LPVOID reserved) {
    if (module.entry == nullptr) return TRUE;
    try {
        return module.entry(module.handle, reason, reserved);
    } catch (...) {
        return FALSE;
    }
}

void ReleaseLocked(Loader &loader, HMODULE handle);

void UnloadLocked(Loader &loader, HMODULE handle, LPVOID reserved, bool close) {
    Module *module = FindByHandle(loader, handle);
    if (module == nullptr) return;
    Module leaving = *module;
    // Out of the table first, so that the module's DllMain sees itself gone
    // and a load from inside it starts afresh.
    loader.modules.erase(loader.modules.begin() + (module - loader.modules.data()));
    CallEntry(leaving, DLL_PROCESS_DETACH, reserved);
    if (!close) return;
    dlclose(leaving.library);
    // What it imported goes after it, the last import first.
    for (auto it = leaving.dependencies.rbegin(); it != leaving.dependencies.rend(); ++it) ReleaseLocked(loader, *it);
}

// One reference less; the module is unloaded with its last.
void ReleaseLocked(Loader &loader, HMODULE handle) {
    Module *module = FindByHandle(loader, handle);
    if (module == nullptr) return;
    if (--module->references > 0) return;
    UnloadLocked(loader, handle, nullptr, true);
}

// At the process's end every module still loaded is detached, the last
// loaded first, with a non-null reserved argument as Windows passes then.
// Modules stay mapped: their own exit-time destructors come after.
void DetachAtExit() {
    Loader &loader = TheLoader();
    std::lock_guard<std::recursive_mutex> guard(loader.lock);
    while (!loader.modules.empty()) {
        UnloadLocked(loader, loader.modules.back().handle, reinterpret_cast<LPVOID>(1), false);
    }
}

HMODULE ProgramHandle() {
    static HMODULE program = [] {
        void *self = dlopen(nullptr, RTLD_NOW);
        link_map *map = nullptr;
        if (self == nullptr || dlinfo(self, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return HMODULE{};
        return BaseOf(map);
    }();
    return program;
}

}  // namespace

namespace {

// Loads from here nest at most this deep through imports: a chain of
// modules that import one another without end is refused, not followed.
constexpr int kDeepestImports = 64;

HMODULE LoadFileLocked(Loader &loader, const std::wstring &path, const std::string &hostPath,
                       const std::vector<std::wstring> &folders, DWORD flags, DWORD *error);

// One import of a module being loaded: a loaded module of that name serves,
// as on Windows, wherever it was loaded from; otherwise the first folder of
// the search that holds the file. One reference more either way.
HMODULE LoadImportLocked(Loader &loader, const std::wstring &name, const std::vector<std::wstring> &folders,
                         DWORD flags, DWORD *error) {
    if (Module *loaded = FindByName(loader, name)) {
        ++loaded->references;
        return loaded->handle;
    }
    for (const std::wstring &folder : folders) {
        std::wstring candidate = kvp::InFolder(folder, name);
        std::wstring path;
        std::string hostPath;
        DWORD ignored = 0;
        if (!LocateModule(candidate, &path, &hostPath, &ignored)) continue;
        return LoadFileLocked(loader, path, hostPath, folders, flags, error);
    }
    *error = ERROR_MOD_NOT_FOUND;
    return nullptr;
}

// Loads the Windows modules that the file imports, before the file itself,
// so that the host loader finds each of them loaded under the name the file
// asks for. All or none: on a failure those loaded so far are released.
bool LoadImportsLocked(Loader &loader, const std::string &hostPath, const std::vector<std::wstring> &folders,
                       DWORD flags, std::vector<HMODULE> *dependencies, DWORD *error) {
    if (loader.depth >= kDeepestImports) {
        *error = ERROR_MOD_NOT_FOUND;
        return false;
    }
    ++loader.depth;
    bool loaded = true;
    for (const std::wstring &name : kvp::WindowsImportsOf(hostPath)) {
        HMODULE dependency = LoadImportLocked(loader, name, folders, flags, error);
        if (dependency == nullptr) {
            loaded = false;
            break;
        }
        dependencies->push_back(dependency);
    }
    --loader.depth;
    if (!loaded) {
        for (auto it = dependencies->rbegin(); it != dependencies->rend(); ++it) ReleaseLocked(loader, *it);
        dependencies->clear();
    }
    return loaded;
}

HMODULE LoadFileLocked(Loader &loader, const std::wstring &path, const std::string &hostPath,
                       const std::vector<std::wstring> &folders, DWORD flags, DWORD *error) {
    struct stat info;
    if (stat(hostPath.c_str(), &info) != 0) {
        *error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    if (Module *loaded = FindByFile(loader, info.st_dev, info.st_ino)) {
        ++loaded->references;
        return loaded->handle;
    }
    if ((*error = kvp::CheckModuleImage(hostPath)) != NO_ERROR) {
        return nullptr;
    }
    std::vector<HMODULE> dependencies;
    if (!LoadImportsLocked(loader, hostPath, folders, flags, &dependencies, error)) return nullptr;
    auto releaseDependencies = [&loader, &dependencies] {
        for (auto it = dependencies.rbegin(); it != dependencies.rend(); ++it) ReleaseLocked(loader, *it);
    };

    std::string openedAs = UnusedSpelling(loader, hostPath);
    void *library = dlopen(openedAs.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        *error = LoadError(dlerror());
        releaseDependencies();
        return nullptr;
    }
    link_map *map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        dlclose(library);
        releaseDependencies();
        *error = ERROR_BAD_EXE_FORMAT;
        return nullptr;
    }

    Module module;
    module.library = library;
    module.map = map;
    module.handle = BaseOf(map);
    module.device = info.st_dev;
    module.inode = info.st_ino;
    module.path = path;
    module.hostPath = hostPath;
    module.openedAs = openedAs;
    module.references = 1;
    // DONT_RESOLVE_DLL_REFERENCES: the module is mapped without its entry
    // point being called (its imports are still loaded: the host loader
    // binds them).
    if ((flags & DONT_RESOLVE_DLL_REFERENCES) == 0)
        module.entry = reinterpret_cast<DllEntry>(OwnSymbol(library, map, "DllMain"));
    module.dependencies = dependencies;
    loader.modules.push_back(module);

    // Queued after this module's own exit-time destructors, so it runs
    // before them: DllMain sees its module whole at the process's end.
    std::atexit(DetachAtExit);

    if (!CallEntry(module, DLL_PROCESS_ATTACH, nullptr)) {
        // A refused attach is followed by a detach and the unload, and the
        // release of what it imported.
        UnloadLocked(loader, module.handle, nullptr, true);
        *error = ERROR_DLL_INIT_FAILED;
        return nullptr;
    }
    return module.handle;
}

// A module file mapped as data: its bytes, read-only; nothing of it runs and
// nothing it imports is loaded.
HMODULE MapDataFileLocked(Loader &loader, const std::string &hostPath, DWORD flags, DWORD *error) {
    int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) close(fd);
        *error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    size_t size = static_cast<size_t>(info.st_size);
    void *base = size == 0 ? MAP_FAILED : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (base == MAP_FAILED) {
        *error = size == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // As Windows marks them: the low bit for a data file, the second bit
    // for an image resource mapping.
    uintptr_t mark = (flags & LOAD_LIBRARY_AS_IMAGE_RESOURCE) ? 2 : 1;
    DataFile data;
    data.handle = reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(base) | mark);
    data.base = base;
    data.size = size;
    loader.dataFiles.push_back(data);
    return data.handle;
}

bool UnmapDataFileLocked(Loader &loader, HMODULE handle) {
    for (auto it = loader.dataFiles.begin(); it != loader.dataFiles.end(); ++it) {
        if (it->handle != handle) continue;
        munmap(it->base, it->size);
        loader.dataFiles.erase(it);
        return true;
    }
    return false;
}

// LoadLibraryW and LoadLibraryExW: finds the module (a bare name through the
// search order, after the modules already loaded under that name), then
// loads it with its imports, searched in the same order.
HMODULE LoadModule(LPCWSTR name, DWORD flags) {
    if (name == nullptr || *name == L'\0' || !kvp::LoadFlagsValid(name, flags)) {
        return kvp::Fail(ERROR_INVALID_PARAMETER, nullptr);
    }
    const bool asData = (flags & kvp::kDataFileFlags) != 0;
    std::vector<std::wstring> folders = kvp::ModuleSearchFolders(name, flags);

    Loader &loader = TheLoader();
    std::lock_guard<std::recursive_mutex> guard(loader.lock);
    std::wstring path;
    std::string hostPath;
    bool found = false;
    DWORD missing = ERROR_MOD_NOT_FOUND;
    if (kvp::IsBareModuleName(name)) {
        std::wstring file = WithDefaultExtension(name);
        if (Module *loaded = asData ? nullptr : FindByName(loader, file)) {
            ++loaded->references;
            return loaded->handle;
        }
        for (const std::wstring &folder : folders) {
            if ((found = LocateModule(kvp::InFolder(folder, file), &path, &hostPath, &missing))) break;
        }
        missing = ERROR_MOD_NOT_FOUND;
    } else {
        found = LocateModule(name, &path, &hostPath, &missing);
    }
    if (!found) {
        // A data file is opened as a file, and is missing as one; a path that
        // leads out of the machine or to a share that is not there says so.
        if (missing != ERROR_ACCESS_DENIED && missing != ERROR_BAD_NETPATH)
            missing = asData ? ERROR_FILE_NOT_FOUND : ERROR_MOD_NOT_FOUND;
        return kvp::Fail(missing, nullptr);
    }
    DWORD error = ERROR_MOD_NOT_FOUND;
    HMODULE module = asData ? MapDataFileLocked(loader, hostPath, flags, &error)
                            : LoadFileLocked(loader, path, hostPath, folders, flags, &error);
    if (module == nullptr) SetLastError(error);
    return module;
}

}  // namespace

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) try {
    KVP_ENTRY(LoadLibraryW);
    return LoadModule(lpLibFileName, 0);
} catch (...) {
    return kvp::CaughtLastError(nullptr);
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) try {
    KVP_ENTRY(LoadLibraryExW);
    if (hFile != nullptr) return kvp::Fail(ERROR_INVALID_PARAMETER, nullptr);
    return LoadModule(lpLibFileName, dwFlags);
} catch (...) {
    return kvp::CaughtLastError(nullptr);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) try {
    KVP_ENTRY(FreeLibrary);
    Loader &loader = TheLoader();
    std::lock_guard<std::recursive_mutex> guard(loader.lock);
    if (UnmapDataFileLocked(loader, hLibModule)) return TRUE;
    Module *module = FindByHandle(loader, hLibModule);
    if (module == nullptr) return kvp::Fail(ERROR_INVALID_HANDLE, FALSE);
    ReleaseLocked(loader, hLibModule);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) try {
    KVP_ENTRY(GetProcAddress);
    // Ordinals are not kept by this loader.
    if (lpProcName == nullptr || reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        return kvp::Fail(ERROR_PROC_NOT_FOUND, nullptr);
    }
    void *symbol = nullptr;
    if (hModule == nullptr || hModule == ProgramHandle()) {
        void *self = dlopen(nullptr, RTLD_NOW);
        link_map *map = nullptr;
        if (self != nullptr && dlinfo(self, RTLD_DI_LINKMAP, &map) == 0) symbol = OwnSymbol(self, map, lpProcName);
    } else {
        Loader &loader = TheLoader();
        std::lock_guard<std::recursive_mutex> guard(loader.lock);
        Module *module = FindByHandle(loader, hModule);
        if (module == nullptr) return kvp::Fail(ERROR_INVALID_HANDLE, nullptr);
        symbol = OwnSymbol(module->library, module->map, lpProcName);
    }
    if (symbol == nullptr) return kvp::Fail(ERROR_PROC_NOT_FOUND, nullptr);
    return reinterpret_cast<FARPROC>(symbol);
} catch (...) {
    return kvp::CaughtLastError(nullptr);
}

// A loaded module by its path or its file name (".dll" assumed without an
// extension); no reference is added.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) try {
    KVP_ENTRY(GetModuleHandleW);
    if (lpModuleName == nullptr) return ProgramHandle();
    std::wstring wanted = WithDefaultExtension(lpModuleName);
    bool byName = wanted.find_first_of(L"\\/") == std::wstring::npos;
    std::string hostPath;
    struct stat info;
    bool byFile = false;
    if (!byName) {
        DWORD error = 0;
        byFile = kvp::MapPath(wanted, &hostPath, &error) && stat(hostPath.c_str(), &info) == 0;
    }
    Loader &loader = TheLoader();
    std::lock_guard<std::recursive_mutex> guard(loader.lock);
    for (const Module &module : loader.modules) {
        if (byName && kvp::IEquals(FileNameOf(module.path), wanted)) return module.handle;
        if (byFile && module.device == info.st_dev && module.inode == info.st_ino) return module.handle;
    }
    return kvp::Fail(ERROR_MOD_NOT_FOUND, nullptr);
} catch (...) {
    return kvp::CaughtLastError(nullptr);
}

// The module's path (NULL: the program's). When the buffer is too small the
// path is cut to fit with its terminator, and the size is returned with
// ERROR_INSUFFICIENT_BUFFER.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) try {
    KVP_ENTRY(GetModuleFileNameW);
    std::wstring path;
    if (hModule == nullptr || hModule == ProgramHandle()) {
        path = kvp::ProgramPath();
    } else {
        Loader &loader = TheLoader();
        std::lock_guard<std::recursive_mutex> guard(loader.lock);
        Module *module = FindByHandle(loader, hModule);
        if (module == nullptr) return kvp::Fail(ERROR_MOD_NOT_FOUND, 0);
        path = module->path;
    }
    if (lpFilename == nullptr || nSize == 0) return kvp::Fail(ERROR_INSUFFICIENT_BUFFER, 0);
    if (path.size() + 1 > nSize) {
        path.copy(lpFilename, nSize - 1);
        lpFilename[nSize - 1] = L'\0';
        return kvp::Fail(ERROR_INSUFFICIENT_BUFFER, nSize);
    }
    kvp::CopyOut(path, lpFilename, nSize);
    return static_cast<DWORD>(path.size());
} catch (...) {
    return kvp::CaughtLastError(0);
}
