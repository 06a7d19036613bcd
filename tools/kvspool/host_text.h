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

// Quoted for an account line: "Kovrane Label 1", its control characters
// escaped as Printable does.
std::string Quoted(std::wstring_view wide);

// UTF-8 text that is safe to send to a terminal: every control character
// (C0 but the tab, DEL, C1) shown escaped, "\n", "\r", "\x1b", "\u0085",
// so that no name or record can move the cursor, change colours or pass for
// a line of its own.
std::string Printable(std::wstring_view wide);
// The same for a record of several lines: each line break (CR LF, LF or
// CR) becomes a line end and `indent`, so that its later lines stay under it.
std::string PrintableLines(std::wstring_view wide, std::string_view indent);

}  // namespace kvspool
