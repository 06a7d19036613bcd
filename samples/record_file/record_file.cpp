#include "samples/record_file/record_file.h"

#include <cstdint>
#include <string_view>

#include "platform/win32.h"

namespace record_file {

namespace {

std::string EncodeUtf16(const std::wstring &text) {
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

std::wstring DecodeUtf16(const std::string &bytes) {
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

std::vector<std::wstring> SplitLines(const std::string &bytes) {
    std::vector<std::wstring> lines;
    std::wstring text = DecodeUtf16(bytes);
    size_t start = 0;
    for (size_t end = text.find(L"\r\n"); end != std::wstring::npos; end = text.find(L"\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string JoinLines(const std::vector<std::wstring> &lines) {
    std::wstring text;
    for (const std::wstring &line : lines) text += line + L"\r\n";
    return EncodeUtf16(text);
}

std::string ReadRest(HANDLE file) {
    std::string bytes;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0) bytes.append(chunk, read);
    return bytes;
}

bool WriteWhole(HANDLE file, const std::string &bytes) {
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

std::wstring PrinterFileName(const std::wstring &printerName) {
    constexpr std::wstring_view kNotInFileNames = L"<>:\"/\\|?*";
    std::wstring name = printerName;
    for (wchar_t &c : name) {
        if (c < 0x20 || kNotInFileNames.find(c) != std::wstring_view::npos) c = L'_';
    }
    return name + L".txt";
}

}  // namespace

std::wstring InstalledFolder(const std::wstring &commonFolder) { return commonFolder + L"\\Installed"; }

std::wstring SetupRecordPath(const std::wstring &commonFolder, const std::wstring &printerName) {
    return InstalledFolder(commonFolder) + L"\\" + PrinterFileName(printerName);
}

std::wstring CleanupRecordPath(const std::wstring &commonFolder) { return commonFolder + L"\\LastCleanup.txt"; }

std::wstring PrintersListPath(const std::wstring &commonFolder) { return commonFolder + L"\\Printers.txt"; }

std::wstring PrinterEntry(const std::wstring &printerName, const std::wstring &installFolder) {
    return printerName + L"\t" + installFolder;
}

bool PrinterEntryParts(const std::wstring &entry, std::wstring *printerName, std::wstring *installFolder) {
    size_t tab = entry.find(L'\t');
    if (tab == std::wstring::npos) return false;
    *printerName = entry.substr(0, tab);
    *installFolder = entry.substr(tab + 1);
    return true;
}

std::vector<std::wstring> ReadLines(const std::wstring &path) {
    kv::unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {};
    return SplitLines(ReadRest(file.get()));
}

bool WriteLines(const std::wstring &path, const std::vector<std::wstring> &lines) {
    kv::unique_hfile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file && WriteWhole(file.get(), JoinLines(lines));
}

bool UpdateLines(const std::wstring &path, const std::function<void(std::vector<std::wstring> &)> &change) {
    kv::unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    OVERLAPPED at = {};
    at.OffsetHigh = 0x40000000u;
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return false;
    std::vector<std::wstring> lines = SplitLines(ReadRest(file.get()));
    change(lines);
    bool written = SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == 0 &&
                   WriteWhole(file.get(), JoinLines(lines)) && SetEndOfFile(file.get());
    UnlockFileEx(file.get(), 0, 1, 0, &at);
    return written;
}

}  // namespace record_file
