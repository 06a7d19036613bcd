// The .reg format. A file is a header line, then key lines in brackets, each
// followed by its values:
//   "name"="text"          REG_SZ, with \\ and \" escaped
//   @=...                  the key's default value
//   "name"=dword:0000000a  REG_DWORD, eight lower-case hex digits
//   "name"=hex:01,02       REG_BINARY
//   "name"=hex(7):...      any other type by its number in hex
//   "name"=-               deletes the value; [-KEY] deletes a key tree
// Long hex data are wrapped as regedit wraps them: ",\" at the end of a line
// that would pass 80 columns, two blanks in front of the next.
#include "tools/kvspool/reg_file.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <cwctype>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvspool {

namespace {

constexpr const wchar_t *kHeader5 = L"Windows Registry Editor Version 5.00";
constexpr const wchar_t *kHeader4 = L"REGEDIT4";
constexpr size_t kLineWidth = 80;

struct RootName {
    const wchar_t *full;
    const wchar_t *shortName;
};
constexpr RootName kRoots[] = {
    {L"HKEY_LOCAL_MACHINE", L"HKLM"},
    {L"HKEY_CURRENT_USER", L"HKCU"},
    {L"HKEY_CLASSES_ROOT", L"HKCR"},
    {L"HKEY_USERS", L"HKU"},
};

// ---------------------------------------------------------------------------
// Text: the one conversion between wide text of this target and UTF-16LE.

void PutUnit(std::vector<BYTE> *bytes, unsigned unit) {
    bytes->push_back(static_cast<BYTE>(unit & 0xFF));
    bytes->push_back(static_cast<BYTE>((unit >> 8) & 0xFF));
}

// One wide character as UTF-16 units: one, or a surrogate pair where wide
// text is 32-bit; what UTF-16 cannot hold becomes U+FFFD. Returns the count.
size_t Utf16Units(wchar_t c, unsigned units[2]) {
    auto cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(c));
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
        cp -= 0x10000;
        units[0] = 0xD800 + (cp >> 10);
        units[1] = 0xDC00 + (cp & 0x3FF);
        return 2;
    }
    units[0] = cp > 0x10FFFF ? 0xFFFD : cp;
    return 1;
}

// The units of `c` written as little-endian bytes at `out`; returns where
// the next byte goes. `out` has room for four bytes.
template <typename Byte>
Byte *PutUtf16Le(Byte *out, wchar_t c) {
    unsigned units[2];
    const size_t count = Utf16Units(c, units);
    for (size_t k = 0; k < count; ++k) {
        *out++ = static_cast<Byte>(units[k] & 0xFF);
        *out++ = static_cast<Byte>((units[k] >> 8) & 0xFF);
    }
    return out;
}

void PutWide(std::vector<BYTE> *bytes, wchar_t c) {
    BYTE encoded[4];
    bytes->insert(bytes->end(), encoded, PutUtf16Le(encoded, c));
}

std::vector<BYTE> Utf16LeFromWide(std::wstring_view text) {
    std::vector<BYTE> bytes;
    bytes.reserve(text.size() * 2);
    for (wchar_t c : text) PutWide(&bytes, c);
    return bytes;
}

std::wstring WideFromUtf16Le(const BYTE *bytes, size_t size) {
    std::wstring text;
    text.reserve(size / 2);
    for (size_t i = 0; i + 1 < size; i += 2) {
        char32_t unit = bytes[i] | (bytes[i + 1] << 8);
        if constexpr (sizeof(wchar_t) == 4) {
            // A surrogate pair is one character where wide text is 32-bit.
            if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < size) {
                char32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
                if (low >= 0xDC00 && low < 0xE000) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
        }
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

// 8-bit files: UTF-8 when the bytes are valid UTF-8 (what an editor saves),
// otherwise one character per byte (the ANSI code page's Latin letters).
bool IsValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > bytes.size()) return false;
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        }
        // Only the shortest form of a Unicode code point is UTF-8: an
        // overlong form, a surrogate or a code above U+10FFFF would give
        // characters that no UTF-16 file can hold.
        constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

