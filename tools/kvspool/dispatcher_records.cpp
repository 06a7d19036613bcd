#include "tools/kvspool/dispatcher_records.h"

#include <cstdio>
#include <cstring>

#include "tools/kvspool/host_text.h"

namespace kvspool {

namespace {

// Calls `take` for each record of the Application log, oldest first.
template <typename Take>
bool ForEachApplicationRecord(Take take) {
    kv::unique_event_log log(OpenEventLogW(nullptr, L"Application"));
    if (!log) return false;
    std::vector<BYTE> buffer(0x10000);
    DWORD read = 0;
    DWORD needed = 0;
    for (;;) {
        if (!ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &read, &needed)) {
            if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
                buffer.resize(needed);
                continue;
            }
            return GetLastError() == ERROR_HANDLE_EOF;
        }
        for (DWORD at = 0; at < read;) {
            EVENTLOGRECORD header;
            std::memcpy(&header, buffer.data() + at, sizeof(header));
            const auto *source = reinterpret_cast<const wchar_t *>(buffer.data() + at + sizeof(EVENTLOGRECORD));
            const auto *strings = reinterpret_cast<const wchar_t *>(buffer.data() + at + header.StringOffset);
            take(header, source, header.NumStrings > 0 ? strings : L"");
            at += header.Length;
        }
    }
}

}  // namespace

DWORD NewestEventRecord() {
    DWORD newest = 0;
    ForEachApplicationRecord(
        [&newest](const EVENTLOGRECORD &header, const wchar_t *, const wchar_t *) { newest = header.RecordNumber; });
    return newest;
}

bool DispatcherRecordsSince(DWORD after, std::vector<DispatcherRecord> *records) {
    return ForEachApplicationRecord([&](const EVENTLOGRECORD &header, const wchar_t *source, const wchar_t *text) {
        if (header.RecordNumber <= after || std::wcscmp(source, kDispatcherSourceName) != 0) return;
        // The channel's label leads the text; the detail channels (when a
        // mask turns them on) would drown the milestones.
        if (std::wcsncmp(text, L"Info ", 5) != 0 && std::wcsncmp(text, L"Error ", 6) != 0) return;
        records->push_back({header.EventType, text});
    });
}

void PrintDispatcherRecordsSince(DWORD after) {
    std::vector<DispatcherRecord> records;
    if (!DispatcherRecordsSince(after, &records)) {
        std::printf("  (the event log cannot be read here, so the dispatcher's records are not shown)\n");
        return;
    }
    std::printf("  the dispatcher's records in the Application log (Info and Error):\n");
    if (records.empty()) std::printf("    (none)\n");
    for (const DispatcherRecord &record : records) std::printf("    %s\n", Narrow(record.text).c_str());
}

}  // namespace kvspool
