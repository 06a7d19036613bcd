#include "logging/file_sink.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>

#include "logging/keep_last_error.h"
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

// Where the writers of one file, in every process, lock it while they look
// at it and write: one byte far beyond any log's end, so that a reader that
// shares writing is never kept from the records themselves.
constexpr DWORD kWriterLockOffsetHigh = 0x40000000u;
// How long a writer waits for another to finish before it leaves its
// records in the history for its next write: a writer stopped with the lock
// held must not stop the logging threads of every other process for good.
constexpr int kWriterLockYields = 64;
constexpr int kWriterLockSleeps = 2000;
// What the sink keeps of the end of its last write, to know the file again.
constexpr size_t kKeptTailBytes = kTailBytes - kTerminatorBytes;
// Files are read in pieces of this size when they must be looked at whole.
constexpr DWORD kScanChunkBytes = 1u << 16;
// What others added since the sink's last write is read into a buffer on
// the stack while it is no longer than this.
constexpr size_t kLocalScanBytes = 4096;
// The longest text of a record's time: 18 characters and a zone's name of
// at most 127.
constexpr size_t kTimeTextLimit = 160;

// What a sink's copies share. history holds every record the sink has
// taken, encoded as the file holds it and followed by the terminating null,
// so that writing the file is one copy of these bytes. sentBytes is how much
// of it (terminator left out) has gone into the file; fileBytes is the size
// the sink left the file at after its last complete write, and lastTail the
// bytes before the terminator it wrote there. writers is the sink's share of
// the name that every live writer of the file holds.
struct FileSinkState {
    std::mutex historyLock;
    std::wstring path;
    std::wstring writersName;
    std::string history = std::string(kTerminatorBytes, '\0');
    size_t sentBytes = 0;
    uint64_t fileBytes = kUnknownSize;
    std::string lastTail;
    // A write of this sink went wrong: what it left is unknown, so the next
    // write makes the file whole from the history.
    bool rewriteNext = false;
    kv::unique_hfile writers;
    // The file last found in the real log folder (its final path checked),
    // by its volume, file index and creation time, which together name one
    // file for its whole life; knowsFile is false until then.
    bool knowsFile = false;
    DWORD knownVolume = 0;
    DWORD knownIndexHigh = 0;
    DWORD knownIndexLow = 0;
    FILETIME knownCreation{};
};

wchar_t *PutTwoDigits(wchar_t *text, int value, wchar_t after) {
    text[0] = static_cast<wchar_t>(L'0' + value / 10 % 10);
    text[1] = static_cast<wchar_t>(L'0' + value % 10);
    text[2] = after;
    return text + 3;
}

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
// file into a folder of the link maker's choosing. What an open found is
// checked by its handle (IsInTheLogFolder) before anything is read or
// written, unless it is the very file found in the real folder before; the
// folder is looked at before a file is made, so that no file is made
// through a link.
bool LogFolderIsAPlainFolder() {
    DWORD attributes = GetFileAttributesW(kLogFolder);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What was opened must be the file in the real log folder: the folder can
// be swapped for a link between the look at it and the open, and the open
// then follows the link. The file's final path, through the folders as they
// are, tells; the comparison ignores case, as the file system does.
bool IsInTheLogFolder(HANDLE file, const std::wstring &path) {
    WCHAR finalPath[MAX_PATH + 8] = {};
    const DWORD length = GetFinalPathNameByHandleW(file, finalPath, MAX_PATH + 8,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= MAX_PATH + 8) return false;
    const std::wstring expected = L"\\\\?\\" + path;
    if (length != expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (std::towupper(finalPath[i]) != std::towupper(expected[i])) return false;
    }
    return true;
}

// Opens the log file as itself (a link at its path is not followed); it is
// made only when it is not there and the folder is a plain one, so that the
// sink knows whether this open made it. Opening an existing file changes
// nothing in it.
kv::unique_hfile OpenLogFile(const std::wstring &path, bool *created) {
    constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    *created = false;
    kv::unique_hfile file(CreateFileW(path.c_str(), kAccess, kSharing, nullptr, OPEN_EXISTING, kFlags, nullptr));
    if (file || GetLastError() != ERROR_FILE_NOT_FOUND) return file;
    if (!LogFolderIsAPlainFolder()) return file;
    file.reset(CreateFileW(path.c_str(), kAccess, kSharing, nullptr, CREATE_NEW, kFlags, nullptr));
    if (file) {
        *created = true;
        return file;
    }
    // Made by another writer in between.
    if (GetLastError() == ERROR_FILE_EXISTS)
        file.reset(CreateFileW(path.c_str(), kAccess, kSharing, nullptr, OPEN_EXISTING, kFlags, nullptr));
    return file;
}

// The sink rewrites the file from its first byte and cuts what lies beyond:
// done to a link, or to one of several names of a file, that would overwrite
// and cut a file the sink does not own. The file was opened as itself (a
// link at its path is not followed); only a plain file with this one name is
// written. Asked under the writer lock, the same status gives the size the
// other writers left the file at.
bool IsTheSinksOwnFile(const BY_HANDLE_FILE_INFORMATION &information, uint64_t *size) {
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) return false;
    *size = static_cast<uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
    return information.nNumberOfLinks == 1;
}

