// What the process tests' probe programs write down about their start: text
// as UTF-8, and their report, NUL-separated "name=value" records.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// UTF-8 of a wide text: code points past U+FFFF (Linux' 4-byte wchar_t) as
// four bytes; on Windows each UTF-16 unit is encoded alone, which the tests'
// texts, all in the first plane, never show.
inline std::string Utf8(const std::wstring &text) {
    std::string out;
    for (wchar_t wc : text) {
        auto c = static_cast<unsigned long>(wc);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

inline void AddRecord(std::string *records, const std::string &name, const std::string &value) {
    records->append(name).append("=").append(value);
    records->push_back('\0');
}

// A probe's report: its records in order.
struct ProbeReport {
    std::vector<std::pair<std::string, std::string>> records;

    static ProbeReport Parse(const std::string &raw) {
        ProbeReport report;
        size_t start = 0;
        while (start < raw.size()) {
            size_t end = raw.find('\0', start);
            std::string record = raw.substr(start, end - start);
            size_t equals = record.find('=');
            report.records.emplace_back(record.substr(0, equals), record.substr(equals + 1));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return report;
    }
    std::string Value(const std::string &name) const {
        for (const auto &[key, value] : records) {
            if (key == name) return value;
        }
        return "(missing)";
    }
    std::vector<std::string> Arguments() const {
        std::vector<std::string> arguments;
        for (const auto &[key, value] : records) {
            if (key == "arg") arguments.push_back(value);
        }
        return arguments;
    }
};

}  // namespace kvtest
