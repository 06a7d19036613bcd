// Path questions that the file, module and process areas share.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "../win32.h"

namespace kvp {

// Folders whose contents only administrators may change: C:\Program Files
// and C:\Windows, with everything below them.
bool IsProtectedPath(std::wstring_view windowsPath);

// MapPath (with its default limit) that also says, in *absent, whether the
// mapping saw that the path's folder is there, reached through no link, and
// holds no name that the last one stands for (in any letter case): the host
// path is then that folder and the last name as written, and a call that
// asks about it may answer ERROR_FILE_NOT_FOUND without looking again. False
// in *absent says nothing either way.
bool MapPathNotingAbsence(std::wstring_view windowsPath, std::string *hostPath, DWORD *error, bool *absent);

// The error Windows gives for a path that does not exist: the file is missing
// (ERROR_FILE_NOT_FOUND) when its folder exists, else the path is
// (ERROR_PATH_NOT_FOUND).
DWORD MissingPathError(const std::string &hostPath);

// The Windows path of a host path on the machine's drive ("<root>/drive_c/x"
// -> "C:\x") or on its network ("<root>/network/srv/share/x" ->
// "\\srv\share\x"); empty when the host path lies elsewhere.
std::wstring WindowsPathOfHost(const std::string &hostPath);

// open(2) of a mapped host path whose result lies inside the machine root,
// whatever link was put on the way since the path was mapped: -1 with errno
// set when the open fails, and -1 with *outside set (nothing kept open) when
// what it opened lies elsewhere.
int OpenInsideMachine(const std::string &hostPath, int flags, mode_t mode, bool *outside);

// The running program's path: its Windows path when it lies on the machine's
// drive, else its host path as it is.
std::wstring ProgramPath();

}  // namespace kvp
