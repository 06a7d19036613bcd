// The record files that the sample package's environment programs keep in
// the Common folder, and the one place that writes and reads them: the
// programs write them, the host's demo and the tests read them. Each is a
// small text file of UTF-16LE lines with "\r\n" after each, so that it reads
// the same on every target.
//
//   "<Common>\Installed\<printer>.txt"  the set-up program's arguments for
//                                        one printer, one a line
//   "<Common>\Printers.txt"              one line per set-up printer: its
//                                        name, a tab, its install folder
//   "<Common>\LastCleanup.txt"           the last clean-up program's
//                                        arguments, one a line
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace record_file {

// "<Common>\Installed", the folder of the set-up program's records.
std::wstring InstalledFolder(const std::wstring &commonFolder);
// The set-up program's record of one printer. The printer's name stands in
// it as a file name: the characters Windows does not allow there become "_".
std::wstring SetupRecordPath(const std::wstring &commonFolder, const std::wstring &printerName);
// "<Common>\LastCleanup.txt".
std::wstring CleanupRecordPath(const std::wstring &commonFolder);
// "<Common>\Printers.txt".
std::wstring PrintersListPath(const std::wstring &commonFolder);

// A line of the printer list, and the install folder of one (false for a
// line without its tab).
std::wstring PrinterEntry(const std::wstring &printerName, const std::wstring &installFolder);
bool PrinterEntryParts(const std::wstring &entry, std::wstring *printerName, std::wstring *installFolder);

// The lines of a record file; empty when there is no such file.
std::vector<std::wstring> ReadLines(const std::wstring &path);
// Replaces the file with the given lines.
bool WriteLines(const std::wstring &path, const std::vector<std::wstring> &lines);
// Changes a file that other runs (of either program) change at the same
// time: the file is read, changed by `change` and written back under a lock
// that every run takes on it, so that no run's change is lost. The lock is
// one byte far beyond the file's end, so that readers are never kept from
// its lines.
bool UpdateLines(const std::wstring &path, const std::function<void(std::vector<std::wstring> &)> &change);

}  // namespace record_file
