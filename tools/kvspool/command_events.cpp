// kvspool events: the machine's event log as an event viewer shows it: a
// header, then one line per record, oldest first (or newest first), with its
// time, source, type, event identifier, process and text (the record's
// insertion strings), filtered by source, type, event ID, time and process.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <algorithm>
#include <ctime>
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

// Turns the command line of events and its clear subcommand into stored run functions that do the
// work later. ShowEvents opens the log, drains it through ReadNewRecords into parsed entries, puts
// each through EventFilter and the process lookup, trims what is left and prints it as text or
// JSON. The open log handle carries the read position, so following is a matter of calling
// ReadNewRecords again on the same handle. ClearEvents shares the log name check, which has to
// come before the log is opened.
struct EventsOptions {
    std::string log = "Application";
    std::string source;
    std::string type;
    bool follow = false;
    bool json = false;
    size_t last = 0;  // 0: every record
    size_t max = 0;   // 0: no limit
    bool newestFirst = false;
    std::vector<DWORD> eventIds;  // the low 16 bits, as event viewers show them
    DWORD processId = 0;
    std::string since;
    std::string until;
    // Both times are filled in by ShowEvents, in its own copy of the options. Whether a bound
    // applies is decided by its text being non-empty, not by these being nonzero, so a time of 0
    // is still a usable bound.
    std::time_t sinceTime = 0;
    std::time_t untilTime = 0;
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
    // Set by ShowEvents once the other filters have passed. processId may be used only while this
    // is true; otherwise the text output shows "-" and the JSON leaves the member out.
    bool processKnown = false;
    DWORD processId = 0;
};

// Wide text at `offset` of a record, up to its terminator or the record's end.
std::wstring TextAt(const BYTE *record, size_t recordBytes, size_t offset, size_t *next) {
    std::wstring text;
    size_t at = offset;
    // A unit is read only when all its bytes lie inside the record, so a text with no terminator
    // stops at the record's end. An offset already past the end gives an empty text and comes back
    // unchanged in *next.
    for (; at + sizeof(WCHAR) <= recordBytes; at += sizeof(WCHAR)) {
        WCHAR unit;
        // The offset comes from the record and need not be aligned for a WCHAR, so the unit is
        // copied instead of read through a cast pointer.
        std::memcpy(&unit, record + at, sizeof unit);
        if (unit == L'\0') {
            // Steps over the terminator so that *next is where the following string begins. With
            // two-byte units, "a" at offset 56 has its terminator at 58 and leaves 60.
            at += sizeof(WCHAR);
            break;
        }
        text.push_back(unit);
    }
    if (next != nullptr) *next = at;
    return text;
}

// The header is copied without a size check, so recordBytes must be at least
// sizeof(EVENTLOGRECORD); ReadNewRecords makes sure of that before it calls. The texts behind the
// header are bounded by recordBytes.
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
    // NumStrings is the record's own claim, so the loop also ends when the offset reaches the
    // record's end. If 5 strings are claimed and the second one's terminator ends the record, the
    // entry gets 2 strings, not 3 empty ones more.
    for (WORD i = 0; i < header.NumStrings && at < recordBytes; ++i)
        entry.strings.push_back(TextAt(record, recordBytes, at, &at));
    return entry;
}

// These words are both the shown text and, in lower case, what --type is compared with, so
// changing one here also changes what the filter matches.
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
    // Equal lengths make b[i] valid for each index of a, and keep a mere prefix from matching.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    }
    return true;
}

