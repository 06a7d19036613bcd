// The event log: sources report events into the machine store, readers hand
// them out as EVENTLOGRECORDs, oldest or newest first, as Event Viewer and
// the host's event viewer read them.
#include "eventlog.h"

#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "../kv_layer.h"
#include "entry.h"
#include "handles.h"
#include "machine.h"
#include "store.h"
#include "text.h"

namespace kvp::eventlog {

namespace {

// What a remote call to a computer that is not there fails with.
constexpr DWORD kServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE

struct EventSource : HandleObject {
    std::wstring source;
    std::wstring log;
    HandleKind Kind() const override { return HandleKind::EventSource; }
};

struct EventLogReader : HandleObject {
    std::wstring log;
    std::mutex lock;  // one read at a time moves the position
    bool positioned = false;
    DWORD lastRecord = 0;  // the record last handed out
    HandleKind Kind() const override { return HandleKind::EventLogReader; }
};

// The event log lives on this machine only: no server, an empty one, or
// this computer's own name (with or without the leading backslashes).
bool IsThisComputer(LPCWSTR server) {
    if (server == nullptr || *server == L'\0') return true;
    std::wstring_view name(server);
    if (name.starts_with(L"\\\\")) name.remove_prefix(2);
    return IEquals(name, kComputerName);
}

bool OpenEventlogRoot(store::KeyId *root) { return store::OpenKey(store::kHKLM, kEventlogKey, root) == ERROR_SUCCESS; }

size_t WideBytes(std::wstring_view text) { return (text.size() + 1) * sizeof(WCHAR); }

size_t AlignToDword(size_t size) { return (size + sizeof(DWORD) - 1) & ~(sizeof(DWORD) - 1); }

// Offsets of the variable parts of one record, from its start.
struct RecordLayout {
    size_t sourceName = sizeof(EVENTLOGRECORD);
    size_t computerName = 0;
    size_t userSid = 0;
    size_t strings = 0;
    size_t data = 0;
    size_t length = 0;
};

RecordLayout LayOut(const store::Event &event) {
    RecordLayout layout;
    layout.computerName = layout.sourceName + WideBytes(event.source);
    // The SID, when there is one, starts on a DWORD boundary.
    layout.userSid = AlignToDword(layout.computerName + WideBytes(kComputerName));
    layout.strings = layout.userSid;  // no user SID is kept
    size_t end = layout.strings;
    for (const std::wstring &text : event.strings) end += WideBytes(text);
    layout.data = end;
    layout.length = AlignToDword(layout.data + event.data.size()) + sizeof(DWORD);
    return layout;
}

void PutWide(uint8_t *at, std::wstring_view text) {
    std::memcpy(at, text.data(), text.size() * sizeof(WCHAR));
    const WCHAR terminator = L'\0';
    std::memcpy(at + text.size() * sizeof(WCHAR), &terminator, sizeof(WCHAR));
}

std::shared_ptr<EventLogReader> LookupReader(HANDLE handle) {
    return Lookup<EventLogReader>(handle, HandleKind::EventLogReader);
}

// Events of `log` in reading order, starting at record `from` itself when
// it exists: forwards the oldest first, backwards the newest first.
DWORD EventsFrom(const std::wstring &log, bool forwards, DWORD from, size_t limit, std::vector<store::Event> *events) {
    if (forwards) return store::ReadEvents(log, from, limit, events);
    // The store reads forwards only; a backward read takes the whole log
    // (a limit of 0).
    std::vector<store::Event> all;
    DWORD error = store::ReadEvents(log, 0, 0, &all);
    if (error != ERROR_SUCCESS) return error;
    events->clear();
    for (auto it = all.rbegin(); it != all.rend() && events->size() < limit; ++it) {
        if (it->recordNumber <= from) events->push_back(std::move(*it));
    }
    return ERROR_SUCCESS;
}

}  // namespace

std::wstring LogOfSource(std::wstring_view source) {
    store::KeyId root = store::kNoKey;
    std::vector<std::wstring> logs;
    if (!OpenEventlogRoot(&root) || store::SubKeys(root, &logs) != ERROR_SUCCESS) return kApplicationLog;
    for (const std::wstring &log : logs) {
        store::KeyId sourceKey = store::kNoKey;
        if (store::OpenKey(root, log + L"\\" + std::wstring(source), &sourceKey) == ERROR_SUCCESS) return log;
    }
    return kApplicationLog;
}

std::wstring LogForName(std::wstring_view name) {
    if (IEquals(name, kApplicationLog)) return kApplicationLog;
    if (IEquals(name, kSystemLog)) return kSystemLog;
    store::KeyId root = store::kNoKey;
    store::KeyId logKey = store::kNoKey;
    std::wstring logName;
    if (OpenEventlogRoot(&root) && name.find(L'\\') == std::wstring_view::npos &&
        store::OpenKey(root, name, &logKey) == ERROR_SUCCESS && store::KeyName(logKey, &logName) == ERROR_SUCCESS) {
        return logName;
    }
    return LogOfSource(name);
}

size_t RecordSize(const store::Event &event) { return LayOut(event).length; }

void WriteRecord(const store::Event &event, uint8_t *buffer) {
    const RecordLayout layout = LayOut(event);
    std::memset(buffer, 0, layout.length);

    EVENTLOGRECORD header = {};
    header.Length = static_cast<DWORD>(layout.length);
    header.Reserved = kRecordSignature;
    header.RecordNumber = event.recordNumber;
    header.TimeGenerated = event.timeGenerated;
    header.TimeWritten = event.timeGenerated;
    header.EventID = event.eventId;
    header.EventType = event.type;
    header.NumStrings = static_cast<WORD>(event.strings.size());
    header.EventCategory = event.category;
    header.StringOffset = static_cast<DWORD>(layout.strings);
    header.UserSidLength = 0;
    header.UserSidOffset = static_cast<DWORD>(layout.userSid);
    header.DataLength = static_cast<DWORD>(event.data.size());
    header.DataOffset = static_cast<DWORD>(layout.data);
    std::memcpy(buffer, &header, sizeof(header));

    PutWide(buffer + layout.sourceName, event.source);
    PutWide(buffer + layout.computerName, kComputerName);
    size_t at = layout.strings;
    for (const std::wstring &text : event.strings) {
        PutWide(buffer + at, text);
        at += WideBytes(text);
    }
    if (!event.data.empty()) std::memcpy(buffer + layout.data, event.data.data(), event.data.size());
    std::memcpy(buffer + layout.length - sizeof(DWORD), &header.Length, sizeof(DWORD));
}

}  // namespace kvp::eventlog

