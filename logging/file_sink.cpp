#include "logging/file_sink.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "logging/log_storage.h"
#include "logging/logger.h"

namespace kv {

namespace {

constexpr const wchar_t *kLogFolder = L"C:\\Log Files";
constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The file's terminating null character, as UTF-16LE.
constexpr size_t kTerminatorBytes = 2;
// How much of the file's end is compared with what the sink left there
// before a record is appended rather than the whole history rewritten.
constexpr uint64_t kTailBytes = 64;
// The file's size is unknown: the sink has not yet written it whole, or a
// write went wrong since.
constexpr uint64_t kUnknownSize = UINT64_MAX;
// WriteFile takes at most a DWORD of bytes per call.
constexpr size_t kWriteChunkBytes = 1u << 30;

// What a sink's copies share. history holds every record the sink has
// taken, encoded as the file holds it and followed by the terminating null,
// so that writing the file is one copy of these bytes. fileBytes is the size
// the sink left the file at after its last complete write.
struct FileSinkState {
    std::mutex historyLock;
    std::wstring path;
    std::string history = std::string(kTerminatorBytes, '\0');
    uint64_t fileBytes = kUnknownSize;
};

void PutUnit(std::string *bytes, uint32_t unit) {
    bytes->push_back(static_cast<char>(unit & 0xFF));
    bytes->push_back(static_cast<char>((unit >> 8) & 0xFF));
}

void PutTwoDigits(std::wstring *text, int value) {
    text->push_back(static_cast<wchar_t>(L'0' + value / 10 % 10));
    text->push_back(static_cast<wchar_t>(L'0' + value % 10));
}

// Logging happens between a failed call and its caller's look at the last
// error: the file calls of the sink must leave that error as they found it.
class KeepLastError {
public:
    KeepLastError() : error_(GetLastError()) {}
    ~KeepLastError() { SetLastError(error_); }
    KeepLastError(const KeepLastError &) = delete;
    KeepLastError &operator=(const KeepLastError &) = delete;

private:
    DWORD error_;
};

// The folder is looked at once per thread's storage, when that storage makes
// its first logger. A folder that cannot be made is not an error: the file
// then cannot be opened and the records stay in the history.
void MakeSureLogFolderExists() {
    LogStorage &storage = LogStorage::Instance();
    if (storage.logFolderReady) return;
    KeepLastError callersError;
    DWORD attributes = GetFileAttributesW(kLogFolder);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CreateDirectoryW(kLogFolder, nullptr);
    }
    storage.logFolderReady = true;
}

// The folder inherits the security of C:\, where any user may make and
// replace entries, and the sink writes as the spooler's own account: a link
// or junction in the folder's place would send that account's rewrite of the
// file into a folder of the link maker's choosing. The folder can be replaced
// at any time, so it is looked at before every write.
bool LogFolderIsAPlainFolder() {
    DWORD attributes = GetFileAttributesW(kLogFolder);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The sink rewrites the file from its first byte and cuts what lies beyond:
// done to a link, or to one of several names of a file, that would overwrite
// and cut a file the sink does not own. The file was opened as itself (a
// link at its path is not followed); only a plain file with this one name is
// written.
bool IsTheSinksOwnFile(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) return false;
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) return false;
    return information.nNumberOfLinks == 1;
}

bool MoveTo(HANDLE file, uint64_t position) {
    LONG high = static_cast<LONG>(position >> 32);
    SetLastError(ERROR_SUCCESS);
    DWORD low = SetFilePointer(file, static_cast<LONG>(position & 0xFFFFFFFFu), &high, FILE_BEGIN);
    return low != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS;
}

bool FileSize(HANDLE file, uint64_t *size) {
    DWORD high = 0;
    SetLastError(ERROR_SUCCESS);
    DWORD low = GetFileSize(file, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return false;
    *size = static_cast<uint64_t>(high) << 32 | low;
    return true;
}

// True when the file is still exactly as this sink left it: its size is the
// size written last, and its last bytes are the end of the history as it was
// then, terminating null included. Anything else (a file left by an earlier
// process, another writer, a failed write) makes the sink rewrite it whole.
bool FileIsAsLeft(HANDLE file, const FileSinkState &state, uint64_t leftBytes) {
    if (state.fileBytes == kUnknownSize || state.fileBytes != leftBytes) return false;
    uint64_t size = 0;
    if (!FileSize(file, &size) || size != leftBytes) return false;
    const uint64_t tail = std::min(kTailBytes, leftBytes);
    if (!MoveTo(file, leftBytes - tail)) return false;
    char seen[kTailBytes];
    DWORD read = 0;
    if (!ReadFile(file, seen, static_cast<DWORD>(tail), &read, nullptr) || read != tail) return false;
    if (seen[tail - 2] != '\0' || seen[tail - 1] != '\0') return false;
    return state.history.compare(static_cast<size_t>(leftBytes - tail), static_cast<size_t>(tail - kTerminatorBytes),
                                 seen, static_cast<size_t>(tail - kTerminatorBytes)) == 0;
}

bool WriteFrom(HANDLE file, const std::string &bytes, size_t from) {
    if (!MoveTo(file, from)) return false;
    while (from < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - from, kWriteChunkBytes));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + from, chunk, &written, nullptr) || written != chunk) return false;
        from += chunk;
    }
    return true;
}

