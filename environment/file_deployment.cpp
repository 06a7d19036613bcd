/*
 * Deploys a driver package by unpacking cabinets and copying single files from the printer-driver
 * directory into the install folder. CopyFilesToInstallLocation sets the order and stops at the
 * first failure, leaving what was already deployed in place. Each cabinet goes through
 * SetupIterateCabinetW, which calls back for its members; both callbacks lead through
 * GuardedMember to HandleMember, which picks the target path or skips the member. One
 * CabinetContext serves all the cabinets and carries a stopping member's error back to
 * ExtractCabinetFiles. Single files go through CopyDriverFile, which shares the underscore
 * trimming with the universal cabinet.
 */
#include "environment/file_deployment.h"

#include <cwchar>
#include <iterator>
#include <string_view>

#include "dispatch/path_rules.h"
#include "environment/bounded_text.h"
#include "logging/log_message.h"

namespace {

constexpr const wchar_t *kModelListFile = L"ModelToDriverInfo.txt";
constexpr const wchar_t *kDeployedSettingsFile = L"Defaults.sds";

// The common body of both cabinet callbacks; `trim` chooses the universal
// cabinet's naming.
UINT HandleMember(PVOID contextPointer, UINT notification, UINT_PTR param1, bool trim, const char *functionName) {
    // Other notifications need no decision here; NO_ERROR lets the iteration go on.
    if (notification != SPFILENOTIFY_FILEINCABINET) return NO_ERROR;
    auto &context = *static_cast<CabinetContext *>(contextPointer);
    auto &member = *reinterpret_cast<FILE_IN_CABINET_INFO_W *>(param1);
    kv::FunctionLog log(context.Logger, functionName);
    auto outsideFolder = [&] {
        log.Error(member.NameInCabinet,
                  L" is not a file name inside the install folder.  The file will not be extracted.");
        // Skipping drops just this member: AbortError stays untouched, so the cabinet can still
        // count as extracted.
        return FILEOP_SKIP;
    };

    if (!path_rules::StaysInsideFolder(member.NameInCabinet)) return outsideFolder();
    WCHAR name[128] = {};
    if (trim) {
        // A member name that does not fit the name buffer cannot be trimmed:
        // the cabinet is not deployed rather than deployed under another name.
        if (!environment_text::Assign(name, member.NameInCabinet)) {
            log.Error(member.NameInCabinet, L" is longer than 127 characters.  The cabinet cannot be extracted.");
            member.Win32Error = ERROR_FILENAME_EXCED_RANGE;
            return FILEOP_ABORT;
        }
        TrimNameAtUnderscore(name);
        // The trimmed name must stay inside the folder as well.
        if (!path_rules::StaysInsideFolder(name)) return outsideFolder();
    }
    // The 127-character limit applies only to trimmed names; an untrimmed one is limited just by
    // the full path built below.
    std::wstring_view targetName = trim ? std::wstring_view(name) : std::wstring_view(member.NameInCabinet);
    if (!environment_text::ComposePath(member.FullTargetName, context.TargetFolder, targetName)) {
        log.Error(context.TargetFolder, L"\\", targetName,
                  L" is longer than 259 characters.  The cabinet cannot be extracted.");
        // GuardedMember copies this into AbortError; left at zero, the stop would be reported as
        // ERROR_CANCELLED.
        member.Win32Error = ERROR_FILENAME_EXCED_RANGE;
        return FILEOP_ABORT;
    }

    // A folder of that name does not count as an existing file. Because the check uses the final
    // name, two members that trim alike, such as "a_1.dll" and "a_2.dll", both aim at "a.dll": the
    // first is extracted and the second is skipped.
    DWORD attributes = GetFileAttributesW(member.FullTargetName);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FILEOP_DOIT;

    log.DetailInfo(member.FullTargetName, L" already exists.  The file will not replaced.");
    return FILEOP_SKIP;
}

// The callbacks run inside the system's cabinet iteration, whose frames an
// exception must not cross (records allocate): a member that cannot be
// handled for want of memory stops the iteration with that error instead.
UINT GuardedMember(PVOID context, UINT notification, UINT_PTR param1, bool trim, const char *functionName) {
    auto &cabinet = *static_cast<CabinetContext *>(context);
    try {
        UINT operation = HandleMember(context, notification, param1, trim, functionName);
        // FILEOP_ABORT and NO_ERROR are both zero, so the notification must be tested too. Without
        // that, the plain answer to any other notification would pass for an abort, and param1
        // would be read as a member record it is not.
        if (notification == SPFILENOTIFY_FILEINCABINET && operation == FILEOP_ABORT) {
            DWORD error = reinterpret_cast<FILE_IN_CABINET_INFO_W *>(param1)->Win32Error;
            cabinet.AbortError = error != NO_ERROR ? error : ERROR_CANCELLED;
        }
        return operation;
    } catch (...) {
        cabinet.AbortError = ERROR_NOT_ENOUGH_MEMORY;
        // Outside the member notification, param1 must not be written to as a member record, so
        // the error code itself is the answer.
        if (notification != SPFILENOTIFY_FILEINCABINET) return ERROR_NOT_ENOUGH_MEMORY;
        reinterpret_cast<FILE_IN_CABINET_INFO_W *>(param1)->Win32Error = ERROR_NOT_ENOUGH_MEMORY;
        return FILEOP_ABORT;
    }
}

}  // namespace

