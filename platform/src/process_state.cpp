// The state of a Windows process: the last error, clocks, ids, the
// environment block and critical sections.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../win32.h"
#include "environment.h"
#include "entry.h"
#include "layer_controls.h"
#include "machine.h"
#include "text.h"

extern char **environ;

// ---------------------------------------------------------------------------
// The last error belongs to the thread.

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// ---------------------------------------------------------------------------
// Clocks. The tick count is the coarse monotonic clock in milliseconds plus
// the test clock, which tests advance instead of sleeping. Windows' tick
// count is a counter the system timer updates (10 to 16 ms apart), read
// without asking for the time; the coarse clock is Linux's counterpart (the
// time of the last timer tick, a few milliseconds apart), read in a few
// nanoseconds where the precise clock costs several times that. The tick
// count is read before every disabled record, so its cost is theirs. The
// performance counter keeps the precise clock.

namespace {

std::atomic<ULONGLONG> g_tickOffset{0};

// The coarse clock is read through the kernel's own entry point in the vDSO
// where it has one: the C library's clock_gettime reaches the same code
// after a call and tests of its own, which cost more than the read itself.
// The first read finds the entry point and keeps it for every later one;
// threads that race there all find the same one. A kernel without the entry
// point is read through the C library.
using ClockRead = int (*)(clockid_t, timespec *);

int ReadThroughTheLibrary(clockid_t clock, timespec *time) { return clock_gettime(clock, time); }

int FindTheClockAndRead(clockid_t clock, timespec *time);
std::atomic<ClockRead> g_readClock{&FindTheClockAndRead};

int FindTheClockAndRead(clockid_t clock, timespec *time) {
    ClockRead read = &ReadThroughTheLibrary;
    if (void *vdso = dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        if (void *entry = dlsym(vdso, "__vdso_clock_gettime")) read = reinterpret_cast<ClockRead>(entry);
        // The vDSO stays mapped for the process's life; this only drops the
        // count that the lookup took.
        dlclose(vdso);
    }
    timespec probe{};
    if (read(CLOCK_MONOTONIC_COARSE, &probe) != 0) read = &ReadThroughTheLibrary;
    g_readClock.store(read, std::memory_order_relaxed);
    return read(clock, time);
}

ULONGLONG CoarseMonotonicMilliseconds() {
    timespec now{};
    g_readClock.load(std::memory_order_relaxed)(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000ull + static_cast<ULONGLONG>(now.tv_nsec) / 1000000ull;
}

ULONGLONG MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000000000ull + static_cast<ULONGLONG>(now.tv_nsec);
}

// The performance counter ticks in 100 ns units, the frequency Windows
// reports on most current machines.
constexpr LONGLONG kPerformanceFrequency = 10000000;

void FillSystemTime(const tm &fields, long milliseconds, LPSYSTEMTIME out) {
    out->wYear = static_cast<WORD>(fields.tm_year + 1900);
    out->wMonth = static_cast<WORD>(fields.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(fields.tm_wday);  // 0 = Sunday, as on Windows
    out->wDay = static_cast<WORD>(fields.tm_mday);
    out->wHour = static_cast<WORD>(fields.tm_hour);
    out->wMinute = static_cast<WORD>(fields.tm_min);
    out->wSecond = static_cast<WORD>(fields.tm_sec);
    out->wMilliseconds = static_cast<WORD>(milliseconds);
}

}  // namespace

namespace kvp {
void AdvanceTickCount(ULONGLONG milliseconds) { g_tickOffset.fetch_add(milliseconds, std::memory_order_relaxed); }
}  // namespace kvp

ULONGLONG WINAPI GetTickCount64(void) {
    return CoarseMonotonicMilliseconds() + g_tickOffset.load(std::memory_order_relaxed);
}

// Wraps after 49.7 days, as on Windows.
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount) try {
    KVP_ENTRY(QueryPerformanceCounter);
    if (lpPerformanceCount == nullptr) return kvp::Fail(ERROR_NOACCESS, FALSE);
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(MonotonicNanoseconds() / 100ull);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency) try {
    KVP_ENTRY(QueryPerformanceFrequency);
    if (lpFrequency == nullptr) return kvp::Fail(ERROR_NOACCESS, FALSE);
    lpFrequency->QuadPart = kPerformanceFrequency;
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    if (lpSystemTime == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm fields{};
    gmtime_r(&now.tv_sec, &fields);
    FillSystemTime(fields, now.tv_nsec / 1000000, lpSystemTime);
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    if (lpSystemTime == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm fields{};
    localtime_r(&now.tv_sec, &fields);
    FillSystemTime(fields, now.tv_nsec / 1000000, lpSystemTime);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) pause();
    }
    timespec wait{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {}
}

// ---------------------------------------------------------------------------
// Ids.

namespace {

// The thread's id, asked of the kernel once per thread: critical sections
// ask for it on every enter and leave, inside the lock. The process's id,
// asked once per process: every event reported carries it. A child made by
// fork() runs on the forking thread's copies, so the child forgets both.
thread_local DWORD t_threadId = 0;
std::atomic<DWORD> g_processId{0};

void ForgetIdsInChild() {
    t_threadId = 0;
    g_processId.store(0, std::memory_order_relaxed);
}

[[maybe_unused]] const bool g_idsForkHandler = pthread_atfork(nullptr, nullptr, ForgetIdsInChild) == 0;

}  // namespace

DWORD WINAPI GetCurrentThreadId(void) {
    if (t_threadId == 0) t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
    return t_threadId;
}
DWORD WINAPI GetCurrentProcessId(void) {
    DWORD id = g_processId.load(std::memory_order_relaxed);
    if (id == 0) {
        id = static_cast<DWORD>(getpid());
        g_processId.store(id, std::memory_order_relaxed);
    }
    return id;
}

// The machine's NetBIOS name, the one its spooler and event log answer to.
// nSize counts characters: on success the name's length; when the buffer
// is too small ERROR_BUFFER_OVERFLOW and the size needed, terminator
// included.
BOOL WINAPI GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) try {
    KVP_ENTRY(GetComputerNameW);
    if (nSize == nullptr) return kvp::Fail(ERROR_INVALID_PARAMETER, FALSE);
    const std::wstring name = kvp::kComputerName;
    if (lpBuffer == nullptr || *nSize < name.size() + 1) {
        *nSize = static_cast<DWORD>(name.size() + 1);
        return kvp::Fail(ERROR_BUFFER_OVERFLOW, FALSE);
    }
    kvp::CopyOut(name, lpBuffer, *nSize);
    *nSize = static_cast<DWORD>(name.size());
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

// ---------------------------------------------------------------------------
// The environment block: the process's own Windows variables. Seeded from
// the host environment at first use, but the Windows PATH is kept apart from
// the host's: it starts as the Windows search path of a fresh process.

namespace {

constexpr const wchar_t *kInitialPath = L"C:\\Windows\\System32;C:\\Windows";

struct EnvironmentState {
    std::mutex lock;
    bool seeded = false;
    std::vector<std::pair<std::wstring, std::wstring>> variables;  // in order of first setting
};

// Never destroyed: modules detached at process exit still read it.
EnvironmentState &Environment() {
    static EnvironmentState *state = new EnvironmentState;
    return *state;
}

using Variables = std::vector<std::pair<std::wstring, std::wstring>>;

Variables::iterator Find(Variables &variables, std::wstring_view name) {
    for (auto it = variables.begin(); it != variables.end(); ++it) {
        if (kvp::IEquals(it->first, name)) return it;
    }
    return variables.end();
}

void SetLocked(Variables &variables, std::wstring_view name, std::wstring_view value) {
    auto found = Find(variables, name);
    if (found != variables.end()) {
        found->second.assign(value);
        return;
    }
    variables.emplace_back(std::wstring(name), std::wstring(value));
}

void SeedLocked(EnvironmentState &state) {
    if (state.seeded) return;
    state.seeded = true;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        std::string_view name = text.substr(0, equals);
        // The host's PATH, and what the parent passed for GetStartupInfoW,
        // are no Windows variables.
        if (name == "PATH" || name == "KV_STARTUP_INFO") continue;
        SetLocked(state.variables, kvp::FromUtf8(name), kvp::FromUtf8(text.substr(equals + 1)));
    }
    SetLocked(state.variables, L"PATH", kInitialPath);
    if (Find(state.variables, L"SystemRoot") == state.variables.end())
        SetLocked(state.variables, L"SystemRoot", L"C:\\Windows");
    if (Find(state.variables, L"windir") == state.variables.end())
        SetLocked(state.variables, L"windir", L"C:\\Windows");
}

}  // namespace

