// SetupIterateCabinetW with the dispatcher's cabinet callbacks on arbitrary
// cabinets: the input is a cabinet on the machine, extracted through
// ExtractCabinetFiles with HandleCabinetContent or
// HandleUniversalCabinetContent (the input's last byte chooses) into an
// empty install folder. Whatever the cabinet's member names say (absolute,
// with a drive, climbing with "..", too long), nothing may appear anywhere
// under the machine folder outside that folder (its drives, its network
// folder, beside its store); a cabinet that libmspack cannot
// read ends the call with FALSE and a reason, and no handle stays open.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "environment/file_deployment.h"
#include "fuzz_entry.h"
#include "platform/kv_layer.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

constexpr const wchar_t *kCabinetFolder = L"C:\\Fuzz";
constexpr const wchar_t *kCabinet = L"C:\\Fuzz\\Input.cab";
constexpr const wchar_t *kTargetsFolder = L"C:\\Target";

std::string HostPath(const std::wstring &windowsPath) {
    char buffer[4096];
    DWORD length = KvHostPath(windowsPath.c_str(), buffer, sizeof buffer);
    KV_FUZZ_CHECK(length > 0 && length < sizeof buffer);
    return std::string(buffer, length);
}

// Every file and folder under the machine folder, as host paths, but for
// the store's own files (its database and the journals that come and go
// with its transactions).
std::set<std::string> MachineContents() {
    char root[4096];
    DWORD length = KvMachineRoot(root, sizeof root);
    KV_FUZZ_CHECK(length > 0 && length < sizeof root);
    const fs::path machine(std::string(root, length));
    std::set<std::string> contents;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(machine)) {
        if (entry.path().parent_path() == machine && entry.path().filename().string().rfind("store.db", 0) == 0)
            continue;
        contents.insert(entry.path().string());
    }
    return contents;
}

// The machine as it is before any cabinet: its own folders, the cabinet's
// folder and the folder that holds the install folders.
const std::set<std::string> &MachineBefore() {
    static const std::set<std::string> before = [] {
        KV_FUZZ_CHECK(CreateDirectoryW(kCabinetFolder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        KV_FUZZ_CHECK(CreateDirectoryW(kTargetsFolder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        return MachineContents();
    }();
    return before;
}

// The dispatcher's callback for this input, and whether the layer opened
// the cabinet (it tells the callback so before the first member). A cabinet
// that libmspack cannot open ends the call before any member is looked at,
// so only an opened one needs the walk over the drives.
PSP_FILE_CALLBACK_W g_dispatcherCallback = nullptr;
bool g_cabinetOpened = false;

UINT CALLBACK ForwardToDispatcher(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR param2) {
    if (notification == SPFILENOTIFY_CABINETINFO) g_cabinetOpened = true;
    return g_dispatcherCallback(context, notification, param1, param2);
}

bool IsInside(const std::string &path, const std::string &folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

namespace kvfuzz {

int RunCabinet(const uint8_t *data, size_t size) {
    const std::set<std::string> &before = MachineBefore();
    const std::string cabinetHostPath = HostPath(kCabinet);
    {
        FILE *file = std::fopen(cabinetHostPath.c_str(), "wb");
        KV_FUZZ_CHECK(file != nullptr);
        KV_FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
        KV_FUZZ_CHECK(std::fclose(file) == 0);
    }

    // A fresh install folder for every input.
    static unsigned inputNumber = 0;
    const std::wstring target = std::wstring(kTargetsFolder) + L"\\" + std::to_wstring(++inputNumber);
    KV_FUZZ_CHECK(CreateDirectoryW(target.c_str(), nullptr));
    const std::string targetHostPath = HostPath(target);

    CabinetContext context;
    context.TargetFolder = target.c_str();
    const bool universal = size > 0 && (data[size - 1] & 1) != 0;
    const LONG handlesBefore = KvOpenHandleCount();
    SetLastError(NO_ERROR);
    g_dispatcherCallback = universal ? HandleUniversalCabinetContent : HandleCabinetContent;
    g_cabinetOpened = false;
    const bool extracted = ExtractCabinetFiles(kCabinet, ForwardToDispatcher, context);
    const DWORD error = GetLastError();
    KV_FUZZ_CHECK(KvOpenHandleCount() == handlesBefore);
    // A failure always comes with its reason.
    KV_FUZZ_CHECK(extracted || error != NO_ERROR);

    std::error_code ignored;
    if (!g_cabinetOpened) {
        KV_FUZZ_CHECK(!extracted);
        KV_FUZZ_CHECK(fs::is_empty(targetHostPath, ignored));
        fs::remove_all(targetHostPath, ignored);
        return 0;
    }
    for (const std::string &path : MachineContents()) {
        if (before.count(path) != 0 || path == cabinetHostPath || path == targetHostPath) continue;
        if (IsInside(path, targetHostPath)) continue;
        std::fprintf(stderr, "kvfuzz: written outside the install folder: %s\n", path.c_str());
        KV_FUZZ_CHECK(!"a cabinet member was written outside the install folder");
    }
    fs::remove_all(targetHostPath, ignored);
    return 0;
}

}  // namespace kvfuzz

KV_FUZZ_TARGET(kvfuzz::RunCabinet)
