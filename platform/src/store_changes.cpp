// The machine's change counters: a small file beside the database that
// every process maps, telling the read caches (store_cache.cpp) whether any
// process has written since an answer was read.
#include "store_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "machine.h"

namespace kvp::store {

std::atomic<ChangeCounters *> g_counters{nullptr};

// Who is counted in: every process holds a shared lock (flock) on the
// counters' file through `g_writerLock` for as long as one of its writes is
// counted in progress, and the kernel drops that lock when the process dies.
// `g_probeLock` is a second open of the same file: when the exclusive lock
// can be taken through it, no living process is counted in, so whatever the
// in-progress count still says was left by dead writers and is cleared.
// Each is an open file description of its own, so the two locks of one
// process exclude each other as those of two processes do.
int g_writerLock = -1;
std::mutex g_probeMutex;  // one probe at a time on the process's description

int Flock(int file, int operation) {
    int rc;
    do rc = flock(file, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

namespace {

int g_probeLock = -1;

int OpenCountersFile(const std::string &path) { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }

std::string CountersPath() { return MachineRoot() + "/store.db-changes"; }

}  // namespace

DWORD MapChangeCounters() {
    if (g_counters.load(std::memory_order_acquire) != nullptr) return ERROR_SUCCESS;
    std::string path = CountersPath();
    int file = OpenCountersFile(path);
    if (file < 0) return errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    struct stat status = {};
    bool sized = fstat(file, &status) == 0 && (status.st_size >= static_cast<off_t>(sizeof(ChangeCounters)) ||
                                               ftruncate(file, static_cast<off_t>(sizeof(ChangeCounters))) == 0);
    void *mapped = sized ? mmap(nullptr, sizeof(ChangeCounters), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0)
                         : MAP_FAILED;
    int probe = mapped != MAP_FAILED ? OpenCountersFile(path) : -1;
    if (probe < 0) {
        if (mapped != MAP_FAILED) munmap(mapped, sizeof(ChangeCounters));
        close(file);
        return ERROR_CANTOPEN;
    }
    g_writerLock = file;
    g_probeLock = probe;
    g_counters.store(static_cast<ChangeCounters *>(mapped), std::memory_order_release);
    return ERROR_SUCCESS;
}

void ReopenCounterLocksInChild() {
    if (g_writerLock < 0) return;
    close(g_writerLock);
    close(g_probeLock);
    g_writerLock = OpenCountersFile(CountersPath());
    g_probeLock = OpenCountersFile(CountersPath());
}

void ClearDeadWriters(ChangeCounters *counters) {
    std::lock_guard<std::mutex> hold(g_probeMutex);
    if (g_probeLock < 0 || Flock(g_probeLock, LOCK_EX | LOCK_NB) != 0) return;
    if (counters->writesInProgress.load(std::memory_order_seq_cst) != 0) {
        counters->writesFinished.fetch_add(1, std::memory_order_seq_cst);
        counters->writesInProgress.store(0, std::memory_order_seq_cst);
    }
    Flock(g_probeLock, LOCK_UN);
}

}  // namespace kvp::store
