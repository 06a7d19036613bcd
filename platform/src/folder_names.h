// The names of host folders, kept per process so that resolving a name
// that is not there (every new file) does not read its whole folder.
#pragma once

#include <string>
#include <string_view>

namespace kvp {

// Finds the name in host folder `folder` that differs from `component` only
// in letter case: the name as written when the folder holds it, else the
// first in byte order when there are several. Returns true when it could
// answer (*name empty when there is no such name), false when the caller
// must read the folder itself.
bool FindCaseVariant(const std::string &folder, std::wstring_view component, std::string *name);

// Whether the names of host folder `folder` are kept already (no look at the
// host): then FindCaseVariant answers for it without reading it, as long as
// the path still names that folder.
bool KeepsNamesOf(const std::string &folder);

}  // namespace kvp
