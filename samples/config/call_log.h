// What the sample module was asked, in order, so that a caller that loaded
// the same module (tests, the spooler host) can see each call arrive: the
// entry point, the printer name received and the key arguments.
#pragma once

#include <string>

#include "platform/win32.h"

namespace sample {

// Appends one line "<entry point>|<printer name>|<arguments>".
void RecordCall(const wchar_t *entryPoint, LPCWSTR printerName, const std::wstring &arguments);
std::wstring CallLogText();
void ClearCallLog();

void CountAttach();
void CountDetach();
LONG AttachCount();
LONG DetachCount();

}  // namespace sample