// Works in place, as the result is never longer than the input. With "Base_x_64.cab" the length is
// 13, the last dot is at 9 and the first underscore at 4, so 5 characters (".cab" and the
// terminator) move to 4, giving "Base.cab". A name that starts with an underscore keeps only its
// extension.
void TrimNameAtUnderscore(WCHAR *name) {
    if (name == nullptr || name[0] == L'\0') return;
    constexpr size_t kCapacity = 128;
    size_t length = environment_text::BoundedLength(name, kCapacity);
    if (length >= kCapacity) return;

    size_t dot = length;
    for (size_t i = length; i-- > 0;) {
        if (name[i] == L'.') {
            dot = i;
            break;
        }
    }
    if (dot == length) return;

    // Starting at the dot doubles as "none found". Only the part before the last dot is searched,
    // so "a.b_c" stays as it is.
    size_t underscore = dot;
    for (size_t i = 0; i < dot; ++i) {
        if (name[i] == L'_') {
            underscore = i;
            break;
        }
    }
    if (underscore == dot) return;

    // Moves the extension, with its terminator, to the underscore's place.
    std::wmemmove(name + underscore, name + dot, length - dot + 1);
}

UINT CALLBACK HandleCabinetContent(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR param2) {
    return GuardedMember(context, notification, param1, false, "HandleCabinetContent");
}

UINT CALLBACK HandleUniversalCabinetContent(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR param2) {
    return GuardedMember(context, notification, param1, true, "HandleUniversalCabinetContent");
}

bool ExtractCabinetFiles(LPCWSTR cabinetPath, PSP_FILE_CALLBACK_W callback, CabinetContext &context) {
    // The context is reused from cabinet to cabinet, so an earlier error must not count against
    // this one.
    context.AbortError = NO_ERROR;
    const BOOL iterated = SetupIterateCabinetW(cabinetPath, 0, callback, &context);
    // GetLastError has meaning only when the iteration itself failed, and is read before the
    // logging below can change it.
    const DWORD error = iterated ? context.AbortError : GetLastError();
    if (iterated && error == NO_ERROR) return true;
    kv::FunctionLog(context.Logger, "ExtractCabinetFiles")
        .Error(L"SetupIterateCabinet failed with GetLastError code = ", error);
    return false;
}

bool CopyDriverFile(LPCWSTR sourceFolder, LPCWSTR fileName, LPCWSTR targetFolder, LPCWSTR targetName) {
    WCHAR trimmed[128] = {};
    if (targetName == nullptr) {
        // Only the target name loses a folder part and its suffix; the source path below still
        // uses fileName whole. The buffer belongs to the function's scope because targetName
        // points into it until the copy.
        if (!environment_text::Assign(trimmed, path_rules::FileNamePart(fileName))) return false;
        TrimNameAtUnderscore(trimmed);
        targetName = trimmed;
    }

    WCHAR source[MAX_PATH] = {};
    WCHAR target[MAX_PATH] = {};
    if (!environment_text::ComposePath(source, sourceFolder, fileName)) return false;
    if (!environment_text::ComposePath(target, targetFolder, targetName)) return false;
    return CopyFileW(source, target, FALSE) != FALSE;
}

