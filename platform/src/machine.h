// The simulated machine: one root folder on the host holding the drives and
// the store. Windows paths map to host paths under the root; existing path
// components resolve case-insensitively (an exact match first, then one that
// differs only in case), as names do on Windows.
#pragma once

#include <cstddef>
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

// No limit on a path's length (the layer's own look at the machine).
inline constexpr size_t kNoPathLimit = static_cast<size_t>(-1);

// The one mapping of Windows paths onto the machine, that every file, module
// and process call goes through. The path is made full by Windows' rules
// (drive paths; UNC paths "\\server\share\..." onto the machine's network
// folder, ERROR_BAD_NETPATH when the share is not there; relative, rooted and
// drive-relative paths from the process's current folder; "\\.\" paths
// normalised, "\\?\" paths taken as written), then mapped below the machine
// root. Without "\\?\" a full path of `limit` characters or more (with its
// terminator) fails with `tooLong`. Existing names resolve case-insensitively,
// the rest are kept as written. A link among the path's folders that leads
// outside the machine root fails with ERROR_ACCESS_DENIED; the path's last
// name is left to the caller (CheckLinkAtPath), as a link there may be the
// object asked for. Other failures: ERROR_PATH_NOT_FOUND (no such drive, an
// empty path), ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE, and
// ERROR_FILE_NOT_FOUND for a device of the "\\.\" namespace.
bool MapPath(std::wstring_view windowsPath, std::string *hostPath, DWORD *error, size_t limit = MAX_PATH,
             DWORD tooLong = ERROR_PATH_NOT_FOUND);

// The full Windows path of a path (as MapPath makes it, without mapping it).
bool FullWindowsPath(std::wstring_view windowsPath, std::wstring *fullPath, DWORD *error);

// For a drive-absolute path ("C:\..." or "\\?\C:\..."): its drive ("C:") and
// its names below the drive, "\"-separated. False for every other form.
bool SplitWindowsPath(std::wstring_view windowsPath, std::wstring *drive, std::wstring *rest);

// ERROR_ACCESS_DENIED when the host path's last name is a link that leads
// outside the machine root (followed through every link after it), else
// NO_ERROR. Called before a call opens, creates, copies, loads or starts
// what the path names.
DWORD CheckLinkAtPath(const std::string &hostPath);

// Whether an open host descriptor's file lies inside the machine root: the
// check after an open, which no link changed between look and open escapes.
bool DescriptorInsideMachine(int fd);

// The process's current folder, a full Windows path.
std::wstring CurrentFolder();

// The caller's rights (administrator or not).
bool IsAdministrator();

// Maps a host errno to the Windows error code Windows gives in its place.
DWORD ErrnoToWin32(int err);

}  // namespace kvp
