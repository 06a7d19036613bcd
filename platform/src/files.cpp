// Files, folders and the shell's folder functions on the machine's drive.
// Windows behaviour kept here: the dispositions of CreateFileW and their last
// errors, sharing modes and byte-range locks between every handle of every
// process of the machine, FILE_APPEND_DATA's writes at the end, the read-only
// attribute, the rights of non-administrators under C:\Program Files and
// C:\Windows, the buffer-size contracts of the folder queries, and symbolic
// links seen as reparse points by GetFileAttributesW.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../win32.h"
#include "close_handle.h"
#include "entry.h"
#include "handles.h"
#include "machine.h"
#include "paths.h"
#include "sharing.h"
#include "text.h"

namespace {

constexpr DWORD kErrorNegativeSeek = 131;
constexpr DWORD kFileWriteData = 0x0002;
constexpr DWORD kFileAppendData = 0x0004;
// CreateDirectoryW and SHCreateDirectoryExW take paths of at most 248
// characters with the terminator.
constexpr size_t kFolderPathLimit = 248;

using kvp::Access;

// A byte range locked through one handle, as LockFileEx took it.
struct HeldLock {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool exclusive = false;

    bool Overlaps(uint64_t otherOffset, uint64_t otherLength) const {
        if (length == 0 || otherLength == 0) return false;
        const uint64_t end = offset + length - 1 < offset ? UINT64_MAX : offset + length - 1;
        const uint64_t otherEnd = otherOffset + otherLength - 1 < otherOffset ? UINT64_MAX
                                                                              : otherOffset + otherLength - 1;
        return offset <= otherEnd && otherOffset <= end;
    }
};

struct FileObject : kvp::HandleObject {
    int fd = -1;
    Access access;
    // Opened with FILE_APPEND_DATA and without FILE_WRITE_DATA: every write
    // lands at the end of the file.
    bool appendOnly = false;
    // The handle's byte-range locks; the host holds them on fd's open.
    std::mutex locksLock;
    std::vector<HeldLock> locks;
    // The handle's file pointer. For a regular file that is not only
    // appended to (keepsPointer), it is kept here, so that moving it asks
    // nothing of the host and reads and writes go to it with pread and
    // pwrite; otherwise the host's descriptor keeps it. Held with the read,
    // write or move that uses it, as Windows serialises the synchronous
    // calls on one handle.
    std::mutex pointerLock;
    bool keepsPointer = false;
    uint64_t pointer = 0;

