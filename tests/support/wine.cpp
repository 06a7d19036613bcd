#include "support/wine.h"

#include "platform/win32.h"

namespace kvtest {

bool RunningUnderWine() {
    // Asked once: the answer cannot change while the process runs.
    static const bool underWine = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return underWine;
}

}  // namespace kvtest
