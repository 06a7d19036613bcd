// Controls of the Linux platform layer for tests and the host: the machine,
// the caller's rights, fault points, the test clock and the layer's own
// accounting. Not part of the Win32 surface; the system never includes it.
#pragma once

#include "win32.h"

// The machine root: the KV_MACHINE environment variable when set, otherwise
// "$XDG_DATA_HOME/kovrane/machine" (or "~/.local/share/kovrane/machine").
// The first layer call of a process fixes it; it is made on first use.
KV_PLATFORM_API DWORD KvMachineRoot(char *buffer, DWORD size);
// The file that marks a folder as a machine: the layer writes it into the
// root of every machine it makes (a missing or empty folder, or one that
// already holds a machine's drive_c and store.db), and never into a folder of
// other files. Tools empty only a folder that carries it.
#define KV_MACHINE_MARKER "kvmachine.txt"
// The host path that a Windows path maps to on this machine ("C:\x" ->
// "<root>/drive_c/x"), resolving each existing component case-insensitively.
// Returns the length written, or 0 when the path is not on a machine drive.
KV_PLATFORM_API DWORD KvHostPath(LPCWSTR windowsPath, char *buffer, DWORD size);

// The caller's rights. Default: administrator (as the spooler runs), unless
// KV_ADMIN=0 is set in the process environment. Child processes inherit the
// setting through KV_ADMIN.
KV_PLATFORM_API void KvSetAdministrator(BOOL administrator);
KV_PLATFORM_API BOOL KvIsAdministrator(void);

// Fault points: make the named layer function (for example "OpenPrinterW")
// fail with the given Windows error code, after letting `skip` calls pass,
// for the next `count` calls (count < 0: every call). Faults belong to the
// calling process. KvDisarmFault disarms the named function's fault and
// leaves the others armed; KvDisarmFaults disarms them all.
KV_PLATFORM_API void KvArmFault(const char *function, DWORD error, LONG count, LONG skip);
KV_PLATFORM_API void KvDisarmFault(const char *function);
KV_PLATFORM_API void KvDisarmFaults(void);
// Calls of the named function made so far in this process (armed or not).
KV_PLATFORM_API LONG KvCallCount(const char *function);
// Call recording: while on, every layer call's name is recorded once, in the
// order of first use. KvRecordedCalls writes them NUL-separated, double-NUL
// terminated, and returns the bytes needed.
KV_PLATFORM_API void KvRecordCalls(BOOL on);
KV_PLATFORM_API DWORD KvRecordedCalls(char *buffer, DWORD size);

// The test clock: advances GetTickCount/GetTickCount64 of this process.
KV_PLATFORM_API void KvAdvanceTickCount(ULONGLONG milliseconds);

// Handles of every kind that are open in this process.
KV_PLATFORM_API LONG KvOpenHandleCount(void);

// The event log, for the host's event viewer and for tests: the process and
// thread that reported a record of a log (EVENTLOGRECORD does not carry
// them). FALSE, with ERROR_INVALID_PARAMETER, when the log has no such record.
KV_PLATFORM_API BOOL KvEventOrigin(LPCWSTR logName, DWORD recordNumber, DWORD *processId, DWORD *threadId);

// The machine's debug-output channel: every OutputDebugStringW of every
// process on the machine, in the order written.
typedef struct KV_DEBUG_LINE {
    LONGLONG sequence;  // grows with every line written on the machine
    DWORD processId;
    DWORD threadId;
    LONGLONG timeMs;  // milliseconds since 1970-01-01 UTC
    LPCWSTR text;     // as passed to OutputDebugStringW; valid during the call
} KV_DEBUG_LINE;
// Returns FALSE to stop reading.
typedef BOOL (*KV_DEBUG_LINE_CALLBACK)(const KV_DEBUG_LINE *line, void *context);
// Passes each line written after `afterSequence` (0: from the first) to
// `callback`, oldest first, and returns the sequence of the last line passed
// (`afterSequence` when none), so that a viewer follows the channel by
// calling again with the result.
KV_PLATFORM_API LONGLONG KvReadDebugOutput(LONGLONG afterSequence, KV_DEBUG_LINE_CALLBACK callback, void *context);