    kvp::HandleKind Kind() const override { return kvp::HandleKind::File; }
    ~FileObject() override {
        if (fd >= 0) close(fd);
    }
};

// Whether the handle's own locks keep it from writing the range: a shared
// lock makes its range read-only for every handle, its own included.
bool OwnLocksKeepFromWriting(FileObject &file, uint64_t offset, uint64_t length) {
    std::lock_guard<std::mutex> guard(file.locksLock);
    for (const HeldLock &held : file.locks) {
        if (!held.exclusive && held.Overlaps(offset, length)) return true;
    }
    return false;
}

bool HoldsSharedLocks(FileObject &file) {
    std::lock_guard<std::mutex> guard(file.locksLock);
    return std::any_of(file.locks.begin(), file.locks.end(), [](const HeldLock &held) { return !held.exclusive; });
}

// Where the handle's file pointer is; -1 with errno set when the host cannot
// tell. Called with pointerLock held.
off_t PointerOf(FileObject &file) {
    return file.keepsPointer ? static_cast<off_t>(file.pointer) : lseek(file.fd, 0, SEEK_CUR);
}

// Whether the locks of other handles (of any process) keep this handle from
// reading or writing `length` bytes at its position. Called with pointerLock
// held.
bool LockedAgainst(FileObject &file, uint64_t length, bool forWriting) {
    if (length == 0) return false;
    // Where no other handle holds a lock that keeps this access out anywhere
    // in the file, and the handle holds no shared lock of its own that a
    // write could meet, no range is kept out and the position need not be
    // asked for.
    if ((!forWriting || !HoldsSharedLocks(file)) &&
        !kvp::RangeLockedElsewhere(file.fd, kvp::HostRange(0, UINT64_MAX), forWriting))
        return false;
    struct stat info;
    off_t position = file.appendOnly && forWriting ? (fstat(file.fd, &info) == 0 ? info.st_size : 0) : PointerOf(file);
    if (position < 0) return false;
    const uint64_t offset = static_cast<uint64_t>(position);
    if (kvp::RangeLockedElsewhere(file.fd, kvp::HostRange(offset, length), forWriting)) return true;
    return forWriting && OwnLocksKeepFromWriting(file, offset, length);
}

bool IsReadOnly(const struct stat &info) { return !S_ISDIR(info.st_mode) && (info.st_mode & S_IWUSR) == 0; }

// The attributes Windows shows for a folder or a file that is not a link.
DWORD AttributesOf(const struct stat &info) {
    if (S_ISDIR(info.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    // Files carry the archive mark that Windows gives every file written.
    return FILE_ATTRIBUTE_ARCHIVE | (IsReadOnly(info) ? FILE_ATTRIBUTE_READONLY : 0);
}

// A host time as Windows counts it: 100-nanosecond intervals since
// 1 January 1601 (UTC). Times before 1601 are shown as its start.
FILETIME FileTimeOf(const struct timespec &when) {
    constexpr int64_t kIntervalsPerSecond = 10000000;
    constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
    const int64_t seconds = static_cast<int64_t>(when.tv_sec) + kSecondsFrom1601To1970;
    const uint64_t intervals = seconds < 0 ? 0
                                           : static_cast<uint64_t>(seconds) * kIntervalsPerSecond +
                                                 static_cast<uint64_t>(when.tv_nsec / 100);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(intervals & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(intervals >> 32);
    return time;
}

struct timespec TimeOf(const struct statx_timestamp &when) {
    struct timespec time;
    time.tv_sec = static_cast<time_t>(when.tv_sec);
    time.tv_nsec = static_cast<long>(when.tv_nsec);
    return time;
}

// The status of an open file and its birth time, in one call where the host
// has statx; where its file system keeps no birth time, the last change of
// its status stands in for it.
bool StatusWithBirth(int fd, struct stat *info, struct timespec *born) {
    struct statx extended;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &extended) != 0 ||
        (extended.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) {
        if (fstat(fd, info) != 0) return false;
        *born = info->st_ctim;
        return true;
    }
    *info = {};
    info->st_mode = extended.stx_mode;
    info->st_size = static_cast<off_t>(extended.stx_size);
    info->st_ino = static_cast<ino_t>(extended.stx_ino);
    info->st_dev = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    info->st_nlink = static_cast<nlink_t>(extended.stx_nlink);
    info->st_atim = TimeOf(extended.stx_atime);
    info->st_mtim = TimeOf(extended.stx_mtime);
    info->st_ctim = TimeOf(extended.stx_ctime);
    *born = (extended.stx_mask & STATX_BTIME) != 0 ? TimeOf(extended.stx_btime) : info->st_ctim;
    return true;
}

// Reads through a handle leave the file's last access time as it was:
// Windows updates it an hour late at the soonest, or not at all, where the
// host would update it on nearly every read after a write, a journalled
// change of the file's status each time. The host keeps it only for the
// file's owner, or for a process that may change any file's times.
bool MayKeepAccessTime(bool creates, const struct stat &info) {
    static const uid_t user = geteuid();
    return creates || user == 0 || info.st_uid == user;
}

// Non-administrators may read but not change what lies under C:\Program Files
// and C:\Windows.
bool MayChange(LPCWSTR windowsPath) { return kvp::IsAdministrator() || !kvp::IsProtectedPath(windowsPath); }

using kvp::Fail;

// The host path of a Windows path; false with the last error set when the
// path is not one of the machine's. Without "\\?\" a path must be shorter
// than `limit` with its terminator, else the call fails with `tooLong`.
bool Map(LPCWSTR windowsPath, std::string *hostPath, size_t limit = MAX_PATH, DWORD tooLong = ERROR_PATH_NOT_FOUND) {
    if (windowsPath == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    DWORD error = 0;
    if (!kvp::MapPath(windowsPath, hostPath, &error, limit, tooLong)) {
        SetLastError(error);
        return false;
    }
    return true;
}

// Map, and the path's last name followed too: for the calls that open,
// create or change what a link there leads to, which must lie inside the
// machine.
bool MapFollowed(LPCWSTR windowsPath, std::string *hostPath) {
    if (!Map(windowsPath, hostPath)) return false;
    if (DWORD error = kvp::CheckLinkAtPath(*hostPath); error != NO_ERROR) {
        SetLastError(error);
        return false;
    }
    return true;
}

// stat's failure in Windows terms: a missing file or a missing path.
DWORD StatError(int err, const std::string &hostPath) {
    if (err == ENOENT) return kvp::MissingPathError(hostPath);
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return kvp::ErrnoToWin32(err);
}

bool WriteAll(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// A pointer kept by the handle is moved without the host below this
// position; a move to or beyond it is asked of the host, which tells which
// positions its file system takes, as a move has always been.
constexpr uint64_t kPointersMovedWithoutTheHost = uint64_t{1} << 31;

// What a handle that keeps its pointer does when the host says the file
// cannot be read or written at a position (a pipe put in the place of the
// file opened): the host's descriptor keeps the pointer from then on.
void LeavePointerToTheHost(FileObject &file) {
    file.keepsPointer = false;
    lseek(file.fd, static_cast<off_t>(file.pointer), SEEK_SET);
}

// Reads or writes `size` bytes at the handle's pointer and moves it past
// what was done; `done` tells how much that was, also when the call fails.
bool ReadAtPointer(FileObject &file, unsigned char *data, size_t size, size_t *done) {
    *done = 0;
    while (*done < size) {
        ssize_t got = file.keepsPointer ? pread(file.fd, data + *done, size - *done, static_cast<off_t>(file.pointer))
                                        : read(file.fd, data + *done, size - *done);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ESPIPE && file.keepsPointer) {
                LeavePointerToTheHost(file);
                continue;
            }
            return false;
        }
        if (got == 0) break;
        *done += static_cast<size_t>(got);
        if (file.keepsPointer) file.pointer += static_cast<uint64_t>(got);
    }
    return true;
}

bool WriteAtPointer(FileObject &file, const unsigned char *data, size_t size) {
    if (!file.keepsPointer) return WriteAll(file.fd, data, size);
    while (size > 0) {
        ssize_t written = pwrite(file.fd, data, size, static_cast<off_t>(file.pointer));
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == ESPIPE) {
                LeavePointerToTheHost(file);
                return WriteAll(file.fd, data, size);
            }
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
        file.pointer += static_cast<uint64_t>(written);
    }
    return true;
}

// A host file descriptor closed with its scope.
struct HostFile {
    int fd = -1;
    HostFile() = default;
    explicit HostFile(int opened) : fd(opened) {}
    HostFile(const HostFile &) = delete;
    HostFile &operator=(const HostFile &) = delete;
    ~HostFile() {
        if (fd >= 0) close(fd);
    }
};

std::shared_ptr<FileObject> LookupFile(HANDLE handle) { return kvp::Lookup<FileObject>(handle, kvp::HandleKind::File); }

// ---------------------------------------------------------------------------
// CloseHandle's dispatch by kind.

bool CloseFile(HANDLE handle) {
    if (!kvp::UnregisterHandle(handle, kvp::HandleKind::File)) return Fail(ERROR_INVALID_HANDLE, false);
    return true;
}

const bool g_fileCloserRegistered = (kvp::RegisterCloser(kvp::HandleKind::File, CloseFile), true);

}  // namespace

BOOL WINAPI CloseHandle(HANDLE hObject) try {
    KVP_ENTRY(CloseHandle);
    kvp::HandleKind kind;
    if (!kvp::HandleKindOf(hObject, &kind)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    kvp::HandleCloser closer = kvp::CloserOf(kind);
    if (closer == nullptr) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return closer(hObject) ? TRUE : FALSE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

// ---------------------------------------------------------------------------
// Files.

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) try {
    KVP_ENTRY(CreateFileW);
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    Access access = kvp::AccessOf(dwDesiredAccess);
    if (dwCreationDisposition == TRUNCATE_EXISTING && !access.write)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    // With FILE_FLAG_OPEN_REPARSE_POINT a link at the path's last component
    // is the file asked for, not its target.
    const bool linkItself = (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    std::string hostPath;
    if (!(linkItself ? Map(lpFileName, &hostPath) : MapFollowed(lpFileName, &hostPath))) return INVALID_HANDLE_VALUE;
    struct stat info;
    bool exists = (linkItself ? lstat(hostPath.c_str(), &info) : stat(hostPath.c_str(), &info)) == 0;
    if (!exists && errno != ENOENT && errno != ENOTDIR) return Fail(kvp::ErrnoToWin32(errno), INVALID_HANDLE_VALUE);
    // A regular file, as the look says (a file made here is one too).
    bool regular = exists && S_ISREG(info.st_mode);
    if (exists && dwCreationDisposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    // Here the layer parts from Windows: Windows would open the link itself,
    // but a Linux symbolic link cannot be opened for reading or writing, so
    // the call opens nothing. A caller that asked not to follow links
    // refuses such a file either way.
    if (exists && S_ISLNK(info.st_mode)) return Fail(ERROR_CANT_ACCESS_FILE, INVALID_HANDLE_VALUE);
    // A folder is not opened as a file.
    if (exists && S_ISDIR(info.st_mode)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    if (!exists && (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING))
        return Fail(kvp::MissingPathError(hostPath), INVALID_HANDLE_VALUE);

    bool creates = !exists;
    bool truncates = exists && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING);
    if ((access.write || creates || truncates) && !MayChange(lpFileName))
        return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    if (exists && (access.write || truncates) && IsReadOnly(info))
        return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);

    // A handle that writes is opened for reading too where the file lets it,
    // so that its sharing marks (shared locks) can be taken; what the handle
    // may do stays what it asked for.
    const bool appendOnly = (dwDesiredAccess & kFileAppendData) != 0 &&
                            (dwDesiredAccess & (kFileWriteData | GENERIC_WRITE | GENERIC_ALL)) == 0;
    int flags = O_CLOEXEC | (access.write ? O_RDWR : O_RDONLY) | (appendOnly ? O_APPEND : 0);
    if (creates) flags |= O_CREAT | O_EXCL;
    // A link put in the file's place after the look above is not followed either.
    if (linkItself) flags |= O_NOFOLLOW;
    if (MayKeepAccessTime(creates, info)) flags |= O_NOATIME;

    auto file = std::make_shared<FileObject>();
    {
        kvp::SharingGate gate;
        // What is opened lies inside the machine, whatever link was put on
        // the way since the look above; nothing was changed yet.
        bool outside = false;
        int fd = kvp::OpenInsideMachine(hostPath, flags, 0666, &outside);
        if (fd < 0 && !outside && errno == EEXIST &&
            (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS)) {
            // Made by another open since the look above: opened as it is now.
            creates = false;
            exists = true;
            regular = false;  // not looked at
            truncates = dwCreationDisposition == CREATE_ALWAYS;
            flags &= ~(O_CREAT | O_EXCL);
            fd = kvp::OpenInsideMachine(hostPath, flags, 0666, &outside);
        }
        if (fd < 0 && !outside && errno == EPERM && (flags & O_NOATIME) != 0) {
            // Another owner's file in its place since the look above.
            flags &= ~O_NOATIME;
            fd = kvp::OpenInsideMachine(hostPath, flags, 0666, &outside);
        }
        if (fd < 0 && !outside && errno == EACCES && access.write)
            fd = kvp::OpenInsideMachine(hostPath, (flags & ~O_RDWR) | O_WRONLY, 0666, &outside);
        if (outside) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        if (fd < 0) {
            int err = errno;
            if (creates && (err == ENOENT || err == ENOTDIR)) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
            if (err == EEXIST) return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
            if (linkItself && err == ELOOP) return Fail(ERROR_CANT_ACCESS_FILE, INVALID_HANDLE_VALUE);
            return Fail(kvp::ErrnoToWin32(err), INVALID_HANDLE_VALUE);
        }
        file->fd = fd;
        if (!kvp::SharingAllows(fd, access, dwShareMode)) return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
        kvp::TakeSharing(fd, access, dwShareMode);
        if (truncates && ftruncate(fd, 0) != 0) return Fail(kvp::ErrnoToWin32(errno), INVALID_HANDLE_VALUE);
        struct stat opened;
        if (creates && (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) && fstat(fd, &opened) == 0)
            fchmod(fd, opened.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) & 07777);
        file->access = access;
        file->appendOnly = appendOnly;
        file->keepsPointer = !appendOnly && (creates || regular);
    }
    HANDLE handle = kvp::RegisterHandle(file);
    bool opensExisting = exists && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
    SetLastError(opensExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
} catch (...) {
    return kvp::CaughtLastError(INVALID_HANDLE_VALUE);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      void *lpOverlapped) try {
    KVP_ENTRY(WriteFile);
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!file->access.write) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) return Fail(ERROR_NOACCESS, FALSE);
    std::lock_guard<std::mutex> pointer(file->pointerLock);
    if (LockedAgainst(*file, nNumberOfBytesToWrite, true)) return Fail(ERROR_LOCK_VIOLATION, FALSE);
    if (!WriteAtPointer(*file, static_cast<const unsigned char *>(lpBuffer), nNumberOfBytesToWrite))
        return Fail(kvp::ErrnoToWin32(errno), FALSE);
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

// At the end of the file a read succeeds with no bytes.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     void *lpOverlapped) try {
    KVP_ENTRY(ReadFile);
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!file->access.read) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (lpBuffer == nullptr && nNumberOfBytesToRead > 0) return Fail(ERROR_NOACCESS, FALSE);
    std::lock_guard<std::mutex> pointer(file->pointerLock);
    if (LockedAgainst(*file, nNumberOfBytesToRead, false)) return Fail(ERROR_LOCK_VIOLATION, FALSE);
    size_t total = 0;
    if (!ReadAtPointer(*file, static_cast<unsigned char *>(lpBuffer), nNumberOfBytesToRead, &total))
        return Fail(kvp::ErrnoToWin32(errno), FALSE);
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = static_cast<DWORD>(total);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) try {
    KVP_ENTRY(SetFilePointer);
    std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    int whence = dwMoveMethod == FILE_BEGIN     ? SEEK_SET
                 : dwMoveMethod == FILE_CURRENT ? SEEK_CUR
                 : dwMoveMethod == FILE_END     ? SEEK_END
                                                : -1;
    if (whence < 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    // Without the high part, the distance is a signed 32-bit value.
    int64_t distance = lpDistanceToMoveHigh == nullptr
                           ? static_cast<int64_t>(lDistanceToMove)
                           : static_cast<int64_t>(
                                 (static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                 static_cast<uint32_t>(lDistanceToMove));
    std::lock_guard<std::mutex> pointer(file->pointerLock);
    off_t position = -1;
    int64_t kept = 0;
    if (file->keepsPointer && whence != SEEK_END &&
        !__builtin_add_overflow(whence == SEEK_SET ? int64_t{0} : static_cast<int64_t>(file->pointer), distance,
                                &kept) &&
        kept < static_cast<int64_t>(kPointersMovedWithoutTheHost)) {
        // A negative position fails as the host's lseek fails it.
        if (kept < 0) return Fail(kErrorNegativeSeek, INVALID_SET_FILE_POINTER);
        position = static_cast<off_t>(kept);
    } else {
        // The host moves its own pointer from where the handle's is.
        if (file->keepsPointer && whence == SEEK_CUR) lseek(file->fd, static_cast<off_t>(file->pointer), SEEK_SET);
        position = lseek(file->fd, static_cast<off_t>(distance), whence);
        if (position < 0)
            return Fail(errno == EINVAL ? kErrorNegativeSeek : kvp::ErrnoToWin32(errno), INVALID_SET_FILE_POINTER);
    }
    if (file->keepsPointer) file->pointer = static_cast<uint64_t>(position);
    if (lpDistanceToMoveHigh != nullptr)
        *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
    // A position whose low part equals the failure value is told apart by the last error.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(static_cast<uint64_t>(position) & 0xFFFFFFFFu);
} catch (...) {
    return kvp::CaughtLastError(INVALID_SET_FILE_POINTER);
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) try {
    KVP_ENTRY(SetEndOfFile);
    std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!file->access.write) return Fail(ERROR_ACCESS_DENIED, FALSE);
    std::lock_guard<std::mutex> pointer(file->pointerLock);
    off_t position = PointerOf(*file);
    if (position < 0 || ftruncate(file->fd, position) != 0) return Fail(kvp::ErrnoToWin32(errno), FALSE);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) try {
    KVP_ENTRY(GetFileSize);
    std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE, INVALID_FILE_SIZE);
    struct stat info;
    if (fstat(file->fd, &info) != 0) return Fail(kvp::ErrnoToWin32(errno), INVALID_FILE_SIZE);
    uint64_t size = static_cast<uint64_t>(info.st_size);
    if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size & 0xFFFFFFFFu);
} catch (...) {
    return kvp::CaughtLastError(INVALID_FILE_SIZE);
}

BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) try {
    KVP_ENTRY(GetFileInformationByHandle);
    std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (lpFileInformation == nullptr) return Fail(ERROR_NOACCESS, FALSE);
    struct stat info;
    struct timespec born;
    if (!StatusWithBirth(file->fd, &info, &born)) return Fail(kvp::ErrnoToWin32(errno), FALSE);
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const uint64_t index = static_cast<uint64_t>(info.st_ino);
    BY_HANDLE_FILE_INFORMATION answer{};
    // An open handle is never a link here: a link is refused by CreateFileW
    // or followed to its target.
    answer.dwFileAttributes = AttributesOf(info);
    answer.ftCreationTime = FileTimeOf(born);
    answer.ftLastAccessTime = FileTimeOf(info.st_atim);
    answer.ftLastWriteTime = FileTimeOf(info.st_mtim);
    answer.dwVolumeSerialNumber = static_cast<DWORD>(info.st_dev);
    answer.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    answer.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    answer.nNumberOfLinks = static_cast<DWORD>(info.st_nlink);
    answer.nFileIndexHigh = static_cast<DWORD>(index >> 32);
    answer.nFileIndexLow = static_cast<DWORD>(index & 0xFFFFFFFFu);
    *lpFileInformation = answer;
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

// Byte-range locks. As on Windows they are the handle's: another handle of
// the same process is kept out as another process is, an exclusive lock
// overlaps no other lock, a shared one overlaps only shared ones, and each
// unlock names exactly the range of one lock. Here the layer parts from
// Windows in one point: a request that only the handle's own locks keep out
// fails at once instead of waiting for ever.
BOOL WINAPI LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                       DWORD nNumberOfBytesToLockHigh, LPOVERLAPPED lpOverlapped) try {
    KVP_ENTRY(LockFileEx);
    std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (lpOverlapped == nullptr || dwReserved != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (!file->access.read && !file->access.write) return Fail(ERROR_ACCESS_DENIED, FALSE);
    HeldLock wanted;
    wanted.offset = static_cast<uint64_t>(lpOverlapped->OffsetHigh) << 32 | lpOverlapped->Offset;
    wanted.length = static_cast<uint64_t>(nNumberOfBytesToLockHigh) << 32 | nNumberOfBytesToLockLow;
    wanted.exclusive = (dwFlags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
    const bool wait = (dwFlags & LOCKFILE_FAIL_IMMEDIATELY) == 0;

    std::lock_guard<std::mutex> guard(file->locksLock);
    for (const HeldLock &held : file->locks) {
        if ((held.exclusive || wanted.exclusive) && held.Overlaps(wanted.offset, wanted.length))
            return Fail(ERROR_LOCK_VIOLATION, FALSE);
    }
    if (wanted.length > 0 &&
        !kvp::SetRangeLock(file->fd, kvp::HostRange(wanted.offset, wanted.length), wanted.exclusive, wait)) {
        const int err = errno;
        if (err == EAGAIN || err == EACCES) return Fail(ERROR_LOCK_VIOLATION, FALSE);
        // An exclusive lock needs the host's write access to the file.
        if (err == EBADF) return Fail(ERROR_ACCESS_DENIED, FALSE);
        return Fail(kvp::ErrnoToWin32(err), FALSE);
    }
    file->locks.push_back(wanted);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

BOOL WINAPI UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow,
                         DWORD nNumberOfBytesToUnlockHigh, LPOVERLAPPED lpOverlapped) try {
    KVP_ENTRY(UnlockFileEx);
    std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (lpOverlapped == nullptr || dwReserved != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    const uint64_t offset = static_cast<uint64_t>(lpOverlapped->OffsetHigh) << 32 | lpOverlapped->Offset;
    const uint64_t length = static_cast<uint64_t>(nNumberOfBytesToUnlockHigh) << 32 | nNumberOfBytesToUnlockLow;

    std::lock_guard<std::mutex> guard(file->locksLock);
    auto found = std::find_if(file->locks.begin(), file->locks.end(),
                              [&](const HeldLock &held) { return held.offset == offset && held.length == length; });
    if (found == file->locks.end()) return Fail(ERROR_NOT_LOCKED, FALSE);
    file->locks.erase(found);
    if (length == 0) return TRUE;
    // The host keeps one lock state per byte: the range is freed, then the
    // handle's other locks over it (shared ones that overlapped) are taken
    // again.
    kvp::DropRangeLock(file->fd, kvp::HostRange(offset, length));
    for (const HeldLock &held : file->locks) {
        if (held.Overlaps(offset, length))
            kvp::SetRangeLock(file->fd, kvp::HostRange(held.offset, held.length), held.exclusive, false);
    }
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

// The path the handle's file has now, as Windows gives it with
// FILE_NAME_NORMALIZED | VOLUME_NAME_DOS: "\\?\C:\..." through the folders
// as they are (a folder swapped for a link since the open shows as where
// the link led). The size contract: the length without the terminator, or,
// when the buffer is too small, the size needed with it.
DWORD WINAPI GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath, DWORD dwFlags) try {
    KVP_ENTRY(GetFinalPathNameByHandleW);
    std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE, 0u);
    if (dwFlags != 0) return Fail(ERROR_INVALID_PARAMETER, 0u);
    char host[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(file->fd);
    const ssize_t length = readlink(link.c_str(), host, sizeof host);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof host) return Fail(ERROR_PATH_NOT_FOUND, 0u);
    const std::string hostPath(host, static_cast<size_t>(length));
    // The drive as the host names it after following its own links.
    static const std::string drive = [] {
        const std::string written = kvp::MachineRoot() + "/drive_c";
        char resolved[PATH_MAX];
        return realpath(written.c_str(), resolved) != nullptr ? std::string(resolved) : written;
    }();
    if (hostPath.compare(0, drive.size(), drive) != 0 ||
        (hostPath.size() > drive.size() && hostPath[drive.size()] != '/'))
        return Fail(ERROR_PATH_NOT_FOUND, 0u);
    std::wstring path = L"\\\\?\\C:" + kvp::FromUtf8(hostPath.substr(drive.size()));
    for (wchar_t &c : path) {
        if (c == L'/') c = L'\\';
    }
    if (path.size() == 6) path += L'\\';
    if (lpszFilePath == nullptr || path.size() + 1 > cchFilePath) return static_cast<DWORD>(path.size() + 1);
    kvp::CopyOut(path, lpszFilePath, cchFilePath);
    return static_cast<DWORD>(path.size());
} catch (...) {
    return kvp::CaughtLastError(0);
}

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) try {
    KVP_ENTRY(CopyFileW);
    std::string source, target;
    if (!MapFollowed(lpExistingFileName, &source) || !MapFollowed(lpNewFileName, &target)) return FALSE;
    struct stat from;
    if (stat(source.c_str(), &from) != 0) return Fail(StatError(errno, source), FALSE);
    if (S_ISDIR(from.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (!MayChange(lpNewFileName)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    struct stat to;
    bool targetExists = stat(target.c_str(), &to) == 0;
    if (targetExists) {
        if (bFailIfExists) return Fail(ERROR_FILE_EXISTS, FALSE);
        if (S_ISDIR(to.st_mode) || IsReadOnly(to)) return Fail(ERROR_ACCESS_DENIED, FALSE);
        if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) return Fail(ERROR_SHARING_VIOLATION, FALSE);
    } else if (kvp::MissingPathError(target) == ERROR_PATH_NOT_FOUND) {
        return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    }

    // The copy reads the source as a reader that lets others read, and writes
    // the target exclusively, as Windows' own copy does: both opens hold
    // their sharing for the whole copy, so no process opens (or starts) a
    // half-written target, and a target that another open keeps from
    // writing (a program being run, a file open without FILE_SHARE_WRITE)
    // is not touched.
    HostFile in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return Fail(kvp::ErrnoToWin32(errno), FALSE);
    HostFile out;
    {
        kvp::SharingGate gate;
        const DWORD readerShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
        if (!kvp::SharingAllows(in.fd, Access{true, false, false}, readerShare))
            return Fail(ERROR_SHARING_VIOLATION, FALSE);
        out.fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (out.fd < 0) {
            int err = errno;
            return Fail(err == ENOENT ? ERROR_PATH_NOT_FOUND : kvp::ErrnoToWin32(err), FALSE);
        }
        // Both ends lie inside the machine, whatever link was put on the way
        // since the look above; the target is cut only then.
        if (!kvp::DescriptorInsideMachine(in.fd) || !kvp::DescriptorInsideMachine(out.fd))
            return Fail(ERROR_ACCESS_DENIED, FALSE);
        if (!kvp::SharingAllows(out.fd, Access{false, true, false}, 0)) return Fail(ERROR_SHARING_VIOLATION, FALSE);
        kvp::TakeSharing(in.fd, Access{true, false, false}, readerShare);
        kvp::TakeSharing(out.fd, Access{false, true, false}, 0);
    }
    if (ftruncate(out.fd, 0) != 0) return Fail(kvp::ErrnoToWin32(errno), FALSE);
    std::vector<unsigned char> buffer(1 << 16);
    bool copied = true;
    for (;;) {
        ssize_t got = read(in.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        if (!WriteAll(out.fd, buffer.data(), static_cast<size_t>(got))) {
            copied = false;
            break;
        }
    }
    int err = errno;
    // The copy keeps the source's attributes and its last-write time.
    fchmod(out.fd, from.st_mode & 07777);
    timespec times[2] = {{0, UTIME_NOW}, from.st_mtim};
    futimens(out.fd, times);
    if (!copied) return Fail(kvp::ErrnoToWin32(err), FALSE);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) try {
    KVP_ENTRY(DeleteFileW);
    std::string hostPath;
    if (!Map(lpFileName, &hostPath)) return FALSE;
    struct stat info;
    if (lstat(hostPath.c_str(), &info) != 0) return Fail(StatError(errno, hostPath), FALSE);
    if (S_ISDIR(info.st_mode)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (!MayChange(lpFileName) || IsReadOnly(info)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    // A file open without FILE_SHARE_DELETE cannot be deleted.
    kvp::SharingGate gate;
    if (!S_ISLNK(info.st_mode)) {
        HostFile probe(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (probe.fd >= 0 && !kvp::SharingAllows(probe.fd, Access{false, false, true},
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
            return Fail(ERROR_SHARING_VIOLATION, FALSE);
    }
    if (unlink(hostPath.c_str()) != 0) return Fail(kvp::ErrnoToWin32(errno), FALSE);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

// ---------------------------------------------------------------------------
// Attributes and folders.

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) try {
    KVP_ENTRY(GetFileAttributesW);
    if (lpFileName == nullptr) return Fail(ERROR_PATH_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
    std::string hostPath;
    DWORD error = NO_ERROR;
    bool absent = false;
    if (!kvp::MapPathNotingAbsence(lpFileName, &hostPath, &error, &absent)) return Fail(error, INVALID_FILE_ATTRIBUTES);
    // A name the mapping saw missing from its folder is not looked at again.
    if (absent) return Fail(ERROR_FILE_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
    // A symbolic link is shown as itself, as Windows shows a link or a
    // junction: a reparse point, marked as a folder when it leads to one.
    struct stat info;
    if (lstat(hostPath.c_str(), &info) != 0) return Fail(StatError(errno, hostPath), INVALID_FILE_ATTRIBUTES);
    if (!S_ISLNK(info.st_mode)) return AttributesOf(info);
    struct stat target;
    const bool leadsToFolder = kvp::CheckLinkAtPath(hostPath) == NO_ERROR && stat(hostPath.c_str(), &target) == 0 &&
                               S_ISDIR(target.st_mode);
    return FILE_ATTRIBUTE_REPARSE_POINT | (leadsToFolder ? FILE_ATTRIBUTE_DIRECTORY : 0);
} catch (...) {
    return kvp::CaughtLastError(INVALID_FILE_ATTRIBUTES);
}

// Only the read-only attribute is kept (as the file's write permission); the
// others are accepted and not stored.
BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) try {
    KVP_ENTRY(SetFileAttributesW);
    std::string hostPath;
    if (!MapFollowed(lpFileName, &hostPath)) return FALSE;
    struct stat info;
    if (stat(hostPath.c_str(), &info) != 0) return Fail(StatError(errno, hostPath), FALSE);
    if (!MayChange(lpFileName)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (S_ISDIR(info.st_mode)) return TRUE;
    mode_t mode = info.st_mode & 07777;
    mode = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (chmod(hostPath.c_str(), mode) != 0) return Fail(kvp::ErrnoToWin32(errno), FALSE);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) try {
    KVP_ENTRY(CreateDirectoryW);
    std::string hostPath;
    // A new folder's path leaves room for an 8.3 name below it: 248
    // characters with the terminator.
    if (!Map(lpPathName, &hostPath, kFolderPathLimit, ERROR_FILENAME_EXCED_RANGE)) return FALSE;
    struct stat info;
    if (stat(hostPath.c_str(), &info) == 0) return Fail(ERROR_ALREADY_EXISTS, FALSE);
    if (kvp::MissingPathError(hostPath) == ERROR_PATH_NOT_FOUND) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
    if (!MayChange(lpPathName)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (mkdir(hostPath.c_str(), 0777) != 0) {
        int err = errno;
        return Fail(err == ENOENT ? ERROR_PATH_NOT_FOUND : kvp::ErrnoToWin32(err), FALSE);
    }
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) try {
    KVP_ENTRY(RemoveDirectoryW);
    std::string hostPath;
    if (!Map(lpPathName, &hostPath)) return FALSE;
    struct stat info;
    if (lstat(hostPath.c_str(), &info) != 0) return Fail(StatError(errno, hostPath), FALSE);
    if (!S_ISDIR(info.st_mode)) return Fail(ERROR_DIRECTORY, FALSE);
    if (!MayChange(lpPathName)) return Fail(ERROR_ACCESS_DENIED, FALSE);
    if (rmdir(hostPath.c_str()) != 0) {
        int err = errno;
        return Fail(err == EEXIST || err == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : kvp::ErrnoToWin32(err), FALSE);
    }
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

// Creates every missing folder of the path. The shell returns its error
// (and sets it as the last error too).
int WINAPI SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES *psa) try {
    KVP_ENTRY(SHCreateDirectoryExW);
    auto result = [](DWORD error) {
        SetLastError(error);
        return static_cast<int>(error);
    };
    std::wstring drive, rest;
    if (pszPath == nullptr || !kvp::SplitWindowsPath(pszPath, &drive, &rest)) return result(ERROR_BAD_PATHNAME);
    if (std::wcslen(pszPath) + 1 > kFolderPathLimit) return result(ERROR_FILENAME_EXCED_RANGE);
    std::string hostPath;
    DWORD error = 0;
    if (!kvp::MapPath(pszPath, &hostPath, &error)) return result(error);
    struct stat info;
    if (stat(hostPath.c_str(), &info) == 0)
        return result(S_ISDIR(info.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
    if (!MayChange(pszPath)) return result(ERROR_ACCESS_DENIED);

    std::wstring prefix = drive;
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find(L'\\', start);
        if (end == std::wstring::npos) end = rest.size();
        prefix += L"\\" + rest.substr(start, end - start);
        start = end + 1;
        std::string level;
        if (!kvp::MapPath(prefix, &level, &error)) return result(error);
        if (stat(level.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return result(ERROR_PATH_NOT_FOUND);
            continue;
        }
        if (mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) return result(kvp::ErrnoToWin32(errno));
    }
    return result(ERROR_SUCCESS);
} catch (...) {
    return kvp::CaughtCode();
}

namespace {

// The Windows size contract of the folder queries: the length without the
// terminator when it fits, else the size needed with it.
UINT CopyFolder(std::wstring_view folder, LPWSTR buffer, UINT size) {
    if (!kvp::CopyOut(folder, buffer, buffer == nullptr ? 0 : size)) return static_cast<UINT>(folder.size() + 1);
    return static_cast<UINT>(folder.size());
}

}  // namespace

UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) try {
    KVP_ENTRY(GetWindowsDirectoryW);
    return CopyFolder(kvp::kWindowsFolder, lpBuffer, uSize);
} catch (...) {
    return kvp::CaughtLastError(0);
}

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) try {
    KVP_ENTRY(GetSystemDirectoryW);
    return CopyFolder(kvp::kSystemFolder, lpBuffer, uSize);
} catch (...) {
    return kvp::CaughtLastError(0);
}