// The characters of Windows-1252, the ANSI code page of Western Windows, at
// 0x80-0x9F; the five bytes it leaves undefined stand for themselves, as
// Windows maps them. Every other byte is its Latin-1 character.
constexpr char16_t kWindows1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                           0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::wstring WideFromWindows1252(std::string_view bytes) {
    std::wstring text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        text.push_back(static_cast<wchar_t>(byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte));
    }
    return text;
}

std::wstring WideFromUtf8(std::string_view bytes) {
    std::wstring text;
    for (size_t i = 0; i < bytes.size();) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        i += length;
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0x10000) {
                cp -= 0x10000;
                text.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
                text.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
                continue;
            }
        }
        text.push_back(static_cast<wchar_t>(cp));
    }
    return text;
}

// A version 5.00 file without a BOM: UTF-8 when the bytes are valid UTF-8
// (what an editor saves), otherwise the ANSI code page.
std::wstring WideFromEightBit(std::string_view bytes) {
    return IsValidUtf8(bytes) ? WideFromUtf8(bytes) : WideFromWindows1252(bytes);
}

// REGEDIT4 files are written in the ANSI code page, whatever their bytes
// would also be in UTF-8.
bool IsRegedit4(std::string_view bytes) {
    constexpr std::string_view kHeader = "REGEDIT4";
    size_t start = bytes.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && bytes.substr(start, kHeader.size()) == kHeader &&
           (start + kHeader.size() == bytes.size() ||
            std::isspace(static_cast<unsigned char>(bytes[start + kHeader.size()])));
}

// ---------------------------------------------------------------------------
// Writing.
//
// The file is written straight into one buffer of UTF-16LE bytes (see
// RegFileWriter below): names are encoded once as they are escaped, string
// data are copied unit by unit as they are escaped and checked, and the
// syntax and the hex digits are ASCII. The line width is counted in wide
// characters of this target.

char *PutUnitAt(char *out, unsigned unit) {
    if constexpr (std::endian::native == std::endian::little) {
        const auto little = static_cast<uint16_t>(unit);
        std::memcpy(out, &little, 2);
        return out + 2;
    }
    *out++ = static_cast<char>(unit & 0xFF);
    *out++ = static_cast<char>((unit >> 8) & 0xFF);
    return out;
}

char *PutAscii(char *out, std::string_view text) {
    for (char c : text) {
        *out++ = c;
        *out++ = 0;
    }
    return out;
}

// A character that goes out as its one unit, unescaped, in a quoted string
// or a name: in the basic plane, no control character up to the carriage
// return (the terminator and the line breaks among them), no backslash and
// no quote. Nearly every character is one, and the rest take the longer way.
bool IsPlainUnit(char32_t c) { return c - 0x0E < 0x10000 - 0x0E && c != '\\' && c != '"'; }

// The units of string data, read one at a time as UTF-16 units go out: the
// file's own UTF-16LE units, or this target's wide characters.
struct FileUnits {
    static constexpr size_t kBytes = 2;
    static char32_t At(const BYTE *data, size_t i) { return data[2 * i] | (data[2 * i + 1] << 8); }
};
struct NativeUnits {
    static constexpr size_t kBytes = sizeof(WCHAR);
    static char32_t At(const BYTE *data, size_t i) {
        WCHAR c;
        std::memcpy(&c, data + i * sizeof(WCHAR), sizeof(WCHAR));
        return static_cast<std::make_unsigned_t<WCHAR>>(c);
    }
};

