// A machine with the sample driver package installed the way an
// administrator installs it (AddPrinterDriverExW level 3, the package's
// files as dependent files), for the driver-environment tests. Each test has
// its own data file, driver and install folder, derived from the test's
// name, so that tests can share one machine (one Wine prefix).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "samples/record_file/record_file.h"
#include "support/driver_fixture.h"
#include "support/machine.h"

namespace envtest {

inline constexpr const wchar_t *kEnvironment = L"Windows x64";

// The built package's dependent files and data-file keys.
inline const std::vector<std::wstring> &PackageFiles() { return kvtest::SamplePackageFiles(); }
inline std::map<std::wstring, std::wstring> SampleKeys() { return kvtest::SampleDataFileKeys(); }

// What the package deploys into the install folder, under deployed names.
inline const std::vector<std::wstring> &DeployedFiles() {
    static const std::vector<std::wstring> files = {L"Kovrane_V3_Config.dll",
                                                    L"DriverEnvironmentSetup.exe",
                                                    L"DriverEnvironmentCleanup.exe",
                                                    L"LabelLayouts_ENU.xml",
                                                    L"LabelStrings_ENU.txt",
                                                    L"KvBase.ddz",
                                                    L"Label.lbl",
                                                    L"Shipping.lbl",
                                                    L"ModelToDriverInfo.txt",
                                                    L"Label.chm",
                                                    L"Defaults.sds"};
    return files;
}

inline std::wstring PackageFile(const std::wstring &name) { return kvtest::SamplePackageFile(name); }

// A file in the printer-driver directory of version-3 drivers, where
// AddPrinterDriverExW put the package's files.
inline std::wstring DriverFile(const std::wstring &name) {
    WCHAR folder[MAX_PATH] = {};
    DWORD needed = 0;
    GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(folder), sizeof(folder), &needed);
    return std::wstring(folder) + L"\\3\\" + name;
}

inline std::wstring ProgramFilesFolder() { return kvtest::ProgramFilesFolder(); }
inline std::wstring CommonFolder() { return ProgramFilesFolder() + L"\\Kovrane\\Printer Drivers\\Common"; }

inline bool IsFile(const std::wstring &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

using kvtest::WriteBytes;

inline std::string ReadBytes(const std::wstring &path) {
    kv::unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string bytes;
    if (!file) return bytes;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr) && read > 0) bytes.append(chunk, read);
    return bytes;
}

using kvtest::Narrow;
using kvtest::OpenPrinterForAll;

// A printer data value: its status, type and bytes.
struct PrinterData {
    DWORD status = ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    std::vector<BYTE> bytes;
    std::wstring Text() const {
        std::wstring text(reinterpret_cast<const wchar_t *>(bytes.data()), bytes.size() / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return text;
    }
    DWORD Number() const {
        DWORD number = 0;
        for (size_t i = 0; i < bytes.size() && i < 4; ++i) number |= static_cast<DWORD>(bytes[i]) << (8 * i);
        return number;
    }
};

inline PrinterData ReadPrinterData(const std::wstring &printerName, const wchar_t *valueName) {
    PrinterData data;
    kv::unique_hprinter printer = OpenPrinterForAll(printerName);
    if (!printer) return data;
    DWORD needed = 0;
    data.status = GetPrinterDataW(printer.get(), const_cast<LPWSTR>(valueName), &data.type, nullptr, 0, &needed);
    if (data.status != ERROR_MORE_DATA && data.status != ERROR_SUCCESS) return data;
    data.bytes.resize(needed);
    data.status = GetPrinterDataW(printer.get(), const_cast<LPWSTR>(valueName), &data.type, data.bytes.data(), needed,
                                  &needed);
    return data;
}

using kvtest::DeletePrinterValue;

// One test's driver of the sample package, its printers and its folders.
class PackageMachine {
public:
    PackageMachine()
        : tag_(kvtest::CurrentTestTag()),
          driverName(L"Kovrane Env " + kvtest::ShortTestTag()),
          runFolder(kvtest::RunFolderName()),
          workFolder(L"C:\\KvEnvTest\\" + runFolder),
          installRelative(L"Kovrane\\Test\\" + runFolder) {}
    ~PackageMachine() {
        for (const std::wstring &name : printers_) {
            kv::unique_hprinter printer = OpenPrinterForAll(name);
            if (printer) DeletePrinter(printer.get());
        }
        if (driverInstalled_)
            DeletePrinterDriverExW(nullptr, const_cast<LPWSTR>(kEnvironment), const_cast<LPWSTR>(driverName.c_str()), 0,
                                   0);
    }
    PackageMachine(const PackageMachine &) = delete;
    PackageMachine &operator=(const PackageMachine &) = delete;

