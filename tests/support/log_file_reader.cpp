#include "support/log_file_reader.h"

#include <algorithm>
#include <cstdint>
#include <regex>

#include "support/driver_fixture.h"

namespace kvtest {

namespace {

// The file's text from UTF-16 unit `from` on, without its terminating null;
// empty when it cannot be read. The part before `from` is not read: a file
// that only ever grows by records (or is rewritten with the same history)
// keeps it as it was.
std::wstring ReadLogText(size_t from) {
    kv::unique_hfile file(CreateFileW(DispatcherLogFilePath().c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {};
    const uint64_t offset = static_cast<uint64_t>(from) * 2;
    LONG high = static_cast<LONG>(offset >> 32);
    if (SetFilePointer(file.get(), static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) ==
            INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR)
        return {};
    std::string bytes;
    char chunk[65536];
    DWORD read = 0;
    while (ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr) && read > 0) bytes.append(chunk, read);
    std::wstring text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(
            static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

}  // namespace

std::wstring DispatcherLogFilePath() { return std::wstring(L"C:\\Log Files\\") + kDispatcherLoggerName + L".txt"; }

LogFileFollower::LogFileFollower() {
    const std::wstring text = ReadLogText(0);
    readUnits_ = text.size();
    seenTail_ = text.substr(text.size() - std::min<size_t>(text.size(), kTailUnits));
}

// Where the records not read yet begin: right after what was read, when the
// file still holds that there; otherwise the file was made anew (a sink finds
// a file it cannot add to and starts another), and all of it is new.
std::wstring LogFileFollower::FreshText() {
    const std::wstring rest = ReadLogText(readUnits_ >= seenTail_.size() ? readUnits_ - seenTail_.size() : 0);
    if (rest.compare(0, seenTail_.size(), seenTail_) == 0) return rest.substr(seenTail_.size());
    return ReadLogText(0);
}

std::vector<std::wstring> LogFileFollower::NextTexts() {
    const std::wstring fresh = FreshText();
    std::vector<std::wstring> texts;
    if (fresh.empty()) return texts;
    // A record begins with "MM/DD/YY HH:MM:SS <zone> -- ".
    static const std::wregex start(L"\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d [^\\r\\n]{0,64}? -- ");
    {
        const std::wstring all = ReadLogText(0);
        readUnits_ = all.size();
        seenTail_ = all.substr(all.size() - std::min<size_t>(all.size(), kTailUnits));
    }
    std::vector<std::pair<size_t, size_t>> starts;
    for (auto it = std::wsregex_iterator(fresh.begin(), fresh.end(), start); it != std::wsregex_iterator(); ++it)
        starts.emplace_back(static_cast<size_t>(it->position(0)), static_cast<size_t>(it->length(0)));
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t from = starts[i].first + starts[i].second;
        const size_t to = i + 1 < starts.size() ? starts[i + 1].first : fresh.size();
        texts.push_back(fresh.substr(from, to - from));
    }
    return texts;
}

}  // namespace kvtest
