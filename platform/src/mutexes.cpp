// Mutexes as Windows has them: owned by a thread, taken again by their owner
// as often as it likes (and released as often), released only by their
// owner, and abandoned when the owner's thread or process ends holding one:
// the next waiter then owns it and is told WAIT_ABANDONED. A named mutex is
// one object for every process of the machine; it exists while some process
// has a handle to it.
//
// Between processes a named mutex is a small file under the machine root,
// "objects/mutex-<name>", and what the processes know of it is held in the
// host's open-file-description locks on that file, which end with their
// process:
//   - a shared lock on byte 1 by every process with a handle (the name exists);
//   - an exclusive lock on byte 0 by the process whose thread owns it;
//   - the file's first byte is 1 from a take to its release, so a process that
//     takes it and finds 1 knows the owner ended without releasing it.
// Inside a process the threads wait for each other on a condition variable.
#include "mutexes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "close_handle.h"
#include "entry.h"
#include "handles.h"
#include "machine.h"
#include "sharing.h"

namespace {

constexpr off_t kOwnerByte = 0;
constexpr off_t kPresenceByte = 1;

using Clock = std::chrono::steady_clock;

struct MutexState {
    std::wstring name;  // empty for an unnamed mutex
    int fd = -1;        // the machine's file of a named mutex
    std::mutex lock;
    std::condition_variable freed;
    DWORD owner = 0;
    LONG count = 0;
    // An unnamed mutex whose owner thread ended holding it.
    bool abandoned = false;

    ~MutexState() {
        if (fd >= 0) close(fd);
    }
};

struct MutexHandle : kvp::HandleObject {
    explicit MutexHandle(std::shared_ptr<MutexState> mutex) : state(std::move(mutex)) {}
    kvp::HandleKind Kind() const override { return kvp::HandleKind::Mutex; }
    std::shared_ptr<MutexState> state;
};

bool HostLock(int fd, off_t byte, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool HeldByAnotherProcess(int fd, off_t byte) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = byte;
    probe.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void PutTakenMark(int fd, bool taken) {
    const char mark = taken ? 1 : 0;
    if (pwrite(fd, &mark, 1, 0) != 1) {
        // The mark only tells a later owner of an abandonment; a failed
        // write loses that message and nothing else.
    }
}

bool TakenMarkWasLeft(int fd) {
    char mark = 0;
    return pread(fd, &mark, 1, 0) == 1 && mark == 1;
}

// The mutexes that this process knows by name.
struct Names {
    std::mutex lock;
    std::map<std::wstring, std::weak_ptr<MutexState>> known;
};

Names &KnownNames() {
    static Names *names = new Names;
    return *names;
}

// A name's place among the machine's object namespaces, as Windows has them:
// "Global\" names the namespace that every session shares, "Local\" the
// session's own, which is where a name without a prefix lives too (a prefix
// is matched with its case: "global\" is none). The processes of this machine all run in
// one session that is not the global one, so a global name is another
// object than the same name without the prefix. A backslash anywhere else
// separates namespaces that do not exist: such a name fails with
// ERROR_PATH_NOT_FOUND, as a name through an unknown namespace does.
bool ObjectName(const std::wstring &name, std::wstring *object) {
    const std::wstring global = L"Global\\";
    const std::wstring local = L"Local\\";
    const bool isGlobal = name.compare(0, global.size(), global) == 0;
    const bool isLocal = !isGlobal && name.compare(0, local.size(), local) == 0;
    const size_t rest = isGlobal ? global.size() : isLocal ? local.size() : 0;
    if (name.find(L'\\', rest) != std::wstring::npos) return kvp::Fail(ERROR_PATH_NOT_FOUND, false);
    // A global name keeps its prefix, which tells it from the same name in
    // the session in the machine's file of the name.
    *object = isLocal ? name.substr(rest) : name;
    return true;
}

// A host file name holds at most 255 bytes: "mutex-" and six digits for each
// character of a name of up to 41 characters.
constexpr size_t kNameLimitForDigits = (255 - 6) / 6;

std::string FileNameOf(const std::wstring &name) {
    char digits[24];
    std::string file = "mutex-";
    if (name.size() <= kNameLimitForDigits) {
        for (wchar_t c : name) {
            std::snprintf(digits, sizeof digits, "%06x", static_cast<unsigned>(c) & 0xFFFFFFu);
            file += digits;
        }
        return file;
    }
    // Long names by a hash of the whole and their length.
    uint64_t hash = 1469598103934665603ull;
    for (wchar_t c : name) {
        hash ^= static_cast<uint32_t>(c);
        hash *= 1099511628211ull;
    }
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return file + "h" + digits + "-" + std::to_string(name.size());
}

// The machine's file of a name; -1 with the last error set when there is
// none (and create is false) or it cannot be made.
int OpenNameFile(const std::wstring &name, bool create) {
    const std::string folder = kvp::MachineRoot() + "/objects";
    if (create) mkdir(folder.c_str(), 0777);
    const std::string path = folder + "/" + FileNameOf(name);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0) SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : kvp::ErrnoToWin32(errno));
    return fd;
}

