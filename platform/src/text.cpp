// Text conversions at the layer's edges (host paths, the store, files) and
// the case rule Windows uses when it compares names.
#include "text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace kvp {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// A wide unit that cannot stand for a character on its own (a lone
// surrogate, or beyond the Unicode range) becomes the replacement character.
char32_t Scalar(wchar_t w) {
    char32_t c = static_cast<char32_t>(w);
    if (IsSurrogate(c) || c > 0x10FFFF) return kReplacement;
    return c;
}

void AppendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The locale whose case tables Windows-style comparison uses: C.UTF-8 has
// the full simple case mapping of Unicode. Made once, never freed.
locale_t CaseLocale() {
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

std::string ToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) AppendUtf8(out, Scalar(w));
    return out;
}

std::wstring FromUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, c = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, c = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, c = lead & 0x07, minimum = 0x10000;
        } else {
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        size_t taken = 1;
        while (taken < length && i + taken < text.size() &&
               (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
            ++taken;
        }
        // Truncated, overlong or out-of-range sequences stand for one
        // replacement character each, as decoders on Windows do.
        if (taken < length || c < minimum || c > 0x10FFFF || IsSurrogate(c)) c = kReplacement;
        out.push_back(static_cast<wchar_t>(c));
        i += taken;
    }
    return out;
}

std::string ToUtf16Le(std::wstring_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    auto unit = [&out](uint16_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (wchar_t w : text) {
        char32_t c = static_cast<char32_t>(w);
        // Surrogates already split (text that came from UTF-16) pass through.
        if (c > 0x10FFFF) c = kReplacement;
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(static_cast<uint16_t>(0xD800 | (c >> 10)));
            unit(static_cast<uint16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            unit(static_cast<uint16_t>(c));
        }
    }
    return out;
}

std::wstring FromUtf16Le(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    auto unitAt = [&bytes](size_t i) {
        return static_cast<uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    size_t i = 0;
    while (i + 1 < bytes.size()) {
        uint16_t u = unitAt(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
            uint16_t low = unitAt(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 2;
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>((u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u));
    }
    return out;
}

// Windows compares names by their upper-case forms.
wchar_t FoldNonAscii(wchar_t c) {
    if (locale_t locale = CaseLocale()) return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), locale));
    // Without the locale: Latin-1 letters still fold (but not the sharp s
    // and the y with diaeresis, whose capitals lie outside Latin-1).
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<wchar_t>(c - 0x20);
    return c;
}

std::wstring FoldCase(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t &c : out) c = FoldChar(c);
    return out;
}

bool IEquals(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && FoldChar(a[i]) != FoldChar(b[i])) return false;
    }
    return true;
}

bool CopyOut(std::wstring_view text, wchar_t *buffer, size_t capacity) {
    if (buffer == nullptr || capacity < text.size() + 1) return false;
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return true;
}

}  // namespace kvp
