// The check of a module file before the system loader sees it.
#pragma once

#include <string>

#include "../win32.h"

namespace kvp {

// Whether the file at `hostPath` is a whole module of this machine's kind:
// an ELF shared object for this processor whose headers, program headers,
// sections and dynamic table all lie within the file and the image, as the
// Windows loader refuses a truncated or damaged image before it maps it.
// NO_ERROR, ERROR_BAD_EXE_FORMAT for a file that is not such a module,
// ERROR_ACCESS_DENIED for one that cannot be read or that lies outside the
// machine, ERROR_MOD_NOT_FOUND for one that is not there.
DWORD CheckModuleImage(const std::string &hostPath);

}  // namespace kvp