// ---------------------------------------------------------------------------
// The mutexes each thread owns, abandoned when the thread ends.

void Abandon(MutexState &mutex) {
    std::lock_guard<std::mutex> guard(mutex.lock);
    if (mutex.owner == 0) return;
    mutex.owner = 0;
    mutex.count = 0;
    // The taken mark stays: the next owner, in any process, is told.
    if (mutex.fd >= 0) {
        HostLock(mutex.fd, kOwnerByte, F_UNLCK);
    } else {
        mutex.abandoned = true;
    }
    mutex.freed.notify_one();
}

class OwnedMutexes {
public:
    ~OwnedMutexes() {
        t_gone = true;
        for (const std::shared_ptr<MutexState> &mutex : owned_) Abandon(*mutex);
    }
    static void Add(const std::shared_ptr<MutexState> &mutex);
    static void Remove(const MutexState *mutex);

private:
    std::vector<std::shared_ptr<MutexState>> owned_;
    static thread_local bool t_gone;
};

thread_local bool OwnedMutexes::t_gone = false;
thread_local OwnedMutexes t_owned;

void OwnedMutexes::Add(const std::shared_ptr<MutexState> &mutex) {
    if (!t_gone) t_owned.owned_.push_back(mutex);
}

void OwnedMutexes::Remove(const MutexState *mutex) {
    if (t_gone) return;
    auto &owned = t_owned.owned_;
    owned.erase(std::remove_if(owned.begin(), owned.end(),
                               [mutex](const std::shared_ptr<MutexState> &held) { return held.get() == mutex; }),
                owned.end());
}

// Takes the mutex for the calling thread within the wait.
DWORD Take(const std::shared_ptr<MutexState> &mutex, DWORD milliseconds) {
    const DWORD me = GetCurrentThreadId();
    const bool forever = milliseconds == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    std::unique_lock<std::mutex> guard(mutex->lock);
    if (mutex->owner == me) {
        if (mutex->count == std::numeric_limits<LONG>::max()) return kvp::Fail(ERROR_NOT_ENOUGH_MEMORY, WAIT_FAILED);
        ++mutex->count;
        return WAIT_OBJECT_0;
    }
    auto isFree = [&mutex] { return mutex->owner == 0; };
    if (forever) {
        mutex->freed.wait(guard, isFree);
    } else if (!mutex->freed.wait_until(guard, deadline, isFree)) {
        return WAIT_TIMEOUT;
    }
    // This thread has it among the threads of its process; a named mutex
    // must still be won from the other processes.
    mutex->owner = me;
    bool abandoned = false;
    if (mutex->fd < 0) {
        abandoned = mutex->abandoned;
        mutex->abandoned = false;
    } else {
        guard.unlock();
        auto pause = std::chrono::microseconds(50);
        while (!HostLock(mutex->fd, kOwnerByte, F_WRLCK)) {
            if (!forever && Clock::now() >= deadline) {
                guard.lock();
                mutex->owner = 0;
                mutex->freed.notify_one();
                return WAIT_TIMEOUT;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(2000));
        }
        abandoned = TakenMarkWasLeft(mutex->fd);
        PutTakenMark(mutex->fd, true);
        guard.lock();
    }
    mutex->count = 1;
    OwnedMutexes::Add(mutex);
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

std::shared_ptr<MutexState> LookupMutex(HANDLE handle) {
    auto object = kvp::Lookup<MutexHandle>(handle, kvp::HandleKind::Mutex);
    return object ? object->state : nullptr;
}

bool CloseMutex(HANDLE handle) {
    if (kvp::UnregisterHandle(handle, kvp::HandleKind::Mutex)) return true;
    return kvp::Fail(ERROR_INVALID_HANDLE, false);
}

const bool g_mutexCloserRegistered = (kvp::RegisterCloser(kvp::HandleKind::Mutex, CloseMutex), true);

HANDLE HandleTo(std::shared_ptr<MutexState> mutex) {
    HANDLE handle = kvp::RegisterHandle(std::make_shared<MutexHandle>(std::move(mutex)));
    if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return handle;
}

}  // namespace

