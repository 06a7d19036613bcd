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
#include "samples/record_file/record_file.h"

int main() {
    std::vector<std::wstring> arguments = sample_program::Arguments();
    if (arguments.size() != 3) return 1;
    const std::wstring &commonFolder = arguments[1];
    const std::wstring &packageFolder = arguments[2];

    if (!record_file::WriteLines(record_file::CleanupRecordPath(commonFolder), arguments)) return 2;

    auto removePackagePrinters = [&](std::vector<std::wstring> &printers) {
        std::vector<std::wstring> kept;
        for (const std::wstring &entry : printers) {
            std::wstring printerName;
            std::wstring installFolder;
            if (record_file::PrinterEntryParts(entry, &printerName, &installFolder) && installFolder == packageFolder) {
                DeleteFileW(record_file::SetupRecordPath(commonFolder, printerName).c_str());
            } else {
                kept.push_back(entry);
            }
        }
        printers.swap(kept);
    };
    bool listed = record_file::UpdateLines(record_file::PrintersListPath(commonFolder), removePackagePrinters);
    return listed ? 0 : 3;
}