// Whether the open found the file whose final path the sink checked last.
bool IsTheKnownFile(const FileSinkState &state, const BY_HANDLE_FILE_INFORMATION &information) {
    return state.knowsFile && information.dwVolumeSerialNumber == state.knownVolume &&
           information.nFileIndexHigh == state.knownIndexHigh && information.nFileIndexLow == state.knownIndexLow &&
           information.ftCreationTime.dwLowDateTime == state.knownCreation.dwLowDateTime &&
           information.ftCreationTime.dwHighDateTime == state.knownCreation.dwHighDateTime;
}

void KnowFile(FileSinkState *state, const BY_HANDLE_FILE_INFORMATION &information) {
    state->knowsFile = true;
    state->knownVolume = information.dwVolumeSerialNumber;
    state->knownIndexHigh = information.nFileIndexHigh;
    state->knownIndexLow = information.nFileIndexLow;
    state->knownCreation = information.ftCreationTime;
}

// The name that the live writers of one log file hold: file names do not
// tell case apart, object names do, and a name holds no backslash.
std::wstring WritersName(const std::wstring &loggerName) {
    std::wstring name = L"Global\\Kovrane log file writers ";  // one name for the writers of every session
    for (wchar_t c : loggerName) name.push_back(c == L'\\' ? L'/' : static_cast<wchar_t>(std::towupper(c)));
    return name;
}

bool MoveTo(HANDLE file, uint64_t position) {
    LONG high = static_cast<LONG>(position >> 32);
    SetLastError(ERROR_SUCCESS);
    DWORD low = SetFilePointer(file, static_cast<LONG>(position & 0xFFFFFFFFu), &high, FILE_BEGIN);
    return low != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS;
}

bool ReadAt(HANDLE file, uint64_t position, char *bytes, DWORD count) {
    DWORD read = 0;
    return MoveTo(file, position) && ReadFile(file, bytes, count, &read, nullptr) && read == count;
}

// Whether [from, size) of the file is the end of well-formed records: whole
// UTF-16 units, none of them null but the last, which is.
bool EndIsWellFormed(HANDLE file, uint64_t from, uint64_t size) {
    if (size < kTerminatorBytes || size % 2 != 0 || from % 2 != 0 || from > size - kTerminatorBytes) return false;
    std::string chunk;
    for (uint64_t position = from; position < size;) {
        const DWORD count = static_cast<DWORD>(std::min<uint64_t>(kScanChunkBytes, size - position));
        chunk.resize(count);
        if (!ReadAt(file, position, chunk.data(), count)) return false;
        for (DWORD i = 0; i + 1 < count; i += 2) {
            const bool null = chunk[i] == '\0' && chunk[i + 1] == '\0';
            if (null != (position + i == size - kTerminatorBytes)) return false;
        }
        position += count;
    }
    return true;
}