namespace {

// Extracts driverDirectory\cabinetName; false when the path does not fit or
// the extraction failed (ExtractCabinetFiles has written its record then).
bool ExtractFromDriverDirectory(LPCWSTR driverDirectory, LPCWSTR cabinetName, PSP_FILE_CALLBACK_W callback,
                                CabinetContext &context) {
    WCHAR cabinet[MAX_PATH] = {};
    // No record is written on this path; the caller's own failure record covers it.
    if (!environment_text::ComposePath(cabinet, driverDirectory, cabinetName)) return false;
    return ExtractCabinetFiles(cabinet, callback, context);
}

}  // namespace

// The install folder must already exist; SetupDriverEnvironment creates it and holds its lock
// during this call.
bool CopyFilesToInstallLocation(const TargetDriverDirectories &directories, const DriverSetupInformation &setupInfo,
                                const std::shared_ptr<kv::Logger> &logger) {
    const WCHAR *installFolder = directories.InstallFolder;
    kv::FunctionLog log(logger, "CopyFilesToInstallLocation");

    WCHAR driverDirectory[MAX_PATH] = {};
    DWORD needed = 0;
    // The size is passed in bytes, not characters: 260 wide characters make 520.
    if (!GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(driverDirectory),
                                    static_cast<DWORD>(sizeof(driverDirectory)), &needed)) {
        DWORD error = GetLastError();
        log.Error(L"GetPrinterDriverDirectory failed with GetLastError code = ", error);
        return false;
    }
    // A failed Append leaves the buffer unchanged, which is why the record adds the "\3" itself.
    if (!environment_text::Append(driverDirectory, L"\\3")) {
        log.Error(L"The driver directory ", driverDirectory, L"\\3 is longer than 259 characters");
        return false;
    }

    CabinetContext context;
    context.TargetFolder = installFolder;
    context.Logger = logger;

    auto copyFailure = [&](const WCHAR *fileName) {
        log.Error(L"Could not copy ", fileName, L" to ", installFolder);
        return false;
    };

    // The order matters: existing files are not replaced, so when both cabinets hold a member of
    // the same name, the base cabinet's copy stays.
    for (const WCHAR *cabinet : {setupInfo.BaseCab, setupInfo.DriverCab}) {
        if (!ExtractFromDriverDirectory(driverDirectory, cabinet, HandleCabinetContent, context)) {
            log.Error(L"Failed extracting files from the cabinet file ", cabinet);
            return false;
        }
    }

    // Copied after the two cabinets, so it replaces a file of the same name that came out of them.
    if (!CopyDriverFile(driverDirectory, setupInfo.BaseDdz, installFolder)) return copyFailure(setupInfo.BaseDdz);

    // The trimmed copy serves only for the comparison: "kv#wzx_2.cab" matches as "kv#wzx.cab",
    // while the file is still opened under its untrimmed name.
    WCHAR driverDdz[128] = {};
    environment_text::Assign(driverDdz, setupInfo.DriverDdz);
    TrimNameAtUnderscore(driverDdz);
    if (std::wcscmp(driverDdz, kUniversalCabinetName) == 0) {
        // A universal cabinet is unpacked rather than copied, and the model list is deployed only
        // along with it.
        if (!ExtractFromDriverDirectory(driverDirectory, setupInfo.DriverDdz, HandleUniversalCabinetContent, context))
            return copyFailure(setupInfo.DriverDdz);
        if (!CopyDriverFile(driverDirectory, kModelListFile, installFolder, kModelListFile))
            return copyFailure(kModelListFile);
    } else if (!CopyDriverFile(driverDirectory, setupInfo.DriverDdz, installFolder)) {
        return copyFailure(setupInfo.DriverDdz);
    }

    if (!CopyDriverFile(driverDirectory, setupInfo.DriverHelp, installFolder)) return copyFailure(setupInfo.DriverHelp);
    // Whatever the package calls its settings file, it is deployed under this one fixed name, with
    // no trimming.
    if (!CopyDriverFile(driverDirectory, setupInfo.DriverSettings, installFolder, kDeployedSettingsFile))
        return copyFailure(setupInfo.DriverSettings);
    return true;
}
