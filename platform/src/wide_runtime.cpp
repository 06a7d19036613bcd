// The parts of the Windows C runtime and COM memory that glibc lacks or
// does differently: the bounded wide-string functions, the wide formatter
// whose "%s" takes wide text, case-blind comparison, task memory and BSTRs.
#include <errno.h>
#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../win32.h"

namespace {

constexpr int kEinval = EINVAL;
constexpr int kErange = ERANGE;
constexpr int kStruncate = 80;                         // the Windows runtime's STRUNCATE
constexpr size_t kTruncate = static_cast<size_t>(-1);  // _TRUNCATE

bool IsOneOf(wchar_t c, const wchar_t *set) { return c != L'\0' && std::wcschr(set, c) != nullptr; }

// Rewrites a Windows-runtime format into the glibc form: in a wide format
// "%s"/"%c" take wide text ("%ls"/"%lc" for glibc) and "%S"/"%hs" narrow;
// "l" on an integer means 32 bits (long is 32 bits on Windows); "I64", "I32"
// and "I" are the Windows size prefixes.
std::wstring TranslateFormat(const wchar_t *format) {
    std::wstring out;
    for (const wchar_t *p = format; *p != L'\0'; ++p) {
        out.push_back(*p);
        if (*p != L'%') continue;
        ++p;
        if (*p == L'%') {
            out.push_back(L'%');
            continue;
        }
        while (IsOneOf(*p, L"-+ #0")) out.push_back(*p++);
        while (*p == L'*' || (*p >= L'0' && *p <= L'9')) out.push_back(*p++);
        if (*p == L'.') {
            out.push_back(*p++);
            while (*p == L'*' || (*p >= L'0' && *p <= L'9')) out.push_back(*p++);
        }
        std::wstring length;
        if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') {
            length = L"I64", p += 3;
        } else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') {
            length = L"I32", p += 3;
        } else if ((p[0] == L'l' && p[1] == L'l') || (p[0] == L'h' && p[1] == L'h')) {
            length.assign(p, 2), p += 2;
        } else if (IsOneOf(*p, L"lhwzjtLI")) {
            length.assign(p, 1), ++p;
        }
        wchar_t conversion = *p;
        if (conversion == L'\0') break;
        if (conversion == L's' || conversion == L'S' || conversion == L'c' || conversion == L'C') {
            bool upper = conversion == L'S' || conversion == L'C';
            bool narrow = length == L"h" || (upper && length != L"l" && length != L"w");
            out += narrow ? L"" : L"l";
            out.push_back(conversion == L'S' ? L's' : conversion == L'C' ? L'c' : conversion);
        } else if (IsOneOf(conversion, L"diouxXn")) {
            if (length == L"I64" || length == L"ll")
                out += L"ll";
            else if (length == L"I" || length == L"z")
                out += L"z";
            else if (length == L"h" || length == L"hh" || length == L"j" || length == L"t")
                out += length;
            out.push_back(conversion);
        } else if (IsOneOf(conversion, L"eEfgGaA")) {
            if (length == L"L") out += L"L";
            out.push_back(conversion);
        } else {
            out.push_back(conversion);
        }
    }
    return out;
}

