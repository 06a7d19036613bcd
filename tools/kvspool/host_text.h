// Text at the host's edges: the command line and the console are UTF-8,
// Windows calls take wide text (UTF-16 on Windows, UTF-32 on Linux).
#pragma once

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace kvspool {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// Text that a Windows call wrote into a buffer of `chars` characters, up to
// its terminator (or the whole buffer when there is none).
std::wstring FromBuffer(const WCHAR *buffer, size_t chars);

// Quoted for an account line: "Kovrane Label 1".
std::string Quoted(std::wstring_view wide);

}  // namespace kvspool