    std::wstring InstallFolder() const { return ProgramFilesFolder() + L"\\" + installRelative; }
    std::wstring Deployed(const std::wstring &name) const { return InstallFolder() + L"\\" + name; }
    // The configuration module that the set-up deploys and the dispatcher
    // then loads for the driver's printers.
    std::wstring ModulePath() const { return Deployed(L"Kovrane_V3_Config.dll"); }

    // A file of the test's own, made in its work folder, that the driver can
    // bring as a dependent file.
    std::wstring MakeWorkFile(const std::wstring &name, const std::string &bytes) {
        SHCreateDirectoryExW(nullptr, workFolder.c_str(), nullptr);
        std::wstring path = workFolder + L"\\" + name;
        return WriteBytes(path, bytes) ? path : std::wstring();
    }

    // The text of a data file with the sample's keys, changed by `changes`
    // (an empty value stands as a key with nothing after its "=").
    std::string DataFileText(const std::map<std::wstring, std::wstring> &changes = {}) const {
        return kvtest::SampleDataFileText(installRelative, changes);
    }
    std::wstring DataFileName() const { return tag_ + L".GPD"; }

    // Installs the driver with a data file of the sample's keys (changed by
    // `changes`) and the package's files as dependent files.
    bool InstallDriver(const std::map<std::wstring, std::wstring> &changes = {}) {
        std::wstring dataFile = MakeWorkFile(DataFileName(), DataFileText(changes));
        if (dataFile.empty()) return false;
        if (!kvtest::InstallSamplePackageDriver(driverName, dataFile, &lastError)) return false;
        driverInstalled_ = true;
        return true;
    }

    // Changes the installed driver's files in place, once its printers
    // exist (a spooler may set a printer up while adding it, and refuses a
    // printer whose set-up fails).
    bool RewriteDataFile(const std::string &text) { return WriteBytes(DriverFile(DataFileName()), text); }
    bool RewriteDataFile(const std::map<std::wstring, std::wstring> &changes) {
        return RewriteDataFile(DataFileText(changes));
    }
    bool PutDriverFile(const std::wstring &name, const std::string &bytes) {
        return WriteBytes(DriverFile(name), bytes);
    }

    // Adds a printer of the driver (AddPrinterW level 2) and leaves it as the
    // spooler made it: a spooler that initialises printers has set up its
    // environment already.
    std::wstring AddPrinterAsAdded(const std::wstring &suffix, const std::wstring &port = L"FILE:") {
        std::wstring name = L"KvEnv " + tag_ + L" " + suffix;
        kv::unique_hprinter printer = kvtest::AddLocalPrinter(name, driverName, port);
        if (!printer) {
            lastError = GetLastError();
            return std::wstring();
        }
        printers_.push_back(name);
        return name;
    }

    // Adds a printer of the driver and takes back whatever its addition set
    // up, so that a test sees only the effects of its own calls.
    std::wstring AddPrinter(const std::wstring &suffix, const std::wstring &port = L"FILE:") {
        std::wstring name = AddPrinterAsAdded(suffix, port);
        if (name.empty()) return name;
        DeletePrinterValue(name, L"DriverPackage");
        DeletePrinterValue(name, L"DisableTLSCert");
        for (const std::wstring &file : DeployedFiles()) DeleteFileW(Deployed(file).c_str());
        DeleteFileW(RecordOf(name).c_str());
        std::wstring list = record_file::PrintersListPath(CommonFolder());
        std::vector<std::wstring> listed = record_file::ReadLines(list);
        auto ours = std::remove_if(listed.begin(), listed.end(),
                                   [&name](const std::wstring &entry) { return entry.rfind(name + L"\t", 0) == 0; });
        if (ours != listed.end()) {
            listed.erase(ours, listed.end());
            record_file::WriteLines(list, listed);
        }
        return name;
    }

    // What the set-up program recorded for a printer.
    static std::wstring RecordOf(const std::wstring &printerName) {
        return record_file::SetupRecordPath(CommonFolder(), printerName);
    }

    std::wstring tag_;
    std::wstring driverName;
    std::wstring runFolder;  // names the package folders of this machine's own
    std::wstring workFolder;
    std::wstring installRelative;
    DWORD lastError = 0;

private:
    bool driverInstalled_ = false;
    std::vector<std::wstring> printers_;
};

}  // namespace envtest
