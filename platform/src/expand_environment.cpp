// ExpandEnvironmentStringsW: "%NAME%" replaced by the variable's value from
// the process's Windows environment block (names without regard to case); a
// name that is not set, and a "%" without its closing one, stay as written.
#include <string>

#include "../win32.h"
#include "environment.h"
#include "entry.h"
#include "text.h"

namespace kvp {

std::wstring ExpandEnvironment(std::wstring_view text) {
    std::wstring expanded;
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find(L'%', at);
        if (open == std::wstring_view::npos) {
            expanded.append(text.substr(at));
            break;
        }
        expanded.append(text.substr(at, open - at));
        size_t close = text.find(L'%', open + 1);
        if (close == std::wstring_view::npos) {
            expanded.append(text.substr(open));
            break;
        }
        std::wstring value;
        std::wstring_view name = text.substr(open + 1, close - open - 1);
        if (!name.empty() && GetEnvironmentValue(name, &value))
            expanded += value;
        else
            expanded.append(text.substr(open, close - open + 1));  // not a variable: kept as written
        at = close + 1;
    }
    return expanded;
}

}  // namespace kvp

// The characters needed, terminator included, are returned whether or not
// they fit; the text is written only when they do.
DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) try {
    KVP_ENTRY(ExpandEnvironmentStringsW);
    if (lpSrc == nullptr) return kvp::Fail(ERROR_INVALID_PARAMETER, 0);
    std::wstring expanded = kvp::ExpandEnvironment(lpSrc);
    DWORD needed = static_cast<DWORD>(expanded.size() + 1);
    if (lpDst != nullptr && nSize >= needed) kvp::CopyOut(expanded, lpDst, nSize);
    return needed;
} catch (...) {
    return kvp::CaughtLastError(0);
}
