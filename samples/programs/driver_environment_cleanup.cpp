// DriverEnvironmentCleanup.exe: undoes what DriverEnvironmentSetup.exe did
// for every printer of one package. Started by the dispatcher as
//   "<package>\DriverEnvironmentCleanup.exe" "<common>" "<package>"
// it records what it was given in "<common>\LastCleanup.txt", removes the
// package's printers from "<common>\Printers.txt" and deletes their records
// in "<common>\Installed".
//
// Exit codes: 0 done, 1 wrong arguments, 2 the record could not be written,
// 3 the printer list could not be written.
#include "samples/programs/program_support.h"

int main() {
    using namespace sample_program;
    std::vector<std::wstring> arguments = Arguments();
    if (arguments.size() != 3) return 1;
    const std::wstring &commonFolder = arguments[1];
    const std::wstring &packageFolder = arguments[2];

    if (!WriteLines(commonFolder + L"\\LastCleanup.txt", arguments)) return 2;

    bool listed = UpdateLines(PrintersListPath(commonFolder), [&](std::vector<std::wstring> &printers) {
        std::vector<std::wstring> kept;
        for (const std::wstring &entry : printers) {
            size_t tab = entry.find(L'\t');
            if (tab != std::wstring::npos && entry.compare(tab + 1, std::wstring::npos, packageFolder) == 0) {
                DeleteFileW((InstalledFolder(commonFolder) + L"\\" + PrinterFileName(entry.substr(0, tab))).c_str());
            } else {
                kept.push_back(entry);
            }
        }
        printers.swap(kept);
    });
    return listed ? 0 : 3;
}
