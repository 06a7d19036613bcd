// The host's one table of Windows error codes: every code our declarations
// of the Win32 subset name, and the HRESULTs the provider may return. The
// values come from the platform header of the target, so a name always
// matches the code that the target's own calls return.
#include "tools/kvspool/win32_errors.h"

#include <cstdio>

namespace kvspool {

namespace {

// One row of either table below. Both texts are string literals, so a row owns nothing and the
// pointers handed out from it stay valid for the whole run.
struct ErrorEntry {
    // Holds an HRESULT as well as a Win32 code; an HRESULT is kept as its unsigned bit pattern, so
    // lookups must convert to DWORD in the same way.
    DWORD code;
    const char *name;
    const char *meaning;
};

// The # operator takes the argument as spelled, before macro expansion, while the cast sees its
// value: ERROR_FILE_NOT_FOUND yields both 2 and "ERROR_FILE_NOT_FOUND". Pass the constant itself,
// since a number or an alias would become the printed name. The cast is needed because failure
// HRESULTs are negative, and braces refuse to narrow a negative constant to an unsigned type.
#define KV_ERROR(code, meaning) \
    { static_cast<DWORD>(code), #code, meaning }

// The order of rows carries no meaning for lookups, because Find scans from the top; if two rows
// shared a code, the upper one would win.
constexpr ErrorEntry kWin32Errors[] = {
    KV_ERROR(ERROR_SUCCESS, "the call succeeded"),
    KV_ERROR(ERROR_INVALID_FUNCTION, "the function is not valid here"),
    KV_ERROR(ERROR_FILE_NOT_FOUND, "no such file, value or key"),
    KV_ERROR(ERROR_PATH_NOT_FOUND, "a folder on the path does not exist"),
    KV_ERROR(ERROR_ACCESS_DENIED, "the caller lacks the right to do this"),
    KV_ERROR(ERROR_INVALID_HANDLE, "the handle is not open or of the wrong kind"),
    KV_ERROR(ERROR_NOT_ENOUGH_MEMORY, "out of memory"),
    KV_ERROR(ERROR_BAD_FORMAT, "the file is not of the expected format"),
    KV_ERROR(ERROR_INVALID_DATA, "the data are not valid"),
    KV_ERROR(ERROR_OUTOFMEMORY, "out of memory"),
    KV_ERROR(ERROR_NOT_READY, "the device is not ready"),
    KV_ERROR(ERROR_WRITE_FAULT, "writing failed"),
    KV_ERROR(ERROR_READ_FAULT, "reading failed"),
    KV_ERROR(ERROR_SHARING_VIOLATION, "another open of the file forbids this access"),
    KV_ERROR(ERROR_HANDLE_EOF, "the end of the file was reached"),
    KV_ERROR(ERROR_NOT_SUPPORTED, "the request is not supported"),
    KV_ERROR(ERROR_FILE_EXISTS, "the file exists already"),
    KV_ERROR(ERROR_INVALID_PARAMETER, "a parameter is not valid"),
    KV_ERROR(ERROR_BROKEN_PIPE, "the other end of the pipe has closed"),
    KV_ERROR(ERROR_DISK_FULL, "the disk is full"),
    KV_ERROR(ERROR_CALL_NOT_IMPLEMENTED, "the function is not implemented on this machine"),
    KV_ERROR(ERROR_INSUFFICIENT_BUFFER, "the buffer is too small"),
    KV_ERROR(ERROR_INVALID_NAME, "the name is not valid"),
    KV_ERROR(ERROR_INVALID_LEVEL, "the information level is not supported"),
    KV_ERROR(ERROR_MOD_NOT_FOUND, "the module was not found"),
    KV_ERROR(ERROR_PROC_NOT_FOUND, "the module does not export that name"),
    KV_ERROR(ERROR_DIR_NOT_EMPTY, "the folder is not empty"),
    KV_ERROR(ERROR_BAD_ARGUMENTS, "the arguments are not valid"),
    KV_ERROR(ERROR_BAD_PATHNAME, "the path is not valid"),
    KV_ERROR(ERROR_BUSY, "the resource is in use"),
    KV_ERROR(ERROR_ALREADY_EXISTS, "it exists already"),
    KV_ERROR(ERROR_BAD_EXE_FORMAT, "the file is not a module or program of this machine"),
    KV_ERROR(ERROR_ENVVAR_NOT_FOUND, "no such environment variable"),
    KV_ERROR(ERROR_FILENAME_EXCED_RANGE, "the path is too long"),
    KV_ERROR(ERROR_MORE_DATA, "more data are available than the buffer holds"),
    KV_ERROR(ERROR_NO_MORE_ITEMS, "there are no more items"),
    KV_ERROR(ERROR_DIRECTORY, "the name is not a folder"),
    KV_ERROR(ERROR_NOACCESS, "a buffer address is not valid"),
    KV_ERROR(ERROR_CANTOPEN, "the registry key could not be opened"),
    KV_ERROR(ERROR_CANTREAD, "the registry key could not be read"),
    KV_ERROR(ERROR_CANTWRITE, "the registry key could not be written"),
    KV_ERROR(ERROR_KEY_DELETED, "the registry key has been deleted"),
    KV_ERROR(ERROR_BADDB, "the registry's store is damaged"),
    KV_ERROR(ERROR_REGISTRY_CORRUPT, "the registry's store is damaged"),
    KV_ERROR(ERROR_DLL_INIT_FAILED, "the module's initialisation failed"),
    KV_ERROR(ERROR_CANCELLED, "the operation was cancelled"),
    KV_ERROR(ERROR_EVENTLOG_FILE_CORRUPT, "the event log is damaged"),
    KV_ERROR(ERROR_EVENTLOG_CANT_START, "the event log could not be opened"),
    KV_ERROR(ERROR_UNRECOGNIZED_MEDIA, "the medium is not recognised"),
    KV_ERROR(ERROR_UNKNOWN_PORT, "no such port"),
    KV_ERROR(ERROR_UNKNOWN_PRINTER_DRIVER, "no such printer driver is installed"),
    KV_ERROR(ERROR_UNKNOWN_PRINTPROCESSOR, "no such print processor"),
    KV_ERROR(ERROR_INVALID_PRINTER_NAME, "no printer has this name"),
    KV_ERROR(ERROR_PRINTER_ALREADY_EXISTS, "a printer of this name exists already"),
    KV_ERROR(ERROR_INVALID_PRINTER_COMMAND, "the printer command is not valid"),
    KV_ERROR(ERROR_INVALID_ENVIRONMENT, "the driver environment is not valid"),
    KV_ERROR(ERROR_PRINTER_DELETED, "the printer has been deleted"),
    KV_ERROR(ERROR_PRINTER_DRIVER_IN_USE, "a printer still uses the driver"),
};

// Kept apart from the Win32 codes because the same number means different things in each: 1 is
// ERROR_INVALID_FUNCTION above but S_FALSE here.
constexpr ErrorEntry kHresults[] = {
    KV_ERROR(S_OK, "success"),
    KV_ERROR(S_FALSE, "success, with nothing done"),
    KV_ERROR(S_NO_CONFLICT, "the print ticket had no conflict"),
    KV_ERROR(S_CONFLICT_RESOLVED, "conflicts of the print ticket were resolved"),
    KV_ERROR(E_NOTIMPL, "not implemented"),
    KV_ERROR(E_NOINTERFACE, "the object lacks that interface"),
    KV_ERROR(E_POINTER, "a pointer is not valid"),
    KV_ERROR(E_ABORT, "the operation was aborted"),
    KV_ERROR(E_FAIL, "unspecified failure"),
    KV_ERROR(E_UNEXPECTED, "unexpected failure"),
    KV_ERROR(E_ACCESSDENIED, "access denied"),
    KV_ERROR(E_HANDLE, "the handle is not valid"),
    KV_ERROR(E_OUTOFMEMORY, "out of memory"),
    KV_ERROR(E_INVALIDARG, "an argument is not valid"),
    KV_ERROR(CLASS_E_NOAGGREGATION, "the class does not support aggregation"),
    KV_ERROR(CLASS_E_CLASSNOTAVAILABLE, "the module does not serve that class"),
    KV_ERROR(E_VERSION_NOT_SUPPORTED, "the print schema version is not supported"),
};

#undef KV_ERROR

// Taking the array by reference lets the compiler deduce N, so a row can be added to either table
// without updating a count.
template <size_t N>
const ErrorEntry *Find(const ErrorEntry (&table)[N], DWORD code) {
    // The loop variable must stay a reference: the address returned below then points into the
    // static table, whereas that of a copy would dangle.
    for (const ErrorEntry &entry : table) {
        if (entry.code == code) return &entry;
    }
    // Null marks an unlisted code, so each caller checks it before reading the row.
    return nullptr;
}

}  // namespace

const char *Win32ErrorName(DWORD code) {
    const ErrorEntry *entry = Find(kWin32Errors, code);
    // Code 0 is listed and gives "ERROR_SUCCESS", so an empty result means an unlisted code, not
    // success.
    return entry ? entry->name : "";
}

const char *Win32ErrorMeaning(DWORD code) {
    const ErrorEntry *entry = Find(kWin32Errors, code);
    return entry ? entry->meaning : "";
}

// Expects a plain Win32 code. An HRESULT such as 0x80070005 matches no row here and would come out
// as "error 2147942405"; DescribeHresult handles those.
std::string DescribeWin32Error(DWORD code) {
    const ErrorEntry *entry = Find(kWin32Errors, code);
    if (entry == nullptr) return "error " + std::to_string(code);
    // The explicit std::string makes the first + a string concatenation; two plain character
    // pointers cannot be added.
    return std::string(entry->name) + " (" + std::to_string(code) + ")";
}

// Looks only at the HRESULT table and does not unpack a Win32 code carried inside the value:
// 0x80070002 gives "HRESULT 0x80070002", not ERROR_FILE_NOT_FOUND.
std::string DescribeHresult(HRESULT hr) {
    // The text needs 11 characters: "0x", eight digits and the terminating zero.
    char hex[16];
    // The cast gives %X the unsigned int it requires, and the zero padding keeps small codes at
    // full width, so S_FALSE prints as 0x00000001.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
    // Same conversion as in KV_ERROR, so the negative E_INVALIDARG compares equal to its stored
    // form 0x80070057.
    const ErrorEntry *entry = Find(kHresults, static_cast<DWORD>(hr));
    if (entry == nullptr) return std::string("HRESULT ") + hex;
    return std::string(entry->name) + " (" + hex + ")";
}

}  // namespace kvspool
