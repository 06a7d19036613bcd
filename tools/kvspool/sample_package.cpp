#include "tools/kvspool/sample_package.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/kvspool/host_folder.h"
#include "tools/kvspool/host_text.h"

namespace kvspool {

std::wstring ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return L".";
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);  // cut short: ask again with more room
    }
    size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? L"." : path.substr(0, separator);
}

std::wstring BesideProgram(const std::wstring &file) {
    std::wstring folder = ProgramFolder();
    // The program's path says which separator the target uses.
    wchar_t separator = folder.find(L'\\') != std::wstring::npos ? L'\\' : L'/';
    return folder + separator + file;
}

Outcome InstallFolderPath(const std::wstring &relative, std::wstring *folder) {
    WCHAR programFiles[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, programFiles, CSIDL_PROGRAM_FILES, FALSE))
        return Outcome::LastError("SHGetSpecialFolderPathW");
    *folder = std::wstring(programFiles) + L"\\" + relative;
    return Outcome::Ok();
}

bool HostFileExists(const std::wstring &path) {
    std::string utf8 = Narrow(path);
    std::filesystem::path hostPath(std::u8string(reinterpret_cast<const char8_t *>(utf8.data()), utf8.size()));
    std::error_code ignored;
    return std::filesystem::is_regular_file(hostPath, ignored);
}

std::string MissingDriverFile(const DriverFiles &files) {
    std::vector<std::pair<const char *, const std::wstring *>> named = {{"configuration file", &files.configFile},
                                                                        {"data file", &files.dataFile},
                                                                        {"driver file", &files.driverFile},
                                                                        {"help file", &files.helpFile}};
    for (const std::wstring &file : files.dependentFiles) named.emplace_back("dependent file", &file);
    for (const auto &[role, path] : named) {
        if (path->empty() || !IsHostPath(*path) || HostFileExists(*path)) continue;
        return std::string("the ") + role + " " + Narrow(*path) + " does not exist";
    }
    return {};
}

std::wstring SamplePackageFolder() {
    std::wstring folder = ProgramFolder();
    wchar_t separator = folder.find(L'\\') != std::wstring::npos ? L'\\' : L'/';
    for (const std::wstring &candidate :
         {folder + separator + L".." + separator + L"package", folder + separator + L"package"}) {
        if (HostFileExists(candidate + separator + kSampleDataFile)) return candidate;
    }
    return std::wstring();
}

const std::vector<std::wstring> &SamplePackageDependentFiles() {
    static const std::vector<std::wstring> files = {L"KVBASE.CAB",
                                                    L"KVLABEL.CAB",
                                                    L"kv#wzx_x64.cab",
                                                    L"KvBase_x64.ddz",
                                                    L"Label_ENU.chm",
                                                    L"Label_ENU.sds",
                                                    L"ModelToDriverInfo.txt",
                                                    kConfigModuleFile,
                                                    L"DriverEnvironmentSetup.exe",
                                                    L"DriverEnvironmentCleanup.exe"};
    return files;
}

DriverFiles SampleDriverFiles(const std::wstring &packageFolder) {
    wchar_t separator = packageFolder.find(L'\\') != std::wstring::npos ? L'\\' : L'/';
    DriverFiles files;
    files.name = kSampleDriverName;
    files.driverFile = BesideProgram(kDispatcherFile);
    files.configFile = files.driverFile;
    files.dataFile = packageFolder + separator + kSampleDataFile;
    for (const std::wstring &file : SamplePackageDependentFiles())
        files.dependentFiles.push_back(packageFolder + separator + file);
    return files;
}

}  // namespace kvspool
