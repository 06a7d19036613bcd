// kvspool events: the machine's event log as an event viewer shows it: one
// line per record, oldest first and newest last, with its time, source,
// type, event identifier and text (the record's insertion strings).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <deque>
#include <memory>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/json_out.h"
#include "tools/kvspool/outcome.h"
#include "tools/kvspool/viewer_text.h"
#include "tools/kvspool/viewers_target.h"

namespace kvspool {

namespace {

struct EventsOptions {
    std::string log = "Application";
    std::string source;
    std::string type;
    bool follow = false;
    bool json = false;
    size_t last = 0;  // 0: every record
};

// One record as EVENTLOGRECORD carries it, and the process that reported it
// where the target knows it.
struct EventEntry {
    DWORD recordNumber = 0;
    DWORD timeGenerated = 0;
    DWORD eventId = 0;
    WORD type = 0;
    WORD category = 0;
    std::wstring source;
    std::vector<std::wstring> strings;
    bool processKnown = false;
    DWORD processId = 0;
};

// Wide text at `offset` of a record, up to its terminator or the record's end.
std::wstring TextAt(const BYTE *record, size_t recordBytes, size_t offset, size_t *next) {
    std::wstring text;
    size_t at = offset;
    for (; at + sizeof(WCHAR) <= recordBytes; at += sizeof(WCHAR)) {
        WCHAR unit;
        std::memcpy(&unit, record + at, sizeof unit);
        if (unit == L'\0') {
            at += sizeof(WCHAR);
            break;
        }
        text.push_back(unit);
    }
    if (next != nullptr) *next = at;
    return text;
}

EventEntry ParseRecord(const BYTE *record, size_t recordBytes) {
    EVENTLOGRECORD header;
    std::memcpy(&header, record, sizeof header);
    EventEntry entry;
    entry.recordNumber = header.RecordNumber;
    entry.timeGenerated = header.TimeGenerated;
    entry.eventId = header.EventID;
    entry.type = header.EventType;
    entry.category = header.EventCategory;
    // The source's name follows the fixed part; the computer's name follows it.
    entry.source = TextAt(record, recordBytes, sizeof(EVENTLOGRECORD), nullptr);
    size_t at = header.StringOffset;
    for (WORD i = 0; i < header.NumStrings && at < recordBytes; ++i) entry.strings.push_back(TextAt(record, recordBytes, at, &at));
    return entry;
}

const char *TypeName(WORD type) {
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
    default: return "Information";  // EVENTLOG_SUCCESS shows as information too
    }
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

class EventFilter {
public:
    explicit EventFilter(const EventsOptions &options) : source_(Widen(options.source)), type_(options.type) {}
    bool Passes(const EventEntry &entry) const {
        if (!source_.empty() && !EqualsNoCase(source_, entry.source)) return false;
        if (!type_.empty() && type_ != TypeNameLower(entry.type)) return false;
        return true;
    }

private:
    static std::string TypeNameLower(WORD type) {
        std::string name = TypeName(type);
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }
    std::wstring source_;
    std::string type_;
};

// Reads every record after the reader's position, oldest first.
Outcome ReadNewRecords(HANDLE log, std::vector<EventEntry> *entries) {
    std::vector<BYTE> buffer(64 * 1024);
    for (;;) {
        DWORD read = 0;
        DWORD needed = 0;
        if (!ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &read, &needed)) {
            DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) return Outcome::Ok();
            if (error == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
                buffer.resize(needed);
                continue;
            }
            return Outcome::Failed("ReadEventLogW", error);
        }
        for (size_t at = 0; at + sizeof(EVENTLOGRECORD) <= read;) {
            DWORD length = 0;
            std::memcpy(&length, buffer.data() + at, sizeof length);
            if (length < sizeof(EVENTLOGRECORD) || at + length > read) return Outcome::Failed("ReadEventLogW", ERROR_EVENTLOG_FILE_CORRUPT);
            entries->push_back(ParseRecord(buffer.data() + at, length));
            at += length;
        }
    }
}

std::string JoinedText(const EventEntry &entry) {
    std::string text;
    for (const std::wstring &part : entry.strings) text += (text.empty() ? "" : " | ") + Narrow(part);
    // Lines of a long text stay under their record.
    std::string shown;
    for (char c : text) {
        if (c == '\r') continue;
        shown += c == '\n' ? std::string("\n    ") : std::string(1, c);
    }
    return shown;
}

void PrintText(const EventEntry &entry) {
    std::string process = entry.processKnown ? "  pid " + std::to_string(entry.processId) : "";
    std::printf("%s  %s  %-11s  %5lu%s  %s\n", viewer::LocalTimeText(entry.timeGenerated).c_str(),
                Narrow(entry.source).c_str(), TypeName(entry.type),
                static_cast<unsigned long>(entry.eventId & 0xFFFF), process.c_str(), JoinedText(entry).c_str());
}