locale_t CaseLocale() {
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// The Windows runtime compares the lower-case forms.
wint_t Lower(wchar_t c) {
    if (c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wint_t>(c + 32) : static_cast<wint_t>(c);
    if (locale_t locale = CaseLocale()) return towlower_l(static_cast<wint_t>(c), locale);
    return static_cast<wint_t>(c);
}

}  // namespace

int vswprintf_s(wchar_t *buffer, size_t sizeOfBuffer, const wchar_t *format, va_list args) {
    if (buffer == nullptr || sizeOfBuffer == 0 || format == nullptr) {
        errno = kEinval;
        return -1;
    }
    std::wstring translated = TranslateFormat(format);
    int written = vswprintf(buffer, sizeOfBuffer, translated.c_str(), args);
    if (written < 0) {
        buffer[0] = L'\0';
        errno = kErange;
        return -1;
    }
    return written;
}

int swprintf_s(wchar_t *buffer, size_t sizeOfBuffer, const wchar_t *format, ...) {
    va_list args;
    va_start(args, format);
    int written = vswprintf_s(buffer, sizeOfBuffer, format, args);
    va_end(args);
    return written;
}

int wcscpy_s(wchar_t *dest, size_t destSize, const wchar_t *src) {
    if (dest == nullptr || destSize == 0) return kEinval;
    if (src == nullptr) {
        dest[0] = L'\0';
        return kEinval;
    }
    size_t length = std::wcslen(src);
    if (length + 1 > destSize) {
        dest[0] = L'\0';
        return kErange;
    }
    std::wmemcpy(dest, src, length + 1);
    return 0;
}

int wcscat_s(wchar_t *dest, size_t destSize, const wchar_t *src) {
    if (dest == nullptr || destSize == 0) return kEinval;
    if (src == nullptr) {
        dest[0] = L'\0';
        return kEinval;
    }
    size_t existing = 0;
    while (existing < destSize && dest[existing] != L'\0') ++existing;
    if (existing == destSize) {  // not terminated within its size
        dest[0] = L'\0';
        return kEinval;
    }
    size_t length = std::wcslen(src);
    if (existing + length + 1 > destSize) {
        dest[0] = L'\0';
        return kErange;
    }
    std::wmemcpy(dest + existing, src, length + 1);
    return 0;
}

int wcsncpy_s(wchar_t *dest, size_t destSize, const wchar_t *src, size_t count) {
    if (dest == nullptr || destSize == 0) return kEinval;
    if (src == nullptr) {
        dest[0] = L'\0';
        return count == 0 ? 0 : kEinval;
    }
    size_t length = 0;
    while (length < count && src[length] != L'\0') ++length;
    if (length + 1 > destSize) {
        if (count == kTruncate) {
            std::wmemcpy(dest, src, destSize - 1);
            dest[destSize - 1] = L'\0';
            return kStruncate;
        }
        dest[0] = L'\0';
        return kErange;
    }
    std::wmemcpy(dest, src, length);
    dest[length] = L'\0';
    return 0;
}

int _wcsicmp(const wchar_t *a, const wchar_t *b) { return _wcsnicmp(a, b, kTruncate); }

int _wcsnicmp(const wchar_t *a, const wchar_t *b, size_t n) {
    if (a == nullptr || b == nullptr) {
        errno = kEinval;
        return 0x7fffffff;  // the runtime's _NLSCMPERROR
    }
    for (size_t i = 0; i < n; ++i) {
        wint_t x = Lower(a[i]);
        wint_t y = Lower(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Task memory and BSTRs. A BSTR carries its length in bytes in the four
// bytes before its text, and a terminator after it.

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }

void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }

namespace {
// The text starts 8 bytes into the block, so it keeps the alignment of the
// allocation; the length prefix sits in the 4 bytes right before it.
constexpr size_t kBstrHeader = 8;
}  // namespace

BSTR WINAPI SysAllocString(const WCHAR *psz) {
    if (psz == nullptr) return nullptr;
    size_t length = std::wcslen(psz);
    auto *block = static_cast<unsigned char *>(std::malloc(kBstrHeader + (length + 1) * sizeof(WCHAR)));
    if (block == nullptr) return nullptr;
    DWORD bytes = static_cast<DWORD>(length * sizeof(WCHAR));
    std::memcpy(block + kBstrHeader - sizeof(DWORD), &bytes, sizeof bytes);
    auto *text = reinterpret_cast<WCHAR *>(block + kBstrHeader);
    std::wmemcpy(text, psz, length + 1);
    return text;
}

void WINAPI SysFreeString(BSTR bstrString) {
    if (bstrString == nullptr) return;
    std::free(reinterpret_cast<unsigned char *>(bstrString) - kBstrHeader);
}

UINT WINAPI SysStringLen(BSTR pbstr) {
    if (pbstr == nullptr) return 0;
    DWORD bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<unsigned char *>(pbstr) - sizeof(DWORD), sizeof bytes);
    return bytes / sizeof(WCHAR);
}
