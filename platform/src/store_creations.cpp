// Marks of objects in the making, and whether the process that set one is
// gone.
#include "store_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kvp::store {

namespace {

// When a process started (clock ticks after boot, /proc/<pid>/stat field
// 22), which tells a process from a later one that got its id; 0 when there
// is no such process.
int64_t ProcessStart(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char text[1024];
    ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    if (got <= 0) return 0;
    text[got] = '\0';
    // The command name (field 2) is in parentheses and may hold anything.
    const char *field = std::strrchr(text, ')');
    if (field == nullptr) return 0;
    // Field 3 (the state) follows; a zombie is gone for this purpose.
    if (field[1] == ' ' && field[2] == 'Z') return 0;
    for (int number = 2; number < 22 && field != nullptr; ++number) field = std::strchr(field + 1, ' ');
    return field != nullptr ? std::strtoll(field + 1, nullptr, 10) : 0;
}

}  // namespace

DWORD BeginCreation(std::wstring_view what) {
    return Write([&](Connection &connection) -> DWORD {
        pid_t self = getpid();
        Statement insert(connection, kInsertCreation);
        insert.Bind(1, Folded(what)).Bind(2, static_cast<int64_t>(self));
        return insert.Bind(3, ProcessStart(self)).Run();
    });
}

DWORD EndCreation(std::wstring_view what) {
    return Write(
        [&](Connection &connection) { return Statement(connection, kDeleteCreation).Bind(1, Folded(what)).Run(); });
}

DWORD CreationCutShort(std::wstring_view what, bool *cutShort) {
    // The mark is read through the cache (there is seldom one); whether its
    // process still lives is asked every time.
    CachedAnswer own;
    const CachedAnswer &answer = CachedRead('c', kNoKey, what, &own, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) -> DWORD {
            Statement row(connection, kFindCreation);
            int rc = row.Bind(1, Folded(what)).Step();
            read->exists = rc == SQLITE_ROW;
            if (rc == SQLITE_DONE) return ERROR_SUCCESS;
            if (rc != SQLITE_ROW) return row.Error();
            read->key = row.Int(0);     // the process id
            read->number = row.Int(1);  // when it started
            return ERROR_SUCCESS;
        });
    });
    if (answer.error != ERROR_SUCCESS) return answer.error;
    *cutShort = false;
    if (!answer.exists) return ERROR_SUCCESS;
    int64_t started = ProcessStart(static_cast<pid_t>(answer.key));
    *cutShort = started == 0 || started != answer.number;
    return ERROR_SUCCESS;
}

}  // namespace kvp::store