class EventFilter {
public:
    // The options are kept by reference and must outlive the filter; ShowEvents passes a local
    // that does, with the times already parsed. The source is widened once here instead of for
    // each record. The type must arrive in lower case, which the transform on --type sees to.
    explicit EventFilter(const EventsOptions &options)
        : source_(Widen(options.source)), type_(options.type), options_(options) {}
    // The process is looked up only for records that pass the rest.
    bool Passes(const EventEntry &entry) const {
        if (!source_.empty() && !EqualsNoCase(source_, entry.source)) return false;
        if (!type_.empty() && type_ != TypeNameLower(entry.type)) return false;
        if (!options_.eventIds.empty()) {
            bool listed = false;
            // Only the low 16 bits are compared: a record with identifier 0xC0000100 matches --id
            // 256, because 0xC0000100 & 0xFFFF is 0x100. A listed number above 65535 can match no
            // record.
            for (DWORD id : options_.eventIds) listed = listed || id == (entry.eventId & 0xFFFF);
            if (!listed) return false;
        }
        // Both bounds are inclusive: a record generated in the very second given for --since or
        // --until passes.
        if (!options_.since.empty() && static_cast<std::time_t>(entry.timeGenerated) < options_.sinceTime) return false;
        if (!options_.until.empty() && static_cast<std::time_t>(entry.timeGenerated) > options_.untilTime) return false;
        return true;
    }
    bool PassesProcess(const EventEntry &entry) const {
        // Zero means that no process was asked for. Once one is, a record whose process is unknown
        // is dropped, since it cannot be shown to match.
        return options_.processId == 0 || (entry.processKnown && entry.processId == options_.processId);
    }

private:
    static std::string TypeNameLower(WORD type) {
        std::string name = TypeName(type);
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }
    std::wstring source_;
    std::string type_;
    const EventsOptions &options_;
};

// Reads every record after the reader's position, oldest first.
Outcome ReadNewRecords(HANDLE log, std::vector<EventEntry> *entries) {
    std::vector<BYTE> buffer(64 * 1024);
    for (;;) {
        DWORD read = 0;
        DWORD needed = 0;
        // A sequential read goes on from where the last one on this handle stopped, so no offset
        // is passed and no record is delivered twice. One call may return many records, hence the
        // loop inside the loop.
        if (!ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &read, &needed)) {
            DWORD error = GetLastError();
            // Reaching the end is the normal way out, and also what happens at once when nothing
            // new was written; the caller then finds its vector unchanged.
            if (error == ERROR_HANDLE_EOF) return Outcome::Ok();
            // A record larger than the buffer is not consumed by the failed read, so the same read
            // is tried again with the size asked for. Requiring needed to exceed the present size
            // means each retry has a larger buffer, so the loop cannot spin on the same failure.
            if (error == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
                buffer.resize(needed);
                continue;
            }
            return Outcome::Failed("ReadEventLogW", error);
        }
        for (size_t at = 0; at + sizeof(EVENTLOGRECORD) <= read;) {
            DWORD length = 0;
            std::memcpy(&length, buffer.data() + at, sizeof length);
            // A length below the fixed part would make ParseRecord copy beyond the record, and a
            // length of 0 would never advance. A length running past the bytes returned would read
            // stale buffer content. Either one ends the read as a failure, and both callers then
            // give up without using the entries already collected.
            if (length < sizeof(EVENTLOGRECORD) || at + length > read)
                return Outcome::Failed("ReadEventLogW", ERROR_EVENTLOG_FILE_CORRUPT);
            entries->push_back(ParseRecord(buffer.data() + at, length));
            at += length;
        }
    }
}

std::string JoinedText(const EventEntry &entry) {
    std::wstring text;
    // The separator depends on the text so far, not on the position, so empty strings at the front
    // leave no trace: "", "a", "b" gives "a | b". An empty string further on keeps its place: "a",
    // "", "b" gives "a |  | b".
    for (const std::wstring &part : entry.strings) text += (text.empty() ? L"" : L" | ") + part;
    // Lines of a long text stay under their record; no control character
    // reaches the terminal.
    return PrintableLines(text, "    ");
}

