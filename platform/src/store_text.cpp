// Text in the store, and names compared in any case.
#include "store_internal.h"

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

}  // namespace

std::string Encode(std::wstring_view text) {
    // ASCII, nearly all the store's text, one byte a unit; from the first
    // other unit on, unit by unit.
    std::string out(text.size(), '\0');
    size_t i = 0;
    for (; i < text.size() && static_cast<uint32_t>(text[i]) < 0x80; ++i) out[i] = static_cast<char>(text[i]);
    if (i == text.size()) return out;
    out.resize(i);
    for (; i < text.size(); ++i) AppendUnit(&out, static_cast<uint32_t>(text[i]));
    return out;
}

void DecodeOnto(const unsigned char *bytes, size_t size, std::wstring *out) {
    // Room for the most units the bytes can make (one a byte), cut back to
    // what they made at the end.
    const size_t start = out->size();
    out->resize(start + size);
    wchar_t *to = out->data() + start;
    size_t i = 0;
    while (i < size) {
        unsigned char lead = bytes[i++];
        if (lead < 0x80) {
            *to++ = static_cast<wchar_t>(lead);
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
        *to++ = static_cast<wchar_t>(u);
    }
    out->resize(static_cast<size_t>(to - out->data()));
}

std::wstring Decode(const unsigned char *bytes, size_t size) {
    std::wstring out;
    DecodeOnto(bytes, size, &out);
    return out;
}

std::string Folded(std::wstring_view name) { return Encode(FoldCase(name)); }

}  // namespace kvp::store
