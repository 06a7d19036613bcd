// What Windows keeps between the opens of one file, kept here between every
// open of every process on the machine: sharing modes and byte-range locks.
//
// Both live in the host's open-file-description locks on the file itself, so
// they hold between processes, and end with the open that took them, also
// when its process dies. Byte-range locks of callers sit in the file's lock
// space as they are; each open's sharing is a set of shared locks on a few
// bytes at the far end of that space, where no caller's lock reaches.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "../win32.h"

namespace kvp {

// What an access mask asks for, in the terms that sharing compares.
struct Access {
    bool read = false;
    bool write = false;
    bool remove = false;
};

Access AccessOf(DWORD desired);

// Serialises, between the threads and processes of the machine, the check of
// an open's sharing against the others and the taking of its own marks, so
// that two opens that exclude each other cannot both succeed.
class SharingGate {
public:
    SharingGate();
    ~SharingGate();
    SharingGate(const SharingGate &) = delete;
    SharingGate &operator=(const SharingGate &) = delete;

private:
    std::unique_lock<std::mutex> local_;
    int fd_ = -1;
};

// Whether an open with `access` and `share` may join the other opens of the
// file behind fd (fd's own marks do not count). Call inside a SharingGate.
bool SharingAllows(int fd, Access access, DWORD share);
// Takes fd's marks for `access` and `share`; they last as long as fd's open
// file description. False when the host refused them (fd not readable).
bool TakeSharing(int fd, Access access, DWORD share);
// Whether some open of the file has it open for writing.
bool OpenedForWritingElsewhere(int fd);

// The part of the lock space that callers' byte ranges reach: a range is cut
// at its end, and one that starts beyond it is kept at its last byte.
struct LockRange {
    off_t start = 0;
    off_t length = 0;
};
LockRange HostRange(uint64_t offset, uint64_t length);
// Whether another open holds a lock over the range that keeps this one from
// reading (an exclusive lock) or writing (any lock).
bool RangeLockedElsewhere(int fd, LockRange range, bool forWriting);
// Takes or drops a lock of fd's open over the range. wait: blocks until the
// lock is free. False with errno set when it cannot (EAGAIN: held elsewhere).
bool SetRangeLock(int fd, LockRange range, bool exclusive, bool wait);
bool DropRangeLock(int fd, LockRange range);

}  // namespace kvp
