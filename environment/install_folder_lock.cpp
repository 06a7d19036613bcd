#include "environment/install_folder_lock.h"

#include <cstdint>
#include <cwctype>

#include "logging/log_message.h"

namespace {

constexpr const wchar_t *kMutexPrefix = L"Kovrane driver environment ";

}  // namespace

std::wstring InstallFolderMutexName(const std::wstring &installFolder) {
    std::wstring folder;
    folder.reserve(installFolder.size());
    for (wchar_t c : installFolder) {
        folder.push_back(c == L'\\' ? L'/' : static_cast<wchar_t>(std::towupper(c)));
    }
    while (!folder.empty() && folder.back() == L'/') folder.pop_back();
    std::wstring name = kMutexPrefix + folder;
    if (name.size() < MAX_PATH) return name;
    // Too long to stand in the name: the folder by a hash of it and its length.
    uint64_t hash = 1469598103934665603ull;
    for (wchar_t c : folder) {
        hash ^= static_cast<uint32_t>(c) & 0xFFFFu;
        hash *= 1099511628211ull;
    }
    std::wstring digits;
    for (int shift = 60; shift >= 0; shift -= 4) digits.push_back(L"0123456789ABCDEF"[(hash >> shift) & 0xF]);
    return kMutexPrefix + digits + L" " + std::to_wstring(folder.size());
}

InstallFolderLock::InstallFolderLock(const std::wstring &installFolder, const kv::FunctionLog &log) {
    mutex_.reset(CreateMutexW(nullptr, FALSE, InstallFolderMutexName(installFolder).c_str()));
    if (!mutex_) {
        log.Error(L"CreateMutex failed with GetLastError code = ", static_cast<uint32_t>(GetLastError()));
        return;
    }
    const DWORD waited = WaitForSingleObject(mutex_.get(), kInstallFolderWaitMilliseconds);
    switch (waited) {
        case WAIT_OBJECT_0: held_ = true; break;
        case WAIT_ABANDONED:
            // The last holder ended in the middle of its work: this run does the
            // folder's work whole again.
            held_ = true;
            log.Warning(L"The last set-up or clean-up of ", installFolder, L" ended without finishing.");
            break;
        case WAIT_TIMEOUT:
            log.Error(L"Another set-up or clean-up of ", installFolder, L" did not finish within ",
                      static_cast<uint32_t>(kInstallFolderWaitMilliseconds), L" ms.");
            break;
        default:
            log.Error(L"WaitForSingleObject failed with GetLastError code = ", static_cast<uint32_t>(GetLastError()));
            break;
    }
}

InstallFolderLock::~InstallFolderLock() {
    if (held_) ReleaseMutex(mutex_.get());
}
