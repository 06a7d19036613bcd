// Text conversions and Windows case rules used inside the layer.
#pragma once

#include <string>
#include <string_view>

namespace kvp {

std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
// UTF-16LE bytes of a wide text (no terminator added) and back.
std::string ToUtf16Le(std::wstring_view text);
std::wstring FromUtf16Le(std::string_view bytes);

// Windows compares names (registry keys and values, file names, printer
// names, environment names) without regard to letter case.
// FoldChar is inline for ASCII, which most names are: every cached store
// read folds its whole key path.
wchar_t FoldNonAscii(wchar_t c);
inline wchar_t FoldChar(wchar_t c) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - (L'a' - L'A')) : c;
    return FoldNonAscii(c);
}
std::wstring FoldCase(std::wstring_view text);
bool IEquals(std::wstring_view a, std::wstring_view b);

// Copies text with its terminator into a buffer of `capacity` characters.
// Returns false (and writes nothing) when it does not fit.
bool CopyOut(std::wstring_view text, wchar_t *buffer, size_t capacity);

}  // namespace kvp
