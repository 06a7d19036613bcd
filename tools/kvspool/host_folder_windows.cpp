// On Windows every path is the machine's: the folder is listed with
// FindFirstFileW and FindNextFileW.
#include <algorithm>
#include <memory>

#include "tools/kvspool/host_folder.h"

namespace kvspool {

namespace {

struct FindCloser {
    void operator()(HANDLE find) const { FindClose(find); }
};

Outcome ListInto(const std::wstring &folder, const std::wstring &relative, bool recursive,
                 std::vector<FolderEntry> *entries) {
    std::wstring pattern = folder + L"\\*";
    WIN32_FIND_DATAW found = {};
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return Outcome::LastError("FindFirstFileW");
    std::unique_ptr<void, FindCloser> closer(find);
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        FolderEntry entry;
        entry.relativePath = relative.empty() ? name : relative + L"\\" + name;
        entry.path = folder + L"\\" + name;
        entry.isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.bytes = (static_cast<ULONGLONG>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        entries->push_back(entry);
        if (entry.isFolder && recursive) {
            if (Outcome listed = ListInto(entry.path, entry.relativePath, true, entries); !listed) return listed;
        }
    } while (FindNextFileW(find, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) return Outcome::LastError("FindNextFileW");
    return Outcome::Ok();
}

}  // namespace

Outcome ListFolder(const std::wstring &folder, bool recursive, std::vector<FolderEntry> *entries) {
    entries->clear();
    std::wstring base = folder;
    while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
    if (Outcome listed = ListInto(base, L"", recursive, entries); !listed) return listed;
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry &a, const FolderEntry &b) { return a.relativePath < b.relativePath; });
    return Outcome::Ok();
}

bool IsHostPath(const std::wstring &path) { return !path.empty(); }

std::wstring UserFilePath(const std::wstring &path) {
    if (path.empty()) return path;
    DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return path;
    full.resize(length);
    return full;
}

}  // namespace kvspool
