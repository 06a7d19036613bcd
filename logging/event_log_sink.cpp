#include "logging/event_log_sink.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "logging/keep_last_error.h"
#include "logging/logger.h"

namespace kv {

namespace {

constexpr const wchar_t *kEventLogRoot = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\";
constexpr const wchar_t *kMessageFileName = L"\\Kovrane_EventMessages.dll";
constexpr DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
constexpr DWORD kCategoryCount = 2;
constexpr DWORD kRawDataBytes = 7 * sizeof(uint64_t);

const wchar_t *LogName(int32_t eventLog) { return eventLog == 1 ? L"System" : L"Application"; }

std::wstring SourceKeyPath(const wchar_t *logName, const std::wstring &sourceName) {
    return std::wstring(kEventLogRoot) + logName + L"\\" + sourceName;
}

LSTATUS SetStringValue(HKEY key, const wchar_t *name, const std::wstring &text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

LSTATUS SetDwordValue(HKEY key, const wchar_t *name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
}

// The four values a new source key gets: where the event viewer finds the
// texts of our event identifiers and of our two categories.
void WriteSourceValues(HKEY key) {
    WCHAR systemFolder[MAX_PATH] = {};
    GetSystemDirectoryW(systemFolder, MAX_PATH);
    std::wstring messageFile = std::wstring(systemFolder) + kMessageFileName;
    SetStringValue(key, L"EventMessageFile", messageFile);
    SetDwordValue(key, L"TypesSupported", kTypesSupported);
    SetStringValue(key, L"CategoryMessageFile", messageFile);
    SetDwordValue(key, L"CategoryCount", kCategoryCount);
}

// The state a sink's copies share: the event source, never deregistered.
struct EventSource {
    HANDLE handle = nullptr;
};

void PutUint64(BYTE *out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
}

}  // namespace

WORD EventType(LogChannel channel) {
    if (ToBits(channel) & ToBits(LogChannel::Error)) return EVENTLOG_ERROR_TYPE;
    if (ToBits(channel) & ToBits(LogChannel::Warning)) return EVENTLOG_WARNING_TYPE;
    return EVENTLOG_INFORMATION_TYPE;
}

DWORD EventIdentifier(int32_t eventLog, LogChannel channel) {
    // Severity in the top two bits, the facility (0xFFF Application, 0x0FF
    // System) in bits 16 to 27, the message code in the low word.
    static constexpr DWORD kApplication[] = {0xCFFF0300u, 0x8FFF0200u, 0x4FFF0100u};
    static constexpr DWORD kSystem[] = {0xC0FF0600u, 0x80FF0500u, 0x40FF0400u};
    const DWORD *ids = eventLog == 1 ? kSystem : kApplication;
    switch (EventType(channel)) {
        case EVENTLOG_ERROR_TYPE: return ids[0];
        case EVENTLOG_WARNING_TYPE: return ids[1];
        default: return ids[2];
    }
}

LogSink MakeEventLogSink(Logger *logger) {
    // Made inside the export that first logs: a source key that cannot be
    // made is this sink's business, not the caller's last error.
    KeepLastError callersError;
    std::wstring keyPath = SourceKeyPath(LogName(logger->eventLog), logger->name);
    kv::unique_hkey key;
    DWORD disposition = 0;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, key.put(), &disposition);
    if (status != ERROR_SUCCESS) {
        // The registry functions return their error rather than setting the
        // thread's last error, so the status itself is what is reported.
        wchar_t line[128];
        swprintf_s(line, 128, L"WinEventLogSink(...) - RegCreateKeyEx(...) failed with error %x\n",
                   static_cast<unsigned>(status));
        OutputDebugStringW(line);
    } else if (disposition == REG_CREATED_NEW_KEY) {
        WriteSourceValues(key.get());
    }
    key.reset();

    auto source = std::make_shared<EventSource>();
    source->handle = RegisterEventSourceW(nullptr, logger->name.c_str());

    return [source](Logger *logger, LogChannel channel, const std::wstring &text) {
        if (source->handle == nullptr) return;
        KeepLastError callersError;
        if (channel != LogChannel::Error && channel != LogChannel::Warning && !logger->IsEnabled(channel)) {
            return;
        }
        std::lock_guard<std::mutex> reporting(logger->lock);
        LARGE_INTEGER counter = {};
        QueryPerformanceCounter(&counter);
        BYTE data[kRawDataBytes];
        PutUint64(data + 0, 4);
        PutUint64(data + 8, GetTickCount());
        PutUint64(data + 16, static_cast<uint64_t>(counter.QuadPart));
        PutUint64(data + 24, ToBits(channel));
        PutUint64(data + 32, GetCurrentThreadId());
        PutUint64(data + 40, GetCurrentProcessId());
        PutUint64(data + 48, 0);
        LPCWSTR strings[1] = {text.c_str()};
        ReportEventW(source->handle, EventType(channel), 0, EventIdentifier(logger->eventLog, channel), nullptr, 1,
                     kRawDataBytes, strings, data);
    };
}

bool RegisterEventLogSource(LPCWSTR sourceName) {
    if (sourceName == nullptr) return false;
    std::wstring applicationKey = SourceKeyPath(L"Application", sourceName);
    std::wstring systemKey = SourceKeyPath(L"System", sourceName);

    kv::unique_hkey key;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, applicationKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, key.put(), &disposition) != ERROR_SUCCESS) {
        return false;
    }
    if (disposition == REG_CREATED_NEW_KEY) {
        WriteSourceValues(key.get());
        // A source lives in one log: a new Application source leaves no
        // System source of the same name behind.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, systemKey.c_str());
    }
    return true;
}

}  // namespace kv
