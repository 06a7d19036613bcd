// What the sample package's two programs share: their arguments, and the
// small text files they keep in the Common folder (UTF-16LE, one entry a
// line, "\r\n" after each), so that the files read the same on every target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace sample_program {

// The program's arguments as the Windows rules split its command line; the
// first is the program itself.
inline std::vector<std::wstring> Arguments() {
    std::vector<std::wstring> arguments;
    int count = 0;
    LPWSTR *split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (split == nullptr) return arguments;
    for (int i = 0; i < count; ++i) arguments.emplace_back(split[i]);
    LocalFree(split);
    return arguments;
}

inline std::string EncodeUtf16(const std::wstring &text) {
    std::string bytes;
    auto put = [&bytes](uint32_t unit) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>((unit >> 8) & 0xFF);
    };
    for (wchar_t c : text) {
        uint32_t code = static_cast<uint32_t>(c);
        if (code >= 0x10000 && code <= 0x10FFFF) {
            code -= 0x10000;
            put(0xD800 | (code >> 10));
            put(0xDC00 | (code & 0x3FF));
        } else {
            put(code);
        }
    }
    return bytes;
}

inline std::wstring DecodeUtf16(const std::string &bytes) {
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (sizeof(wchar_t) == 4 && unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            uint32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                text += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        text += static_cast<wchar_t>(unit);
    }
    return text;
}

inline std::vector<std::wstring> SplitLines(const std::string &bytes) {
    std::vector<std::wstring> lines;
    std::wstring text = DecodeUtf16(bytes);
    size_t start = 0;
    for (size_t end = text.find(L"\r\n"); end != std::wstring::npos; end = text.find(L"\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

inline std::string JoinLines(const std::vector<std::wstring> &lines) {
    std::wstring text;
    for (const std::wstring &line : lines) text += line + L"\r\n";
    return EncodeUtf16(text);
}

inline std::string ReadRest(HANDLE file) {
    std::string bytes;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0) bytes.append(chunk, read);
    return bytes;
}

inline bool WriteWhole(HANDLE file, const std::string &bytes) {
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// The lines of a file; empty when there is no such file.
inline std::vector<std::wstring> ReadLines(const std::wstring &path) {
    kv::unique_hfile file(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {};
    return SplitLines(ReadRest(file.get()));
}

// Replaces the file with the given lines.
inline bool WriteLines(const std::wstring &path, const std::vector<std::wstring> &lines) {
    kv::unique_hfile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file && WriteWhole(file.get(), JoinLines(lines));
}

// Changes a file that other runs (of this program or the other) change at
// the same time: the file is read, changed by `change` and written back
// under a lock that every run takes on it, so that no run's change is lost.
// The lock is one byte far beyond the file's end, so that readers are never
// kept from its lines.
template <typename Change>
bool UpdateLines(const std::wstring &path, Change change) {
    kv::unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    OVERLAPPED at = {};
    at.OffsetHigh = 0x40000000u;
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return false;
    std::vector<std::wstring> lines = SplitLines(ReadRest(file.get()));
    change(lines);
    bool written = SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == 0 && WriteWhole(file.get(), JoinLines(lines)) &&
                   SetEndOfFile(file.get());
    UnlockFileEx(file.get(), 0, 1, 0, &at);
    return written;
}

// A printer's name as a file name: the characters Windows does not allow in
// a file name become "_".
inline std::wstring PrinterFileName(const std::wstring &printerName) {
    std::wstring name = printerName;
    for (wchar_t &c : name) {
        if (c < 0x20 || std::wstring(L"<>:\"/\\|?*").find(c) != std::wstring::npos) c = L'_';
    }
    return name + L".txt";
}

// "<Common>\Printers.txt": one line per set-up printer, its name, a tab and
// its package's install folder.
inline std::wstring PrintersListPath(const std::wstring &commonFolder) { return commonFolder + L"\\Printers.txt"; }
inline std::wstring InstalledFolder(const std::wstring &commonFolder) { return commonFolder + L"\\Installed"; }
inline std::wstring PrinterEntry(const std::wstring &printerName, const std::wstring &installFolder) {
    return printerName + L"\t" + installFolder;
}

}  // namespace sample_program
