#include "tools/kvspool/host_text.h"

#include <cstdio>

#include <cstdint>

namespace kvspool {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point from UTF-8; malformed bytes become U+FFFD one at a time.
char32_t DecodeOne(std::string_view text, size_t *pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(*pos);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || *pos + length > text.size()) {
        ++*pos;
        return lead < 0x80 ? lead : kReplacement;
    }
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = byte(*pos + i);
        if ((next & 0xC0) != 0x80) {
            ++*pos;
            return kReplacement;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    *pos += length;
    return cp;
}

void AppendWide(std::wstring *out, char32_t cp) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
            return;
        }
    }
    out->push_back(static_cast<wchar_t>(cp));
}

void AppendUtf8(std::string *out, char32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
    std::wstring wide;
    wide.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) AppendWide(&wide, DecodeOne(utf8, &pos));
    return wide;
}

std::string Narrow(std::wstring_view wide) {
    std::string utf8;
    utf8.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
        if constexpr (sizeof(wchar_t) == 2) {
            // A surrogate pair is one code point; a lone surrogate is not text.
            if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(wide[++i]) - 0xDC00);
            } else if (cp >= 0xD800 && cp < 0xE000) {
                cp = kReplacement;
            }
        }
        if (cp > 0x10FFFF) cp = kReplacement;
        AppendUtf8(&utf8, cp);
    }
    return utf8;
}

std::wstring FromBuffer(const WCHAR *buffer, size_t chars) {
    if (buffer == nullptr) return {};
    size_t length = 0;
    while (length < chars && buffer[length] != L'\0') ++length;
    return std::wstring(buffer, length);
}

namespace {

bool IsControl(wchar_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Escapes the control characters of `wide`; line breaks too unless `indent`
// is given.
std::string Escape(std::wstring_view wide, const std::string_view *indent) {
    std::string out;
    size_t plain = 0;  // start of the run of characters taken as they are
    auto flush = [&](size_t end) {
        if (end > plain) out += Narrow(wide.substr(plain, end - plain));
    };
    for (size_t i = 0; i < wide.size(); ++i) {
        const wchar_t c = wide[i];
        if (!IsControl(c) || c == L'\t') continue;
        flush(i);
        plain = i + 1;
        if (indent != nullptr && (c == L'\n' || c == L'\r')) {
            if (c == L'\r' && i + 1 < wide.size() && wide[i + 1] == L'\n') plain = ++i + 1;
            out += "\n";
            out += *indent;
            continue;
        }
        char escaped[16];
        if (c == L'\n') {
            out += "\\n";
        } else if (c == L'\r') {
            out += "\\r";
        } else if (c < 0x80) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    flush(wide.size());
    return out;
}

}  // namespace

std::string Printable(std::wstring_view wide) { return Escape(wide, nullptr); }

std::string PrintableLines(std::wstring_view wide, std::string_view indent) { return Escape(wide, &indent); }

std::string Quoted(std::wstring_view wide) {
    std::string quoted = "\"";
    quoted.append(Printable(wide)).push_back('"');
    return quoted;
}

}  // namespace kvspool
