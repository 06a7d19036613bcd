// An import interposer for the Windows test program: it rewrites the import
// address table of a loaded module (the dispatcher DLL, and the configuration
// module where a test wants it) so that every Windows function the module
// imports from the Windows API DLLs goes through a thunk of ours first. The
// thunk counts the call, fails it when a fault is armed for it, and keeps
// account of the handles the module opens and closes; otherwise it calls the
// real function with the arguments as they came.
//
// A failure is reported the way the function reports one: a returned status
// (LSTATUS, the spooler's DWORD, SHCreateDirectoryExW's int), an HRESULT, or
// FALSE / NULL / INVALID_HANDLE_VALUE / 0 / WAIT_FAILED /
// INVALID_FILE_ATTRIBUTES with the last error set.
//
// Only the module's own import table changes: the product is built and loaded
// as it ships, and every other module of the process calls the real
// functions. The C runtime that the DLL links statically imports from
// KERNEL32 too (threads, exception unwinding, time); those imports are named
// in a list of their own and left alone.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace kvwin {

// How a function reports a failure.
enum class FailureForm {
    CannotFail,         // documented as unable to fail: counted only
    Bool,               // FALSE, last error set
    Null,               // NULL, last error set
    InvalidHandle,      // INVALID_HANDLE_VALUE, last error set
    Zero,               // 0 (a length or count), last error set
    EmptyProfileValue,  // GetPrivateProfileStringW: the buffer emptied, 0, last error set
    WaitFailed,         // WAIT_FAILED, last error set
    AllOnes,            // INVALID_FILE_ATTRIBUTES / INVALID_FILE_SIZE / INVALID_SET_FILE_POINTER, last error set
    Status,             // the error code itself is the returned value
    HResult,            // HRESULT_FROM_WIN32(error) is the returned value
};

// One imported function as the module's import table names it.
struct ImportedFunction {
    std::string dll;   // as the table spells it, e.g. "KERNEL32.dll"
    std::string name;  // empty for an import by ordinal
    bool interposed = false;
};

// Patches the import tables of the given modules for as long as it lives, and
// restores every entry it changed when it goes. One interposer at a time in a
// process: the counts and the armed fault are process-wide, as the thunks are.
class ImportInterposer {
public:
    explicit ImportInterposer(std::vector<HMODULE> modules);
    ~ImportInterposer();
    ImportInterposer(const ImportInterposer &) = delete;
    ImportInterposer &operator=(const ImportInterposer &) = delete;

    // False when a module's headers or import table could not be read or
    // an entry could not be written; the reason is in Problem().
    bool Installed() const { return problem_.empty(); }
    const std::string &Problem() const { return problem_; }

    // Every function the modules import by name from the Windows API DLLs
    // (ADVAPI32, KERNEL32, SETUPAPI, SHELL32, WINSPOOL.DRV; any other DLL,
    // the C runtime's msvcrt above all, is not listed), and whether it is
    // interposed.
    const std::vector<ImportedFunction> &Imports() const { return imports_; }
    // The imported functions that are neither interposed nor on the list of
    // the C runtime's own imports: a new import of the product shows here.
    std::vector<std::string> Unaccounted() const;

private:
    struct Patch {
        void **slot;
        void *original;
    };
    void PatchModule(HMODULE module);

    std::vector<Patch> patches_;
    std::vector<ImportedFunction> imports_;
    std::string problem_;
};

// The functions the interposer knows, with their failure form.
struct InterposedFunction {
    const char *dll;
    const char *name;
    FailureForm form;
};
const std::vector<InterposedFunction> &InterposedFunctions();
// Nullptr when the function is not interposed.
const InterposedFunction *FindInterposed(const std::string &name);

// Calls of the function through the patched tables since the process began.
LONG CallCount(const std::string &name);

// Fails the function's call after `skip` further calls, once, with `error`;
// any fault armed before is replaced. False for a function the interposer
// does not know or one that cannot fail.
bool ArmFault(const std::string &name, DWORD error, LONG skip = 0);
void DisarmFaults();
// Whether the armed fault was given since it was armed.
bool FaultGiven();

// Handles that the patched modules opened through their imports and have not
// closed yet: printers, registry keys, files, processes and threads, event
// sources. Modules loaded with LoadLibraryW are counted apart (the dispatcher
// keeps the modules it loads for its life).
LONG OpenHandleCount();
// The kinds of those handles, one per open handle ("printer", "key", "file",
// "process", "thread", "event source"), for a test's message.
std::vector<std::string> OpenHandleKinds();
LONG LoadedModuleCount();

// Moves the clock that the patched modules read through GetTickCount64 on by
// the given time (for a refresh rule that must fall due now).
void AdvanceTickCount(ULONGLONG milliseconds);

}  // namespace kvwin