namespace kvp {

std::vector<std::wstring> EnvironmentBlock() {
    EnvironmentState &state = Environment();
    std::lock_guard<std::mutex> guard(state.lock);
    SeedLocked(state);
    std::vector<std::wstring> block;
    block.reserve(state.variables.size());
    for (const auto &[name, value] : state.variables) block.push_back(name + L"=" + value);
    return block;
}

bool GetEnvironmentValue(std::wstring_view name, std::wstring *value) {
    EnvironmentState &state = Environment();
    std::lock_guard<std::mutex> guard(state.lock);
    SeedLocked(state);
    auto found = Find(state.variables, name);
    if (found == state.variables.end()) return false;
    if (value != nullptr) *value = found->second;
    return true;
}

void SetEnvironmentValue(std::wstring_view name, std::wstring_view value) {
    EnvironmentState &state = Environment();
    std::lock_guard<std::mutex> guard(state.lock);
    SeedLocked(state);
    SetLocked(state.variables, name, value);
}

}  // namespace kvp

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) try {
    KVP_ENTRY(GetEnvironmentVariableW);
    if (lpName == nullptr) return kvp::Fail(ERROR_INVALID_PARAMETER, 0);
    std::wstring value;
    if (!kvp::GetEnvironmentValue(lpName, &value)) return kvp::Fail(ERROR_ENVVAR_NOT_FOUND, 0);
    // Too small: the size needed, terminator included, and nothing copied.
    if (lpBuffer == nullptr || nSize < value.size() + 1) return static_cast<DWORD>(value.size() + 1);
    kvp::CopyOut(value, lpBuffer, nSize);
    // An empty value answers 0 like a failure; the last error tells them apart.
    if (value.empty()) SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(value.size());
} catch (...) {
    return kvp::CaughtLastError(0);
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) try {
    KVP_ENTRY(SetEnvironmentVariableW);
    // A name may begin with "=" (the per-drive folders do) but hold none after.
    if (lpName == nullptr || *lpName == L'\0' || std::wcschr(lpName + 1, L'=') != nullptr) {
        return kvp::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    EnvironmentState &state = Environment();
    std::lock_guard<std::mutex> guard(state.lock);
    SeedLocked(state);
    if (lpValue == nullptr) {
        auto found = Find(state.variables, lpName);
        if (found != state.variables.end()) state.variables.erase(found);
        return TRUE;
    }
    SetLocked(state.variables, lpName, lpValue);
    return TRUE;
} catch (...) {
    return kvp::CaughtLastError(FALSE);
}

// ---------------------------------------------------------------------------
// Critical sections: recursive locks that know their owner, as on Windows.

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection == nullptr) return;
    auto *mutex = new pthread_mutex_t;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    lpCriticalSection->Impl = mutex;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = 0;
}