// Whether the file holds well-formed records that this sink may add to.
// When it is the file the sink left (its last write's end still in place),
// only what other writers added since is looked at, so that a record costs
// the same however long the file is; otherwise the whole file is.
bool FileIsWellFormed(HANDLE file, const FileSinkState &state, uint64_t size) {
    if (state.fileBytes != kUnknownSize && size >= state.fileBytes && state.fileBytes >= kTerminatorBytes &&
        state.fileBytes - kTerminatorBytes >= state.lastTail.size()) {
        const uint64_t tailAt = state.fileBytes - kTerminatorBytes - state.lastTail.size();
        const size_t tail = state.lastTail.size();
        // The sink's last bytes and what others added after them, in one
        // read while that is small (the usual case: nothing, or a few records).
        if (size - tailAt <= kScanChunkBytes) {
            // On the stack while it is no more than a few records.
            const size_t count = static_cast<size_t>(size - tailAt);
            char local[kLocalScanBytes];
            std::string large;
            if (count > sizeof local) large.resize(count);
            char *seen = count > sizeof local ? large.data() : local;
            if (!ReadAt(file, tailAt, seen, static_cast<DWORD>(count))) return false;
            if (count >= tail && std::memcmp(seen, state.lastTail.data(), tail) == 0) {
                for (size_t i = tail; i + 1 < count; i += 2) {
                    const bool null = seen[i] == '\0' && seen[i + 1] == '\0';
                    if (null != (i + 2 == count)) return false;
                }
                return count >= tail + kTerminatorBytes && (count - tail) % 2 == 0;
            }
        } else {
            char seen[kKeptTailBytes];
            if ((tail == 0 || ReadAt(file, tailAt, seen, static_cast<DWORD>(tail))) &&
                state.lastTail.compare(0, tail, seen, tail) == 0) {
                return EndIsWellFormed(file, state.fileBytes - kTerminatorBytes, size);
            }
        }
    }
    return EndIsWellFormed(file, 0, size);
}

bool WriteFrom(HANDLE file, const std::string &bytes, size_t from, uint64_t at) {
    if (!MoveTo(file, at)) return false;
    while (from < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - from, kWriteChunkBytes));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + from, chunk, &written, nullptr) || written != chunk) return false;
        from += chunk;
        at += chunk;
    }
    return true;
}

// The lock that the writers of one file, in every process, hold while they
// look at it and write. Waited for a bounded time; the file's close drops it
// too.
class WriterLock {
public:
    explicit WriterLock(HANDLE file) : file_(file) {
        for (int attempt = 0; attempt < kWriterLockYields + kWriterLockSleeps; ++attempt) {
            OVERLAPPED at{};
            at.OffsetHigh = kWriterLockOffsetHigh;
            if (LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
                held_ = true;
                return;
            }
            if (GetLastError() != ERROR_LOCK_VIOLATION) return;
            Sleep(attempt < kWriterLockYields ? 0 : 1);
        }
    }
    ~WriterLock() {
        if (!held_) return;
        OVERLAPPED at{};
        at.OffsetHigh = kWriterLockOffsetHigh;
        UnlockFileEx(file_, 0, 1, 0, &at);
    }
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;
    bool Held() const { return held_; }

private:
    HANDLE file_;
    bool held_ = false;
};

// Whether another live writer (of this or another process) knows the file:
// the first writer of a file holds a name that every later one finds. A
// sink that cannot tell takes the file as shared, which loses nothing.
bool OthersWriteTheFile(FileSinkState *state) {
    if (state->writers) return true;
    state->writers.reset(CreateMutexW(nullptr, FALSE, state->writersName.c_str()));
    return !state->writers || GetLastError() == ERROR_ALREADY_EXISTS;
}

