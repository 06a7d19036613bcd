// Deployment of a driver package's files from the printer-driver directory
// into the package's install folder: two cabinets, four single files, and
// the universal cabinet when the package brings one. Cabinet contents never
// replace files already there; single files always do.
#pragma once

#include <memory>

#include "environment/setup_information.h"
#include "environment/target_driver_directories.h"
#include "logging/logger.h"
#include "platform/win32.h"

// What the cabinet callbacks receive as their context.
struct CabinetContext {
    // The install folder, borrowed from the caller for the deployment.
    LPCWSTR TargetFolder = nullptr;
    // A share of the dispatcher's logger for the deployment's records; empty
    // when the process has no logger.
    std::shared_ptr<kv::Logger> Logger;
    // The error of the member that stopped the iteration (NO_ERROR while
    // none did). Not every cabinet iteration reports a stop that its callback
    // asked for (Wine's returns TRUE), so the extraction asks the context too.
    DWORD AbortError = NO_ERROR;
};

// Deploys every file of the package; false, with an Error record, at the
// first file that could not be deployed.
bool CopyFilesToInstallLocation(const TargetDriverDirectories &directories, const DriverSetupInformation &setupInfo,
                                const std::shared_ptr<kv::Logger> &logger);

// Extracts one cabinet, letting `callback` decide for each member.
bool ExtractCabinetFiles(LPCWSTR cabinetPath, PSP_FILE_CALLBACK_W callback, CabinetContext &context);

// Cabinet callbacks: a member goes to TargetFolder under its own name
// (HandleCabinetContent) or its name trimmed at the underscore
// (HandleUniversalCabinetContent), unless a file of that name is there.
UINT CALLBACK HandleCabinetContent(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR param2);
UINT CALLBACK HandleUniversalCabinetContent(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR param2);

// Copies sourceFolder\fileName into targetFolder, replacing a file that is
// there: under targetName when one is given, otherwise under fileName's own
// name trimmed at the underscore. False when a path would pass MAX_PATH (a
// trimmed name 128 characters) or the copy failed.
bool CopyDriverFile(LPCWSTR sourceFolder, LPCWSTR fileName, LPCWSTR targetFolder, LPCWSTR targetName = nullptr);

// "Model_ENU.chm" -> "Model.chm": drops the base name's part from its first
// underscore on and keeps the extension (from the last dot). Names without a
// dot or an underscore before it, and names of 128 characters or more (no
// terminator among the first 128), are left as they are.
void TrimNameAtUnderscore(WCHAR *name);

// The universal cabinet's name once trimmed, compared exactly.
inline constexpr const wchar_t *kUniversalCabinetName = L"kv#wzx.cab";
