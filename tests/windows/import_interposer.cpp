#include "import_interposer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>

namespace kvwin {

namespace {

// What a successful call does to the handles the module holds.
enum class HandleUse {
    None,
    OpensResult,   // the returned value is the new handle
    OpensOutArg,   // the argument at `arg` points to where the new handle is written
    OpensProcess,  // the argument at `arg` is a PROCESS_INFORMATION: a process and a thread
    ClosesArg,     // the argument at `arg` is the handle closed
    LoadsModule,   // the returned value is a module reference
    FreesModule,   // the argument at `arg` is the module reference given back
};

// Every interposed function: its DLL, name, failure form, what it does to
// handles, the argument that handle use looks at, and the kind of handle.
// The functions of this list that the dispatcher does not import today are
// the neighbours of those it does (the same families of calls), so that a
// new call of the product is interposed without a change here.
#define KV_INTERPOSED_FUNCTIONS(X)                                                  \
    X("ADVAPI32.dll", RegCloseKey, Status, ClosesArg, 0, "key")                     \
    X("ADVAPI32.dll", RegCreateKeyExW, Status, OpensOutArg, 7, "key")               \
    X("ADVAPI32.dll", RegDeleteKeyW, Status, None, 0, "")                           \
    X("ADVAPI32.dll", RegDeleteValueW, Status, None, 0, "")                         \
    X("ADVAPI32.dll", RegEnumKeyExW, Status, None, 0, "")                           \
    X("ADVAPI32.dll", RegEnumValueW, Status, None, 0, "")                           \
    X("ADVAPI32.dll", RegOpenKeyW, Status, OpensOutArg, 2, "key")                   \
    X("ADVAPI32.dll", RegOpenKeyExW, Status, OpensOutArg, 4, "key")                 \
    X("ADVAPI32.dll", RegQueryValueExW, Status, None, 0, "")                        \
    X("ADVAPI32.dll", RegSetValueExW, Status, None, 0, "")                          \
    X("ADVAPI32.dll", RegisterEventSourceW, Null, OpensResult, 0, "event source")   \
    X("ADVAPI32.dll", DeregisterEventSource, Bool, ClosesArg, 0, "event source")    \
    X("ADVAPI32.dll", ReportEventW, Bool, None, 0, "")                              \
    X("KERNEL32.dll", CloseHandle, Bool, ClosesArg, 0, "")                          \
    X("KERNEL32.dll", CopyFileW, Bool, None, 0, "")                                 \
    X("KERNEL32.dll", CreateDirectoryW, Bool, None, 0, "")                          \
    X("KERNEL32.dll", CreateFileW, InvalidHandle, OpensResult, 0, "file")           \
    X("KERNEL32.dll", CreateMutexW, Null, OpensResult, 0, "mutex")                  \
    X("KERNEL32.dll", ReleaseMutex, Bool, None, 0, "")                              \
    X("KERNEL32.dll", CreateProcessW, Bool, OpensProcess, 9, "")                    \
    X("KERNEL32.dll", DeleteFileW, Bool, None, 0, "")                               \
    X("KERNEL32.dll", FindFirstFileW, InvalidHandle, OpensResult, 0, "file search") \
    X("KERNEL32.dll", FindNextFileW, Bool, None, 0, "")                             \
    X("KERNEL32.dll", FindClose, Bool, ClosesArg, 0, "file search")                 \
    X("KERNEL32.dll", FlushFileBuffers, Bool, None, 0, "")                          \
    X("KERNEL32.dll", FlsAlloc, AllOnes, None, 0, "")                               \
    X("KERNEL32.dll", FlsGetValue, CannotFail, None, 0, "")                         \
    X("KERNEL32.dll", FlsSetValue, Bool, None, 0, "")                               \
    X("KERNEL32.dll", FlsFree, Bool, None, 0, "")                                   \
    X("KERNEL32.dll", GetFinalPathNameByHandleW, Zero, None, 0, "")                 \
    X("KERNEL32.dll", OpenMutexW, Null, OpensResult, 0, "mutex")                    \
    X("KERNEL32.dll", FreeLibrary, Bool, FreesModule, 0, "")                        \
    X("KERNEL32.dll", GetEnvironmentVariableW, Zero, None, 0, "")                   \
    X("KERNEL32.dll", GetExitCodeProcess, Bool, None, 0, "")                        \
    X("KERNEL32.dll", GetFileAttributesW, AllOnes, None, 0, "")                     \
    X("KERNEL32.dll", GetFileInformationByHandle, Bool, None, 0, "")                \
    X("KERNEL32.dll", GetFileSize, AllOnes, None, 0, "")                            \
    X("KERNEL32.dll", GetFileSizeEx, Bool, None, 0, "")                             \
    X("KERNEL32.dll", GetFullPathNameW, Zero, None, 0, "")                          \
    X("KERNEL32.dll", GetModuleFileNameW, Zero, None, 0, "")                        \
    X("KERNEL32.dll", GetPrivateProfileStringW, EmptyProfileValue, None, 0, "")     \
    X("KERNEL32.dll", GetProcAddress, Null, None, 0, "")                            \
    X("KERNEL32.dll", GetSystemDirectoryW, Zero, None, 0, "")                       \
    X("KERNEL32.dll", GetTickCount64, CannotFail, None, 0, "")                      \
    X("KERNEL32.dll", GetWindowsDirectoryW, Zero, None, 0, "")                      \
    X("KERNEL32.dll", LoadLibraryW, Null, LoadsModule, 0, "")                       \
    X("KERNEL32.dll", LoadLibraryExW, Null, LoadsModule, 0, "")                     \
    X("KERNEL32.dll", LockFileEx, Bool, None, 0, "")                                \
    X("KERNEL32.dll", UnlockFileEx, Bool, None, 0, "")                              \
    X("KERNEL32.dll", MoveFileExW, Bool, None, 0, "")                               \
    X("KERNEL32.dll", OutputDebugStringW, CannotFail, None, 0, "")                  \
    X("KERNEL32.dll", ReadFile, Bool, None, 0, "")                                  \
    X("KERNEL32.dll", SetEndOfFile, Bool, None, 0, "")                              \
    X("KERNEL32.dll", SetEnvironmentVariableW, Bool, None, 0, "")                   \
    X("KERNEL32.dll", SetFilePointer, AllOnes, None, 0, "")                         \
    X("KERNEL32.dll", SetFilePointerEx, Bool, None, 0, "")                          \
    X("KERNEL32.dll", WaitForSingleObject, WaitFailed, None, 0, "")                 \
    X("KERNEL32.dll", WriteFile, Bool, None, 0, "")                                 \
    X("SETUPAPI.dll", SetupIterateCabinetW, Bool, None, 0, "")                      \
    X("SHELL32.dll", SHCreateDirectoryExW, Status, None, 0, "")                     \
    X("SHELL32.dll", SHGetSpecialFolderPathW, Bool, None, 0, "")                    \
    X("WINSPOOL.DRV", ClosePrinter, Bool, ClosesArg, 0, "printer")                  \
    X("WINSPOOL.DRV", GetPrinterDataW, Status, None, 0, "")                         \
    X("WINSPOOL.DRV", GetPrinterDriverDirectoryW, Bool, None, 0, "")                \
    X("WINSPOOL.DRV", GetPrinterDriverW, Bool, None, 0, "")                         \
    X("WINSPOOL.DRV", GetPrinterW, Bool, None, 0, "")                               \
    X("WINSPOOL.DRV", OpenPrinterW, Bool, OpensOutArg, 1, "printer")                \
    X("WINSPOOL.DRV", SetPrinterDataW, Status, None, 0, "")

enum FunctionIndex : size_t {
#define KV_INDEX(dll, name, form, use, arg, kind) k_##name,
    KV_INTERPOSED_FUNCTIONS(KV_INDEX)
#undef KV_INDEX
        kFunctionCount
};

// The KERNEL32 imports of the C and C++ runtime and the thread library that
// the DLL links statically: thread-local storage, locks, events and
// semaphores of its threads, exception unwinding, time and text conversion
// for the runtime's own messages. The product calls none of them; they are
// left to the runtime.
const std::set<std::string> &RuntimeImports() {
    static const std::set<std::string> names = {
        "AddVectoredExceptionHandler",
        "CreateEventA",
        "CreateEventW",
        "CreateSemaphoreA",
        "CreateSemaphoreW",
        "CreateThread",
        "DeleteCriticalSection",
        "DuplicateHandle",
        "EnterCriticalSection",
        "ExitThread",
        "FormatMessageA",
        "FormatMessageW",
        "GetCurrentProcess",
        "GetCurrentProcessId",
        "GetCurrentThread",
        "GetCurrentThreadId",
        "GetExitCodeThread",
        "GetHandleInformation",
        "GetLastError",
        "GetModuleHandleA",
        "GetModuleHandleExW",
        "GetModuleHandleW",
        "GetProcessAffinityMask",
        "GetStartupInfoA",
        "GetSystemInfo",
        "GetSystemTimeAsFileTime",
        "GetThreadContext",
        "GetThreadPriority",
        "GetTickCount",
        "InitializeCriticalSection",
        "InitializeCriticalSectionAndSpinCount",
        "IsDBCSLeadByteEx",
        "IsDebuggerPresent",
        "LeaveCriticalSection",
        "LocalFree",
        "MultiByteToWideChar",
        "OpenProcess",
        "OutputDebugStringA",
        "QueryPerformanceCounter",
        "QueryPerformanceFrequency",
        "RaiseException",
        "ReleaseSemaphore",
        "RemoveVectoredExceptionHandler",
        "ResetEvent",
        "ResumeThread",
        "RtlAddFunctionTable",
        "RtlCaptureContext",
        "RtlLookupFunctionEntry",
        "RtlUnwindEx",
        "RtlVirtualUnwind",
        "SetEvent",
        "SetLastError",
        "SetProcessAffinityMask",
        "SetThreadContext",
        "SetThreadPriority",
        "SetUnhandledExceptionFilter",
        "Sleep",
        "SleepEx",
        "SuspendThread",
        "SwitchToThread",
        "TlsAlloc",
        "TlsFree",
        "TlsGetValue",
        "TlsSetValue",
        "TryEnterCriticalSection",
        "UnhandledExceptionFilter",
        "VirtualProtect",
        "VirtualQuery",
        "WaitForMultipleObjects",
        "WideCharToMultiByte",
        "__C_specific_handler",
    };
    return names;
}

// The Windows API DLLs whose imports are listed; any other DLL but the C
// runtime's is listed too, so that nothing the product imports goes unseen.
bool IsCRuntime(const std::string &dll) {
    return _stricmp(dll.c_str(), "msvcrt.dll") == 0 || _strnicmp(dll.c_str(), "api-ms-win-crt-", 15) == 0;
}

struct Slot {
    const char *dll;
    const char *name;
    FailureForm form;
    HandleUse use;
    int arg;
    const char *kind;
    void *thunk;
    std::atomic<void *> original{nullptr};
    std::atomic<LONG> calls{0};
};

// The armed fault, and the handle books; one lock for both keeps them simple
// and is taken only while a fault is armed or a handle call is made.
struct Books {
    std::mutex lock;
    std::atomic<bool> armed{false};
    size_t function = kFunctionCount;
    LONG skip = 0;
    DWORD error = 0;
    bool given = false;
    std::map<uintptr_t, std::string> handles;  // open handle -> kind
    std::atomic<LONG> modules{0};
};

Books &TheBooks() {
    static Books *books = new Books;  // never destroyed: thunks may run in the DLL's own detach
    return *books;
}

template <typename T>
uintptr_t Word(const T &value) {
    if constexpr (std::is_pointer_v<T> || std::is_integral_v<T> || std::is_enum_v<T>) {
        return (uintptr_t)(value);
    } else {
        return 0;  // a structure passed by value (LARGE_INTEGER): no handle in it
    }
}

bool TakeFault(size_t index, DWORD *error) {
    Books &books = TheBooks();
    if (!books.armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> hold(books.lock);
    if (!books.armed.load(std::memory_order_relaxed) || books.function != index) return false;
    if (books.skip > 0) {
        --books.skip;
        return false;
    }
    books.armed.store(false, std::memory_order_release);
    books.given = true;
    *error = books.error;
    return true;
}

bool Succeeded(FailureForm form, uintptr_t result) {
    switch (form) {
        case FailureForm::Status: return result == ERROR_SUCCESS;
        case FailureForm::InvalidHandle:
            return result != 0 && result != reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE);
        default: return result != 0;
    }
}

// Keeps the books of one successful call. The caller's last error is kept:
// the call's own outcome is what the module looks at next.
void Account(const Slot &slot, uintptr_t result, const std::array<uintptr_t, 12> &args) {
    if (slot.use == HandleUse::None || !Succeeded(slot.form, result)) return;
    DWORD lastError = GetLastError();
    Books &books = TheBooks();
    {
        std::lock_guard<std::mutex> hold(books.lock);
        switch (slot.use) {
            case HandleUse::OpensResult: books.handles[result] = slot.kind; break;
            case HandleUse::OpensOutArg:
                if (args[slot.arg] != 0) books.handles[*reinterpret_cast<uintptr_t *>(args[slot.arg])] = slot.kind;
                break;
            case HandleUse::OpensProcess:
                if (args[slot.arg] != 0) {
                    const auto *info = reinterpret_cast<const PROCESS_INFORMATION *>(args[slot.arg]);
                    books.handles[reinterpret_cast<uintptr_t>(info->hProcess)] = "process";
                    books.handles[reinterpret_cast<uintptr_t>(info->hThread)] = "thread";
                }
                break;
            case HandleUse::ClosesArg: books.handles.erase(args[slot.arg]); break;
            case HandleUse::LoadsModule: books.modules.fetch_add(1); break;
            case HandleUse::FreesModule: books.modules.fetch_sub(1); break;
            case HandleUse::None: break;
        }
    }
    SetLastError(lastError);
}

template <typename R>
R Failure(FailureForm form, DWORD error, const std::array<uintptr_t, 12> &args) {
    if constexpr (std::is_void_v<R>) {
        return;
    } else {
        if constexpr (std::is_integral_v<R>) {
            if (form == FailureForm::Status) return static_cast<R>(error);
            if (form == FailureForm::HResult) return static_cast<R>(HRESULT_FROM_WIN32(error));
        }
        SetLastError(error);
        switch (form) {
            case FailureForm::InvalidHandle:
                if constexpr (std::is_pointer_v<R>) return reinterpret_cast<R>(INVALID_HANDLE_VALUE);
                return R{};
            case FailureForm::WaitFailed:
                if constexpr (std::is_integral_v<R>) return static_cast<R>(WAIT_FAILED);
                return R{};
            case FailureForm::AllOnes:
                if constexpr (std::is_integral_v<R>) return static_cast<R>(~static_cast<R>(0));
                return R{};
            case FailureForm::EmptyProfileValue:
                // lpReturnedString, nSize
                if (args[3] != 0 && args[4] > 0) *reinterpret_cast<wchar_t *>(args[3]) = L'\0';
                return R{};
            default: return R{};
        }
    }
}

Slot *Slots();

std::atomic<bool> g_installed{false};
// What the patched modules' GetTickCount64 adds to the real clock.
std::atomic<ULONGLONG> g_tickOffset{0};

template <size_t Index, typename F>
struct Thunk;

template <size_t Index, typename R, typename... A>
struct Thunk<Index, R (*)(A...)> {
    static R WINAPI Call(A... args) {
        Slot &slot = Slots()[Index];
        slot.calls.fetch_add(1, std::memory_order_relaxed);
        const std::array<uintptr_t, 12> words = {Word(args)...};
        DWORD error = 0;
        if (TakeFault(Index, &error)) return Failure<R>(slot.form, error, words);
        auto real = reinterpret_cast<R(WINAPI *)(A...)>(slot.original.load(std::memory_order_relaxed));
        if constexpr (std::is_void_v<R>) {
            real(args...);
        } else {
            R result = real(args...);
            if constexpr (Index == k_GetTickCount64) result += g_tickOffset.load(std::memory_order_relaxed);
            Account(slot, Word(result), words);
            return result;
        }
    }
};

Slot *Slots() {
    static Slot slots[kFunctionCount] = {
#define KV_SLOT(dll, name, form, use, arg, kind) \
    {dll,                                        \
     #name,                                      \
     FailureForm::form,                          \
     HandleUse::use,                             \
     arg,                                        \
     kind,                                       \
     reinterpret_cast<void *>(&Thunk<k_##name, decltype(&::name)>::Call)},
        KV_INTERPOSED_FUNCTIONS(KV_SLOT)
#undef KV_SLOT
    };
    return slots;
}

Slot *FindSlot(const std::string &name) {
    Slot *slots = Slots();
    for (size_t i = 0; i < kFunctionCount; ++i)
        if (name == slots[i].name) return &slots[i];
    return nullptr;
}

}  // namespace

const std::vector<InterposedFunction> &InterposedFunctions() {
    static const std::vector<InterposedFunction> functions = [] {
        std::vector<InterposedFunction> list;
        for (size_t i = 0; i < kFunctionCount; ++i) list.push_back({Slots()[i].dll, Slots()[i].name, Slots()[i].form});
        return list;
    }();
    return functions;
}

const InterposedFunction *FindInterposed(const std::string &name) {
    for (const InterposedFunction &function : InterposedFunctions())
        if (name == function.name) return &function;
    return nullptr;
}

ImportInterposer::ImportInterposer(std::vector<HMODULE> modules) {
    if (g_installed.exchange(true)) {
        problem_ = "another import interposer is installed in this process";
        return;
    }
    for (HMODULE module : modules) {
        if (module == nullptr) {
            problem_ = "no module";
            continue;
        }
        PatchModule(module);
    }
}

ImportInterposer::~ImportInterposer() {
    if (problem_ == "another import interposer is installed in this process") return;
    for (auto it = patches_.rbegin(); it != patches_.rend(); ++it) {
        DWORD old = 0;
        if (VirtualProtect(it->slot, sizeof(void *), PAGE_READWRITE, &old)) {
            *it->slot = it->original;
            VirtualProtect(it->slot, sizeof(void *), old, &old);
        }
    }
    DisarmFaults();
    g_installed.store(false);
}

// The import directory of a PE32+ image as the loader left it: a table of
// import descriptors, one per DLL, each with the names of its functions (the
// import lookup table) and, beside it, the address table the module calls
// through. Entry i of one is entry i of the other.
void ImportInterposer::PatchModule(HMODULE module) {
    auto *base = reinterpret_cast<BYTE *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
        problem_ = "not an image: no MZ header";
        return;
    }
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        problem_ = "not a PE32+ image";
        return;
    }
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) return;
    const IMAGE_DATA_DIRECTORY &directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0 || directory.Size == 0) return;

    Slot *slots = Slots();
    for (const auto *descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        const std::string dll = reinterpret_cast<const char *>(base + descriptor->Name);
        if (IsCRuntime(dll)) continue;
        if (descriptor->OriginalFirstThunk == 0) {
            problem_ = dll + ": no import lookup table, so the address table's entries have no names";
            continue;
        }
        const auto *lookup = reinterpret_cast<const IMAGE_THUNK_DATA64 *>(base + descriptor->OriginalFirstThunk);
        auto *address = reinterpret_cast<IMAGE_THUNK_DATA64 *>(base + descriptor->FirstThunk);
        for (; lookup->u1.AddressOfData != 0; ++lookup, ++address) {
            ImportedFunction imported;
            imported.dll = dll;
            if (IMAGE_SNAP_BY_ORDINAL64(lookup->u1.Ordinal)) {
                imports_.push_back(imported);
                continue;
            }
            const auto *byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + lookup->u1.AddressOfData);
            imported.name = reinterpret_cast<const char *>(byName->Name);
            Slot *slot = FindSlot(imported.name);
            if (slot != nullptr && _stricmp(slot->dll, dll.c_str()) == 0) {
                void **entry = reinterpret_cast<void **>(&address->u1.Function);
                void *current = *entry;
                if (current != slot->thunk) {
                    void *expected = nullptr;
                    slot->original.compare_exchange_strong(expected, current);
                    DWORD old = 0;
                    if (!VirtualProtect(entry, sizeof(void *), PAGE_READWRITE, &old)) {
                        problem_ = "VirtualProtect failed on the address table entry of " + imported.name;
                        continue;
                    }
                    *entry = slot->thunk;
                    VirtualProtect(entry, sizeof(void *), old, &old);
                    FlushInstructionCache(GetCurrentProcess(), entry, sizeof(void *));
                    patches_.push_back({entry, current});
                }
                imported.interposed = true;
            }
            imports_.push_back(imported);
        }
    }
    (void)slots;
}

