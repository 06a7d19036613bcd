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
#include "samples/record_file/record_file.h"

int main() {
    std::vector<std::wstring> arguments = sample_program::Arguments();
    if (arguments.size() != 4) return 1;
    const std::wstring &commonFolder = arguments[1];
    const std::wstring &installFolder = arguments[2];
    const std::wstring &printerName = arguments[3];

    std::wstring installed = record_file::InstalledFolder(commonFolder);
    if (!CreateDirectoryW(installed.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return 2;
    if (!record_file::WriteLines(record_file::SetupRecordPath(commonFolder, printerName), arguments)) return 2;

    std::wstring entry = record_file::PrinterEntry(printerName, installFolder);
    auto listPrinter = [&entry](std::vector<std::wstring> &printers) {
        if (std::find(printers.begin(), printers.end(), entry) == printers.end()) printers.push_back(entry);
    };
    bool listed = record_file::UpdateLines(record_file::PrintersListPath(commonFolder), listPrinter);
    return listed ? 0 : 3;
}