std::string Json(const EventEntry &entry) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(entry.eventId));
    std::string json = "{\"record\":" + std::to_string(entry.recordNumber) +
                       ",\"time\":" + JsonString(viewer::LocalTimeText(entry.timeGenerated)) +
                       ",\"timeGenerated\":" + std::to_string(entry.timeGenerated) +
                       ",\"source\":" + JsonString(Narrow(entry.source)) + ",\"type\":" + JsonString(TypeName(entry.type)) +
                       ",\"eventId\":" + std::to_string(entry.eventId & 0xFFFF) + ",\"eventIdFull\":" + JsonString(hex) +
                       ",\"category\":" + std::to_string(entry.category);
    if (entry.processKnown) json += ",\"processId\":" + std::to_string(entry.processId);
    json += ",\"strings\":[";
    for (size_t i = 0; i < entry.strings.size(); ++i) json += (i ? "," : "") + JsonString(Narrow(entry.strings[i]));
    return json + "]}";
}

int ShowEvents(const EventsOptions &options) {
    const std::wstring logName = Widen(options.log);
    const std::string what = "cannot read the " + options.log + " event log";
    kv::unique_event_log log(OpenEventLogW(nullptr, logName.c_str()));
    if (!log) return ReportFailure(what, Outcome::LastError("OpenEventLogW"));
    const EventFilter filter(options);
    auto origin = [&](EventEntry *entry) {
        entry->processKnown = EventProcessId(logName, entry->recordNumber, &entry->processId);
    };

    // What the log holds now: the last N that pass, newest last.
    std::vector<EventEntry> read;
    if (Outcome outcome = ReadNewRecords(log.get(), &read); !outcome) return ReportFailure(what, outcome);
    std::deque<EventEntry> shown;
    for (EventEntry &entry : read) {
        if (!filter.Passes(entry)) continue;
        shown.push_back(std::move(entry));
        if (options.last != 0 && shown.size() > options.last) shown.pop_front();
    }
    // Without --follow, --json is one array; following, one object per line.
    if (options.json && !options.follow) {
        std::printf("[");
        for (size_t i = 0; i < shown.size(); ++i) {
            origin(&shown[i]);
            std::printf("%s\n  %s", i ? "," : "", Json(shown[i]).c_str());
        }
        std::printf("%s]\n", shown.empty() ? "" : "\n");
        return kExitOk;
    }
    auto print = [&](EventEntry &entry) {
        origin(&entry);
        if (options.json) {
            std::printf("%s\n", Json(entry).c_str());
        } else {
            PrintText(entry);
        }
    };
    for (EventEntry &entry : shown) print(entry);
    if (!options.follow) {
        if (shown.empty() && !options.json) std::printf("No events in the %s log%s.\n", options.log.c_str(),
                                                        options.source.empty() && options.type.empty() ? "" : " that match");
        return kExitOk;
    }
    viewer::CatchInterrupt();
    while (!viewer::InterruptRequested()) {
        std::fflush(stdout);
        std::vector<EventEntry> more;
        if (Outcome outcome = ReadNewRecords(log.get(), &more); !outcome) return ReportFailure(what, outcome);
        for (EventEntry &entry : more) {
            if (filter.Passes(entry)) print(entry);
        }
        if (more.empty()) viewer::WaitForMore();
    }
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace

void AddEventsCommand(CLI::App &app, SelectedCommand *selected) {
    auto options = std::make_shared<EventsOptions>();
    CLI::App *events = app.add_subcommand(
        "events", "Show the event log as an event viewer does: time, source, type, event ID (the low 16 bits), "
                  "process, text; oldest first");
    events->add_option("--log", options->log, "The log: Application or System")->capture_default_str();
    events->add_option("--source", options->source, "Only records of this source");
    events->add_option("--type", options->type, "Only records of this type")
        ->check(CLI::IsMember({"error", "warning", "information"}, CLI::ignore_case))
        ->transform([](std::string text) {
            for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        });
    events->add_option("--last", options->last, "Only the last N records that match (then follow)");
    events->add_flag("--follow,-f", options->follow, "Keep showing new records until Ctrl+C");
    events->add_flag("--json", options->json,
                     "JSON: an array of records; with --follow one record per line. The full event ID is in "
                     "eventIdFull, in hex");
    events->footer(Examples({"kvspool events", "kvspool events --source \"Kovrane V3 Config Dispatcher\" --type error",
                             "kvspool events --last 20 --follow", "kvspool events --log System --json"}));
    events->callback([selected, options] { selected->run = [options] { return ShowEvents(*options); }; });
}

}  // namespace kvspool
