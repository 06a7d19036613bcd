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

}  // namespace environment_text
