// The names of host folders, kept per process so that resolving a name
// that is not there (every new file) does not read its whole folder.
#pragma once

#include <string>
#include <string_view>

namespace kvp {

// Finds the name in host folder `folder` that differs from `component` only
// in letter case, the first in byte order when there are several. Returns
// true when it could answer (*name empty when there is no such name), false
// when the caller must read the folder itself.
bool FindCaseVariant(const std::string &folder, std::wstring_view component, std::string *name);

}  // namespace kvp
