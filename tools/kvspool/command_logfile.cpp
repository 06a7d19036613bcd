// kvspool logfile [NAME]: a logger's file under "C:\Log Files", decoded.
// The file sink keeps UTF-16LE text ended by one NUL, its records written
// one after another with no separator, each "<date> <time> <zone> -- <label>
// <text>"; they are split into lines at the start of each record, and a
// record's own line breaks are shown indented under it.
#include <cstdio>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/json_out.h"
#include "tools/kvspool/machine.h"

namespace kvspool {

namespace {

constexpr const char *kDispatcherLogger = "Kovrane V3 Config Dispatcher";
constexpr const wchar_t *kLogFolder = L"C:\\Log Files";
constexpr const wchar_t *kRecordSeparator = L" -- ";
// Zone names are short; a longer run before " -- " is no record's start.
constexpr size_t kLongestZone = 64;

struct LogFileOptions {
    std::string name = kDispatcherLogger;
    bool json = false;
};

Outcome ReadWholeFile(const std::wstring &path, std::vector<BYTE> *bytes) {
    kv::unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return Outcome::LastError("CreateFileW");
    BYTE chunk[64 * 1024];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr)) return Outcome::LastError("ReadFile");
        if (read == 0) return Outcome::Ok();
        bytes->insert(bytes->end(), chunk, chunk + read);
    }
}

// The file's text: UTF-16LE up to the terminating NUL.
std::wstring DecodeText(const std::vector<BYTE> &bytes) {
    std::wstring text;
    size_t at = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE ? 2 : 0;
    for (; at + 1 < bytes.size(); at += 2) {
        char32_t unit = bytes[at] | (bytes[at + 1] << 8);
        if (unit == 0) break;
        if constexpr (sizeof(wchar_t) == 4) {
            if (unit >= 0xD800 && unit < 0xDC00 && at + 3 < bytes.size()) {
                char32_t low = bytes[at + 2] | (bytes[at + 3] << 8);
                if (low >= 0xDC00 && low < 0xE000) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    at += 2;
                }
            }
        }
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

bool Matches(std::wstring_view text, size_t at, std::wstring_view pattern) {
    if (at + pattern.size() > text.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const wchar_t c = text[at + i];
        if (pattern[i] == L'9' ? !std::iswdigit(c) : c != pattern[i]) return false;
    }
    return true;
}

// Whether a record starts at `at`: "mm/dd/yy hh:mm:ss ", a zone name without
// " -- ", then " -- " and the channel's label (a word and a space). The sink
// writes records back to back with no line end between them, so a record
// never starts right after a line break: such a "record" is a line of the
// record before (a printer name that holds a line break and a time stamp
// of its own is text, not a record).
bool RecordStartsAt(std::wstring_view text, size_t at) {
    constexpr std::wstring_view kDateTime = L"99/99/99 99:99:99 ";
    if (at > 0 && (text[at - 1] == L'\n' || text[at - 1] == L'\r')) return false;
    if (!Matches(text, at, kDateTime)) return false;
    const size_t zone = at + kDateTime.size();
    const size_t separator = text.find(kRecordSeparator, zone);
    if (separator == std::wstring_view::npos || separator - zone > kLongestZone) return false;
    for (size_t i = zone; i < separator; ++i) {
        if (text[i] == L'\n' || text[i] == L'\r') return false;
    }
    size_t label = separator + std::wstring_view(kRecordSeparator).size();
    size_t end = label;
    while (end < text.size() && std::iswalpha(text[end])) ++end;
    return end > label && end < text.size() && text[end] == L' ';
}

std::vector<std::wstring> SplitRecords(std::wstring_view text) {
    std::vector<size_t> starts;
    for (size_t at = 0; at < text.size(); ++at) {
        if (RecordStartsAt(text, at)) starts.push_back(at);
    }
    std::vector<std::wstring> records;
    // Text before the first record (a damaged start) is kept as it is.
    if (starts.empty() || starts.front() != 0) starts.insert(starts.begin(), 0);
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        if (end > starts[i]) records.emplace_back(text.substr(starts[i], end - starts[i]));
    }
    return records;
}