// The file after this call holds the whole history and its terminator, or,
// where other writers share it, every record of theirs and then each record
// of this sink that has not reached it yet. The writers of the file take
// turns under its lock; a file that is missing, empty or not made of
// well-formed records is written again from this sink's whole history, and
// so is, at the sink's first write, a file that no live writer knows (an
// earlier run's). In a folder or at a path that is not the sink's own
// nothing is written: the history waits for the next record.
void WriteHistory(FileSinkState *state) {
    bool created = false;
    kv::unique_hfile file = OpenLogFile(state->path, &created);
    if (!file) {
        state->fileBytes = kUnknownSize;
        return;
    }
    if (created && !IsInTheLogFolder(file.get(), state->path)) {
        // Made through a folder swapped for a link: the empty file goes
        // again, named by where it really is.
        WCHAR madePath[MAX_PATH + 8] = {};
        const DWORD length = GetFinalPathNameByHandleW(file.get(), madePath, MAX_PATH + 8,
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        file.reset();
        if (length > 0 && length < MAX_PATH + 8) DeleteFileW(madePath);
        state->knowsFile = false;
        state->fileBytes = kUnknownSize;
        return;
    }
    WriterLock lock(file.get());
    if (!lock.Held()) return;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information)) {
        state->fileBytes = kUnknownSize;
        return;
    }
    // A file the sink found in the real log folder stays its own wherever
    // it is: only another file (a file put in its place, or the open led
    // elsewhere by a folder swapped for a link) has its final path checked
    // before anything is read or written. A file with more than one name
    // is refused below whatever its identity.
    if (!created && !IsTheKnownFile(*state, information) && !IsInTheLogFolder(file.get(), state->path)) {
        state->knowsFile = false;
        state->fileBytes = kUnknownSize;
        return;
    }
    uint64_t size = 0;
    if (!IsTheSinksOwnFile(information, &size)) {
        state->knowsFile = false;
        state->fileBytes = kUnknownSize;
        return;
    }
    KnowFile(state, information);
    const bool firstWrite = !state->writers;
    const bool shared = OthersWriteTheFile(state);
    const bool adds = size > 0 && (shared || !firstWrite) && !state->rewriteNext &&
                      FileIsWellFormed(file.get(), *state, size);
    bool written = false;
    uint64_t end = 0;
    const size_t from = adds ? state->sentBytes : 0;
    if (adds) {
        written = WriteFrom(file.get(), state->history, state->sentBytes, size - kTerminatorBytes);
        end = size - kTerminatorBytes + (state->history.size() - state->sentBytes);
    } else {
        written = WriteFrom(file.get(), state->history, 0, 0) && SetEndOfFile(file.get());
        end = state->history.size();
    }
    state->rewriteNext = !written;
    if (!written) {
        state->fileBytes = kUnknownSize;
        return;
    }
    state->sentBytes = state->history.size() - kTerminatorBytes;
    state->fileBytes = end;
    // Only what this write put there: before it may lie other writers' bytes.
    const size_t tail = std::min(kKeptTailBytes, state->sentBytes - from);
    state->lastTail.assign(state->history, state->sentBytes - tail, tail);
}

}  // namespace

void AppendUtf16Le(std::string *bytes, std::wstring_view text) {
    const size_t start = bytes->size();
    // One UTF-16 unit per character (on Windows, wide text is UTF-16 already,
    // surrogate pairs included): two bytes each, in one pass the compiler can
    // widen, which also gathers every bit of the characters to tell whether
    // one lies beyond the basic plane.
    bytes->resize(start + text.size() * 2);
    unsigned char *two = reinterpret_cast<unsigned char *>(bytes->data() + start);
    uint32_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint32_t unit = static_cast<uint32_t>(text[i]);
        seen |= unit;
        two[2 * i] = static_cast<unsigned char>(unit & 0xFF);
        two[2 * i + 1] = static_cast<unsigned char>((unit >> 8) & 0xFF);
    }
    if (sizeof(wchar_t) == 2 || seen <= 0xFFFF) return;
    // A character beyond the basic plane: the text is written again with
    // surrogate pairs, in room for a pair for every character, cut to what
    // it took.
    bytes->resize(start + text.size() * 4);
    char *out = bytes->data() + start;
    auto put = [&out](uint32_t unit) {
        out[0] = static_cast<char>(unit & 0xFF);
        out[1] = static_cast<char>((unit >> 8) & 0xFF);
        out += 2;
    };
    for (wchar_t c : text) {
        const uint32_t value = static_cast<uint32_t>(c);
        if (value <= 0xFFFF) {
            put(value);
        } else if (value <= 0x10FFFF) {
            const uint32_t offset = value - 0x10000;
            put(0xD800 + (offset >> 10));
            put(0xDC00 + (offset & 0x3FF));
        } else {
            // Not a character UTF-16 can hold.
            put(0xFFFD);
        }
    }
    bytes->resize(static_cast<size_t>(out - bytes->data()));
}

