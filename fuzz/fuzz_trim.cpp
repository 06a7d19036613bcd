// TrimNameAtUnderscore on a name buffer of 128 characters filled from the
// input, with or without a terminator in it: the trim reads and writes only
// the buffer (the address sanitizer watches its ends) and gives the name a
// reader expects: the base name up to its first underscore, then the
// extension from the last dot; every other name unchanged.
#include <algorithm>
#include <memory>
#include <string_view>

#include "environment/file_deployment.h"
#include "fuzz_entry.h"

namespace {

constexpr size_t kNameChars = 128;

// What the trim must make of `name` (its first `length` characters, the
// terminator not included).
std::wstring ExpectedTrim(std::wstring_view name) {
    size_t dot = name.rfind(L'.');
    if (dot == std::wstring_view::npos) return std::wstring(name);
    size_t underscore = name.substr(0, dot).find(L'_');
    if (underscore == std::wstring_view::npos) return std::wstring(name);
    return std::wstring(name.substr(0, underscore)) + std::wstring(name.substr(dot));
}

}  // namespace

namespace kvfuzz {

// The first byte chooses how the rest fills the buffer: bit 0 whether a
// terminator follows the input's characters, bit 1 whether the characters
// are single bytes (names as a data file spells them) or 16-bit units.
int RunTrim(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool terminate = (data[0] & 1) != 0;
    const bool bytes = (data[0] & 2) != 0;
    ++data, --size;

    // Exactly the buffer's size on the heap, so that a step past either end
    // is a reported overflow.
    std::unique_ptr<WCHAR[]> name(new WCHAR[kNameChars]);
    size_t filled = 0;
    for (; filled < kNameChars; ++filled) {
        size_t at = bytes ? filled : filled * 2;
        if (at + (bytes ? 0 : 1) >= size) break;
        name[filled] = bytes ? static_cast<WCHAR>(data[at]) : static_cast<WCHAR>(data[at] | (data[at + 1] << 8));
    }
    // The rest of the buffer holds a name character, so that a missing
    // terminator is really missing.
    std::fill(name.get() + filled, name.get() + kNameChars, L'x');
    if (terminate && filled < kNameChars) name[filled] = L'\0';

    const std::wstring before(name.get(), kNameChars);
    const size_t length = std::min(before.find(L'\0'), kNameChars);
    TrimNameAtUnderscore(name.get());
    const std::wstring after(name.get(), kNameChars);

    if (length == 0 || length == kNameChars) {
        // Empty, or no terminator among the 128: left as it is.
        KV_FUZZ_CHECK(after == before);
        return 0;
    }
    const std::wstring_view original(before.data(), length);
    const std::wstring expected = ExpectedTrim(original);
    const size_t trimmedLength = after.find(L'\0');
    KV_FUZZ_CHECK(trimmedLength != std::wstring::npos);
    KV_FUZZ_CHECK(std::wstring_view(after.data(), trimmedLength) == expected);
    KV_FUZZ_CHECK(trimmedLength <= length);
    // A trimmed name is the base name's start, cut at its first
    // underscore, and the extension from the last dot.
    const std::wstring_view trimmed(after.data(), trimmedLength);
    if (trimmedLength < length) {
        const std::wstring_view extension = original.substr(original.rfind(L'.'));
        KV_FUZZ_CHECK(trimmed.ends_with(extension));
        const std::wstring_view base = trimmed.substr(0, trimmedLength - extension.size());
        KV_FUZZ_CHECK(original.starts_with(base));
        KV_FUZZ_CHECK(base.find(L'_') == std::wstring_view::npos && original[base.size()] == L'_');
    }
    // Nothing past the old terminator is touched.
    KV_FUZZ_CHECK(std::wstring_view(after).substr(length + 1) == std::wstring_view(before).substr(length + 1));
    return 0;
}

}  // namespace kvfuzz

KV_FUZZ_TARGET(kvfuzz::RunTrim)