// The source column is as wide as the widest source shown.
void PrintHeader(size_t sourceWidth) {
    // The widths are repeated in PrintText and have to change together. The process column holds
    // "pid " and six digits; a longer number pushes the text to the right and is not cut.
    std::printf("%-19s  %-*s  %-11s  %5s  %-10s  %s\n", "Time", static_cast<int>(sourceWidth), "Source", "Type", "ID",
                "Process", "Text");
}

void PrintText(const EventEntry &entry, size_t sourceWidth) {
    std::string process = entry.processKnown ? "pid " + std::to_string(entry.processId) : "-";
    std::printf("%s  %-*s  %-11s  %5lu  %-10s  %s\n", viewer::LocalTimeText(entry.timeGenerated).c_str(),
                static_cast<int>(sourceWidth), Printable(entry.source).c_str(), TypeName(entry.type),
                static_cast<unsigned long>(entry.eventId & 0xFFFF), process.c_str(), JoinedText(entry).c_str());
}

// The logs a machine has: the standard two, and any other whose key the
// registry holds (Windows keeps one per log under EventLog). A name that is
// none of them would open the Application log in its place.
bool IsKnownLog(const std::wstring &name) {
    if (_wcsicmp(name.c_str(), L"Application") == 0 || _wcsicmp(name.c_str(), L"System") == 0) return true;
    kv::unique_hkey key;
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + name;
    // A backslash would turn the name into a path to a deeper key, so "Application\Something"
    // could pass for a log when it names a key below one. It is ruled out before the registry is
    // asked.
    return name.find(L'\\') == std::wstring::npos &&
           RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

std::string Json(const EventEntry &entry) {
    char hex[16];
    // "0x", eight digits and the terminator take 11 of the 16 characters. The full value is given
    // next to the masked one: 0xC0000100 appears as eventId 256 and eventIdFull "0xC0000100".
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(entry.eventId));
    std::string json = "{\"record\":" + std::to_string(entry.recordNumber) +
                       ",\"time\":" + JsonString(viewer::UtcTimeText(entry.timeGenerated)) +
                       ",\"timeGenerated\":" + std::to_string(entry.timeGenerated) +
                       ",\"source\":" + JsonString(Narrow(entry.source)) +
                       ",\"type\":" + JsonString(TypeName(entry.type)) +
                       ",\"eventId\":" + std::to_string(entry.eventId & 0xFFFF) +
                       ",\"eventIdFull\":" + JsonString(hex) + ",\"category\":" + std::to_string(entry.category);
    if (entry.processKnown) json += ",\"processId\":" + std::to_string(entry.processId);
    json += ",\"strings\":[";
    for (size_t i = 0; i < entry.strings.size(); ++i) json += (i ? "," : "") + JsonString(Narrow(entry.strings[i]));
    return json + "]}";
}

