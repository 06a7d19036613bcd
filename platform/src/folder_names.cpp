// The names of host folders, kept per process.
//
// Windows names are case-insensitive, host names are not: a name that is
// not there as written must be looked for in every spelling, which means
// reading the folder. A deployment that writes n new files into one folder
// would read it n times. Instead, each folder read once is kept as the
// folded forms of its names, and kept true by the kernel's notifications
// (inotify) of every entry made, removed or renamed in it, by any process:
// the notification of a change is queued before the call that made it
// returns, and every question first takes in what is queued. So an answer
// from here is never older than one read from the folder at that moment.
//
// Whenever the notifications cannot vouch for a folder (they could not be
// set up, the queue overflowed, the folder was removed, moved or replaced),
// its names are forgotten and the caller reads the folder as before.
#include "folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "text.h"

namespace kvp {

namespace {

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;
// More folders than a deployment touches; past it everything starts afresh.
constexpr size_t kMostFolders = 256;

struct Listing {
    dev_t device = 0;
    ino_t inode = 0;
    // Folded name -> the names that fold to it, in byte order.
    std::unordered_map<std::wstring, std::set<std::string>> names;
};

struct FolderNames {
    std::mutex lock;
    int notify = -1;  // the inotify instance; -1 when there is none
    std::unordered_map<int, Listing> byWatch;
    std::unordered_map<std::string, int> watchOf;  // host folder -> its watch
};

// Never destroyed: paths are mapped while the process exits.
FolderNames &State() {
    static FolderNames *state = new FolderNames;
    return *state;
}

std::wstring FoldedName(std::string_view name) { return FoldCase(FromUtf8(name)); }

void ForgetAll(FolderNames &state) {
    if (state.notify >= 0) close(state.notify);  // removes every watch
    state.notify = -1;
    state.byWatch.clear();
    state.watchOf.clear();
}

void ForgetWatch(FolderNames &state, int watch, bool removeWatch) {
    if (state.byWatch.erase(watch) == 0) return;
    for (auto it = state.watchOf.begin(); it != state.watchOf.end();) {
        it = it->second == watch ? state.watchOf.erase(it) : std::next(it);
    }
    if (removeWatch) inotify_rm_watch(state.notify, watch);
}

void Apply(FolderNames &state, const inotify_event &event) {
    auto found = state.byWatch.find(event.wd);
    if (found == state.byWatch.end()) return;
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        ForgetWatch(state, event.wd, (event.mask & IN_IGNORED) == 0);
        return;
    }
    if (event.len == 0) return;
    std::string name(event.name);
    std::wstring folded = FoldedName(name);
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) found->second.names[folded].insert(name);
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        auto spellings = found->second.names.find(folded);
        if (spellings == found->second.names.end()) return;
        spellings->second.erase(name);
        if (spellings->second.empty()) found->second.names.erase(spellings);
    }
}

// The most one notification takes: its header and a name of NAME_MAX bytes
// with its terminator, padded to the header's alignment.
constexpr size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1 + alignof(inotify_event);

// Takes in every notification queued so far. False when they were lost
// (then nothing is kept any more).
bool TakeNotifications(FolderNames &state) {
    alignas(inotify_event) char buffer[16 * 1024];
    static_assert(sizeof(buffer) > 2 * kLargestEvent);
    for (;;) {
        ssize_t got = read(state.notify, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return true;
        if (got <= 0) {
            ForgetAll(state);
            return false;
        }
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & IN_Q_OVERFLOW) {
                ForgetAll(state);
                return false;
            }
            Apply(state, *event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        // A read hands out queued notifications until the next would not
        // fit: one that left room for the largest emptied the queue, as a
        // read that finds nothing would have said.
        if (static_cast<size_t>(got) + kLargestEvent <= sizeof(buffer)) return true;
    }
}

// Starts keeping `folder`: the watch first, then the names, so that no
// change falls between the two (a change seen in both is applied twice,
// which leaves the same names). Null when the folder cannot be kept.
Listing *Keep(FolderNames &state, const std::string &folder) {
    if (state.byWatch.size() >= kMostFolders) ForgetAll(state);
    if (state.notify < 0) state.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state.notify < 0) return nullptr;

    int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    std::unique_ptr<DIR, int (*)(DIR *)> directory(fdopendir(descriptor), closedir);
    if (directory == nullptr) {
        close(descriptor);
        return nullptr;
    }
    struct stat opened {};
    int watch = fstat(descriptor, &opened) == 0 ? inotify_add_watch(state.notify, folder.c_str(), kFolderEvents) : -1;
    struct stat watched {};
    // The watch must be on the folder that is read: the path may have been
    // given to another folder in between.
    if (watch < 0 || stat(folder.c_str(), &watched) != 0 || watched.st_dev != opened.st_dev ||
        watched.st_ino != opened.st_ino) {
        return nullptr;
    }
    // The same folder under a second path shares its watch and its names.
    state.watchOf[folder] = watch;
    auto [listing, made] = state.byWatch.try_emplace(watch);
    if (made) {
        listing->second.device = opened.st_dev;
        listing->second.inode = opened.st_ino;
        while (const dirent *entry = readdir(directory.get())) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            listing->second.names[FoldedName(name)].emplace(name);
        }
    }
    directory.reset();
    if (!TakeNotifications(state)) return nullptr;
    auto kept = state.byWatch.find(watch);
    return kept == state.byWatch.end() ? nullptr : &kept->second;
}

// The kept names of `folder`, taking it up when it is not kept yet. Null
// when it cannot be kept.
Listing *NamesOf(FolderNames &state, const std::string &folder) {
    if (state.notify >= 0 && !TakeNotifications(state)) return nullptr;
    struct stat now {};
    if (stat(folder.c_str(), &now) != 0) return nullptr;
    auto kept = state.watchOf.find(folder);
    if (kept != state.watchOf.end()) {
        Listing &listing = state.byWatch.at(kept->second);
        if (listing.device == now.st_dev && listing.inode == now.st_ino) return &listing;
        // The path names another folder now (a folder above it was moved).
        ForgetWatch(state, kept->second, true);
    }
    return Keep(state, folder);
}

// A child made by fork() shares the parent's instance: reading it there
// would take the parent's notifications. The child starts without one.
void LockBeforeFork() { State().lock.lock(); }
void UnlockAfterFork() { State().lock.unlock(); }
void ForgetInChild() {
    ForgetAll(State());
    State().lock.unlock();
}

}  // namespace

bool FindCaseVariant(const std::string &folder, std::wstring_view component, std::string *name) {
    static std::once_flag forkHandlers;
    std::call_once(forkHandlers, [] { pthread_atfork(LockBeforeFork, UnlockAfterFork, ForgetInChild); });
    FolderNames &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    try {
        Listing *listing = NamesOf(state, folder);
        if (listing == nullptr) return false;
        auto spellings = listing->names.find(FoldCase(component));
        name->clear();
        if (spellings != listing->names.end() && !spellings->second.empty()) {
            // The name as written when the folder holds it, as a look at it
            // would have found.
            const std::string exact = ToUtf8(component);
            *name = spellings->second.count(exact) != 0 ? exact : *spellings->second.begin();
        }
        return true;
    } catch (...) {
        // A folder half read or a change half taken in (for want of memory)
        // would leave names that are not the folder's: none are kept.
        ForgetAll(state);
        throw;
    }
}

bool KeepsNamesOf(const std::string &folder) {
    FolderNames &state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.watchOf.count(folder) != 0;
}

}  // namespace kvp
