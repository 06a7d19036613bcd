// Copies into and appends to the fixed wide buffers of the driver
// environment's records. Every path there lives in a MAX_PATH (or 128
// character) buffer; a text that would not fit with its terminator is
// refused whole, so that a step never works with a path that was cut short.
#pragma once

#include <cstddef>
#include <cwchar>
#include <string_view>

#include "platform/win32.h"

namespace environment_text {

// The length of a terminated text in a buffer of `capacity` characters, or
// `capacity` when there is no terminator in it.
inline size_t BoundedLength(const WCHAR *text, size_t capacity) {
    size_t length = 0;
    while (length < capacity && text[length] != L'\0') ++length;
    return length;
}

// Appends `piece` to the terminated text in `buffer`. False, with the buffer
// unchanged, when the result and its terminator would not fit.
template <size_t N>
bool Append(WCHAR (&buffer)[N], std::wstring_view piece) {
    size_t length = BoundedLength(buffer, N);
    if (length >= N || piece.size() >= N - length) return false;
    for (size_t i = 0; i < piece.size(); ++i) buffer[length + i] = piece[i];
    buffer[length + piece.size()] = L'\0';
    return true;
}

// Replaces the text in `buffer` with `text`; false, with the buffer
// unchanged, when it would not fit.
template <size_t N>
bool Assign(WCHAR (&buffer)[N], std::wstring_view text) {
    if (text.size() >= N) return false;
    for (size_t i = 0; i < text.size(); ++i) buffer[i] = text[i];
    buffer[text.size()] = L'\0';
    return true;
}

// `folder`, a backslash and `name` into `buffer`; false when it would not fit.
template <size_t N>
bool ComposePath(WCHAR (&buffer)[N], std::wstring_view folder, std::wstring_view name) {
    WCHAR composed[N] = {};
    if (!Assign(composed, folder) || !Append(composed, L"\\") || !Append(composed, name)) return false;
    return Assign(buffer, std::wstring_view(composed));
}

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
    if (name.front() == L'\\' || name.front() == L'/') return false;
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


}  // namespace environment_text
