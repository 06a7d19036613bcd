// Where the loader looks for a module named without a path and for the
// modules that a loaded module imports: the Windows search order, worked out
// from the load's flags, and the imports an ELF module names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "../win32.h"

namespace kvp {

// The flags of LoadLibraryExW that change where modules are searched.
inline constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                      LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                      LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
// The flags that map a module as data: nothing of it runs, nothing it
// imports is loaded.
inline constexpr DWORD kDataFileFlags = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                                        LOAD_LIBRARY_AS_IMAGE_RESOURCE;

// Whether LoadLibraryExW accepts these flags for this name: known flags
// only, no LOAD_WITH_ALTERED_SEARCH_PATH together with a
// LOAD_LIBRARY_SEARCH_* flag, and LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR only with
// a full path.
bool LoadFlagsValid(std::wstring_view name, DWORD flags);

// True for a name that holds no folder: the loader searches for it.
bool IsBareModuleName(std::wstring_view name);

// The folders searched, in order, for the module `name` and for the modules
// it imports. Without a LOAD_LIBRARY_SEARCH_* flag that is the standard
// order: the program's folder (the module's own folder instead with
// LOAD_WITH_ALTERED_SEARCH_PATH and a full path), the system folder, the
// 16-bit system folder, the Windows folder, the current folder, then each
// folder of the process's Windows PATH as it stands now. With
// LOAD_LIBRARY_SEARCH_* flags only the folders they name are searched, in
// the order: the module's folder, the program's folder, the system folder
// (this layer has no AddDllDirectory folders).
std::vector<std::wstring> ModuleSearchFolders(std::wstring_view name, DWORD flags);

// `file` in `folder`, joined by one backslash (or slash, for a host folder).
std::wstring InFolder(const std::wstring &folder, std::wstring_view file);

// The names of the Windows modules that the ELF module at hostPath imports:
// its DT_NEEDED entries other than the host's own shared objects ("*.so",
// "*.so.N"), in the order it names them. Empty for a file that is not a
// well-formed 64-bit ELF module (the load itself then refuses it).
std::vector<std::wstring> WindowsImportsOf(const std::string &hostPath);

}  // namespace kvp
