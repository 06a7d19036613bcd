// What the sample module was asked, in order, so that a caller that loaded
// the same module (tests, the spooler host) can see each call arrive: the
// entry point, the printer name received and the key arguments.
#pragma once

#include <string>

#include "platform/win32.h"

namespace sample {

// Whether this build of the module records its calls. The benchmarks load a
// build that records nothing: a record is a lock and a few allocations that
// every thread of a many-threaded caller would meet in the module, not in the
// code being measured.
#ifdef KV_SAMPLE_RECORDS_NOTHING
inline constexpr bool kRecordsCalls = false;
#else
inline constexpr bool kRecordsCalls = true;
#endif

// Appends one line "<entry point>|<printer name>|<arguments>".
void AppendCall(const wchar_t *entryPoint, LPCWSTR printerName, const std::wstring &arguments);

// Records a call without arguments.
inline void RecordCall(const wchar_t *entryPoint, LPCWSTR printerName) {
    if constexpr (kRecordsCalls) AppendCall(entryPoint, printerName, std::wstring());
}

// Records a call; `arguments()` gives the text of its arguments and is made
// only when the call is recorded.
template <typename MakeArguments>
void RecordCall(const wchar_t *entryPoint, LPCWSTR printerName, MakeArguments &&arguments) {
    if constexpr (kRecordsCalls) AppendCall(entryPoint, printerName, arguments());
}
std::wstring CallLogText();
void ClearCallLog();

void CountAttach();
void CountDetach();
LONG AttachCount();
LONG DetachCount();

}  // namespace sample
