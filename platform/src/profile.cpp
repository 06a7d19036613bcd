// Initialisation files: GetPrivateProfileStringW.
//
// The file is read whole on every call, as Windows reads a file that no one
// keeps cached: named sections of key=value lines, matched without regard to
// letter case. Text is ANSI (taken as UTF-8 when it is valid UTF-8, else one
// character per byte), UTF-8 with a byte-order mark, or UTF-16 with one.
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "faults.h"
#include "machine.h"
#include "text.h"

namespace {

struct ProfileKey {
    std::wstring name;
    std::wstring value;
};

struct ProfileSection {
    std::wstring name;
    std::vector<ProfileKey> keys;
};

using Profile = std::vector<ProfileSection>;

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
        if (lead < 0x80) follow = 0;
        else if (lead >= 0xC2 && lead <= 0xDF) follow = 1;
        else if (lead >= 0xE0 && lead <= 0xEF) follow = 2;
        else if (lead >= 0xF0 && lead <= 0xF4) follow = 3;
        else return false;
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
Profile ParseProfile(std::wstring_view text) {
    Profile profile;
    ProfileSection *current = nullptr;
    while (!text.empty()) {
        size_t end = text.find(L'\n');
        std::wstring_view line = TrimBlanks(text.substr(0, end));
        text.remove_prefix(end == std::wstring_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == L';') continue;
        if (line.front() == L'[') {
            std::wstring_view name = line.substr(1);
            name = TrimBlanks(name.substr(0, name.find(L']')));
            current = nullptr;
            for (ProfileSection &section : profile) {
                if (kvp::IEquals(section.name, name)) current = &section;
            }
            if (current == nullptr) {
                profile.push_back(ProfileSection{std::wstring(name), {}});
                current = &profile.back();
            }
            continue;
        }
        if (current == nullptr) continue;
        size_t equals = line.find(L'=');
        std::wstring_view name = TrimBlanks(line.substr(0, equals));
        std::wstring_view value = equals == std::wstring_view::npos ? std::wstring_view{} : TrimBlanks(line.substr(equals + 1));
        current->keys.push_back(ProfileKey{std::wstring(name), std::wstring(value)});
    }
    return profile;
}

// A name without a full path lives in the Windows directory.
std::wstring ProfilePath(LPCWSTR fileName) {
    std::wstring_view name = fileName != nullptr ? fileName : L"win.ini";
    bool hasDrive = name.size() >= 2 && name[1] == L':';
    bool fromRoot = !name.empty() && (name.front() == L'\\' || name.front() == L'/');
    if (hasDrive || fromRoot) return std::wstring(name);
    return std::wstring(kvp::kWindowsFolder) + L"\\" + std::wstring(name);
}

bool ReadProfile(LPCWSTR fileName, Profile *profile) {
    std::string hostPath;
    DWORD error = 0;
    if (!kvp::MapPath(ProfilePath(fileName), &hostPath, &error)) return false;
    // A data file that is a link out of the machine is not read.
    if (kvp::CheckLinkAtPath(hostPath) != NO_ERROR) return false;
    struct stat info {};
    if (stat(hostPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    FILE *file = std::fopen(hostPath.c_str(), "rb");
    if (file == nullptr) return false;
    std::string bytes;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
    std::fclose(file);
    *profile = ParseProfile(DecodeProfileText(bytes));
    return true;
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
    for (const ProfileSection &section : profile) {
        if (kvp::IEquals(section.name, name)) return &section;
    }
    return nullptr;
}

const ProfileKey *FindKey(const ProfileSection &section, std::wstring_view name) {
    for (const ProfileKey &key : section.keys) {
        if (kvp::IEquals(key.name, name)) return &key;
    }
    return nullptr;
}

}  // namespace

KV_PLATFORM_API DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    DWORD faultError = 0;
    if (kvp::FaultHit("GetPrivateProfileStringW", &faultError)) {
        if (lpReturnedString != nullptr && nSize > 0) lpReturnedString[0] = L'\0';
        SetLastError(faultError);
        return 0;
    }
    try {
        Profile profile;
        bool found = ReadProfile(lpFileName, &profile);

        if (lpAppName == nullptr) {
            std::vector<std::wstring_view> names;
            for (const ProfileSection &section : profile) names.push_back(section.name);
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
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}
