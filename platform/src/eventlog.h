// The event log inside the layer: which log a source or a name belongs to,
// and the EVENTLOGRECORD form in which ReadEventLogW hands events out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../win32.h"
#include "store.h"

namespace kvp::eventlog {

inline constexpr const wchar_t *kApplicationLog = L"Application";
inline constexpr const wchar_t *kSystemLog = L"System";
// Where logs and their sources are registered, under HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t *kEventlogKey = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog";
// The longest insertion string ReportEventW accepts, in characters.
inline constexpr size_t kMaxInsertionString = 31839;
// Every record begins its Reserved field with the log's signature, "LfLe".
inline constexpr DWORD kRecordSignature = 0x654c664c;

// The log that a registered source writes to: the log key under the
// Eventlog key that holds a key of the source's name; "Application" when
// no log does.
std::wstring LogOfSource(std::wstring_view source);

// The log that OpenEventLogW opens for a name: the log of that name (as the
// registry spells it), else the log of a registered source of that name,
// else "Application".
std::wstring LogForName(std::wstring_view name);

// Bytes the record of `event` takes in a ReadEventLogW buffer: the fixed
// header, the source and computer names, the (empty) user SID, the
// insertion strings and the data, padded to a DWORD, and a closing copy of
// the length.
size_t RecordSize(const store::Event &event);
// Writes the record into `buffer`, which holds at least RecordSize bytes.
void WriteRecord(const store::Event &event, uint8_t *buffer);

}  // namespace kvp::eventlog