std::vector<std::string> ImportInterposer::Unaccounted() const {
    std::vector<std::string> names;
    for (const ImportedFunction &imported : imports_) {
        if (imported.interposed) continue;
        if (_stricmp(imported.dll.c_str(), "KERNEL32.dll") == 0 && RuntimeImports().count(imported.name) != 0) continue;
        names.push_back(imported.dll + "!" + (imported.name.empty() ? std::string("(by ordinal)") : imported.name));
    }
    return names;
}

LONG CallCount(const std::string &name) {
    Slot *slot = FindSlot(name);
    return slot == nullptr ? 0 : slot->calls.load();
}

bool ArmFault(const std::string &name, DWORD error, LONG skip) {
    Slot *slot = FindSlot(name);
    if (slot == nullptr || slot->form == FailureForm::CannotFail) return false;
    Books &books = TheBooks();
    std::lock_guard<std::mutex> hold(books.lock);
    books.function = static_cast<size_t>(slot - Slots());
    books.skip = skip;
    books.error = error;
    books.given = false;
    books.armed.store(true, std::memory_order_release);
    return true;
}

void DisarmFaults() {
    Books &books = TheBooks();
    std::lock_guard<std::mutex> hold(books.lock);
    books.armed.store(false, std::memory_order_release);
    books.function = kFunctionCount;
}

bool FaultGiven() {
    Books &books = TheBooks();
    std::lock_guard<std::mutex> hold(books.lock);
    return books.given;
}

LONG OpenHandleCount() {
    Books &books = TheBooks();
    std::lock_guard<std::mutex> hold(books.lock);
    return static_cast<LONG>(books.handles.size());
}

std::vector<std::string> OpenHandleKinds() {
    Books &books = TheBooks();
    std::lock_guard<std::mutex> hold(books.lock);
    std::vector<std::string> kinds;
    for (const auto &[handle, kind] : books.handles) kinds.push_back(kind);
    return kinds;
}

LONG LoadedModuleCount() { return TheBooks().modules.load(); }

void AdvanceTickCount(ULONGLONG milliseconds) { g_tickOffset.fetch_add(milliseconds); }

}  // namespace kvwin