// The plain units that the `units` units at `data` begin with, written at
// `out` as UTF-16LE; returns how many. Where the target has SSE2, eight
// units are checked and stored at a time: a run that ends inside them has
// all eight stored, the units after it too, which is within the room the
// callers keep (up to four bytes for each unit not yet written, where the
// eight take two each).
template <typename Units>
size_t PutPlainUnits(char *out, const BYTE *data, size_t units) {
    size_t i = 0;
#if defined(__SSE2__)
    static_assert(std::endian::native == std::endian::little, "SSE2 stores little-endian units");
    const __m128i zero = _mm_setzero_si128();
    const __m128i controls = _mm_set1_epi16(0x0E);
    const __m128i backslash = _mm_set1_epi16('\\');
    const __m128i quote = _mm_set1_epi16('"');
    for (; units - i >= 8; i += 8) {
        __m128i low;
        __m128i inPlane = _mm_set1_epi16(-1);
        if constexpr (Units::kBytes == 4) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 4 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 4 * i + 16));
            // The low halves of the eight, sign-extended so that the signed
            // packing keeps them as they are; and their high halves, which
            // the packing keeps nonzero where they were.
            low = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
            inPlane = _mm_cmpeq_epi16(_mm_packs_epi32(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16)), zero);
        } else {
            static_assert(Units::kBytes == 2, "wide units of two or four bytes");
            low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 2 * i));
        }
        // Plain: in the basic plane, not below 0x0E, no backslash, no quote.
        const __m128i aboveControls = _mm_cmpeq_epi16(_mm_subs_epu16(controls, low), zero);
        const __m128i escaped = _mm_or_si128(_mm_cmpeq_epi16(low, backslash), _mm_cmpeq_epi16(low, quote));
        const __m128i plain = _mm_andnot_si128(escaped, _mm_and_si128(inPlane, aboveControls));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), low);
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(plain)) & 0xFFFFu;
        if (others != 0) return i + static_cast<size_t>(std::countr_zero(others)) / 2;
    }
#endif
    for (; i < units; ++i) {
        const char32_t c = Units::At(data, i);
        if (!IsPlainUnit(c)) break;
        PutUnitAt(out + 2 * i, static_cast<unsigned>(c));
    }
    return i;
}

// Wide text as UTF-16LE at `out`, "\\" and "\"" escaped when asked; returns
// where the next byte goes, and *written the wide characters written. Takes
// at most four bytes a character: an escape, or a surrogate pair.
char *PutWideText(char *out, std::wstring_view text, bool escape, size_t *written) {
    static_assert(sizeof(wchar_t) == sizeof(WCHAR), "wide text in WCHAR units");
    *written = text.size();
    const BYTE *const units = reinterpret_cast<const BYTE *>(text.data());
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t plain = PutPlainUnits<NativeUnits>(out, units + i * sizeof(wchar_t), text.size() - i);
        out += plain * 2;
        i += plain;
        if (i == text.size()) break;
        const wchar_t c = text[i];
        if (escape && (c == L'\\' || c == L'"')) {
            out = PutUnitAt(out, L'\\');
            ++*written;
        }
        out = PutUtf16Le(out, c);
    }
    return out;
}

// A value's name as the file writes it, "name"= or @= for the default
// value; *column the columns it takes.
size_t NameRoom(std::wstring_view name) { return name.size() * 4 + 8; }
char *PutName(char *out, std::wstring_view name, size_t *column) {
    if (name.empty()) {
        *column = 2;
        return PutAscii(out, "@=");
    }
    out = PutWideText(PutAscii(out, "\""), name, true, column);
    *column += 3;
    return PutAscii(out, "\"=");
}

// Whether REG_SZ data may be a quoted string at all: whole units, the last
// of them the terminator. A quoted string must also hold no other
// terminator and no line break (which a line of the file cannot hold),
// which the writing checks as it goes; anything else is written as hex(1)
// so that it reads back the same.
template <typename Units>
bool EndsAsQuotedString(const BYTE *data, size_t size) {
    return size >= Units::kBytes && size % Units::kBytes == 0 && Units::At(data, size / Units::kBytes - 1) == 0;
}

char HexDigit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

// The header and the blank line after it.
constexpr const char *kHeaderText = "Windows Registry Editor Version 5.00\r\n\r\n";

// ---------------------------------------------------------------------------
// Reading.

