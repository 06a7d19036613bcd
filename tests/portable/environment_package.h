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
#include "samples/programs/program_support.h"
#include "support/driver_fixture.h"
#include "support/machine.h"

namespace envtest {

inline constexpr const wchar_t *kEnvironment = L"Windows x64";

// The files of the built package (beside the data file) that the driver
// brings as dependent files.
inline const std::vector<std::wstring> &PackageFiles() {
    static const std::vector<std::wstring> files = {
        L"KVBASE.CAB",        L"KVLABEL.CAB",         L"KvBase_x64.ddz",           L"kv#wzx_x64.cab",
        L"Label_ENU.chm",     L"Label_ENU.sds",       L"ModelToDriverInfo.txt",    L"Kovrane_V3_Config.dll",
        L"DriverEnvironmentSetup.exe", L"DriverEnvironmentCleanup.exe"};
    return files;
}

// The "Version" keys of the sample data file, InstallFolder aside.
inline std::map<std::wstring, std::wstring> SampleKeys() {
    return {{L"BaseCab", L"KVBASE.CAB"},        {L"DriverCab", L"KVLABEL.CAB"},
            {L"BaseDdz", L"KvBase_x64.ddz"},    {L"DriverDdz", L"kv#wzx_x64.cab"},
            {L"DriverHelp", L"Label_ENU.chm"},  {L"DriverSettings", L"Label_ENU.sds"}};
}

// What the package deploys into the install folder, under deployed names.
inline const std::vector<std::wstring> &DeployedFiles() {
    static const std::vector<std::wstring> files = {
        L"Kovrane_V3_Config.dll", L"DriverEnvironmentSetup.exe", L"DriverEnvironmentCleanup.exe",
        L"LabelLayouts_ENU.xml",  L"LabelStrings_ENU.txt",       L"KvBase.ddz",
        L"Label.lbl",             L"Shipping.lbl",               L"ModelToDriverInfo.txt",
        L"Label.chm",             L"Defaults.sds"};
    return files;
}

// A built package file, as AddPrinterDriverExW takes it: the package folder
// lies beside the folder of the built programs.
inline std::wstring PackageFile(const std::wstring &name) {
    std::wstring separator = kvtest::BinFile(L"").substr(kvtest::BinDir().size());
    return kvtest::BinDir() + separator + L".." + separator + L"package" + separator + name;
}

// A file in the printer-driver directory of version-3 drivers, where
// AddPrinterDriverExW put the package's files.
inline std::wstring DriverFile(const std::wstring &name) {
    WCHAR folder[MAX_PATH] = {};
    DWORD needed = 0;
    GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(folder), sizeof(folder), &needed);
    return std::wstring(folder) + L"\\3\\" + name;
}

inline std::wstring ProgramFilesFolder() {
    WCHAR folder[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, folder, CSIDL_PROGRAM_FILES, FALSE);
    return folder;
}
inline std::wstring CommonFolder() { return ProgramFilesFolder() + L"\\Kovrane\\Printer Drivers\\Common"; }

