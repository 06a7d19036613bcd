// Initialisation files: GetPrivateProfileStringW.
//
// Named sections of key=value lines, matched without regard to letter case.
// Text is ANSI (taken as UTF-8 when it is valid UTF-8, else one character per
// byte), UTF-8 with a byte-order mark, or UTF-16 with one.
//
// A file is read and parsed in one pass, in time linear in its size: the
// parsed form keeps the decoded text once and views into it, with an index
// of section names. The parsed forms of the files read last are kept, each
// under the file's identity and change times, so a set-up that reads many
// values of one data file parses it once; a file that changed (another
// inode, size or modification time) is read again. A file modified just
// before it was read is not kept: file times are coarse, and a change in the
// same tick would leave its times as they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entry.h"
#include "machine.h"
#include "text.h"

namespace {

struct ProfileKey {
    std::wstring_view name;
    std::wstring_view value;
};

struct ProfileSection {
    std::wstring_view name;
    std::vector<ProfileKey> keys;
};

// Section names compared and hashed without regard to letter case.
struct FoldedHash {
    size_t operator()(std::wstring_view name) const {
        uint64_t hash = 1469598103934665603ull;  // FNV-1a
        for (wchar_t c : name) hash = (hash ^ static_cast<uint32_t>(kvp::FoldChar(c))) * 1099511628211ull;
        return static_cast<size_t>(hash);
    }
};
struct FoldedEqual {
    bool operator()(std::wstring_view a, std::wstring_view b) const { return kvp::IEquals(a, b); }
};

// Views into `text`, which the profile owns.
struct Profile {
    std::wstring text;
    std::vector<ProfileSection> sections;
    std::unordered_map<std::wstring_view, size_t, FoldedHash, FoldedEqual> byName;  // index in `sections`
};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f'; }

std::wstring_view TrimBlanks(std::wstring_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::wstring_view TrimTrailingBlanks(std::wstring_view text) {
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool IsValidUtf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char lead = static_cast<unsigned char>(bytes[i]);
        size_t follow = 0;
        if (lead < 0x80)
            follow = 0;
        else if (lead >= 0xC2 && lead <= 0xDF)
            follow = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            follow = 2;
        else if (lead >= 0xF0 && lead <= 0xF4)
            follow = 3;
        else
            return false;
        if (follow != 0 && i + follow >= bytes.size()) return false;
        for (size_t k = 1; k <= follow; ++k) {
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
        }
        i += follow + 1;
    }
    return true;
}

// The file's bytes as text, by its byte-order mark.
std::wstring DecodeProfileText(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        bytes.remove_prefix(2);
        return kvp::FromUtf16Le(bytes.substr(0, bytes.size() & ~size_t{1}));
    }
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
        static_cast<unsigned char>(bytes[1]) == 0xFF) {
        std::string swapped(bytes.substr(2, (bytes.size() - 2) & ~size_t{1}));
        for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
        return kvp::FromUtf16Le(swapped);
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return kvp::FromUtf8(bytes.substr(3));
    if (IsValidUtf8(bytes)) return kvp::FromUtf8(bytes);
    // Not UTF-8: an ANSI file of single-byte characters.
    std::wstring text;
    text.reserve(bytes.size());
    for (char c : bytes) text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return text;
}