int ShowEvents(const EventsOptions &options) {
    const std::wstring logName = Widen(options.log);
    if (!IsKnownLog(logName))
        return ReportProblem("there is no event log " + Quoted(logName) +
                             " on this machine; the logs are Application "
                             "and System");
    // The parsed times go into this copy because the parameter is const. The filter must be built
    // from the copy; in the original both times are still 0.
    EventsOptions checked = options;
    if (!options.since.empty() && !viewer::ParseTimeText(options.since, &checked.sinceTime))
        return ReportProblem("--since " + options.since +
                             " is not a time such as 2026-12-18 21:55 (local) or "
                             "2026-12-18T20:55:00Z (UTC)");
    if (!options.until.empty() && !viewer::ParseTimeText(options.until, &checked.untilTime))
        return ReportProblem("--until " + options.until +
                             " is not a time such as 2026-12-18 21:55 (local) or "
                             "2026-12-18T20:55:00Z (UTC)");
    if (options.newestFirst && options.follow)
        return ReportProblem("--newest-first does not go with --follow, which shows records as they come");
    const std::string what = "cannot read the " + options.log + " event log";
    kv::unique_event_log log(OpenEventLogW(nullptr, logName.c_str()));
    if (!log) return ReportFailure(what, Outcome::LastError("OpenEventLogW"));
    const EventFilter filter(checked);
    auto passes = [&](EventEntry *entry) {
        if (!filter.Passes(*entry)) return false;
        // The lookup writes into the entry, so a record that passes is also complete for printing,
        // even when --pid was not given.
        entry->processKnown = EventProcessId(logName, entry->recordNumber, &entry->processId);
        return filter.PassesProcess(*entry);
    };

    // What the log holds now: the last N that pass, newest last.
    std::vector<EventEntry> read;
    if (Outcome outcome = ReadNewRecords(log.get(), &read); !outcome) return ReportFailure(what, outcome);
    std::deque<EventEntry> shown;
    for (EventEntry &entry : read) {
        if (!passes(&entry)) continue;
        shown.push_back(std::move(entry));
        // Dropping from the front keeps a sliding window: with --last 2 and passing records 1 to
        // 4, record 3 pushes out 1 and record 4 pushes out 2, leaving 3 and 4.
        if (options.last != 0 && shown.size() > options.last) shown.pop_front();
    }
    if (options.newestFirst) std::reverse(shown.begin(), shown.end());
    // The order of the three steps matters. Of records 1 to 5, --last 3 --max 2 shows 3 and 4;
    // with --newest-first the window is turned round before the cut, so 5 and 4 are shown.
    if (options.max != 0 && shown.size() > options.max) shown.resize(options.max);
    // Without --follow, --json is one array; following, one object per line.
    if (options.json && !options.follow) {
        std::printf("[");
        // The comma goes before each element but the first, and an empty result closes at once as
        // [].
        for (size_t i = 0; i < shown.size(); ++i) std::printf("%s\n  %s", i ? "," : "", Json(shown[i]).c_str());
        std::printf("%s]\n", shown.empty() ? "" : "\n");
        return kExitOk;
    }
    const bool filtered = !options.source.empty() || !options.type.empty() || !options.eventIds.empty() ||
                          options.processId != 0 || !options.since.empty() || !options.until.empty();
    // While following, an empty start is not yet an answer, so the header is still printed and the
    // loop below waits for records.
    if (!options.follow && shown.empty() && !options.json) {
        std::printf("No events in the %s log%s.\n", options.log.c_str(), filtered ? " that match" : "");
        return kExitOk;
    }
    size_t sourceWidth = 6;  // "Source"
    // Measured on the Printable form, since that is what PrintText writes. The width is fixed from
    // here on: a followed record with a longer source shifts its own line only.
    for (const EventEntry &entry : shown) sourceWidth = std::max(sourceWidth, Printable(entry.source).size());
    if (!options.json) PrintHeader(sourceWidth);
    // Counts the first batch and the followed records together, so --max limits the total.
    size_t printed = 0;
    auto print = [&](const EventEntry &entry) {
        ++printed;
        if (options.json) {
            std::printf("%s\n", Json(entry).c_str());
        } else {
            PrintText(entry, sourceWidth);
        }
    };
    for (const EventEntry &entry : shown) print(entry);
    if (!options.follow) return kExitOk;
    viewer::CatchInterrupt();
    while (!viewer::InterruptRequested()) {
        // Output to a pipe is usually held in a buffer; flushing before each read and wait lets
        // its reader see records as they come.
        std::fflush(stdout);
        std::vector<EventEntry> more;
        if (Outcome outcome = ReadNewRecords(log.get(), &more); !outcome) return ReportFailure(what, outcome);
        for (EventEntry &entry : more) {
            if (options.max != 0 && printed >= options.max) return kExitOk;
            if (passes(&entry)) print(entry);
        }
        // A read that brought records is followed by another at once, to pick up what was written
        // during printing; only an empty one waits.
        if (more.empty()) viewer::WaitForMore();
    }
    std::fflush(stdout);
    return kExitOk;
}