std::wstring_view Trim(std::wstring_view text) {
    while (!text.empty() && std::iswspace(text.front())) text.remove_prefix(1);
    while (!text.empty() && std::iswspace(text.back())) text.remove_suffix(1);
    return text;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::towupper(text[i]) != std::towupper(prefix[i])) return false;
    }
    return true;
}

std::string LineError(int line, const std::string &what) { return "line " + std::to_string(line) + ": " + what; }

// The file as lines of wide text, without their line ends; a line end at
// the very end of the file starts no line of its own. False, with the
// error, when the text itself is cut short.
bool SplitLines(std::string_view bytes, std::vector<std::wstring> *lines, bool *regedit4, std::string *error) {
    std::wstring text;
    const bool wide = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                      static_cast<unsigned char>(bytes[1]) == 0xFE;
    *regedit4 = false;
    if (wide) {
        text = WideFromUtf16Le(reinterpret_cast<const BYTE *>(bytes.data()) + 2, bytes.size() - 2);
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
        text = WideFromEightBit(bytes);
    } else if (IsRegedit4(bytes)) {
        *regedit4 = true;
        text = WideFromWindows1252(bytes);
    } else {
        text = WideFromEightBit(bytes);
    }
    lines->clear();
    size_t start = 0;
    while (start < text.size() || (start == 0 && text.empty())) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        // A file's text ends at its first NUL, as regedit writes none.
        if (size_t nul = line.find(L'\0'); nul != std::wstring::npos) {
            line.resize(nul);
            lines->push_back(std::move(line));
            return true;
        }
        lines->push_back(std::move(line));
        start = end + 1;
    }
    // UTF-16 comes in pairs of bytes: an odd count is a file cut short.
    if (wide && bytes.size() % 2 != 0) {
        *error = LineError(static_cast<int>(lines->size()),
                           "the file ends in the middle of a character (an odd number of bytes in UTF-16); it "
                           "was cut short");
        return false;
    }
    return true;
}

bool ParseKeyPath(std::wstring_view inside, std::wstring *path) {
    for (const RootName &root : kRoots) {
        for (std::wstring_view name : {std::wstring_view(root.full), std::wstring_view(root.shortName)}) {
            if (!StartsWithNoCase(inside, name)) continue;
            std::wstring_view rest = inside.substr(name.size());
            if (!rest.empty() && rest.front() != L'\\') continue;
            // Trailing backslashes name no key; the blanks they leave at the
            // end go too, as the line's own were: the path written back
            // reads as the same path.
            while (!rest.empty() && (rest.back() == L'\\' || std::iswspace(rest.back()))) rest.remove_suffix(1);
            *path = std::wstring(root.full) + std::wstring(rest);
            return true;
        }
    }
    return false;
}

// A quoted string from `at` (on its opening quote); leaves `at` after the
// closing quote.
bool ParseQuoted(std::wstring_view line, size_t *at, std::wstring *text) {
    text->clear();
    for (size_t i = *at + 1; i < line.size(); ++i) {
        if (line[i] == L'"') {
            *at = i + 1;
            return true;
        }
        if (line[i] == L'\\' && i + 1 < line.size() && (line[i + 1] == L'\\' || line[i + 1] == L'"')) ++i;
        text->push_back(line[i]);
    }
    return false;
}

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

bool ParseHexBytes(std::wstring_view text, std::vector<BYTE> *bytes) {
    bytes->clear();
    text = Trim(text);
    // One comma may end the list, as a hand-edited file sometimes has.
    if (!text.empty() && text.back() == L',') text = Trim(text.substr(0, text.size() - 1));
    if (text.empty()) return true;
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find(L',', start), text.size());
        std::wstring_view item = Trim(text.substr(start, end - start));
        // regedit writes every byte as two digits: one digit is a file cut short.
        if (item.size() != 2) return false;
        int value = 0;
        for (wchar_t c : item) {
            int digit = HexValue(c);
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        bytes->push_back(static_cast<BYTE>(value));
        start = end + 1;
    }
    return true;
}