namespace kvp {

DWORD WaitForMutex(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<MutexState> mutex = LookupMutex(handle);
    if (!mutex) return kvp::Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    return Take(mutex, milliseconds);
}

bool IsMutexHandle(HANDLE handle) { return LookupMutex(handle) != nullptr; }

}  // namespace kvp

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) try {
    KVP_ENTRY(CreateMutexW);
    if (lpName == nullptr || *lpName == L'\0') {
        auto mutex = std::make_shared<MutexState>();
        if (bInitialOwner) {
            mutex->owner = GetCurrentThreadId();
            mutex->count = 1;
            OwnedMutexes::Add(mutex);
        }
        HANDLE handle = HandleTo(mutex);
        if (handle != nullptr) SetLastError(ERROR_SUCCESS);
        return handle;
    }
    std::wstring name;
    if (!ObjectName(lpName, &name)) return nullptr;
    std::shared_ptr<MutexState> mutex;
    bool existed = false;
    {
        Names &names = KnownNames();
        kvp::SharingGate gate;
        std::lock_guard<std::mutex> guard(names.lock);
        mutex = names.known[name].lock();
        existed = mutex != nullptr;
        if (!existed) {
            int fd = OpenNameFile(name, true);
            if (fd < 0) return nullptr;
            mutex = std::make_shared<MutexState>();
            mutex->name = name;
            mutex->fd = fd;
            existed = HeldByAnotherProcess(fd, kPresenceByte);
            HostLock(fd, kPresenceByte, F_RDLCK);
            // A name that no process had is a new mutex: a mark left by a
            // process that ended with it is no message for this one.
            if (!existed) PutTakenMark(fd, false);
            names.known[name] = mutex;
        }
    }
    // The first owner of a new mutex may be its maker; a mutex that
    // existed is not taken.
    if (bInitialOwner && !existed && Take(mutex, INFINITE) == WAIT_FAILED) return nullptr;
    HANDLE handle = HandleTo(mutex);
    if (handle != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
} catch (...) {
    return kvp::CaughtLastError(nullptr);
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) try {
    KVP_ENTRY(OpenMutexW);
    if (lpName == nullptr || *lpName == L'\0') return kvp::Fail(ERROR_INVALID_PARAMETER, nullptr);
    std::wstring name;
    if (!ObjectName(lpName, &name)) return nullptr;
    std::shared_ptr<MutexState> mutex;
    {
        Names &names = KnownNames();
        kvp::SharingGate gate;
        std::lock_guard<std::mutex> guard(names.lock);
        mutex = names.known[name].lock();
        if (!mutex) {
            int fd = OpenNameFile(name, false);
            if (fd < 0) return nullptr;
            mutex = std::make_shared<MutexState>();
            mutex->name = name;
            mutex->fd = fd;
            if (!HeldByAnotherProcess(fd, kPresenceByte)) return kvp::Fail(ERROR_FILE_NOT_FOUND, nullptr);
            HostLock(fd, kPresenceByte, F_RDLCK);
            names.known[name] = mutex;
        }
    }
    return HandleTo(mutex);
} catch (...) {
    return kvp::CaughtLastError(nullptr);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) try {
    KVP_ENTRY(ReleaseMutex);
    std::shared_ptr<MutexState> mutex = LookupMutex(hMutex);
    if (!mutex) return kvp::Fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> guard(mutex->lock);
    if (mutex->owner != GetCurrentThreadId() || mutex->count == 0) return kvp::Fail(ERROR_NOT_OWNER, FALSE);
    if (--mutex->count > 0) return TRUE;
    if (mutex->fd >= 0) {
        PutTakenMark(mutex->fd, false);
        HostLock(mutex->fd, kOwnerByte, F_UNLCK);
    }
    mutex->owner = 0;
    OwnedMutexes::Remove(mutex.get());
    mutex->freed.notify_one();
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}
