// The dispatcher's records in the Application log, as a step of the demo
// shows them: only the Info and Error records of its source, only those
// written since the step began.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace kvspool {

inline constexpr const wchar_t *kDispatcherSourceName = L"Kovrane V3 Config Dispatcher";

struct DispatcherRecord {
    WORD type = 0;      // the event type the record was reported with
    std::wstring text;  // the record as composed: "Info _DrvPrinterEvent: ..."
};

// Where the Application log ends now: the number of its newest record, 0
// when it is empty or cannot be read.
DWORD NewestEventRecord();
// The dispatcher's Info and Error records after record `after`, oldest
// first. False when the log cannot be read (a Windows without our event log
// keeps them elsewhere).
bool DispatcherRecordsSince(DWORD after, std::vector<DispatcherRecord> *records);
// Prints them under a heading, or says that there were none.
void PrintDispatcherRecordsSince(DWORD after);

}  // namespace kvspool