inline bool IsFile(const std::wstring &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

inline bool WriteBytes(const std::wstring &path, const std::string &bytes) {
    kv::unique_hfile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

inline std::string ReadBytes(const std::wstring &path) {
    kv::unique_hfile file(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string bytes;
    if (!file) return bytes;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr) && read > 0) bytes.append(chunk, read);
    return bytes;
}

inline std::string Narrow(const std::wstring &text) {
    std::string narrow;
    for (wchar_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

inline kv::unique_hprinter OpenPrinterForAll(const std::wstring &name) {
    PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    kv::unique_hprinter printer;
    if (!OpenPrinterW(const_cast<LPWSTR>(name.c_str()), printer.put(), &all)) printer.release();
    return printer;
}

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
    data.status = GetPrinterDataW(printer.get(), const_cast<LPWSTR>(valueName), &data.type, data.bytes.data(),
                                  needed, &needed);
    return data;
}

inline bool DeletePrinterValue(const std::wstring &printerName, const wchar_t *valueName) {
    kv::unique_hprinter printer = OpenPrinterForAll(printerName);
    return printer && DeletePrinterDataW(printer.get(), const_cast<LPWSTR>(valueName)) == ERROR_SUCCESS;
}

// One test's driver of the sample package, its printers and its folders.
class PackageMachine {
public:
    PackageMachine()
        : tag_(kvtest::CurrentTestTag()),
          driverName(L"Kovrane Env " + kvtest::CurrentTestTag()),
          workFolder(L"C:\\KvEnvTest\\" + kvtest::CurrentTestTag()),
          installRelative(L"Kovrane\\Test\\" + kvtest::CurrentTestTag()) {}
    ~PackageMachine() {
        for (const std::wstring &name : printers_) {
            kv::unique_hprinter printer = OpenPrinterForAll(name);
            if (printer) DeletePrinter(printer.get());
        }
        if (driverInstalled_)
            DeletePrinterDriverExW(nullptr, const_cast<LPWSTR>(kEnvironment), const_cast<LPWSTR>(driverName.c_str()),
                                   0, 0);
    }
    PackageMachine(const PackageMachine &) = delete;
    PackageMachine &operator=(const PackageMachine &) = delete;

    std::wstring InstallFolder() const { return ProgramFilesFolder() + L"\\" + installRelative; }
    std::wstring Deployed(const std::wstring &name) const { return InstallFolder() + L"\\" + name; }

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
        std::map<std::wstring, std::wstring> keys = SampleKeys();
        keys[L"InstallFolder"] = installRelative;
        for (const auto &[key, value] : changes) keys[key] = value;
        std::string text = "; Data file of the test " + Narrow(tag_) + "\r\n[Version]\r\n";
        for (const auto &[key, value] : keys) text += Narrow(key) + "=" + Narrow(value) + "\r\n";
        return text;
    }
    std::wstring DataFileName() const { return tag_ + L".GPD"; }

    // Installs the driver with a data file of the sample's keys (changed by
    // `changes`) and the package's files as dependent files.
    bool InstallDriver(const std::map<std::wstring, std::wstring> &changes = {}) {
        std::wstring dataFile = MakeWorkFile(DataFileName(), DataFileText(changes));
        if (dataFile.empty()) return false;

        std::wstring dependent;
        for (const std::wstring &file : PackageFiles()) dependent += PackageFile(file) + L'\0';
        dependent += L'\0';

        std::wstring dispatcher = kvtest::DispatcherPath();
        DRIVER_INFO_3W info = {};
        info.cVersion = 3;
        info.pName = const_cast<LPWSTR>(driverName.c_str());
        info.pEnvironment = const_cast<LPWSTR>(kEnvironment);
        info.pDriverPath = const_cast<LPWSTR>(dispatcher.c_str());
        info.pDataFile = const_cast<LPWSTR>(dataFile.c_str());
        info.pConfigFile = const_cast<LPWSTR>(dispatcher.c_str());
        info.pDependentFiles = dependent.data();
        if (!AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&info), APD_COPY_NEW_FILES)) {
            lastError = GetLastError();
            return false;
        }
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

    // Adds a printer of the driver and takes back whatever its addition set
    // up, so that a test sees only the effects of its own calls.
    std::wstring AddPrinter(const std::wstring &suffix, const std::wstring &port = L"FILE:") {
        std::wstring name = L"KvEnv " + tag_ + L" " + suffix;
        PRINTER_INFO_2W info = {};
        info.pPrinterName = const_cast<LPWSTR>(name.c_str());
        info.pPortName = const_cast<LPWSTR>(port.c_str());
        info.pDriverName = const_cast<LPWSTR>(driverName.c_str());
        info.pPrintProcessor = const_cast<LPWSTR>(L"winprint");
        info.pDatatype = const_cast<LPWSTR>(L"RAW");
        info.Attributes = PRINTER_ATTRIBUTE_LOCAL;
        kv::unique_hprinter printer(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
        if (!printer) {
            lastError = GetLastError();
            return std::wstring();
        }
        printers_.push_back(name);
        DeletePrinterValue(name, L"DriverPackage");
        DeletePrinterValue(name, L"DisableTLSCert");
        for (const std::wstring &file : DeployedFiles()) DeleteFileW(Deployed(file).c_str());
        DeleteFileW(RecordOf(name).c_str());
        std::wstring list = sample_program::PrintersListPath(CommonFolder());
        std::vector<std::wstring> listed = sample_program::ReadLines(list);
        auto ours = std::remove_if(listed.begin(), listed.end(),
                                   [&name](const std::wstring &entry) { return entry.rfind(name + L"\t", 0) == 0; });
        if (ours != listed.end()) {
            listed.erase(ours, listed.end());
            sample_program::WriteLines(list, listed);
        }
        return name;
    }

    // What the set-up program recorded for a printer.
    static std::wstring RecordOf(const std::wstring &printerName) {
        return sample_program::InstalledFolder(CommonFolder()) + L"\\" + sample_program::PrinterFileName(printerName);
    }

    std::wstring tag_;
    std::wstring driverName;
    std::wstring workFolder;
    std::wstring installRelative;
    DWORD lastError = 0;

private:
    bool driverInstalled_ = false;
    std::vector<std::wstring> printers_;
};

}  // namespace envtest
