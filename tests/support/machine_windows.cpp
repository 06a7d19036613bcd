// Windows (and Wine): the prefix is the machine; the suite runs beside the
// modules it tests.
#include <string>

#include "platform/win32.h"
#include "support/machine.h"

namespace kvtest {

void PrepareTestMachine() {}
void RemoveTestMachine() {}

std::wstring BinDir() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L"\\/"));
}

std::wstring BinSeparator() { return L"\\"; }

std::wstring BinFile(const std::wstring &fileName) { return BinDir() + L"\\" + fileName; }

bool CopyBinFile(const std::wstring &fileName, const std::wstring &windowsTarget) {
    return CopyFileW(BinFile(fileName).c_str(), windowsTarget.c_str(), FALSE) != FALSE;
}

}  // namespace kvtest
