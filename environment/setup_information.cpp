#include "environment/setup_information.h"

#include <iterator>

#include "dispatch/dispatcher_logger.h"
#include "dispatch/path_rules.h"
#include "environment/bounded_text.h"
#include "logging/log_message.h"

namespace {

constexpr const wchar_t *kVersionSection = L"Version";

// One file-name key and the field it fills, in the order they are read.
struct FileNameKey {
    const wchar_t *key;
    WCHAR (*field)[128];
};

}  // namespace

bool GetDriverSetupInformation(LPCWSTR dataFileName, DriverSetupInformation &setupInfo) {
    if (dataFileName == nullptr) return false;
    std::shared_ptr<kv::Logger> logger = DispatcherLogger();
    kv::FunctionLog log(logger, "GetDriverSetupInformation");

    WCHAR installFolder[MAX_PATH] = {};
    if (GetPrivateProfileStringW(kVersionSection, L"InstallFolder", nullptr, installFolder,
                                 static_cast<DWORD>(std::size(installFolder)), dataFileName) == 0) {
        log.Error(L"Could not retrieve the install folder name from ", dataFileName);
        return false;
    }

    // The package is deployed below Program Files: a value that is absolute,
    // climbs out with ".." or names Program Files itself with "." would
    // deploy it over a folder that is not its own and make that folder the
    // printer's package. One leading backslash only says that the value
    // starts at Program Files ("\Vendor\Model").
    const WCHAR *relativeFolder = installFolder + (path_rules::IsPathSeparator(installFolder[0]) ? 1 : 0);
    if (!path_rules::StaysInsideFolder(relativeFolder)) {
        log.Error(L"The install folder name ", installFolder, L" from ", dataFileName,
                  L" does not stay inside the \"Program Files\" folder");
        return false;
    }

    if (!SHGetSpecialFolderPathW(nullptr, setupInfo.InstallFolder, CSIDL_PROGRAM_FILES, FALSE)) {
        log.Error(L"Could not retrieve the system's \"Program Files\" folder name");
        return false;
    }
    // Program Files, the backslash and the value must fit one MAX_PATH path;
    // a longer folder is refused rather than created cut short.
    WCHAR programFiles[MAX_PATH] = {};
    environment_text::Assign(programFiles, setupInfo.InstallFolder);
    if (!environment_text::ComposePath(setupInfo.InstallFolder, programFiles, relativeFolder)) {
        log.Error(L"The install folder ", programFiles, L"\\", installFolder, L" from ", dataFileName,
                  L" is longer than 259 characters");
        return false;
    }

    const FileNameKey keys[] = {
        {L"BaseCab", &setupInfo.BaseCab},       {L"DriverCab", &setupInfo.DriverCab},
        {L"BaseDdz", &setupInfo.BaseDdz},       {L"DriverDdz", &setupInfo.DriverDdz},
        {L"DriverHelp", &setupInfo.DriverHelp}, {L"DriverSettings", &setupInfo.DriverSettings},
    };
    for (const FileNameKey &key : keys) {
        if (GetPrivateProfileStringW(kVersionSection, key.key, nullptr, *key.field,
                                     static_cast<DWORD>(std::size(*key.field)), dataFileName) == 0) {
            log.Error(L"Could not retrieve \"", key.key, L"\" file name from ", dataFileName);
            return false;
        }
        // Each names a file of the driver directory (a folder part leads to
        // a folder of it), copied into the install folder under its own
        // name: a name that leads out of the driver directory is refused.
        if (!path_rules::StaysInsideFolder(*key.field)) {
            log.Error(L"The \"", key.key, L"\" file name ", *key.field, L" from ", dataFileName,
                      L" does not stay inside the driver directory");
            return false;
        }
    }
    return true;
}
