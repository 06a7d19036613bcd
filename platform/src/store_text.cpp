// Text in the store, and names compared in any case.
#include "store_internal.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvp::store {

namespace {

// Text in the store: UTF-8 as far as the text is valid Unicode, and the same
// byte patterns extended to any other wide unit (lone surrogates, values past
// U+10FFFF), so every wide string comes back exactly as it went in.
void AppendUnit(std::string *out, uint32_t u) {
    if (u < 0x80) {
        out->push_back(static_cast<char>(u));
        return;
    }
    int continuation = u < 0x800 ? 1 : u < 0x10000 ? 2 : u < 0x200000 ? 3 : u < 0x4000000 ? 4 : u < 0x80000000u ? 5 : 6;
    static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    out->push_back(static_cast<char>(kLead[continuation] | (continuation < 6 ? (u >> (6 * continuation)) : 0)));
    for (int i = continuation - 1; i >= 0; --i) out->push_back(static_cast<char>(0x80 | ((u >> (6 * i)) & 0x3F)));
}

constexpr uint64_t kHighBits = 0x8080808080808080u;

// Eight bytes of ASCII as their eight units at `to`.
void PutEightAscii(const unsigned char *bytes, unsigned char *to) {
#if defined(__SSE2__)
    static_assert(sizeof(wchar_t) == 4, "four bytes a wide unit");
    const __m128i zero = _mm_setzero_si128();
    const __m128i halves = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bytes)), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_unpacklo_epi16(halves, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 16), _mm_unpackhi_epi16(halves, zero));
#else
    for (int k = 0; k < 8; ++k) {
        const uint32_t u = bytes[k];
        std::memcpy(to + k * sizeof(wchar_t), &u, sizeof(wchar_t));
    }
#endif
}

}  // namespace

std::string EncodeUnits(const void *units, size_t count) {
    // ASCII, nearly all the store's text, one byte a unit; from the first
    // other unit on, unit by unit. Units are read by copy: value data need
    // not be aligned.
    const unsigned char *from = static_cast<const unsigned char *>(units);
    auto unit = [from](size_t i) {
        uint32_t u = 0;
        std::memcpy(&u, from + i * sizeof(wchar_t), sizeof(wchar_t));
        return u;
    };
    std::string out(count, '\0');
    size_t i = 0;
    for (uint32_t u; i < count && (u = unit(i)) < 0x80; ++i) out[i] = static_cast<char>(u);
    if (i == count) return out;
    out.resize(i);
    for (; i < count; ++i) AppendUnit(&out, unit(i));
    return out;
}

std::string Encode(std::wstring_view text) { return EncodeUnits(text.data(), text.size()); }

size_t DecodeUnitsInto(const unsigned char *bytes, size_t size, void *units) {
    unsigned char *const first = static_cast<unsigned char *>(units);
    unsigned char *to = first;
    auto put = [&to](uint32_t u) {
        std::memcpy(to, &u, sizeof(wchar_t));
        to += sizeof(wchar_t);
    };
    size_t i = 0;
    while (i < size) {
        // Eight bytes of ASCII at a time, nearly all the store's text.
        uint64_t eight = 0;
        if (size - i >= 8 && (std::memcpy(&eight, bytes + i, 8), (eight & kHighBits) == 0)) {
            PutEightAscii(bytes + i, to);
            to += 8 * sizeof(wchar_t);
            i += 8;
            continue;
        }
        // Fewer than eight left of text that was ASCII so far, a unit a
        // byte: its last eight bytes, when they are ASCII too, are its last
        // eight units, some of them written again.
        if (size - i < 8 && size >= 8 && to == first + i * sizeof(wchar_t) &&
            (std::memcpy(&eight, bytes + size - 8, 8), (eight & kHighBits) == 0)) {
            PutEightAscii(bytes + size - 8, first + (size - 8) * sizeof(wchar_t));
            return size;
        }
        unsigned char lead = bytes[i++];
        if (lead < 0x80) {
            put(lead);
            continue;
        }
        int continuation = lead < 0xC0   ? 0
                           : lead < 0xE0 ? 1
                           : lead < 0xF0 ? 2
                           : lead < 0xF8 ? 3
                           : lead < 0xFC ? 4
                           : lead < 0xFE ? 5
                                         : 6;
        uint32_t u = continuation == 0 ? lead : continuation == 6 ? 0 : (lead & (0x7F >> (continuation + 1)));
        for (int k = 0; k < continuation && i < size; ++k) u = (u << 6) | (bytes[i++] & 0x3F);
        put(u);
    }
    return static_cast<size_t>(to - first) / sizeof(wchar_t);
}

std::wstring Decode(const unsigned char *bytes, size_t size) {
    std::wstring out;
    DecodeOnto(bytes, size, &out);
    return out;
}

std::string Folded(std::wstring_view name) { return Encode(FoldCase(name)); }

}  // namespace kvp::store