namespace {

// FileRecordTime's text into `text`, which holds kTimeTextLimit characters;
// gives its length.
size_t PutRecordTime(std::time_t when, wchar_t *text) {
    // The records of one second share their text: the last one made is kept
    // with the second and the zone setting (TZ) it was made for, so that a
    // burst of records asks the runtime for the local time once a second
    // (which looks at the zone's file every time) rather than once a record.
    // A zone changed through TZ is seen at once, one changed on the system
    // at the next second.
    // What is kept holds nothing on the heap: the code may be a module that
    // is unloaded, and a process's end may find other threads still logging.
    struct Kept {
        std::time_t when = 0;
        bool zoneSet = false;
        char zone[128] = {};
        wchar_t text[kTimeTextLimit] = {};
        size_t length = 0;
    };
    static std::mutex localTimeLock;
    static Kept kept;
    std::lock_guard<std::mutex> hold(localTimeLock);
    const char *zone = std::getenv("TZ");
    if (kept.length > 0 && kept.when == when && kept.zoneSet == (zone != nullptr) &&
        (zone == nullptr || std::strcmp(kept.zone, zone) == 0)) {
        std::copy(kept.text, kept.text + kept.length, text);
        return kept.length;
    }

    std::tm local{};
    wchar_t zoneName[128] = {};
    // std::localtime hands out one shared object, and the zone's name comes
    // from the runtime's time-zone state: both are read under the lock.
    if (const std::tm *converted = std::localtime(&when)) local = *converted;
    // A system without a zone name gives an empty name; the space before it
    // stays, as the "%c %Z" layout has it.
    if (std::wcsftime(zoneName, sizeof(zoneName) / sizeof(zoneName[0]), L"%Z", &local) == 0) zoneName[0] = L'\0';
    // The Windows runtime's "%c" in its default locale; glibc's "%c" is
    // another layout, so the fields are put together here.
    wchar_t *end = PutTwoDigits(text, local.tm_mon + 1, L'/');
    end = PutTwoDigits(end, local.tm_mday, L'/');
    end = PutTwoDigits(end, (local.tm_year + 1900) % 100, L' ');
    end = PutTwoDigits(end, local.tm_hour, L':');
    end = PutTwoDigits(end, local.tm_min, L':');
    end = PutTwoDigits(end, local.tm_sec, L' ');
    // wcsftime leaves the name shorter than its buffer.
    for (const wchar_t *c = zoneName; *c != L'\0'; ++c) *end++ = *c;
    const size_t length = static_cast<size_t>(end - text);
    // A zone setting too long to keep is made again every time.
    const size_t zoneLength = zone != nullptr ? std::strlen(zone) : 0;
    if (zoneLength < sizeof kept.zone) {
        kept.when = when;
        kept.zoneSet = zone != nullptr;
        std::memcpy(kept.zone, zone != nullptr ? zone : "", zoneLength + 1);
        std::copy(text, end, kept.text);
        kept.length = length;
    } else {
        kept.length = 0;
    }
    return length;
}

}  // namespace

std::wstring FileRecordTime(std::time_t when) {
    wchar_t text[kTimeTextLimit];
    return std::wstring(text, PutRecordTime(when, text));
}

LogSink MakeFileSink(Logger *logger) {
    MakeSureLogFolderExists();
    auto state = std::make_shared<FileSinkState>();
    state->path = std::wstring(kLogFolder) + L"\\" + logger->name + L".txt";
    state->writersName = WritersName(logger->name);

    return [state](Logger *logger, LogChannel channel, const std::wstring &text) {
        // The same refresh rule as every mask test, and the switch decides
        // for every channel, Error and Warning included.
        if (!logger->IsEnabled(LogChannel::FileOutput)) return;

        KeepLastError callersError;
        std::lock_guard<std::mutex> hold(state->historyLock);
        // The record goes in before the terminator. A file that cannot be
        // opened or written loses nothing: the history keeps the record and
        // the next write carries it.
        // Room for it is made first, so that nothing after can fail and
        // leave the history without its terminator.
        wchar_t timeBuffer[kTimeTextLimit];
        const std::wstring_view timeText(timeBuffer, PutRecordTime(std::time(nullptr), timeBuffer));
        constexpr std::wstring_view kSeparator = L" -- ";
        std::string &history = state->history;
        history.reserve(history.size() + (timeText.size() + kSeparator.size() + text.size()) * 4);
        history.resize(history.size() - kTerminatorBytes);
        AppendUtf16Le(&history, timeText);
        AppendUtf16Le(&history, kSeparator);
        AppendUtf16Le(&history, text);
        history.append(kTerminatorBytes, '\0');
        WriteHistory(state.get());
    };
}

}  // namespace kv
