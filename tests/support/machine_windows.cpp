// Windows (and Wine): the prefix is the machine; the suite runs beside the
// modules it tests.
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/machine.h"

namespace kvtest {

void PrepareTestMachine() {}
void RemoveTestMachine() {}

std::wstring BinDir() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L"\\/"));
}

std::wstring BinSeparator() { return L"\\"; }

std::wstring BinFile(const std::wstring &fileName) { return BinDir() + L"\\" + fileName; }

bool CopyBinFile(const std::wstring &fileName, const std::wstring &windowsTarget) {
    return CopyFileW(BinFile(fileName).c_str(), windowsTarget.c_str(), FALSE) != FALSE;
}

namespace {

std::string Narrowed(const std::wstring &text) {
    std::string narrow;
    for (wchar_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
}

// Walks `folder` (no trailing backslash) `depth` levels down (-1: all the
// way), not through links, and not below C:\Windows, whose thousands of
// system files no path of a test leads into but its own top level.
void Walk(const std::wstring &folder, int depth, const std::string &marker, std::vector<std::string> *found) {
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        if (Narrowed(name).find(marker) != std::string::npos) found->push_back(Narrowed(path));
        const bool descend = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                             (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && depth != 0 &&
                             _wcsicmp(folder.c_str(), L"C:\\Windows") != 0;
        if (descend) Walk(path, depth < 0 ? -1 : depth - 1, marker, found);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

}  // namespace

std::vector<std::string> FilesMarked(const std::string &marker) {
    std::vector<std::string> found;
    Walk(L"C:", -1, marker, &found);
    if (GetFileAttributesW(L"Z:\\tmp") != INVALID_FILE_ATTRIBUTES) Walk(L"Z:\\tmp", 0, marker, &found);
    wchar_t current[MAX_PATH] = {};
    if (GetCurrentDirectoryW(MAX_PATH, current) > 0) {
        std::wstring folder = current;
        if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
        Walk(folder, 0, marker, &found);
    }
    return found;
}

}  // namespace kvtest
