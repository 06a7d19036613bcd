// Folders the host lists itself, since the layer has no FindFirstFileW:
// a printer's install folder (a path of the machine) and a driver package
// that a user points at (on Linux, a folder of the host). Per target.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"
#include "tools/kvspool/outcome.h"

namespace kvspool {

struct FolderEntry {
    std::wstring relativePath;  // below the listed folder, with backslashes
    std::wstring path;          // in the form the spooler and the machine's calls take
    ULONGLONG bytes = 0;
    bool isFolder = false;
};

// The entries of `folder`, sorted by relative path; with `recursive`, those
// of its sub-folders too. `folder` is a path of the machine ("C:\..."), or,
// on Linux, a folder of the host (absolute or relative to the current one).
Outcome ListFolder(const std::wstring &folder, bool recursive, std::vector<FolderEntry> *entries);

// A file a user named on the command line, as the machine's calls take it:
// on Linux a relative host path is made absolute; a machine path stays.
std::wstring UserFilePath(const std::wstring &path);
// Whether `path` names a file of the host that the host can look at itself
// (on Windows every path; on Linux one that is not a path of the machine).
bool IsHostPath(const std::wstring &path);

}  // namespace kvspool