std::vector<BYTE> TextData(std::wstring_view text) {
    std::vector<BYTE> data = Utf16LeFromWide(text);
    PutUnit(&data, 0);
    return data;
}

// REGEDIT4 keeps the bytes of text types in the ANSI code page; the model
// keeps UTF-16LE, as version 5.00 does.
std::vector<BYTE> EightBitTextToUtf16Le(const std::vector<BYTE> &bytes) {
    std::string_view view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    return Utf16LeFromWide(WideFromWindows1252(view));
}

class Parser {
public:
    Parser(std::vector<std::wstring> lines, RegFile *out, std::string *error)
        : lines_(std::move(lines)), out_(out), error_(error) {}

    bool Run() {
        size_t index = 0;
        while (index < lines_.size() && Trim(lines_[index]).empty()) ++index;
        if (index == lines_.size())
            return Fail(
                1, "the file is empty; it must start with \"" + std::string("Windows Registry Editor Version 5.00\""));
        std::wstring_view header = Trim(lines_[index]);
        if (header == kHeader5) {
            out_->version = 5;
        } else if (header == kHeader4) {
            out_->version = 4;
        } else {
            return Fail(static_cast<int>(index) + 1,
                        "not a registry file: the first line must be \"Windows Registry Editor Version 5.00\" or "
                        "\"REGEDIT4\"");
        }
        for (++index; index < lines_.size(); ++index) {
            const int number = static_cast<int>(index) + 1;
            std::wstring_view line = Trim(lines_[index]);
            if (line.empty() || line.front() == L';') continue;
            if (line.front() == L'[') {
                if (!ParseKeyLine(line, number)) return false;
                continue;
            }
            if (out_->keys.empty()) return Fail(number, "a value before the first [key] line");
            // A deleted key takes no values: rather than drop them without a
            // word (the import deletes the key, the writer writes none), the
            // file is refused.
            if (out_->keys.back().removeTree) return Fail(number, "a value under a [-key] line, which deletes the key");
            if (!ParseValueLine(&index, number)) return false;
        }
        return true;
    }

private:
    bool Fail(int line, const std::string &what) {
        *error_ = LineError(line, what);
        return false;
    }

    bool ParseKeyLine(std::wstring_view line, int number) {
        if (line.back() != L']') return Fail(number, "a key line must end with ]");
        std::wstring_view inside = Trim(line.substr(1, line.size() - 2));
        RegFileKey key;
        key.line = number;
        if (!inside.empty() && inside.front() == L'-') {
            key.removeTree = true;
            inside = Trim(inside.substr(1));
        }
        if (!ParseKeyPath(inside, &key.path)) {
            return Fail(number,
                        "the key must start with HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT "
                        "or HKEY_USERS");
        }
        out_->keys.push_back(std::move(key));
        return true;
    }

