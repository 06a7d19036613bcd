// The spooler's printer drivers: installing a version-3 driver (its files go
// into the printer-driver directory's "\3" folder, its entry into the
// registry under ...\Environments\Windows x64\Drivers\Version-3), removing it,
// and the driver information and driver directory that callers ask for.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "entry.h"
#include "handles.h"
#include "machine.h"
#include "spooler.h"
#include "store.h"
#include "text.h"

namespace kvp::spooler {

namespace {

namespace fs = std::filesystem;

// The last component of a Windows or host path.
std::wstring BareFileName(std::wstring_view path) {
    // For "C:\drivers\foo.dll" this gives "foo.dll", and for "/tmp/foo.dll" the same, because
    // either separator counts. A path without a separator comes back whole, and one that ends in a
    // separator gives an empty string.
    size_t separator = path.find_last_of(L"\\/");
    return std::wstring(separator == std::wstring_view::npos ? path : path.substr(separator + 1));
}

// Where a source file of a driver installation is on the host: a host path
// when it begins with "/", a bare file name of the version-3 folder (a file
// installed before), or a Windows path of the machine.
DWORD HostSourcePath(const std::wstring &source, std::string *host) {
    // The source must not be empty, because front() is called on it at once. InstallDriver passes
    // only paths it has checked with IsGiven and entries of MultiSzEntries, which cannot be empty.
    // On success *host holds the path of a regular file.
    DWORD error = ERROR_SUCCESS;
    if (source.front() == L'/') {
        *host = ToUtf8(source);
    } else if (source.find_first_of(L"\\/:") == std::wstring::npos) {
        // A name with no separator and no colon, such as "foo.dll", is looked up in the version-3
        // folder, so a driver can be installed again by naming files that are already there.
        if (!MapPath(DriverFilePath(source), host, &error)) return error;
    } else if (!MapPath(source, host, &error)) {
        return error;
    }
    // A Windows source that is a link out of the machine is not copied in.
    if (source.front() != L'/' && (error = CheckLinkAtPath(*host)) != ERROR_SUCCESS) return error;
    // The overload with an error code is used so that a missing path does not throw. A missing
    // file, a directory and a path that cannot be examined all end as ERROR_FILE_NOT_FOUND.
    std::error_code failed;
    if (!fs::is_regular_file(*host, failed)) return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

// Copies a file into the version-3 folder. The new file replaces the old one
// by a rename, so a process that has the old one loaded keeps its copy.
DWORD CopyIntoVersionDirectory(const std::string &source, const fs::path &folder, const std::wstring &fileName) {
    // The bare name alone decides the target, so two sources with the same last component go to
    // the same file and the later copy replaces the earlier one.
    fs::path target = folder / ToUtf8(fileName);
    std::error_code failed;
    // A source that already is the target, as when the caller gave a bare file name, needs no
    // copy. The comparison is made only when the target exists, since equivalent() fails on a
    // missing path.
    if (fs::exists(target, failed) && fs::equivalent(source, target, failed)) return ERROR_SUCCESS;
    // The staging file lies in the same folder as the target, so the rename stays within one file
    // system and swaps the file in a single step. Staging elsewhere could make the rename fail.
    fs::path staging = target;
    staging += ".kvcopy";
    // The staging copy is made afresh (a link left at its name is removed, not
    // written through) and may not exist when it is made.
    fs::remove(staging, failed);
    // With copy_options::none the copy fails if a file of that name exists. The call also resets
    // the error code, so what the removal before it reported does not count.
    fs::copy_file(source, staging, fs::copy_options::none, failed);
    if (failed) return ErrnoToWin32(failed.value());
    fs::rename(staging, target, failed);
    if (failed) {
        // A separate error code takes the result of the clean-up, so that the reason the rename
        // failed is still there to be returned.
        std::error_code ignored;
        fs::remove(staging, ignored);
        return ErrnoToWin32(failed.value());
    }
    return ERROR_SUCCESS;
}

// Splits a double-null-terminated list. For "a.dll\0b.dll\0\0" the first entry has length 5, so
// the pointer moves on by 6 to "b.dll", then by 6 again to the closing null, which ends the loop.
// A null pointer or a list that starts with a null gives no entries.
std::vector<std::wstring> MultiSzEntries(LPCWSTR multi) {
    std::vector<std::wstring> entries;
    if (multi == nullptr) return entries;
    for (LPCWSTR entry = multi; *entry != L'\0'; entry += std::wcslen(entry) + 1) entries.emplace_back(entry);
    return entries;
}

// Writes the whole record and stops at the first error, which InstallDriver returns from its
// transaction. The file values hold bare names, not paths: FillDriverInfo adds the folder when a
// caller asks, and RemoveUnusedFiles compares these same bare names. A new field of DriverRecord
// must be written here to be kept.
DWORD WriteDriverValues(store::KeyId key, const DriverRecord &driver) {
    if (DWORD error = SetDword(key, L"Version", driver.version)) return error;
    if (DWORD error = SetText(key, L"Driver", driver.driverFile)) return error;
    if (DWORD error = SetText(key, L"Data File", driver.dataFile)) return error;
    if (DWORD error = SetText(key, L"Configuration File", driver.configFile)) return error;
    if (DWORD error = SetText(key, L"Help File", driver.helpFile)) return error;
    if (DWORD error = SetMultiText(key, L"Dependent Files", driver.dependentFiles)) return error;
    if (DWORD error = SetText(key, L"Monitor", driver.monitor)) return error;
    return SetText(key, L"Datatype", driver.datatype);
}

// The name becomes one component of the key path, so it must not contain a backslash, which would
// lead to a deeper key. InstallDriver refuses such names before it comes here.
std::wstring DriverKeyPath(std::wstring_view driverName) {
    return std::wstring(kDriversKey) + L"\\" + std::wstring(driverName);
}

// Fills one DRIVER_INFO_2W or DRIVER_INFO_3W (when `info` is not null) with
// full paths of the driver's files, and packs its strings.
void FillDriverInfo(const DriverRecord &driver, DWORD level, LPBYTE info, StringPacker &strings) {
    // Zeroed first, so that fields which the level does not fill stay null.
    DRIVER_INFO_3W out{};
    out.cVersion = driver.version;
    out.pName = strings.Put(driver.name);
    if (level == 1) {
        // Level 1 returns before the other strings are put. This way only the name counts towards
        // the size that a level 1 caller is told.
        if (info != nullptr) *reinterpret_cast<DRIVER_INFO_1W *>(info) = DRIVER_INFO_1W{out.pName};
        return;
    }
    out.pEnvironment = strings.Put(kEnvironment);
    out.pDriverPath = strings.Put(DriverFilePath(driver.driverFile));
    out.pDataFile = strings.Put(DriverFilePath(driver.dataFile));
    out.pConfigFile = strings.Put(DriverFilePath(driver.configFile));
    // The four fields from here on exist only in DRIVER_INFO_3W. Packing them for level 2 would
    // ask for room that no pointer in the result refers to.
    if (level == 3) {
        out.pHelpFile = strings.Put(DriverFilePath(driver.helpFile));
        std::vector<std::wstring> dependent;
        for (const auto &file : driver.dependentFiles) dependent.push_back(DriverFilePath(file));
        out.pDependentFiles = strings.PutMulti(dependent);
        out.pMonitorName = strings.Put(driver.monitor);
        out.pDefaultDataType = strings.Put(driver.datatype);
    }
    // The test comes after every Put on purpose: the measuring pass has no structure to fill but
    // must put the same strings as the filling pass, or the two would disagree about the size.
    if (info == nullptr) return;
    if (level == 3) {
        *reinterpret_cast<DRIVER_INFO_3W *>(info) = out;
    } else {
        *reinterpret_cast<DRIVER_INFO_2W *>(info) = DRIVER_INFO_2W{out.cVersion,    out.pName,     out.pEnvironment,
                                                                   out.pDriverPath, out.pDataFile, out.pConfigFile};
    }
}

// A level other than 1 or 3 is taken as 2, so callers must check the level first. PackDrivers uses
// the result both as the step between structures and to find where the strings begin.
size_t DriverInfoSize(DWORD level) {
    return level == 3 ? sizeof(DRIVER_INFO_3W) : level == 1 ? sizeof(DRIVER_INFO_1W) : sizeof(DRIVER_INFO_2W);
}

// Lays out an array of structures with their strings behind it, and returns the bytes this takes.
// With a null buffer it only measures. At level 1 a structure is one pointer, so on x64 three
// drivers have theirs at offsets 0, 8 and 16, and the strings begin at 24. The caller must have
// checked that a real buffer is large enough, since no size is passed in.
size_t PackDrivers(const std::vector<DriverRecord> &drivers, DWORD level, LPBYTE buffer) {
    StringPacker strings(buffer, drivers.size() * DriverInfoSize(level));
    for (size_t i = 0; i < drivers.size(); ++i) {
        // The null buffer is tested before the offset is added, so that the measuring pass hands
        // on a true null, which FillDriverInfo tests for.
        LPBYTE info = buffer != nullptr ? buffer + i * DriverInfoSize(level) : nullptr;
        FillDriverInfo(drivers[i], level, info, strings);
    }
    return strings.End();
}

// ---------------------------------------------------------------------------

BOOL InstallDriver(LPWSTR pName, DWORD Level, LPBYTE pDriverInfo, DWORD dwFileCopyFlags) {
    // The order of the work matters: check the arguments, find all source files, copy them, and
    // only then write the registry, so that an entry is not written for files that failed to copy.
    // The level is checked before pDriverInfo is read, because it decides how many bytes the
    // caller's structure has.
    if (!IsLocalServerName(pName)) return Fail(ERROR_INVALID_NAME, FALSE);
    if (Level != 2 && Level != 3) return Fail(ERROR_INVALID_LEVEL, FALSE);
    if (pDriverInfo == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!IsAdministrator()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    // Level 2 is the head of level 3.
    DRIVER_INFO_3W info{};
    if (Level == 3) {
        info = *reinterpret_cast<const DRIVER_INFO_3W *>(pDriverInfo);
    } else {
        // Only the bytes of the smaller structure are read, since the caller's memory may end
        // there. The fields beyond stay zero from the initialisation, so a level 2 driver has no
        // help file, dependent files, monitor or data type.
        std::memcpy(&info, pDriverInfo, sizeof(DRIVER_INFO_2W));
    }
    if (!IsOwnEnvironment(info.pEnvironment)) return Fail(ERROR_INVALID_ENVIRONMENT, FALSE);
    if (info.cVersion != kDriverVersion) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // The name becomes a registry key name, in which a backslash would separate two keys.
    if (!IsGiven(info.pName) || std::wstring_view(info.pName).find(L'\\') != std::wstring_view::npos) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // The driver, data and configuration files are required at both levels. The help file and the
    // dependent files may be left out.
    if (!IsGiven(info.pDriverPath) || !IsGiven(info.pDataFile) || !IsGiven(info.pConfigFile)) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }

    DriverRecord driver;
    driver.name = info.pName;
    driver.version = kDriverVersion;
    // The paths are kept here as the caller gave them, to find the files, while the record takes
    // only their last components. Both lists must be extended together below, or a file would be
    // recorded without being copied.
    std::vector<std::wstring> sources = {info.pDriverPath, info.pDataFile, info.pConfigFile};
    driver.driverFile = BareFileName(info.pDriverPath);
    driver.dataFile = BareFileName(info.pDataFile);
    driver.configFile = BareFileName(info.pConfigFile);
    if (IsGiven(info.pHelpFile)) {
        sources.push_back(info.pHelpFile);
        driver.helpFile = BareFileName(info.pHelpFile);
    }
    for (const auto &dependent : MultiSzEntries(info.pDependentFiles)) {
        sources.push_back(dependent);
        driver.dependentFiles.push_back(BareFileName(dependent));
    }
    driver.monitor = info.pMonitorName != nullptr ? info.pMonitorName : L"";
    driver.datatype = info.pDefaultDataType != nullptr ? info.pDefaultDataType : L"";

    // Every source must be there before anything is copied.
    std::vector<std::string> hostSources;
    for (const auto &source : sources) {
        std::string host;
        if (DWORD error = HostSourcePath(source, &host)) return Fail(error, FALSE);
        // Pushed in the order of the sources, so that the copy loop can use one index for both
        // lists.
        hostSources.push_back(host);
    }
    std::string folder;
    DWORD error = ERROR_SUCCESS;
    if (!MapPath(VersionDirectory(), &folder, &error)) return Fail(error, FALSE);
    std::error_code failed;
    // An existing folder is no error here, so this serves the first installation and later ones
    // alike.
    fs::create_directories(folder, failed);
    if (failed) return Fail(ErrnoToWin32(failed.value()), FALSE);
    for (size_t i = 0; i < sources.size(); ++i) {
        if (DWORD copyError = CopyIntoVersionDirectory(hostSources[i], folder, BareFileName(sources[i]))) {
            return Fail(copyError, FALSE);
        }
    }

    // Set inside the transaction but declared outside, because the printers are told only after
    // the transaction has succeeded.
    bool replaced = false;
    error = store::Transaction([&]() -> DWORD {
        store::KeyId existing = store::kNoKey;
        replaced = OpenDriverKey(driver.name, &existing) == ERROR_SUCCESS;
        if (replaced) {
            // Keep the name as first installed; drop what the old entry had.
            std::wstring keptName;
            if (DWORD failedName = store::KeyName(existing, &keptName)) return failedName;
            driver.name = keptName;
            if (DWORD failedDelete = store::DeleteTree(store::kHKLM, DriverKeyPath(driver.name))) return failedDelete;
        }
        store::KeyId key = store::kNoKey;
        DWORD disposition = 0;
        // By now driver.name is the kept name if an entry was replaced, so the new key has the
        // same path as the one just deleted.
        if (DWORD failedCreate = store::CreateKey(store::kHKLM, DriverKeyPath(driver.name), &key, &disposition)) {
            return failedCreate;
        }
        return WriteDriverValues(key, driver);
    });
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);

    // The printers of a replaced driver are told about their new driver.
    if (replaced) {
        // This comes last, when both the files and the new entry are in place. The lookup uses the
        // kept name.
        std::vector<std::wstring> printers;
        PrintersOfDriver(driver.name, &printers);
        for (const auto &printer : printers) UpgradePrinter(printer, VersionDirectory());
    }
    return TRUE;
}

// The help file is listed only when there is one, as it may be missing from a record. A file can
// appear twice, for example when the data file is also the driver file; both uses below tolerate
// that.
std::vector<std::wstring> FilesOf(const DriverRecord &driver) {
    std::vector<std::wstring> files = {driver.driverFile, driver.dataFile, driver.configFile};
    if (!driver.helpFile.empty()) files.push_back(driver.helpFile);
    files.insert(files.end(), driver.dependentFiles.begin(), driver.dependentFiles.end());
    return files;
}

// Removes the files of a deleted driver that no other driver lists.
void RemoveUnusedFiles(const DriverRecord &removed) {
    // The removed driver's entry must already be gone from the registry. Otherwise DriverNames
    // would still list it, its own files would count as used, and nothing would be deleted.
    std::vector<std::wstring> stillUsed;
    std::vector<std::wstring> names;
    DriverNames(&names);
    for (const auto &name : names) {
        DriverRecord other;
        if (ReadDriver(name, &other) != ERROR_SUCCESS) continue;
        for (const auto &file : FilesOf(other)) stillUsed.push_back(file);
    }
    for (const auto &file : FilesOf(removed)) {
        bool used = false;
        for (const auto &other : stillUsed) used = used || IEquals(other, file);
        if (used) continue;
        std::string host;
        DWORD error = ERROR_SUCCESS;
        // Removal is done as far as it goes: a file whose path cannot be mapped or which cannot be
        // deleted stays, and the caller still succeeds, because the driver's entry is already
        // deleted.
        if (!MapPath(DriverFilePath(file), &host, &error)) continue;
        std::error_code ignored;
        fs::remove(host, ignored);
    }
}

BOOL RemoveDriver(LPWSTR pName, LPWSTR pEnvironment, LPWSTR pDriverName, DWORD dwDeleteFlag, DWORD dwVersionFlag) {
    if (!IsLocalServerName(pName)) return Fail(ERROR_INVALID_NAME, FALSE);
    if (!IsOwnEnvironment(pEnvironment)) return Fail(ERROR_INVALID_ENVIRONMENT, FALSE);
    if (pDriverName == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!IsAdministrator()) return Fail(ERROR_ACCESS_DENIED, FALSE);
    // dwVersionFlag counts only when the flag for a specific version is set, and is ignored
    // otherwise. Asking for another version than 3 is answered as an unknown driver.
    if ((dwDeleteFlag & DPD_DELETE_SPECIFIC_VERSION) && dwVersionFlag != kDriverVersion) {
        return Fail(ERROR_UNKNOWN_PRINTER_DRIVER, FALSE);
    }

    DriverRecord driver;
    // The check for printers and the deletion belong in one transaction, since the first is the
    // condition for the second. The record is read into a variable outside, because its file names
    // are needed after the entry is gone.
    DWORD error = store::Transaction([&]() -> DWORD {
        if (DWORD unknown = ReadDriver(pDriverName, &driver)) return unknown;
        std::vector<std::wstring> printers;
        if (DWORD failed = PrintersOfDriver(driver.name, &printers)) return failed;
        // A single printer that uses the driver is enough to refuse, and then both entry and files
        // remain.
        if (!printers.empty()) return ERROR_PRINTER_DRIVER_IN_USE;
        return store::DeleteTree(store::kHKLM, DriverKeyPath(driver.name));
    });
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);

