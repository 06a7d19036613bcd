// The shell's special folders (SHGetSpecialFolderPathW, SHGetFolderPathW):
// the folders of a 64-bit Windows machine by CSIDL, the caller's own under its
// profile, C:\Users\<user name>. They are folders every Windows machine has,
// so one that the machine lacks yet is made when asked for.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "../win32.h"
#include "environment.h"
#include "entry.h"
#include "machine.h"
#include "text.h"

namespace {

// The caller's user name as Windows gives it in USERNAME; the host's for a
// process whose Windows environment has none. A name that could leave the
// Users folder is not one.
std::wstring UserName() {
    std::wstring name;
    if (!kvp::GetEnvironmentValue(L"USERNAME", &name) || name.empty()) {
        const char *host = std::getenv("USER");
        name = host != nullptr ? kvp::FromUtf8(host) : L"";
    }
    if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"\\/:") != std::wstring::npos)
        name = L"User";
    return name;
}

std::wstring Profile() { return L"C:\\Users\\" + UserName(); }

// The folder of a CSIDL value (its flags taken off); empty for a value
// this machine has no folder for.
std::wstring SpecialFolder(int csidl) {
    switch (csidl) {
        case CSIDL_DESKTOP:
        case CSIDL_DESKTOPDIRECTORY: return Profile() + L"\\Desktop";
        case CSIDL_PERSONAL: return Profile() + L"\\Documents";
        case CSIDL_FONTS: return std::wstring(kvp::kWindowsFolder) + L"\\Fonts";
        case CSIDL_TEMPLATES: return Profile() + L"\\AppData\\Roaming\\Microsoft\\Windows\\Templates";
        case CSIDL_APPDATA: return Profile() + L"\\AppData\\Roaming";
        case CSIDL_PRINTHOOD: return Profile() + L"\\AppData\\Roaming\\Microsoft\\Windows\\Printer Shortcuts";
        case CSIDL_LOCAL_APPDATA: return Profile() + L"\\AppData\\Local";
        case CSIDL_COMMON_APPDATA: return L"C:\\ProgramData";
        case CSIDL_WINDOWS: return kvp::kWindowsFolder;
        case CSIDL_SYSTEM: return kvp::kSystemFolder;
        case CSIDL_PROGRAM_FILES: return kvp::kProgramFiles;
        case CSIDL_PROFILE: return Profile();
        case CSIDL_SYSTEMX86: return std::wstring(kvp::kWindowsFolder) + L"\\SysWOW64";
        case CSIDL_PROGRAM_FILESX86: return L"C:\\Program Files (x86)";
        case CSIDL_PROGRAM_FILES_COMMON: return L"C:\\Program Files\\Common Files";
        case CSIDL_PROGRAM_FILES_COMMONX86: return L"C:\\Program Files (x86)\\Common Files";
        case CSIDL_COMMON_TEMPLATES: return L"C:\\ProgramData\\Microsoft\\Windows\\Templates";
        case CSIDL_COMMON_DOCUMENTS: return L"C:\\Users\\Public\\Documents";
        default: return {};
    }
}

// The folder on the machine, made with every level it lacks.
DWORD MakeFolder(const std::wstring &folder) {
    std::string hostPath;
    DWORD error = ERROR_PATH_NOT_FOUND;
    if (!kvp::MapPath(folder, &hostPath, &error)) return error;
    struct stat info {};
    if (stat(hostPath.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? ERROR_SUCCESS : ERROR_FILE_EXISTS;
    size_t at = kvp::MachineRoot().size() + 1;
    while (at != std::string::npos) {
        at = hostPath.find('/', at + 1);
        std::string level = hostPath.substr(0, at);
        if (mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) return kvp::ErrnoToWin32(errno);
    }
    return ERROR_SUCCESS;
}

// The folder of csidl (CSIDL_FLAG_* bits allowed) into a MAX_PATH buffer.
DWORD FolderPath(int csidl, LPWSTR path) {
    std::wstring folder = SpecialFolder(csidl & ~CSIDL_FLAG_MASK);
    if (folder.empty()) return ERROR_INVALID_PARAMETER;
    if (!(csidl & CSIDL_FLAG_DONT_VERIFY)) {
        if (DWORD error = MakeFolder(folder)) return error;
    }
    if (!kvp::CopyOut(folder, path, MAX_PATH)) return ERROR_FILENAME_EXCED_RANGE;
    return ERROR_SUCCESS;
}

}  // namespace

BOOL WINAPI SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate) try {
    KVP_ENTRY(SHGetSpecialFolderPathW);
    if (pszPath == nullptr) return kvp::Fail(ERROR_INVALID_PARAMETER, FALSE);
    DWORD error = FolderPath(csidl & ~CSIDL_FLAG_DONT_VERIFY, pszPath);
    if (error == ERROR_SUCCESS) return TRUE;
    pszPath[0] = L'\0';
    return kvp::Fail(error, FALSE);
} catch (...) {
    if (pszPath != nullptr) pszPath[0] = L'\0';
    return kvp::CaughtLastError(FALSE);
}

// S_OK with the path (no trailing backslash); E_INVALIDARG for a CSIDL value
// without a folder, the empty path on every failure.
HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) try {
    KVP_ENTRY(SHGetFolderPathW);
    if (pszPath == nullptr) return E_INVALIDARG;
    pszPath[0] = L'\0';
    DWORD error = FolderPath(csidl, pszPath);
    if (error == ERROR_SUCCESS) return S_OK;
    if (error == ERROR_INVALID_PARAMETER) return E_INVALIDARG;
    return HRESULT_FROM_WIN32(error);
} catch (...) {
    return kvp::CaughtHresult();
}