int ExplainMissingFile(const std::string &what, const Outcome &outcome, const std::string &logger) {
    ReportFailure(what, outcome);
    const std::string machine = MachineArgument();
    std::fprintf(stderr,
                 "The file is written only while the logger's mask has FileOutput (0x04000000). Set the mask, for "
                 "example to 0xF4000000 (Error, Warning, Info, DetailInfo and FileOutput):\n"
                 "  kvspool %sreg set \"HKLM\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks\" \"%s\" --type dword "
                 "--data 0xF4000000\n"
                 "or import (kvspool %sreg import FILE) a .reg file that holds:\n"
                 "  Windows Registry Editor Version 5.00\n"
                 "\n"
                 "  [HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks]\n"
                 "  \"%s\"=dword:f4000000\n"
                 "A running process takes the new mask within five seconds; its next records reach the file.\n",
                 machine.c_str(), logger.c_str(), machine.c_str(), logger.c_str());
    return kExitWindowsFailure;
}

int ShowLogFile(const LogFileOptions &options) {
    const std::wstring path = std::wstring(kLogFolder) + L"\\" + Widen(options.name) + L".txt";
    const std::string what = "cannot read the log file " + Narrow(path);
    std::vector<BYTE> bytes;
    if (Outcome read = ReadWholeFile(path, &bytes); !read) {
        if (read.code() == ERROR_FILE_NOT_FOUND || read.code() == ERROR_PATH_NOT_FOUND)
            return ExplainMissingFile(what, read, options.name);
        return ReportFailure(what, read);
    }
    const std::vector<std::wstring> records = SplitRecords(DecodeText(bytes));
    if (options.json) {
        // Each record: its time stamp as the sink wrote it (local time and
        // the zone's name), its channel and its text.
        JsonWriter json;
        json.BeginArray();
        for (const std::wstring &record : records) {
            const size_t separator = record.find(kRecordSeparator);
            json.BeginObject();
            if (RecordStartsAt(record, 0) && separator != std::wstring::npos) {
                const std::wstring rest = record.substr(separator + std::wstring_view(kRecordSeparator).size());
                const size_t blank = rest.find(L' ');
                json.Member("stamp", Narrow(record.substr(0, separator)))
                    .Member("channel", Narrow(rest.substr(0, blank)))
                    .Member("text", Narrow(blank == std::wstring::npos ? L"" : rest.substr(blank + 1)));
            } else {
                json.Member("stamp", "").Member("channel", "").Member("text", Narrow(record));
            }
            json.EndObject();
        }
        json.EndArray().Print();
        return kExitOk;
    }
    // A record's later lines stay under it, and no control character of a
    // record reaches the terminal.
    for (const std::wstring &record : records) std::printf("%s\n", PrintableLines(record, "    ").c_str());
    return kExitOk;
}

}  // namespace

void AddLogFileCommand(CLI::App &app, SelectedCommand *selected) {
    auto options = std::make_shared<LogFileOptions>();
    CLI::App *logfile = app.add_subcommand(
        "logfile",
        "Show a logger's file \"C:\\Log Files\\<name>.txt\" decoded, one record a line (the file is "
        "written while the logger's mask has FileOutput, 0x04000000)");
    logfile->add_option("name", options->name, "The logger's name")->capture_default_str();
    logfile->add_flag("--json", options->json, "Print a JSON array of the records: stamp, channel, text");
    logfile->footer(
        Examples({"kvspool logfile", "kvspool logfile \"Kovrane V3 Config Dispatcher\"", "kvspool logfile --json"}));
    logfile->callback([selected, options] { selected->run = [options] { return ShowLogFile(*options); }; });
}

}  // namespace kvspool
