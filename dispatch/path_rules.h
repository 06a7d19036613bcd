// What a path that comes from outside the dispatcher (printer data, a
// driver's data file, a cabinet) may be before anything is loaded, started
// or written by it. The configuration table and the driver environment both
// judge their paths here, so that one rule holds for each kind of path.
#pragma once

#include <string_view>

namespace path_rules {

// Windows takes either slash between a path's components.
inline bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "\\server\share\..." (either slash, as Windows takes them).
// A module or a program named by printer data is only ever started by its
// full path, so a relative value can never make Windows search the
// process's folders for a file of that name.
inline bool IsAbsoluteWindowsPath(std::wstring_view path) {
    if (path.size() < 3) return false;
    if (path[1] == L':' && IsPathSeparator(path[2])) {
        wchar_t drive = path[0];
        return (drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z');
    }
    return IsPathSeparator(path[0]) && IsPathSeparator(path[1]) && !IsPathSeparator(path[2]);
}

// A path with a double quote, which no Windows path can hold: in a quoted
// program token of a command line the quote would end the token.
inline bool HoldsQuote(std::wstring_view path) { return path.find(L'"') != std::wstring_view::npos; }

// A path component of dots only: "." and ".." and the longer runs that
// Windows takes for the folder itself (it drops a name's trailing dots).
inline bool IsDotsOnly(std::wstring_view component) {
    return !component.empty() && component.find_first_not_of(L'.') == std::wstring_view::npos;
}

// A name may only name a file inside the folder it is put under: one that
// is absolute, carries a drive (or a stream), climbs out with ".." or names
// the folder itself with "." would let a package write anywhere on the
// machine.
inline bool StaysInsideFolder(std::wstring_view name) {
    if (name.empty()) return false;
    if (IsPathSeparator(name.front())) return false;
    if (name.find(L':') != std::wstring_view::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of(L"\\/", start);
        if (end == std::wstring_view::npos) end = name.size();
        if (IsDotsOnly(name.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

// The last component of a name, the file's own name.
inline std::wstring_view FileNamePart(std::wstring_view name) {
    size_t slash = name.find_last_of(L"\\/");
    return slash == std::wstring_view::npos ? name : name.substr(slash + 1);
}

}  // namespace path_rules