// Sections in file order. Lines before the first section, blank lines and
// lines starting with ";" carry nothing. A line without "=" is a key with an
// empty value. A section named twice is one section: the keys of its later
// appearances follow those of the first.
void ParseProfile(Profile *profile) {
    std::wstring_view text = profile->text;
    // Room for every line that may open a section, so that the index is
    // never built again while it fills.
    size_t headers = 0;
    for (size_t at = 0; (at = text.find(L'[', at)) != std::wstring_view::npos; ++at) ++headers;
    profile->sections.reserve(headers);
    profile->byName.reserve(headers);
    ProfileSection *current = nullptr;
    while (!text.empty()) {
        size_t end = text.find(L'\n');
        std::wstring_view line = TrimBlanks(text.substr(0, end));
        text.remove_prefix(end == std::wstring_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == L';') continue;
        if (line.front() == L'[') {
            std::wstring_view name = line.substr(1);
            name = TrimBlanks(name.substr(0, name.find(L']')));
            auto [entry, added] = profile->byName.try_emplace(name, profile->sections.size());
            if (added) profile->sections.push_back(ProfileSection{name, {}});
            current = &profile->sections[entry->second];
            continue;
        }
        if (current == nullptr) continue;
        size_t equals = line.find(L'=');
        std::wstring_view name = TrimBlanks(line.substr(0, equals));
        std::wstring_view value = equals == std::wstring_view::npos ? std::wstring_view{}
                                                                    : TrimBlanks(line.substr(equals + 1));
        current->keys.push_back(ProfileKey{name, value});
    }
}

// A name without a full path lives in the Windows directory.
std::wstring ProfilePath(LPCWSTR fileName) {
    std::wstring_view name = fileName != nullptr ? fileName : L"win.ini";
    bool hasDrive = name.size() >= 2 && name[1] == L':';
    bool fromRoot = !name.empty() && (name.front() == L'\\' || name.front() == L'/');
    if (hasDrive || fromRoot) return std::wstring(name);
    return std::wstring(kvp::kWindowsFolder) + L"\\" + std::wstring(name);
}

// What tells one version of a file from another.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileVersion &other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The parsed files read last. Files up to kMostKeptBytes are kept (a data
// file of a driver is far smaller); a larger one is parsed for its call only.
class ParsedFiles {
public:
    std::shared_ptr<const Profile> Find(const std::string &path, const FileVersion &version) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const Entry &entry : entries_) {
            if (entry.path == path && entry.version == version) return entry.profile;
        }
        return nullptr;
    }

    void Keep(const std::string &path, const FileVersion &version, std::shared_ptr<const Profile> profile) {
        if (version.size > kMostKeptBytes || !SettledBefore(version)) return;
        std::lock_guard<std::mutex> hold(lock_);
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->path == path) {
                entries_.erase(entry);
                break;
            }
        }
        if (entries_.size() >= kMostFiles) entries_.erase(entries_.begin());
        entries_.push_back(Entry{path, version, std::move(profile)});
    }

private:
    static constexpr size_t kMostFiles = 8;
    static constexpr int64_t kSettledNs = 100'000'000;  // well past any file system's time tick

    static int64_t Nanoseconds(const timespec &time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }
    static bool SettledBefore(const FileVersion &version) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        int64_t latest = std::max(Nanoseconds(version.modified), Nanoseconds(version.changed));
        return Nanoseconds(now) - latest > kSettledNs;
    }
    static constexpr off_t kMostKeptBytes = 4 << 20;

    struct Entry {
        std::string path;
        FileVersion version;
        std::shared_ptr<const Profile> profile;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;  // oldest first
};

// Never destroyed: a call made while the process exits still reads.
ParsedFiles &TheParsedFiles() {
    static ParsedFiles *files = new ParsedFiles;
    return *files;
}