    // One value; its data may go on over continuation lines, which `index`
    // is moved past.
    bool ParseValueLine(size_t *index, int number) {
        std::wstring line(Trim(lines_[*index]));
        RegFileValue value;
        value.line = number;
        size_t at = 0;
        if (line.front() == L'@') {
            at = 1;
        } else if (line.front() == L'"') {
            if (!ParseQuoted(line, &at, &value.name)) return Fail(number, "the value's name has no closing quote");
        } else {
            return Fail(number, "a value line must start with \"name\" or @");
        }
        std::wstring_view rest = Trim(std::wstring_view(line).substr(at));
        if (rest.empty() || rest.front() != L'=') return Fail(number, "= is missing after the value's name");
        rest = Trim(rest.substr(1));

        if (rest == L"-") {
            value.remove = true;
        } else if (!rest.empty() && rest.front() == L'"') {
            size_t end = 0;
            std::wstring text;
            if (!ParseQuoted(rest, &end, &text)) return Fail(number, "the string has no closing quote");
            std::wstring_view after = Trim(rest.substr(end));
            if (!after.empty() && after.front() != L';') return Fail(number, "text after the closing quote");
            value.type = REG_SZ;
            value.data = TextData(text);
        } else if (StartsWithNoCase(rest, L"dword:")) {
            std::wstring_view digits = Trim(rest.substr(6));
            if (digits.empty() || digits.size() > 8) return Fail(number, "dword: takes one to eight hex digits");
            unsigned number32 = 0;
            for (wchar_t c : digits) {
                int digit = HexValue(c);
                if (digit < 0) return Fail(number, "dword: takes one to eight hex digits");
                number32 = number32 * 16 + static_cast<unsigned>(digit);
            }
            value.type = REG_DWORD;
            value.data = {static_cast<BYTE>(number32), static_cast<BYTE>(number32 >> 8),
                          static_cast<BYTE>(number32 >> 16), static_cast<BYTE>(number32 >> 24)};
        } else if (StartsWithNoCase(rest, L"hex")) {
            if (!ParseHexValue(rest.substr(3), index, number, &value)) return false;
        } else {
            return Fail(number, "the data must be \"text\", dword:, hex:, hex(N): or -");
        }
        out_->keys.back().values.push_back(std::move(value));
        return true;
    }

    bool ParseHexValue(std::wstring_view rest, size_t *index, int number, RegFileValue *value) {
        value->type = REG_BINARY;
        if (!rest.empty() && rest.front() == L'(') {
            size_t close = rest.find(L')');
            if (close == std::wstring_view::npos || close == 1 || close > 9) return Fail(number, "hex( lacks its type");
            DWORD type = 0;
            for (wchar_t c : rest.substr(1, close - 1)) {
                int digit = HexValue(c);
                if (digit < 0) return Fail(number, "the type in hex(N) is not a hex number");
                type = type * 16 + static_cast<DWORD>(digit);
            }
            value->type = type;
            rest = rest.substr(close + 1);
        }
        if (rest.empty() || rest.front() != L':') return Fail(number, ": is missing after hex");
        std::wstring joined(Trim(rest.substr(1)));
        // A line that ends with a backslash goes on in the next one.
        while (!joined.empty() && joined.back() == L'\\') {
            joined.pop_back();
            if (++*index == lines_.size())
                return Fail(number,
                            "the file ends inside a continued hex value (a \"\\\" on its last line); it was "
                            "cut short");
            joined += Trim(lines_[*index]);
        }
        if (!ParseHexBytes(joined, &value->data))
            return Fail(number, "hex data must be bytes of two hex digits separated by commas");
        if (out_->version == 4 && IsTextType(value->type)) value->data = EightBitTextToUtf16Le(value->data);
        return true;
    }

    std::vector<std::wstring> lines_;
    RegFile *out_;
    std::string *error_;
};

}  // namespace

bool IsTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

bool ParseRegFile(std::string_view bytes, RegFile *out, std::string *error) {
    *out = RegFile();
    bool regedit4 = false;
    std::vector<std::wstring> lines;
    if (!SplitLines(bytes, &lines, &regedit4, error)) return false;
    return Parser(std::move(lines), out, error).Run();
}

void RegFileWriter::FreeBytes::operator()(char *bytes) const { std::free(bytes); }

RegFileWriter::RegFileWriter() {
    char *out = Room(2);
    out[0] = static_cast<char>(0xFF);
    out[1] = static_cast<char>(0xFE);
    used_ = 2;
    Ascii(kHeaderText);
}

// Grown with realloc, which moves a large buffer by remapping its pages
// rather than copying them, and leaves the new room unwritten.
char *RegFileWriter::Room(size_t bytes) {
    if (used_ + bytes > capacity_) {
        const size_t capacity = std::max({capacity_ * 2, used_ + bytes, size_t{64 * 1024}});
        char *grown = static_cast<char *>(std::realloc(bytes_.get(), capacity));
        if (grown == nullptr) throw std::bad_alloc();
        static_cast<void>(bytes_.release());
        bytes_.reset(grown);
        capacity_ = capacity;
    }
    return bytes_.get() + used_;
}