    // Either flag starts the same clean-up, which spares files that another driver lists. Without
    // them only the registry entry goes and the files stay in the folder.
    if (dwDeleteFlag & (DPD_DELETE_UNUSED_FILES | DPD_DELETE_ALL_FILES)) RemoveUnusedFiles(driver);
    return TRUE;
}

BOOL GetDriverOfPrinter(HANDLE hPrinter, LPWSTR pEnvironment, DWORD Level, LPBYTE pDriverInfo, DWORD cbBuf,
                        LPDWORD pcbNeeded) {
    auto handle = Lookup<PrinterHandle>(hPrinter, HandleKind::Printer);
    if (!handle) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (pcbNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!IsOwnEnvironment(pEnvironment)) return Fail(ERROR_INVALID_ENVIRONMENT, FALSE);
    if (Level != 2 && Level != 3) return Fail(ERROR_INVALID_LEVEL, FALSE);
    PrinterRecord printer;
    // The handle gives only a name, and the record is read anew on each call, so a change of the
    // printer's driver shows at once. If the printer can no longer be read, the handle is reported
    // as invalid.
    if (ReadPrinter(handle->OwnName(), &printer) != ERROR_SUCCESS) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // A vector of one, so that PackDrivers serves this call as well as the enumeration.
    std::vector<DriverRecord> driver(1);
    if (DWORD error = ReadDriver(printer.driver, &driver[0])) return Fail(error, FALSE);

    // The size is measured and stored before the buffer is judged, so a caller whose buffer is too
    // small learns what to allocate.
    size_t needed = PackDrivers(driver, Level, nullptr);
    *pcbNeeded = static_cast<DWORD>(needed);
    if (pDriverInfo == nullptr || cbBuf < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    PackDrivers(driver, Level, pDriverInfo);
    return TRUE;
}

BOOL GetDriverDirectory(LPWSTR pName, LPWSTR pEnvironment, DWORD Level, LPBYTE pDriverDirectory, DWORD cbBuf,
                        LPDWORD pcbNeeded) {
    if (pcbNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!IsLocalServerName(pName)) return Fail(ERROR_INVALID_NAME, FALSE);
    if (!IsOwnEnvironment(pEnvironment)) return Fail(ERROR_INVALID_ENVIRONMENT, FALSE);
    if (Level != 1) return Fail(ERROR_INVALID_LEVEL, FALSE);
    std::wstring_view directory(kDriverDirectory);
    // The count includes the terminating null, which the copy below takes along: a path of 10
    // characters needs 11 times sizeof(WCHAR) bytes.
    size_t needed = (directory.size() + 1) * sizeof(WCHAR);
    *pcbNeeded = static_cast<DWORD>(needed);
    if (pDriverDirectory == nullptr || cbBuf < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(pDriverDirectory, kDriverDirectory, needed);
    return TRUE;
}

BOOL EnumDrivers(LPWSTR pName, LPWSTR pEnvironment, DWORD Level, LPBYTE pDriverInfo, DWORD cbBuf, LPDWORD pcbNeeded,
                 LPDWORD pcReturned) {
    if (pcbNeeded == nullptr || pcReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *pcReturned = 0;
    if (!IsLocalServerName(pName)) return Fail(ERROR_INVALID_NAME, FALSE);
    // "all" is accepted in place of an environment name but does not change the result: the same
    // drivers are listed either way.
    bool allEnvironments = pEnvironment != nullptr && IEquals(pEnvironment, L"all");
    if (!allEnvironments && !IsOwnEnvironment(pEnvironment)) return Fail(ERROR_INVALID_ENVIRONMENT, FALSE);
    if (Level != 1 && Level != 2 && Level != 3) return Fail(ERROR_INVALID_LEVEL, FALSE);

    std::vector<std::wstring> names;
    if (DWORD error = DriverNames(&names)) return Fail(error, FALSE);
    std::vector<DriverRecord> drivers;
    for (const auto &name : names) {
        DriverRecord driver;
        // A driver that cannot be read is left out instead of failing the whole call. The count
        // returned is therefore that of the records read, not of the names.
        if (ReadDriver(name, &driver) == ERROR_SUCCESS) drivers.push_back(driver);
    }
    size_t needed = PackDrivers(drivers, Level, nullptr);
    *pcbNeeded = static_cast<DWORD>(needed);
    // When nothing is needed, the call succeeds even with a null buffer and reports zero drivers.
    // The packing pass is skipped then.
    if (needed > 0 && (pDriverInfo == nullptr || cbBuf < needed)) return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    if (needed > 0) PackDrivers(drivers, Level, pDriverInfo);
    *pcReturned = static_cast<DWORD>(drivers.size());
    return TRUE;
}

}  // namespace

}  // namespace kvp::spooler

using namespace kvp::spooler;

// The function try block keeps C++ exceptions, such as one from a failed allocation, from leaving
// through the WINAPI boundary, where a caller could not handle them. The other exported functions
// here are built the same way.
KV_PLATFORM_API BOOL WINAPI AddPrinterDriverExW(LPWSTR pName, DWORD Level, LPBYTE pDriverInfo,
                                                DWORD dwFileCopyFlags) try {
    KVP_ENTRY(AddPrinterDriverExW);
    return InstallDriver(pName, Level, pDriverInfo, dwFileCopyFlags);
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

KV_PLATFORM_API BOOL WINAPI DeletePrinterDriverExW(LPWSTR pName, LPWSTR pEnvironment, LPWSTR pDriverName,
                                                   DWORD dwDeleteFlag, DWORD dwVersionFlag) try {
    KVP_ENTRY(DeletePrinterDriverExW);
    return RemoveDriver(pName, pEnvironment, pDriverName, dwDeleteFlag, dwVersionFlag);
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

// Callers usually call twice, first with no buffer to learn the size and then with one of that
// size. If the driver changes in between, the second call can again fail with
// ERROR_INSUFFICIENT_BUFFER and a new size.
KV_PLATFORM_API BOOL WINAPI GetPrinterDriverW(HANDLE hPrinter, LPWSTR pEnvironment, DWORD Level, LPBYTE pDriverInfo,
                                              DWORD cbBuf, LPDWORD pcbNeeded) try {
    KVP_ENTRY(GetPrinterDriverW);
    return GetDriverOfPrinter(hPrinter, pEnvironment, Level, pDriverInfo, cbBuf, pcbNeeded);
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

KV_PLATFORM_API BOOL WINAPI GetPrinterDriverDirectoryW(LPWSTR pName, LPWSTR pEnvironment, DWORD Level,
                                                       LPBYTE pDriverDirectory, DWORD cbBuf, LPDWORD pcbNeeded) try {
    KVP_ENTRY(GetPrinterDriverDirectoryW);
    return GetDriverDirectory(pName, pEnvironment, Level, pDriverDirectory, cbBuf, pcbNeeded);
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

KV_PLATFORM_API BOOL WINAPI EnumPrinterDriversW(LPWSTR pName, LPWSTR pEnvironment, DWORD Level, LPBYTE pDriverInfo,
                                                DWORD cbBuf, LPDWORD pcbNeeded, LPDWORD pcReturned) try {
    KVP_ENTRY(EnumPrinterDriversW);
    return EnumDrivers(pName, pEnvironment, Level, pDriverInfo, cbBuf, pcbNeeded, pcReturned);
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}