bool ReadAll(int file, size_t expected, std::string *bytes) {
    bytes->clear();
    bytes->reserve(expected);
    char chunk[65536];
    for (;;) {
        ssize_t got = read(file, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        bytes->append(chunk, static_cast<size_t>(got));
    }
}

// The parsed file, or null when there is no such file to read.
std::shared_ptr<const Profile> ReadProfile(LPCWSTR fileName) {
    std::string hostPath;
    DWORD error = 0;
    if (!kvp::MapPath(ProfilePath(fileName), &hostPath, &error)) return nullptr;
    // A data file that is a link out of the machine is not read.
    if (kvp::CheckLinkAtPath(hostPath) != NO_ERROR) return nullptr;
    int file = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return nullptr;
    struct stat info {};
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(file);
        return nullptr;
    }
    FileVersion version{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    std::shared_ptr<const Profile> kept = TheParsedFiles().Find(hostPath, version);
    if (kept != nullptr) {
        close(file);
        return kept;
    }
    std::string bytes;
    bool read = ReadAll(file, static_cast<size_t>(info.st_size), &bytes);
    close(file);
    if (!read) return nullptr;
    auto profile = std::make_shared<Profile>();
    profile->text = DecodeProfileText(bytes);
    std::string().swap(bytes);
    ParseProfile(profile.get());
    TheParsedFiles().Keep(hostPath, version, profile);
    return profile;
}

// A value wrapped in one pair of matching quotes loses them, so that quotes
// can keep blanks at either end of a value.
std::wstring_view Unquote(std::wstring_view value) {
    if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// One string into the caller's buffer, cut to size - 1 characters when it
// does not fit. Returns the characters copied.
DWORD CopyString(std::wstring_view text, LPWSTR out, DWORD size) {
    if (out == nullptr || size == 0) return 0;
    size_t count = text.size() < size ? text.size() : size - 1;
    text.copy(out, count);
    out[count] = L'\0';
    return static_cast<DWORD>(count);
}

// A list of names, each with its terminator, and one more terminator at the
// end. A list that does not fit is cut to size - 2 characters and ends with
// two terminators; the return is then size - 2.
DWORD CopyNameList(const std::vector<std::wstring_view> &names, LPWSTR out, DWORD size) {
    if (out == nullptr || size == 0) return 0;
    std::wstring list;
    for (std::wstring_view name : names) {
        list.append(name);
        list.push_back(L'\0');
    }
    if (list.size() + 1 <= size) {
        list.copy(out, list.size());
        out[list.size()] = L'\0';
        return static_cast<DWORD>(list.size());
    }
    if (size < 2) {
        out[0] = L'\0';
        return 0;
    }
    list.copy(out, size - 2);
    out[size - 2] = L'\0';
    out[size - 1] = L'\0';
    return size - 2;
}

const ProfileSection *FindSection(const Profile &profile, std::wstring_view name) {
    auto found = profile.byName.find(name);
    return found != profile.byName.end() ? &profile.sections[found->second] : nullptr;
}

const ProfileKey *FindKey(const ProfileSection &section, std::wstring_view name) {
    for (const ProfileKey &key : section.keys) {
        if (kvp::IEquals(key.name, name)) return &key;
    }
    return nullptr;
}

}  // namespace

KV_PLATFORM_API DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) try {
    KVP_ENTRY(GetPrivateProfileStringW);
    std::shared_ptr<const Profile> read = ReadProfile(lpFileName);
    bool found = read != nullptr;
    static const Profile kNoFile;
    const Profile &profile = found ? *read : kNoFile;

    if (lpAppName == nullptr) {
        std::vector<std::wstring_view> names;
        for (const ProfileSection &section : profile.sections) names.push_back(section.name);
        DWORD copied = CopyNameList(names, lpReturnedString, nSize);
        if (!found) SetLastError(ERROR_FILE_NOT_FOUND);
        return copied;
    }
    const ProfileSection *section = FindSection(profile, lpAppName);
    if (lpKeyName == nullptr) {
        std::vector<std::wstring_view> names;
        if (section != nullptr) {
            for (const ProfileKey &key : section->keys) names.push_back(key.name);
        }
        DWORD copied = CopyNameList(names, lpReturnedString, nSize);
        if (!found) SetLastError(ERROR_FILE_NOT_FOUND);
        return copied;
    }
    const ProfileKey *key = section != nullptr ? FindKey(*section, lpKeyName) : nullptr;
    if (key != nullptr) return CopyString(Unquote(key->value), lpReturnedString, nSize);

    std::wstring_view fallback = TrimTrailingBlanks(lpDefault != nullptr ? lpDefault : L"");
    DWORD copied = CopyString(fallback, lpReturnedString, nSize);
    if (!found) SetLastError(ERROR_FILE_NOT_FOUND);
    return copied;
} catch (...) {
    if (lpReturnedString != nullptr && nSize > 0) lpReturnedString[0] = L'\0';
    return kvp::CaughtLastError(0);
}