void RegFileWriter::Ascii(std::string_view text) {
    char *const start = Room(text.size() * 2);
    used_ += static_cast<size_t>(PutAscii(start, text) - start);
}

// Wide text, escaped when asked; returns the wide characters written.
size_t RegFileWriter::Wide(std::wstring_view text, bool escape) {
    char *const start = Room(text.size() * 4);
    size_t written = 0;
    used_ += static_cast<size_t>(PutWideText(start, text, escape, &written) - start);
    return written;
}

// "name"= or @=; returns the columns they take.
size_t RegFileWriter::Name(std::wstring_view name) {
    char *const start = Room(NameRoom(name));
    size_t column = 0;
    used_ += static_cast<size_t>(PutName(start, name, &column) - start);
    return column;
}

// A value whose string data are a quoted string: "name"="..." and the line
// end, `units` units of data before the terminator; false, with nothing
// written, when they hold a terminator or a line break.
template <typename Units>
bool RegFileWriter::Quoted(std::wstring_view name, const BYTE *data, size_t units) {
    // The name, a quote, at most two units for each of the string's (an
    // escape, or a surrogate pair), the closing quote and the line end.
    char *const start = Room(NameRoom(name) + units * 4 + 8);
    size_t column = 0;
    char *out = PutAscii(PutName(start, name, &column), "\"");
    for (size_t i = 0; i < units; ++i) {
        const size_t plain = PutPlainUnits<Units>(out, data + i * Units::kBytes, units - i);
        out += plain * 2;
        i += plain;
        if (i == units) break;
        const char32_t c = Units::At(data, i);
        if (c == 0 || c == '\r' || c == '\n') return false;
        if (c == '\\' || c == '"') out = PutUnitAt(out, '\\');
        out = PutUtf16Le(out, static_cast<wchar_t>(c));
    }
    out = PutAscii(out, "\"\r\n");
    used_ += static_cast<size_t>(out - start);
    return true;
}

// The bytes as "xx,xx" after a prefix of `column` characters, wrapped at
// the line width as regedit wraps them, and the line end.
void RegFileWriter::Hex(size_t column, const BYTE *data, size_t size) {
    // Three units for a byte, a wrap of five for every 25 bytes or fewer
    // (a line holds at least 25 after its two blanks), the line end.
    char *const start = Room((size * 3 + (size / 20 + 1) * 5 + 2) * 2);
    char *out = start;
    bool itemsOnLine = false;
    for (size_t i = 0; i < size; ++i) {
        const bool last = i + 1 == size;
        const size_t needed = 2 + (last ? 0 : 2);
        if (column + needed > kLineWidth && itemsOnLine) {
            out = PutAscii(out, "\\\r\n  ");
            column = 2;
        }
        const char item[3] = {HexDigit(data[i] >> 4), HexDigit(data[i]), ','};
        out = PutAscii(out, std::string_view(item, last ? 2 : 3));
        column += last ? 2 : 3;
        itemsOnLine = true;
    }
    out = PutAscii(out, "\r\n");
    used_ += static_cast<size_t>(out - start);
}

// Data in the file's form after the name, as anything but a quoted string.
void RegFileWriter::FileData(size_t column, DWORD type, const BYTE *data, size_t size) {
    if (type == REG_DWORD && size == 4) {
        unsigned number = data[0] | data[1] << 8 | data[2] << 16 | unsigned(data[3]) << 24;
        char digits[] = "dword:00000000\r\n";
        for (int k = 0; k < 8; ++k) digits[6 + k] = HexDigit(number >> (28 - 4 * k));
        Ascii(digits);
        return;
    }
    if (type == REG_BINARY) {
        Ascii("hex:");
        column += 4;
    } else {
        // hex(N): with N in hex, no leading zeros.
        char digits[8];
        size_t count = 0;
        do {
            digits[7 - count++] = HexDigit(type);
            type >>= 4;
        } while (type != 0);
        Ascii("hex(");
        Ascii(std::string_view(digits + 8 - count, count));
        Ascii("):");
        column += 6 + count;
    }
    Hex(column, data, size);
}