using namespace kvp;
using namespace kvp::eventlog;

namespace {

// Event sources and logs live on this computer only, and always have a name.
bool CheckServerAndSource(LPCWSTR server, LPCWSTR source) {
    if (!IsThisComputer(server)) {
        SetLastError(kServerUnavailable);
        return false;
    }
    if (source == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

KV_PLATFORM_API HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) try {
    KVP_ENTRY(RegisterEventSourceW);
    if (!CheckServerAndSource(lpUNCServerName, lpSourceName)) return nullptr;
    auto source = std::make_shared<EventSource>();
    source->source = lpSourceName;
    // An unregistered source still reports, to "Application".
    source->log = LogOfSource(source->source);
    return RegisterHandle(std::move(source));
} catch (...) {
    return CaughtLastError(nullptr);
}

KV_PLATFORM_API BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) try {
    KVP_ENTRY(DeregisterEventSource);
    if (!UnregisterHandle(hEventLog, HandleKind::EventSource)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
} catch (...) {
    return CaughtLastError(FALSE);
}

KV_PLATFORM_API BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR *lpStrings, LPVOID lpRawData) try {
    KVP_ENTRY(ReportEventW);
    auto source = Lookup<EventSource>(hEventLog, HandleKind::EventSource);
    if (!source) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if ((wNumStrings > 0 && lpStrings == nullptr) || (dwDataSize > 0 && lpRawData == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }

    store::Event event;
    event.log = source->log;
    event.source = source->source;
    event.type = wType;
    event.category = wCategory;
    event.eventId = dwEventID;
    for (WORD i = 0; i < wNumStrings; ++i) {
        if (lpStrings[i] == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
        std::wstring_view text(lpStrings[i]);
        if (text.size() > kMaxInsertionString) return Fail(ERROR_INVALID_PARAMETER, FALSE);
        event.strings.emplace_back(text);
    }
    const auto *raw = static_cast<const uint8_t *>(lpRawData);
    if (dwDataSize > 0) event.data.assign(raw, raw + dwDataSize);
    event.timeGenerated = static_cast<DWORD>(std::time(nullptr));
    event.processId = GetCurrentProcessId();
    event.threadId = GetCurrentThreadId();

    DWORD error = store::AppendEvent(&event);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    return TRUE;
} catch (...) {
    return CaughtLastError(FALSE);
}

KV_PLATFORM_API HANDLE WINAPI OpenEventLogW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) try {
    KVP_ENTRY(OpenEventLogW);
    if (!CheckServerAndSource(lpUNCServerName, lpSourceName)) return nullptr;
    auto reader = std::make_shared<EventLogReader>();
    reader->log = LogForName(lpSourceName);
    return RegisterHandle(std::move(reader));
} catch (...) {
    return CaughtLastError(nullptr);
}

KV_PLATFORM_API BOOL WINAPI ReadEventLogW(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset, LPVOID lpBuffer,
                                          DWORD nNumberOfBytesToRead, DWORD *pnBytesRead,
                                          DWORD *pnMinNumberOfBytesNeeded) try {
    KVP_ENTRY(ReadEventLogW);
    auto reader = LookupReader(hEventLog);
    if (!reader) return Fail(ERROR_INVALID_HANDLE, FALSE);
    const bool sequential = (dwReadFlags & EVENTLOG_SEQUENTIAL_READ) != 0;
    const bool seek = (dwReadFlags & EVENTLOG_SEEK_READ) != 0;
    const bool forwards = (dwReadFlags & EVENTLOG_FORWARDS_READ) != 0;
    const bool backwards = (dwReadFlags & EVENTLOG_BACKWARDS_READ) != 0;
    if (sequential == seek || forwards == backwards || pnBytesRead == nullptr || pnMinNumberOfBytesNeeded == nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToRead > 0)) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    *pnBytesRead = 0;
    *pnMinNumberOfBytesNeeded = 0;

    std::lock_guard<std::mutex> hold(reader->lock);
    DWORD from = 0;
    if (seek) {
        from = dwRecordOffset;
    } else if (reader->positioned) {
        from = forwards ? reader->lastRecord + 1 : reader->lastRecord - 1;
    } else {
        from = forwards ? 0 : std::numeric_limits<DWORD>::max();
    }
    // Every record is longer than its header: this many are enough to fill
    // the buffer.
    const size_t enough = nNumberOfBytesToRead / sizeof(EVENTLOGRECORD) + 1;
    std::vector<store::Event> events;
    DWORD error = EventsFrom(reader->log, forwards, from, enough, &events);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    if (seek && (events.empty() || events.front().recordNumber != dwRecordOffset)) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (events.empty()) return Fail(ERROR_HANDLE_EOF, FALSE);

    auto *buffer = static_cast<uint8_t *>(lpBuffer);
    size_t written = 0;
    for (const store::Event &event : events) {
        const size_t size = RecordSize(event);
        if (written + size > nNumberOfBytesToRead) break;
        WriteRecord(event, buffer + written);
        written += size;
        reader->positioned = true;
        reader->lastRecord = event.recordNumber;
    }
    if (written == 0) {
        *pnMinNumberOfBytesNeeded = static_cast<DWORD>(RecordSize(events.front()));
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    *pnBytesRead = static_cast<DWORD>(written);
    return TRUE;
} catch (...) {
    return CaughtLastError(FALSE);
}

// Empties the log that the handle reads. The layer writes no backup file: a
// backup name is refused before anything is cleared, with the error Windows
// gives for a backup file that exists already where one does.
KV_PLATFORM_API BOOL WINAPI ClearEventLogW(HANDLE hEventLog, LPCWSTR lpBackupFileName) try {
    KVP_ENTRY(ClearEventLogW);
    auto reader = LookupReader(hEventLog);
    if (!reader) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (lpBackupFileName != nullptr && *lpBackupFileName != L'\0') {
        const bool exists = GetFileAttributesW(lpBackupFileName) != INVALID_FILE_ATTRIBUTES;
        return Fail(exists ? ERROR_ALREADY_EXISTS : ERROR_NOT_SUPPORTED, FALSE);
    }
    std::lock_guard<std::mutex> hold(reader->lock);
    DWORD error = store::ClearEvents(reader->log);
    if (error != ERROR_SUCCESS) return Fail(error, FALSE);
    // A cleared log holds nothing to go on from.
    reader->positioned = false;
    return TRUE;
} catch (...) {
    return CaughtLastError(FALSE);
}

KV_PLATFORM_API BOOL WINAPI CloseEventLog(HANDLE hEventLog) try {
    KVP_ENTRY(CloseEventLog);
    if (!UnregisterHandle(hEventLog, HandleKind::EventLogReader)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
} catch (...) {
    return CaughtLastError(FALSE);
}

KV_PLATFORM_API BOOL KvEventOrigin(LPCWSTR logName, DWORD recordNumber, DWORD *processId, DWORD *threadId) {
    if (logName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<store::Event> events;
    DWORD error = store::ReadEvents(LogForName(logName), recordNumber, 1, &events);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    if (events.empty() || events.front().recordNumber != recordNumber) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (processId != nullptr) *processId = events.front().processId;
    if (threadId != nullptr) *threadId = events.front().threadId;
    return TRUE;
}