// The file after this call holds the whole history and its terminator, as if
// it had been written from the start. When the file is as the sink left it,
// only the new record goes out, over the old terminator, so a record costs
// the same however long the history is. In a folder or at a path that is not
// the sink's own nothing is written: the history waits for the next record.
void WriteHistory(FileSinkState *state, size_t leftBytes) {
    if (!LogFolderIsAPlainFolder()) {
        state->fileBytes = kUnknownSize;
        return;
    }
    kv::unique_hfile file(CreateFileW(state->path.c_str(), GENERIC_READ | GENERIC_WRITE, kSharing, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        state->fileBytes = kUnknownSize;
        return;
    }
    if (!IsTheSinksOwnFile(file.get())) {
        state->fileBytes = kUnknownSize;
        return;
    }
    bool written = false;
    if (FileIsAsLeft(file.get(), *state, leftBytes)) {
        written = WriteFrom(file.get(), state->history, leftBytes - kTerminatorBytes);
    } else {
        written = WriteFrom(file.get(), state->history, 0) && SetEndOfFile(file.get());
    }
    state->fileBytes = written ? state->history.size() : kUnknownSize;
}

}  // namespace

void AppendUtf16Le(std::string *bytes, std::wstring_view text) {
    for (wchar_t c : text) {
        const uint32_t value = static_cast<uint32_t>(c);
        if constexpr (sizeof(wchar_t) == 2) {
            // Already UTF-16, surrogate pairs included.
            PutUnit(bytes, value);
        } else if (value <= 0xFFFF) {
            PutUnit(bytes, value);
        } else if (value <= 0x10FFFF) {
            const uint32_t offset = value - 0x10000;
            PutUnit(bytes, 0xD800 + (offset >> 10));
            PutUnit(bytes, 0xDC00 + (offset & 0x3FF));
        } else {
            // Not a character UTF-16 can hold.
            PutUnit(bytes, 0xFFFD);
        }
    }
}

std::wstring FileRecordTime(std::time_t when) {
    std::tm local{};
    wchar_t zone[128] = {};
    {
        // std::localtime hands out one shared object, and the zone's name
        // comes from the runtime's time-zone state: both are read under one
        // lock of our own.
        static std::mutex localTimeLock;
        std::lock_guard<std::mutex> hold(localTimeLock);
        if (const std::tm *converted = std::localtime(&when)) local = *converted;
        // A system without a zone name gives an empty name; the space before
        // it stays, as the "%c %Z" layout has it.
        if (std::wcsftime(zone, sizeof(zone) / sizeof(zone[0]), L"%Z", &local) == 0) zone[0] = L'\0';
    }
    // The Windows runtime's "%c" in its default locale; glibc's "%c" is
    // another layout, so the fields are put together here.
    std::wstring text;
    PutTwoDigits(&text, local.tm_mon + 1);
    text.push_back(L'/');
    PutTwoDigits(&text, local.tm_mday);
    text.push_back(L'/');
    PutTwoDigits(&text, (local.tm_year + 1900) % 100);
    text.push_back(L' ');
    PutTwoDigits(&text, local.tm_hour);
    text.push_back(L':');
    PutTwoDigits(&text, local.tm_min);
    text.push_back(L':');
    PutTwoDigits(&text, local.tm_sec);
    text.push_back(L' ');
    text += zone;
    return text;
}

LogSink MakeFileSink(Logger *logger) {
    MakeSureLogFolderExists();
    auto state = std::make_shared<FileSinkState>();
    state->path = std::wstring(kLogFolder) + L"\\" + logger->name + L".txt";

    return [state](Logger *logger, LogChannel channel, const std::wstring &text) {
        // The same refresh rule as every mask test, and the switch decides
        // for every channel, Error and Warning included.
        if (!logger->IsEnabled(LogChannel::FileOutput)) return;

        KeepLastError callersError;
        std::lock_guard<std::mutex> hold(state->historyLock);
        // The record goes in before the terminator. A file that cannot be
        // opened or written loses nothing: the history keeps the record and
        // the next write carries it.
        const size_t leftBytes = state->history.size();
        std::string record;
        AppendUtf16Le(&record, FileRecordTime(std::time(nullptr)));
        AppendUtf16Le(&record, L" -- ");
        AppendUtf16Le(&record, text);
        state->history.insert(leftBytes - kTerminatorBytes, record);
        WriteHistory(state.get(), leftBytes);
    };
}

}  // namespace kv