void RegFileWriter::Key(std::wstring_view path, bool removeTree) {
    if (keyOpen_) Ascii("\r\n");
    Ascii(removeTree ? "[-" : "[");
    Wide(path, false);
    Ascii("]\r\n");
    keyOpen_ = true;
}

void RegFileWriter::Value(const RegFileValue &value) {
    const BYTE *data = value.data.data();
    const size_t size = value.data.size();
    if (!value.remove && value.type == REG_SZ && EndsAsQuotedString<FileUnits>(data, size) &&
        Quoted<FileUnits>(value.name, data, size / 2 - 1))
        return;
    const size_t column = Name(value.name);
    if (value.remove) {
        Ascii("-\r\n");
        return;
    }
    FileData(column, value.type, data, size);
}

void RegFileWriter::NativeValue(std::wstring_view name, DWORD type, const BYTE *data, size_t size) {
    if (type == REG_SZ && EndsAsQuotedString<NativeUnits>(data, size) &&
        Quoted<NativeUnits>(name, data, size / sizeof(WCHAR) - 1))
        return;
    const size_t column = Name(name);
    // Text that is no quoted string goes as hex of its file form (REG_SZ of
    // any other shape included); the other types' data are the same in both.
    if (IsTextType(type) && sizeof(WCHAR) != 2) {
        const std::vector<BYTE> file = NativeToFileData(type, data, size);
        FileData(column, type, file.data(), file.size());
        return;
    }
    FileData(column, type, data, size);
}

std::string_view RegFileWriter::Finish() {
    if (keyOpen_) Ascii("\r\n");
    keyOpen_ = false;
    return std::string_view(bytes_.get(), used_);
}

std::string WriteRegFile(const RegFile &file) {
    RegFileWriter out;
    for (const RegFileKey &key : file.keys) {
        out.Key(key.path, key.removeTree);
        if (!key.removeTree) {
            for (const RegFileValue &value : key.values) out.Value(value);
        }
    }
    return std::string(out.Finish());
}

std::vector<BYTE> NativeToFileData(DWORD type, const BYTE *data, size_t size) {
    if (!IsTextType(type) || sizeof(WCHAR) == 2) return std::vector<BYTE>(data, data + size);
    const size_t units = size / sizeof(WCHAR);
    const size_t rest = size % sizeof(WCHAR);
    // Two bytes a character, as nearly all are in the basic plane; a
    // character beyond it takes two units and the buffer grows for them.
    std::vector<BYTE> bytes(units * 2 + rest);
    BYTE *out = bytes.data();
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = 0;
        std::memcpy(&c, data + i * sizeof(WCHAR), sizeof(WCHAR));
        if (c < 0x10000) {
            out[0] = static_cast<BYTE>(c);
            out[1] = static_cast<BYTE>(c >> 8);
            out += 2;
            continue;
        }
        unsigned pair[2];
        if (Utf16Units(static_cast<WCHAR>(c), pair) == 2) {
            const size_t at = static_cast<size_t>(out - bytes.data());
            bytes.resize(bytes.size() + 2);
            out = bytes.data() + at;
        }
        out = PutUtf16Le(out, static_cast<WCHAR>(c));
    }
    // Bytes that make no whole unit are kept as they are.
    if (rest != 0) std::memcpy(out, data + units * sizeof(WCHAR), rest);
    return bytes;
}

std::vector<BYTE> FileToNativeData(DWORD type, const std::vector<BYTE> &data) {
    if (!IsTextType(type) || sizeof(WCHAR) == 2) return data;
    std::wstring units = WideFromUtf16Le(data.data(), data.size());
    std::vector<BYTE> bytes(units.size() * sizeof(WCHAR));
    if (!units.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
    if (data.size() % 2 != 0) bytes.push_back(data.back());
    return bytes;
}

}  // namespace kvspool
