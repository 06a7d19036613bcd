// Names and meanings of the Windows error codes the host reports, so that a
// failure reads "OpenPrinterW failed: ERROR_INVALID_PRINTER_NAME (1801)".
#pragma once

#include <string>

#include "platform/win32.h"

namespace kvspool {

// "ERROR_ACCESS_DENIED", or an empty text for a code the table lacks.
const char *Win32ErrorName(DWORD code);
// A short meaning in the host's words, or an empty text.
const char *Win32ErrorMeaning(DWORD code);
// "ERROR_ACCESS_DENIED (5)"; "error 4711" for a code the table lacks.
std::string DescribeWin32Error(DWORD code);
// "E_INVALIDARG (0x80070057)"; "HRESULT 0x..." for one the table lacks.
std::string DescribeHresult(HRESULT hr);

}  // namespace kvspool