namespace {

// Sections are held for short steps (a table lookup). A thread that finds
// one taken tries again for a moment before it sleeps: going to sleep and
// being woken cost more than such a wait, and a section that changes hands
// through sleeps and wakes makes its threads queue.
constexpr int kTriesBeforeSleeping = 100;

void PauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection == nullptr || lpCriticalSection->Impl == nullptr) return;
    auto *mutex = static_cast<pthread_mutex_t *>(lpCriticalSection->Impl);
    bool held = false;
    for (int tries = 0; tries < kTriesBeforeSleeping && !held; ++tries) {
        held = pthread_mutex_trylock(mutex) == 0;
        if (!held) PauseBriefly();
    }
    if (!held) pthread_mutex_lock(mutex);
    lpCriticalSection->OwningThread = GetCurrentThreadId();
    ++lpCriticalSection->RecursionCount;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection == nullptr || lpCriticalSection->Impl == nullptr) return;
    // Only the owner may leave; anyone else's leave would corrupt the lock.
    if (lpCriticalSection->RecursionCount <= 0 || lpCriticalSection->OwningThread != GetCurrentThreadId()) return;
    if (--lpCriticalSection->RecursionCount == 0) lpCriticalSection->OwningThread = 0;
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(lpCriticalSection->Impl));
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection == nullptr || lpCriticalSection->Impl == nullptr) return;
    auto *mutex = static_cast<pthread_mutex_t *>(lpCriticalSection->Impl);
    pthread_mutex_destroy(mutex);
    delete mutex;
    lpCriticalSection->Impl = nullptr;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = 0;
}
