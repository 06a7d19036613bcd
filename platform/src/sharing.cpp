#include "sharing.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "machine.h"

namespace kvp {

namespace {

constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;
constexpr DWORD kFileAppendData = 0x0004;

// The marks: one byte each at the far end of the host's lock space. An open
// holds a shared lock on the byte of each access it has, and on the byte of
// each access it does not share.
constexpr off_t kMarksStart = std::numeric_limits<off_t>::max() - 16;
enum Mark : off_t { kHasRead, kHasWrite, kHasDelete, kDeniesRead, kDeniesWrite, kDeniesDelete };
// Callers' ranges stay below the marks.
constexpr off_t kRangesEnd = kMarksStart - 1;

bool HeldElsewhere(int fd, off_t start, off_t length, short type) {
    struct flock probe {};
    probe.l_type = type;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

bool MarkHeldElsewhere(int fd, Mark mark) { return HeldElsewhere(fd, kMarksStart + mark, 1, F_WRLCK); }

bool SetLock(int fd, off_t start, off_t length, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// The machine's gate file, opened once per process.
int GateFile() {
    static const int fd = [] {
        std::string path = MachineRoot() + "/sharing.gate";
        return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }();
    return fd;
}

}  // namespace

Access AccessOf(DWORD desired) {
    Access access;
    access.read = (desired & (GENERIC_READ | GENERIC_ALL | kFileReadData)) != 0;
    access.write = (desired & (GENERIC_WRITE | GENERIC_ALL | kFileWriteData | kFileAppendData)) != 0;
    access.remove = (desired & (DELETE | GENERIC_ALL)) != 0;
    return access;
}

SharingGate::SharingGate() {
    static std::mutex *local = new std::mutex;
    local_ = std::unique_lock<std::mutex>(*local);
    fd_ = GateFile();
    // Without the gate file the opens of this process are still serialised.
    if (fd_ >= 0) {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
}

SharingGate::~SharingGate() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
}

// Runs of neighbouring marks go to the host as one range each.
template <typename OnRun>
bool ForEachRun(unsigned marks, OnRun onRun) {
    for (off_t mark = kHasRead; mark <= kDeniesDelete;) {
        if ((marks & (1u << mark)) == 0) {
            ++mark;
            continue;
        }
        off_t end = mark;
        while (end + 1 <= kDeniesDelete && (marks & (1u << (end + 1))) != 0) ++end;
        if (!onRun(kMarksStart + mark, end - mark + 1)) return false;
        mark = end + 1;
    }
    return true;
}

bool SharingAllows(int fd, Access access, DWORD share) {
    // An access asked for meets the marks of those who do not share it; a
    // sharing not given meets the marks of those who have that access.
    unsigned conflicting = 0;
    if (access.read) conflicting |= 1u << kDeniesRead;
    if (access.write) conflicting |= 1u << kDeniesWrite;
    if (access.remove) conflicting |= 1u << kDeniesDelete;
    if (!(share & FILE_SHARE_READ)) conflicting |= 1u << kHasRead;
    if (!(share & FILE_SHARE_WRITE)) conflicting |= 1u << kHasWrite;
    if (!(share & FILE_SHARE_DELETE)) conflicting |= 1u << kHasDelete;
    return ForEachRun(conflicting,
                      [fd](off_t start, off_t length) { return !HeldElsewhere(fd, start, length, F_WRLCK); });
}

bool TakeSharing(int fd, Access access, DWORD share) {
    unsigned marks = 0;
    if (access.read) marks |= 1u << kHasRead;
    if (access.write) marks |= 1u << kHasWrite;
    if (access.remove) marks |= 1u << kHasDelete;
    if (!(share & FILE_SHARE_READ)) marks |= 1u << kDeniesRead;
    if (!(share & FILE_SHARE_WRITE)) marks |= 1u << kDeniesWrite;
    if (!(share & FILE_SHARE_DELETE)) marks |= 1u << kDeniesDelete;
    return ForEachRun(marks, [fd](off_t start, off_t length) { return SetLock(fd, start, length, F_RDLCK, false); });
}

bool OpenedForWritingElsewhere(int fd) { return MarkHeldElsewhere(fd, kHasWrite); }

LockRange HostRange(uint64_t offset, uint64_t length) {
    const uint64_t end = static_cast<uint64_t>(kRangesEnd);
    LockRange range;
    if (offset >= end) {
        range.start = kRangesEnd - 1;
        range.length = 1;
        return range;
    }
    range.start = static_cast<off_t>(offset);
    range.length = static_cast<off_t>(length > end - offset ? end - offset : length);
    return range;
}

bool RangeLockedElsewhere(int fd, LockRange range, bool forWriting) {
    if (range.length == 0) return false;
    return HeldElsewhere(fd, range.start, range.length, forWriting ? F_WRLCK : F_RDLCK);
}

bool SetRangeLock(int fd, LockRange range, bool exclusive, bool wait) {
    return SetLock(fd, range.start, range.length, exclusive ? F_WRLCK : F_RDLCK, wait);
}

bool DropRangeLock(int fd, LockRange range) { return SetLock(fd, range.start, range.length, F_UNLCK, false); }

}  // namespace kvp
