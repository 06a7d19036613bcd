#include "tools/kvspool/driver_package.h"

#include <vector>

#include "tools/kvspool/host_folder.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/sample_package.h"

namespace kvspool {

namespace {

bool EndsWithNoCase(const std::wstring &text, const wchar_t *suffix) {
    std::wstring tail = suffix;
    return text.size() >= tail.size() && _wcsicmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

std::wstring Text(const WCHAR *text) { return text ? std::wstring(text) : std::wstring(); }

bool HasFileName(const std::wstring &path) { return !path.empty() && path.back() != L'\\' && path.back() != L'/'; }

}  // namespace

Outcome TakeDriverPackage(const std::wstring &folder, DriverFiles *files, std::string *problem) {
    std::vector<FolderEntry> entries;
    if (Outcome listed = ListFolder(folder, false, &entries); !listed) return listed;
    std::vector<const FolderEntry *> dataFiles;
    const FolderEntry *dispatcher = nullptr;
    std::vector<std::wstring> dependent;
    for (const FolderEntry &entry : entries) {
        if (entry.isFolder) continue;
        if (EndsWithNoCase(entry.relativePath, L".gpd")) {
            dataFiles.push_back(&entry);
        } else if (_wcsicmp(entry.relativePath.c_str(), kDispatcherFile) == 0) {
            dispatcher = &entry;
        } else {
            dependent.push_back(entry.path);
        }
    }
    if (dataFiles.size() != 1) {
        *problem = Narrow(folder) + (dataFiles.empty() ? " holds no data file (*.GPD)"
                                                       : " holds several data files (*.GPD); name one with --data");
        return Outcome::Ok();
    }
    files->dataFile = dataFiles[0]->path;
    if (dispatcher != nullptr) {
        files->configFile = dispatcher->path;
        files->driverFile = dispatcher->path;
    }
    files->dependentFiles = dependent;
    return Outcome::Ok();
}

Outcome ReadInstalledDriver(HANDLE printer, DriverFiles *files) {
    std::wstring environment = kEnvironmentX64;
    DWORD needed = 0;
    if (GetPrinterDriverW(printer, environment.data(), 3, nullptr, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return Outcome::LastError("GetPrinterDriverW");
    kv::unique_buffer buffer = kv::make_buffer(needed);
    if (!buffer) return Outcome::Failed("GetPrinterDriverW", ERROR_NOT_ENOUGH_MEMORY);
    if (!GetPrinterDriverW(printer, environment.data(), 3, buffer.get(), needed, &needed))
        return Outcome::LastError("GetPrinterDriverW");
    const auto &info = *reinterpret_cast<const DRIVER_INFO_3W *>(buffer.get());
    files->name = Text(info.pName);
    files->driverFile = Text(info.pDriverPath);
    files->dataFile = Text(info.pDataFile);
    files->configFile = Text(info.pConfigFile);
    // A driver without a help file reports the bare version folder.
    files->helpFile = HasFileName(Text(info.pHelpFile)) ? Text(info.pHelpFile) : std::wstring();
    files->dependentFiles.clear();
    for (const WCHAR *entry = info.pDependentFiles; entry != nullptr && *entry != L'\0';
         entry += std::wstring(entry).size() + 1) {
        if (HasFileName(entry)) files->dependentFiles.emplace_back(entry);
    }
    return Outcome::Ok();
}

}  // namespace kvspool
