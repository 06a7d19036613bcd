// The logger's link to its mask override in the registry: one REG_DWORD per
// logger, named like the logger, under one key that every process of the
// machine shares, so an administrator can change a running process's mask.
#include "logging/logger.h"

namespace kv {

namespace {

// The stored path ends with a backslash; the registry takes it as the same key.
constexpr const wchar_t *kMaskKeyPath = L"SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks\\";
constexpr DWORD kMaskBytes = 4;

}  // namespace

void Logger::OpenMaskKey() {
    // Created on the first run of the machine, opened afterwards. Neither the
    // status nor the disposition matters: a null handle is the failure, and a
    // logger without a key keeps its default mask and never touches the
    // registry again.
    DWORD disposition = 0;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMaskKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                    maskKey.put(), &disposition);
    mask.exchange(ReadMask());
}

uint32_t Logger::ReadMask() {
    const uint32_t current = mask.load(std::memory_order_relaxed);
    if (!maskKey) return current;

    // The value's type is not looked at: any value of at most four bytes is
    // the mask. The buffer starts zeroed, so a value shorter than four bytes
    // fills the low bytes and leaves the high bytes zero, whatever the current
    // mask is (a one-byte value 0x04 is the mask 0x00000004).
    BYTE bytes[kMaskBytes] = {};
    DWORD size = kMaskBytes;
    if (RegQueryValueExW(maskKey.get(), name.c_str(), nullptr, nullptr, bytes, &size) == ERROR_SUCCESS) {
        return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }

    // No value, one larger than four bytes, or no way to read it: the current
    // mask becomes the value, so the registry always shows what is in force
    // and is ready to be edited. A failed write changes nothing here.
    const BYTE written[kMaskBytes] = {static_cast<BYTE>(current), static_cast<BYTE>(current >> 8),
                                      static_cast<BYTE>(current >> 16), static_cast<BYTE>(current >> 24)};
    RegSetValueExW(maskKey.get(), name.c_str(), 0, REG_DWORD, written, kMaskBytes);
    return current;
}

}  // namespace kv
