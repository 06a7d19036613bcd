// The simulated machine: one root folder on the host holding the drives and
// the store. Windows paths map to host paths under the root; existing path
// components resolve case-insensitively (an exact match first, then one that
// differs only in case), as names do on Windows.
#pragma once

#include <string>
#include <string_view>

#include "../win32.h"

namespace kvp {

// Host folder of the machine root; made on first use, with the folders a
// Windows machine has (C:\Windows, C:\Windows\System32, C:\Program Files,
// the printer-driver directory) and the store.
const std::string &MachineRoot();

// Windows paths of the machine.
inline constexpr const wchar_t *kWindowsFolder = L"C:\\Windows";
inline constexpr const wchar_t *kSystemFolder = L"C:\\Windows\\System32";
inline constexpr const wchar_t *kProgramFiles = L"C:\\Program Files";
inline constexpr const wchar_t *kDriverDirectory = L"C:\\Windows\\System32\\spool\\drivers\\x64";
inline constexpr const wchar_t *kComputerName = L"KVMACHINE";

// Maps a Windows path (drive-absolute, "\" or "/" separators) to a host path.
// Returns false, with a Windows error in *error, when the path is not
// absolute or not on drive C (ERROR_PATH_NOT_FOUND / ERROR_INVALID_NAME).
// Components that exist are resolved case-insensitively; the rest are kept
// as written.
bool MapPath(std::wstring_view windowsPath, std::string *hostPath, DWORD *error);

// Splits a Windows path into its drive-relative components, dropping empty
// ones and "." ; ".." removes the previous component. False when the path is
// not drive-absolute.
bool SplitWindowsPath(std::wstring_view windowsPath, std::wstring *drive, std::wstring *rest);

// The caller's rights (administrator or not).
bool IsAdministrator();

// Maps a host errno to the Windows error code Windows gives in its place.
DWORD ErrnoToWin32(int err);

}  // namespace kvp
