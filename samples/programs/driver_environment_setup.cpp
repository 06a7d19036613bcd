// DriverEnvironmentSetup.exe: the sample package's part of a printer's
// driver environment. Started by the dispatcher as
//   "<install>\DriverEnvironmentSetup.exe" "<common>" "<install>" "<printer>"
// it records what it was given in "<common>\Installed\<printer>.txt" (its
// arguments, one a line) and lists the printer in "<common>\Printers.txt".
//
// Exit codes: 0 done, 1 wrong arguments, 2 the record could not be written,
// 3 the printer list could not be written.
#include <algorithm>

#include "samples/programs/program_support.h"

int main() {
    using namespace sample_program;
    std::vector<std::wstring> arguments = Arguments();
    if (arguments.size() != 4) return 1;
    const std::wstring &commonFolder = arguments[1];
    const std::wstring &installFolder = arguments[2];
    const std::wstring &printerName = arguments[3];

    std::wstring installed = InstalledFolder(commonFolder);
    if (!CreateDirectoryW(installed.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return 2;
    if (!WriteLines(installed + L"\\" + PrinterFileName(printerName), arguments)) return 2;

    std::wstring entry = PrinterEntry(printerName, installFolder);
    bool listed = UpdateLines(PrintersListPath(commonFolder), [&entry](std::vector<std::wstring> &printers) {
        if (std::find(printers.begin(), printers.end(), entry) == printers.end()) printers.push_back(entry);
    });
    return listed ? 0 : 3;
}