// Empties one log, as an event viewer's "Clear Log" does without saving it.
int ClearEvents(const std::string &logText) {
    const std::wstring logName = Widen(logText);
    // A mistaken name matters more here than when showing: the Application log would be opened in
    // its place and emptied.
    if (!IsKnownLog(logName))
        return ReportProblem("there is no event log " + Quoted(logName) +
                             " on this machine; the logs are Application "
                             "and System");
    const std::string what = "cannot clear the " + logText + " event log";
    kv::unique_event_log log(OpenEventLogW(nullptr, logName.c_str()));
    if (!log) return ReportFailure(what, Outcome::LastError("OpenEventLogW"));
    if (!ClearEventLogW(log.get(), nullptr)) return ReportFailure(what, Outcome::LastError("ClearEventLogW"));
    std::printf("Cleared the %s event log.\n", logText.c_str());
    return kExitOk;
}

}  // namespace

void AddEventsCommand(CLI::App &app, SelectedCommand *selected) {
    // Shared because parsing and the run function both use the options after this function has
    // returned; the callback's copy of the pointer keeps them alive.
    auto options = std::make_shared<EventsOptions>();
    CLI::App *events = app.add_subcommand(
        "events",
        "Show the event log as an event viewer does: time, source, type, event ID (the low 16 bits), "
        "process, text; oldest first");
    events->add_option("--log", options->log, "The log: Application or System")->capture_default_str();
    events->add_option("--source", options->source, "Only records of this source");
    events->add_option("--type", options->type, "Only records of this type")
        ->check(CLI::IsMember({"error", "warning", "information"}, CLI::ignore_case))
        ->transform([](std::string text) {
            // The cast is needed because tolower is undefined for a negative char other than EOF.
            for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        });
    events->add_option("--last", options->last, "Only the last N records that match (then follow)");
    events->add_option("--max", options->max, "Show at most N records (with --newest-first, the newest N)");
    events->add_flag("--newest-first,-r", options->newestFirst, "Newest first, as an event viewer lists them");
    events->add_option("--id", options->eventIds, "Only records of this event ID (the low 16 bits; repeatable)");
    events->add_option("--pid", options->processId, "Only records reported by this process");
    events->add_option("--since", options->since,
                       "Only records from this time on: 2026-12-18 21:55[:50] (local) or 2026-12-18T20:55:50Z (UTC)");
    events->add_option("--until", options->until, "Only records up to this time, written as for --since");
    events->add_flag("--follow,-f", options->follow, "Keep showing new records until Ctrl+C");
    events->add_flag("--json", options->json,
                     "JSON: an array of records; with --follow one record per line. The full event ID is in "
                     "eventIdFull, in hex; time is UTC with its offset (2026-12-18T20:55:50+00:00)");
    events->footer(Examples({"kvspool events", "kvspool events --source \"Kovrane V3 Config Dispatcher\" --type error",
                             "kvspool events --last 20 --follow", "kvspool events --log System --json",
                             "kvspool events --newest-first --max 5 --id 256 --since \"2026-12-18 21:00\"",
                             "kvspool events clear --log System"}));
    events->callback([selected, options] {
        // For "events clear" both callbacks run, the subcommand's first. A run function already
        // set therefore means that clear was chosen, and replacing it would show the log instead
        // of emptying it.
        if (!selected->run) selected->run = [options] { return ShowEvents(*options); };
    });
    // A value of its own, apart from options->log: a --log written before the word clear belongs
    // to events and is not read by ClearEvents.
    auto clearLog = std::make_shared<std::string>("Application");
    CLI::App *clear = events->add_subcommand("clear",
                                             "Clear an event log: every record of it is removed (no "
                                             "backup is kept)");
    clear->add_option("--log", *clearLog, "The log: Application or System")->capture_default_str();
    clear->footer(Examples({"kvspool events clear", "kvspool events clear --log System"}));
    clear->callback([selected, clearLog] { selected->run = [clearLog] { return ClearEvents(*clearLog); }; });
}

}  // namespace kvspool
