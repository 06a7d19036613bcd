// Our declarations of the Win32 subset that the Linux platform layer
// implements. Names, field orders and constant values follow the documented
// Windows ones; WCHAR is wchar_t here (32 bits on Linux), so code never
// assumes the size of a wide character.
//
// Included only through platform/win32.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <cstdarg>

// Gives C++ code on Linux the Windows types, constants, struct layouts and prototypes it is
// written against; the only bodies here are the array-size string templates and the GUID
// comparisons. Results come in three styles that must not be mixed: BOOL or handle results whose
// reason is read with GetLastError, status codes returned directly as by the registry calls, and
// HRESULTs. Handles and filled buffers pass to the caller, who must give each back through the
// matching close or free call. This macro is applied to each declaration separately, because the
// templates further down cannot have C linkage.
#define KV_PLATFORM_API extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Calling conventions: one convention on x64, so these annotate only.
// Nothing to implement.
#define WINAPI
#define APIENTRY
#define CALLBACK
// Unlike KV_PLATFORM_API this sets no visibility, so whether such a function is exported depends
// on the visibility the module is built with.
#define STDAPI extern "C" HRESULT
#define STDMETHODCALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
// The form for methods that do not return HRESULT: STDMETHODIMP_(ULONG) expands to plain ULONG,
// since the calling convention is empty here.
#define STDMETHODIMP_(t) t STDMETHODCALLTYPE
#define __stdcall
#define __cdecl

// ---------------------------------------------------------------------------
// Base types (LLP64 sizes: LONG and DWORD are 32 bits, pointers 64).
// Types only: nothing to implement.
typedef int32_t BOOL;
// BOOL, INT, LONG and HRESULT are all int32_t, so overloads cannot tell them apart, and a BOOL
// returned where an HRESULT is due compiles with its meaning reversed: FALSE is 0, which is also
// S_OK.
typedef BOOL *PBOOL, *LPBOOL;
typedef uint8_t BYTE;
typedef BYTE *PBYTE, *LPBYTE;
typedef uint16_t WORD;
typedef WORD *PWORD, *LPWORD;
typedef uint32_t DWORD;
typedef DWORD *PDWORD, *LPDWORD;
// Must be int32_t and not long: long is 64 bits on 64-bit Linux, which would shift every struct
// below that holds a LONG.
typedef int32_t LONG;
typedef LONG *PLONG, *LPLONG;
typedef uint32_t ULONG;
typedef ULONG *PULONG;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t INT;
typedef INT *PINT, *LPINT;
typedef uint32_t UINT;
typedef UINT *PUINT;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef int64_t INT_PTR, LONG_PTR;
// The integer types to use when a pointer or handle has to pass through a number. DWORD, UINT and
// ULONG keep only 32 bits and would cut a 64-bit pointer in half.
typedef uint64_t UINT_PTR, ULONG_PTR, DWORD_PTR, SIZE_T;
typedef LONG_PTR LPARAM;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LRESULT;
typedef LONG HRESULT;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;
typedef void VOID;
typedef void *PVOID, *LPVOID;
typedef const void *LPCVOID;
typedef wchar_t WCHAR;
typedef WCHAR *PWSTR, *LPWSTR, *PWCHAR, *LPWCH;
typedef const WCHAR *PCWSTR, *LPCWSTR;
typedef char *PSTR, *LPSTR;
typedef const char *PCSTR, *LPCSTR;
// The same type to the compiler as LPWSTR, so nothing stops an ordinary wide string from being
// passed where a BSTR is needed. Only strings from SysAllocString belong in SysFreeString and
// SysStringLen.
typedef WCHAR *BSTR;
typedef void *PSID;
typedef void *PSECURITY_DESCRIPTOR;

// The two halves overlay QuadPart and match it on a little-endian machine: 0x0000000100000002
// reads as LowPart 2 and HighPart 1. The halves are reached only through u, as in value.u.LowPart,
// because no unnamed struct is declared beside it.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Being void *, this accepts printer, file, process, mutex and event log handles alike. The
// compiler cannot catch the wrong close call, so the kind has to be kept by the owner type, as the
// aliases in kv_handles.h do.
typedef void *HANDLE;
typedef HANDLE *PHANDLE, *LPHANDLE;
// Makes a distinct pointer type for each name: HKEY becomes a pointer to struct HKEY__. An HKEY
// therefore cannot be passed where an HWND is expected, though either still converts silently to
// HANDLE. The struct member exists only to complete the type.
#define KV_DECLARE_HANDLE(name) \
    struct name##__ {           \
        int unused;             \
    };                          \
    typedef struct name##__ *name
KV_DECLARE_HANDLE(HKEY);
KV_DECLARE_HANDLE(HINSTANCE);
KV_DECLARE_HANDLE(HWND);
KV_DECLARE_HANDLE(HDC);
#undef KV_DECLARE_HANDLE
typedef HKEY *PHKEY;
// An alias and not a new type, so module and instance handles are interchangeable.
typedef HINSTANCE HMODULE;
// In C++ the empty parameter list means no arguments, so a result of GetProcAddress must be cast
// to the function's real signature before it is called with any.
typedef intptr_t (*FARPROC)();

// Success is any nonzero BOOL, so test a result against FALSE or for truth, not for equality with
// TRUE.
#define TRUE 1
#define FALSE 0
// Counts the terminator: a buffer of this size holds a path of at most 259 characters.
#define MAX_PATH 260
// All 64 bits set, which is different from null. A null test alone misses a failed CreateFileW,
// and a test for this value alone misses a failed CreateMutexW.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu

// The first argument becomes the low byte: MAKEWORD(0x34, 0x12) is 0x1234. Each argument is masked
// to 8 bits first, so higher bits are dropped and do not spill into the other byte.
#define MAKEWORD(a, b) ((WORD)(((BYTE)((DWORD_PTR)(a)&0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b)&0xff))) << 8))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
// Takes bits 16 to 31 even of a 64-bit value, because the cast to WORD drops everything above:
// 0x12345678 gives 0x1234, and LOWORD gives 0x5678.
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))

// ---------------------------------------------------------------------------
// Error codes and HRESULTs.
// Values only: nothing to implement.
#define ERROR_SUCCESS 0L
// The L suffix makes these codes 64-bit signed values on Linux. Comparing one with a DWORD widens
// the DWORD without changing it, but passing one straight to a variadic formatter passes a long,
// so the format must match or the value be cast to DWORD.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_BAD_NETPATH 53L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_ARGUMENTS 160L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_NOT_LOCKED 158L
#define ERROR_NOT_OWNER 288L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOACCESS 998L
#define ERROR_BADDB 1009L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_KEY_DELETED 1018L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_CANCELLED 1223L
#define ERROR_INTERNAL_ERROR 1359L
#define ERROR_INVALID_PRINTER_NAME 1801L
#define ERROR_UNKNOWN_PRINTER_DRIVER 1797L
#define ERROR_UNKNOWN_PORT 1796L
#define ERROR_UNKNOWN_PRINTPROCESSOR 1798L
#define ERROR_INVALID_ENVIRONMENT 1805L
#define ERROR_PRINTER_DRIVER_IN_USE 3001L
#define ERROR_PRINTER_ALREADY_EXISTS 1802L
#define ERROR_INVALID_LEVEL 124L
#define ERROR_PRINTER_DELETED 1905L
#define ERROR_CANT_ACCESS_FILE 1920L
#define ERROR_INVALID_PRINTER_COMMAND 1803L
#define ERROR_EVENTLOG_FILE_CORRUPT 1500L
#define ERROR_EVENTLOG_CANT_START 1501L
#define ERROR_UNRECOGNIZED_MEDIA 1785L

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
// The literal is positive as a 64-bit long; only the cast to the 32-bit HRESULT sets the sign bit
// that FAILED tests. Without the cast, 0x80004001L would count as a success.
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_ABORT ((HRESULT)0x80004004L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_HANDLE ((HRESULT)0x80070006L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
// Tests the sign only, so S_FALSE (1) also succeeds. Code that must tell S_OK from S_FALSE has to
// compare with S_OK itself.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Puts the low 16 bits of a Win32 code under 0x80070000: 5 (access denied) becomes 0x80070005,
// which equals E_ACCESSDENIED. Zero and values already negative as HRESULTs pass through
// unchanged, so S_OK stays S_OK and converting twice does no harm. The argument is evaluated
// twice; store a call's result in a variable first.
#define HRESULT_FROM_WIN32(x) ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | 0x80070000)))

// ---------------------------------------------------------------------------
// Access rights and generic rights.
// Values only: nothing to implement.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
// Reading and writing share this one bit, so the composed read and write masks below overlap in
// it.
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

// ---------------------------------------------------------------------------
// Process state: errors, clocks, ids, environment, critical sections.
// Implemented in src/process_state.cpp; ExpandEnvironmentStringsW in
// src/expand_environment.cpp, fiber-local storage in src/fiber_storage.cpp,
// the wide formatter in src/wide_runtime.cpp.
KV_PLATFORM_API DWORD WINAPI GetLastError(void);
KV_PLATFORM_API void WINAPI SetLastError(DWORD dwErrCode);
// 32 bits of milliseconds wrap after about 49.7 days. Subtract two readings as DWORDs and compare
// the difference: from 0xFFFFFFF0 to 0x00000010 gives 0x20, or 32 ms. Comparing the readings
// themselves fails across the wrap; GetTickCount64 avoids it.
KV_PLATFORM_API DWORD WINAPI GetTickCount(void);
KV_PLATFORM_API ULONGLONG WINAPI GetTickCount64(void);
KV_PLATFORM_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount);
KV_PLATFORM_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency);
KV_PLATFORM_API DWORD WINAPI GetCurrentThreadId(void);
KV_PLATFORM_API DWORD WINAPI GetCurrentProcessId(void);
// Leaves out the terminator, so a buffer for GetComputerNameW needs 16 characters.
#define MAX_COMPUTERNAME_LENGTH 15
KV_PLATFORM_API BOOL WINAPI GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);
KV_PLATFORM_API void WINAPI Sleep(DWORD dwMilliseconds);

// Fiber-local storage (a thread has one fiber here).
typedef void(WINAPI *PFLS_CALLBACK_FUNCTION)(PVOID lpFlsData);
// The failure value of FlsAlloc. Index 0 can be a real slot, so an unallocated index must be held
// as this value and not as 0.
#define FLS_OUT_OF_INDEXES ((DWORD)0xFFFFFFFF)
KV_PLATFORM_API DWORD WINAPI FlsAlloc(PFLS_CALLBACK_FUNCTION lpCallback);
KV_PLATFORM_API PVOID WINAPI FlsGetValue(DWORD dwFlsIndex);
KV_PLATFORM_API BOOL WINAPI FlsSetValue(DWORD dwFlsIndex, PVOID lpFlsData);
KV_PLATFORM_API BOOL WINAPI FlsFree(DWORD dwFlsIndex);
// A return of 0 stands for both a missing variable and an empty one; GetLastError with
// ERROR_ENVVAR_NOT_FOUND tells them apart. The size counts characters, not bytes.
KV_PLATFORM_API DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
KV_PLATFORM_API DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);
KV_PLATFORM_API BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);

// Must go through InitializeCriticalSection before the first enter and stay at one address until
// DeleteCriticalSection. The lock is recursive, so a thread that entered twice has to leave twice
// before another thread gets in.
typedef struct _CRITICAL_SECTION {
    void *Impl;  // the layer's recursive lock
    LONG RecursionCount;
    DWORD OwningThread;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;
KV_PLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KV_PLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KV_PLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
KV_PLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// The day of the week sits between month and day, so positional initialization is easy to get
// wrong: a Wednesday the first of May starts {year, 5, 3, 1}. Months count from 1, weekdays from 0
// for Sunday.
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;
KV_PLATFORM_API void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
KV_PLATFORM_API void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);

// The Windows runtime's bounded wide formatter: "%s" takes wide text, as in
// the Windows C runtime (glibc's own wide printf would take narrow text).
KV_PLATFORM_API int swprintf_s(wchar_t *buffer, size_t sizeOfBuffer, const wchar_t *format, ...);
KV_PLATFORM_API int vswprintf_s(wchar_t *buffer, size_t sizeOfBuffer, const wchar_t *format, va_list args);
// Takes N from the array type, so the size cannot disagree with the buffer; a plain pointer does
// not match and must use the form with an explicit size. The variable arguments cannot be passed
// on to another variadic function, so they go as a va_list to vswprintf_s, and va_end must run
// before the return.
template <size_t N>
inline int swprintf_s(wchar_t (&buffer)[N], const wchar_t *format, ...) {
    va_list args;
    va_start(args, format);
    int r = vswprintf_s(buffer, N, format, args);
    va_end(args);
    return r;
}
KV_PLATFORM_API int wcscpy_s(wchar_t *dest, size_t destSize, const wchar_t *src);
KV_PLATFORM_API int wcscat_s(wchar_t *dest, size_t destSize, const wchar_t *src);
KV_PLATFORM_API int wcsncpy_s(wchar_t *dest, size_t destSize, const wchar_t *src, size_t count);
template <size_t N>
inline int wcscpy_s(wchar_t (&dest)[N], const wchar_t *src) {
    return wcscpy_s(dest, N, src);
}
// N is the capacity of the whole array, not the room left after the text already in it, and that
// is what the three-argument wcscat_s expects. The array must already hold a terminated string.
template <size_t N>
inline int wcscat_s(wchar_t (&dest)[N], const wchar_t *src) {
    return wcscat_s(dest, N, src);
}
KV_PLATFORM_API int _wcsicmp(const wchar_t *a, const wchar_t *b);
KV_PLATFORM_API int _wcsnicmp(const wchar_t *a, const wchar_t *b, size_t n);

// ---------------------------------------------------------------------------
// Memory used by COM callers (print-ticket outputs).
// Implemented in src/wide_runtime.cpp.
KV_PLATFORM_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
KV_PLATFORM_API void WINAPI CoTaskMemFree(LPVOID pv);
KV_PLATFORM_API BSTR WINAPI SysAllocString(const WCHAR *psz);
KV_PLATFORM_API void WINAPI SysFreeString(BSTR bstrString);
KV_PLATFORM_API UINT WINAPI SysStringLen(BSTR pbstr);

// ---------------------------------------------------------------------------
// Registry.
// Implemented in src/registry.cpp; RegGetValueW and RegDeleteTreeW in
// src/registry_values.cpp; keys and values live in the store (src/store_*.cpp).
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
// The cast to LONG makes the value negative, so widening extends the sign: this key is
// 0xFFFFFFFF80000001, not 0x80000001. Compare against the macro and do not rebuild the number by
// hand.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// The same number as REG_DWORD, so a switch on the type cannot list both names as cases.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
// READ_CONTROL plus set-value and create-subkey rights (0x20000 | 0x2 | 0x4). It shares 0x20000
// with KEY_READ (0x20000 | 0x1 | 0x8 | 0x10), so a nonzero result of (access & KEY_WRITE) does not
// prove write access: KEY_READ gives 0x20000 too. Test the specific bits.
#define KEY_WRITE 0x20006
#define KEY_EXECUTE 0x20019
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0
#define REG_OPTION_VOLATILE 1
#define REG_OPTION_CREATE_LINK 2
#define REG_OPTION_BACKUP_RESTORE 4
// These two are results, handed back through lpdwDisposition. They overlap in value with the
// REG_OPTION flags above, which are inputs.
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// The registry calls return the error code itself, so 0 is success, the reverse of a BOOL result,
// and GetLastError is not where to look for the reason. A key received through phkResult has to be
// closed with RegCloseKey; unique_hkey does that.
KV_PLATFORM_API LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                                               DWORD dwOptions, REGSAM samDesired,
                                               const SECURITY_ATTRIBUTES *lpSecurityAttributes, PHKEY phkResult,
                                               LPDWORD lpdwDisposition);
KV_PLATFORM_API LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
KV_PLATFORM_API LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                             PHKEY phkResult);
// lpcbData is both input and output: the room in the buffer going in, the size of the value coming
// out, in bytes both times. Reset it before each call that reuses the variable, or the previous
// value's size is taken for the capacity.
KV_PLATFORM_API LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                                LPBYTE lpData, LPDWORD lpcbData);
// cbData counts bytes and for text includes the terminator: L"abc" is 4 characters, so 4 *
// sizeof(WCHAR) = 16 bytes here against 8 on Windows. Compute it with sizeof(WCHAR), not with a
// fixed 2.
KV_PLATFORM_API LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                              const BYTE *lpData, DWORD cbData);
KV_PLATFORM_API LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
KV_PLATFORM_API LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// lpcchName counts characters and is overwritten with the name's length, so set it again before
// every index. Deleting keys while counting upwards skips entries, because the later ones move
// down; delete from the last index or keep reading index 0.
KV_PLATFORM_API LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                                             LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                                             PFILETIME lpftLastWriteTime);
// The units differ within one call: the name's size is in characters, the data's size in bytes.
KV_PLATFORM_API LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
KV_PLATFORM_API LSTATUS WINAPI RegCloseKey(HKEY hKey);

#define RRF_RT_REG_NONE 0x00000001
#define RRF_RT_REG_SZ 0x00000002
#define RRF_RT_REG_EXPAND_SZ 0x00000004
#define RRF_RT_REG_BINARY 0x00000008
#define RRF_RT_REG_DWORD 0x00000010
// The masks follow 1 << type only up to REG_DWORD (type 4 gives 0x10). REG_MULTI_SZ is type 7 but
// has mask 0x20, and REG_QWORD is type 11 with mask 0x40, so a mask cannot be computed by shifting
// the type.
#define RRF_RT_REG_MULTI_SZ 0x00000020
#define RRF_RT_REG_QWORD 0x00000040
// 0x18: also accepts a REG_BINARY value. Use RRF_RT_REG_DWORD alone when the stored type itself
// has to be REG_DWORD.
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
#define RRF_RT_ANY 0x0000ffff
#define RRF_SUBKEY_WOW6464KEY 0x00010000
#define RRF_SUBKEY_WOW6432KEY 0x00020000
#define RRF_NOEXPAND 0x10000000
#define RRF_ZEROONFAILURE 0x20000000
#define ERROR_UNSUPPORTED_TYPE 1630L
#define ERROR_DATATYPE_MISMATCH 1629L
KV_PLATFORM_API LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                                            LPDWORD pdwType, PVOID pvData, LPDWORD pcbData);
// Removes a key together with everything under it, where RegDeleteKeyW refuses a key that still
// has subkeys.
KV_PLATFORM_API LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// ---------------------------------------------------------------------------
// Files, folders and the shell.
// Implemented in src/files.cpp; the current folder in src/path_mapping.cpp,
// GetPrivateProfileStringW in src/profile.cpp, GetModuleFileNameW in
// src/modules.cpp, the shell's folders in src/special_folders.cpp.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000
// All bits set, so every attribute test on a failed result looks true: 0xFFFFFFFF &
// FILE_ATTRIBUTE_DIRECTORY is 0x10. Compare with this value before testing any attribute.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
// Can also be the low half of a real size: 0x1FFFFFFFF bytes gives low 0xFFFFFFFF and high 1. When
// this value comes back, GetLastError decides whether the call failed. INVALID_SET_FILE_POINTER
// has the same ambiguity for positions.
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// Failure is INVALID_HANDLE_VALUE and not null, which is why unique_hfile uses that as its empty
// value.
KV_PLATFORM_API HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
KV_PLATFORM_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                      LPDWORD lpNumberOfBytesWritten, void *lpOverlapped);
// lpOverlapped is declared void * here and in WriteFile, so the compiler accepts any pointer in
// that place. Reaching the end of a file is a successful read of 0 bytes; check the count as well
// as the result.
KV_PLATFORM_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                     LPDWORD lpNumberOfBytesRead, void *lpOverlapped);
KV_PLATFORM_API DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                            DWORD dwMoveMethod);
KV_PLATFORM_API BOOL WINAPI SetEndOfFile(HANDLE hFile);

#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
// LockFileEx and UnlockFileEx have no offset parameter: the start of the range comes from Offset
// and OffsetHigh. Zero the whole struct first, then set those two. Pointer overlays the same 8
// bytes, so writing it changes the offset.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001
// Without this flag the lock is shared, and without LOCKFILE_FAIL_IMMEDIATELY the call waits until
// the range is free.
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002
KV_PLATFORM_API BOOL WINAPI LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                                       DWORD nNumberOfBytesToLockHigh, LPOVERLAPPED lpOverlapped);
// Must name the same offset and length that were locked; part of a locked range cannot be released
// by itself.
KV_PLATFORM_API BOOL WINAPI UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow,
                                         DWORD nNumberOfBytesToUnlockHigh, LPOVERLAPPED lpOverlapped);
KV_PLATFORM_API DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);

// Volume serial number and both index halves together identify a file, so two paths lead to the
// same file when all three match. Widen nFileSizeHigh to 64 bits before shifting: high 1 and low 0
// mean 4294967296 bytes.
typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *PBY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;
KV_PLATFORM_API BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
// For files, processes, threads and mutexes. Printer, registry key, module and event log handles
// each have their own close call, even where the type is also HANDLE.
KV_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE hObject);
// This and VOLUME_NAME_DOS are both 0: they name the defaults and cannot be detected in dwFlags
// with a bit test.
#define FILE_NAME_NORMALIZED 0x0
#define VOLUME_NAME_DOS 0x0
KV_PLATFORM_API DWORD WINAPI GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath,
                                                       DWORD dwFlags);
KV_PLATFORM_API BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
KV_PLATFORM_API BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
KV_PLATFORM_API BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName);
KV_PLATFORM_API DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
KV_PLATFORM_API BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
KV_PLATFORM_API BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
KV_PLATFORM_API UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
KV_PLATFORM_API UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
// Takes the size first and the buffer second, the opposite of GetWindowsDirectoryW and
// GetSystemDirectoryW above.
KV_PLATFORM_API DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
KV_PLATFORM_API BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName);
KV_PLATFORM_API DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
KV_PLATFORM_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
// Separates the flags from the folder number in one csidl argument: CSIDL_FLAG_CREATE |
// CSIDL_COMMON_APPDATA is 0x8023, whose low byte 0x23 is the folder.
#define CSIDL_FLAG_MASK 0xFF00
#define CSIDL_DESKTOP 0x0000
#define CSIDL_PERSONAL 0x0005
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_FONTS 0x0014
#define CSIDL_TEMPLATES 0x0015
#define CSIDL_APPDATA 0x001a
#define CSIDL_PRINTHOOD 0x001b
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_PROFILE 0x0028
#define CSIDL_SYSTEMX86 0x0029
#define CSIDL_PROGRAM_FILES_COMMONX86 0x002c
#define CSIDL_COMMON_TEMPLATES 0x002d
#define CSIDL_COMMON_DOCUMENTS 0x002e
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1
// Returns an error code, so 0 is success. Its neighbours differ: SHGetSpecialFolderPathW returns a
// BOOL and SHGetFolderPathW an HRESULT.
KV_PLATFORM_API int WINAPI SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES *psa);
KV_PLATFORM_API BOOL WINAPI SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);
// No size is passed for pszPath, so the buffer must have room for MAX_PATH characters. The path is
// the last parameter here but the second in SHGetSpecialFolderPathW.
KV_PLATFORM_API HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);

// ---------------------------------------------------------------------------
// Modules.
// Implemented in src/modules.cpp (images read by src/module_image.cpp,
// found by src/module_search.cpp).
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040
#define LOAD_LIBRARY_REQUIRE_SIGNED_TARGET 0x00000080
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000
#define LOAD_LIBRARY_SAFE_CURRENT_DIRS 0x00002000
KV_PLATFORM_API HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
KV_PLATFORM_API HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
KV_PLATFORM_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Loads are counted, so each successful LoadLibraryW or LoadLibraryExW needs one call of this.
// Function pointers taken from the module must not be used after the last one.
KV_PLATFORM_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// Adds no reference: the result is borrowed. Putting it in a unique_hmodule would release a load
// that belongs to someone else.
KV_PLATFORM_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);

// ---------------------------------------------------------------------------
// Processes and waits.
// Implemented in src/process.cpp; the command line and LocalFree in
// src/command_line.cpp; named mutexes (below) in src/mutexes.cpp.
#define WAIT_OBJECT_0 0x00000000u
// The previous owner ended without releasing the mutex. The waiter does own it now and must
// release it, but the data it guards may be half written.
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
// The same number as INFINITE, but that one is a timeout passed in and this one a result.
#define WAIT_FAILED 0xFFFFFFFFu

// Named mutexes, shared by every process of the machine.
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS 0x001F0001
// Opening a name that already exists also succeeds, with GetLastError set to ERROR_ALREADY_EXISTS,
// and bInitialOwner then gives no ownership. Failure is null, which suits unique_handle.
KV_PLATFORM_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
KV_PLATFORM_API HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
KV_PLATFORM_API BOOL WINAPI ReleaseMutex(HANDLE hMutex);
// An ordinary number as exit codes go: a process that exits with 259 looks as if it were still
// running. Use WaitForSingleObject to learn whether it has ended, then read the code.
#define STILL_ACTIVE 259
#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define CREATE_NO_WINDOW 0x08000000
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define DETACHED_PROCESS 0x00000008
#define NORMAL_PRIORITY_CLASS 0x00000020

// Zero it and set cb to its size before use. The standard handles count only with
// STARTF_USESTDHANDLES in dwFlags, and wShowWindow only with STARTF_USESHOWWINDOW.
typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

// The caller owns both handles after a successful start and has to close both, even if only the
// process is waited for. Closing them does not end the process.
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// lpCommandLine is not const because the call may write to it, so pass a writable buffer and not a
// literal.
KV_PLATFORM_API BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                           DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                           LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
KV_PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
KV_PLATFORM_API void WINAPI GetStartupInfoW(LPSTARTUPINFOW lpStartupInfo);
KV_PLATFORM_API BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
KV_PLATFORM_API BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
KV_PLATFORM_API LPWSTR WINAPI GetCommandLineW(void);
// The array and its strings are one block, released with a single LocalFree on the returned
// pointer. The text from GetCommandLineW, by contrast, is not the caller's to free.
KV_PLATFORM_API LPWSTR *WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs);
KV_PLATFORM_API void *WINAPI LocalFree(void *hMem);

// ---------------------------------------------------------------------------
// Cabinets (Setup API).
// Implemented in src/cabinet.cpp.
#define SPFILENOTIFY_CABINETINFO 0x00000010
#define SPFILENOTIFY_FILEINCABINET 0x00000011
#define SPFILENOTIFY_NEEDNEWCABINET 0x00000012
#define SPFILENOTIFY_FILEEXTRACTED 0x00000013
#define SPFILENOTIFY_FILEOPDELAYED 0x00000014
#define FILEOP_ABORT 0
#define FILEOP_DOIT 1
#define FILEOP_SKIP 2
// Equal to FILEOP_DOIT, so a handler's result cannot distinguish a retry from a first attempt.
#define FILEOP_RETRY FILEOP_DOIT
#define FILEOP_NEWPATH 4

// Notification decides what Param1 points to: a FILE_IN_CABINET_INFO_W for a file found, a
// FILEPATHS_W for one extracted, a CABINET_INFO_W for the cabinet itself. It also decides what the
// result means: 0 is FILEOP_ABORT for a file found but NO_ERROR, so carry on, for one extracted.
typedef UINT(CALLBACK *PSP_FILE_CALLBACK_W)(PVOID Context, UINT Notification, UINT_PTR Param1, UINT_PTR Param2);

typedef struct _FILE_IN_CABINET_INFO_W {
    PCWSTR NameInCabinet;
    DWORD FileSize;
    DWORD Win32Error;
    WORD DosDate;
    WORD DosTime;
    WORD DosAttribs;
    // Filled in by the handler before it returns FILEOP_DOIT; it names where the file is extracted
    // to and has room for 259 characters and the terminator.
    WCHAR FullTargetName[MAX_PATH];
} FILE_IN_CABINET_INFO_W, *PFILE_IN_CABINET_INFO_W;

typedef struct _CABINET_INFO_W {
    PCWSTR CabinetPath;
    PCWSTR CabinetFile;
    PCWSTR DiskName;
    USHORT SetId;
    USHORT CabinetNumber;
} CABINET_INFO_W, *PCABINET_INFO_W;

typedef struct _FILEPATHS_W {
    PCWSTR Target;
    PCWSTR Source;
    UINT Win32Error;
    DWORD Flags;
} FILEPATHS_W, *PFILEPATHS_W;

KV_PLATFORM_API BOOL WINAPI SetupIterateCabinetW(PCWSTR CabinetFile, DWORD Reserved, PSP_FILE_CALLBACK_W MsgHandler,
                                                 PVOID Context);

// ---------------------------------------------------------------------------
// Event log and debugger.
// Implemented in src/eventlog.cpp; OutputDebugStringW in src/debug_output.cpp.
#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010
#define EVENTLOG_SEQUENTIAL_READ 0x0001
// Combine either this or EVENTLOG_SEQUENTIAL_READ with one direction flag: seeking forwards is 0x2
// | 0x4 = 0x6. dwRecordOffset matters only when seeking.
#define EVENTLOG_SEEK_READ 0x0002
#define EVENTLOG_FORWARDS_READ 0x0004
#define EVENTLOG_BACKWARDS_READ 0x0008

// Only the fixed 56-byte head of a record of varying length; names, strings and data follow it.
// Step to the next record by adding Length, not sizeof, and count the offsets in bytes from the
// start of this record. The NumStrings strings lie end to end, each with its own terminator.
typedef struct _EVENTLOGRECORD {
    DWORD Length;
    DWORD Reserved;
    DWORD RecordNumber;
    DWORD TimeGenerated;
    DWORD TimeWritten;
    DWORD EventID;
    WORD EventType;
    WORD NumStrings;
    WORD EventCategory;
    WORD ReservedFlags;
    DWORD ClosingRecordNumber;
    DWORD StringOffset;
    DWORD UserSidLength;
    DWORD UserSidOffset;
    DWORD DataLength;
    DWORD DataOffset;
} EVENTLOGRECORD, *PEVENTLOGRECORD;

KV_PLATFORM_API HANDLE WINAPI RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
// For handles from RegisterEventSourceW; those from OpenEventLogW go to CloseEventLog. Both are
// plain HANDLEs, so unique_event_source and unique_event_log keep them apart.
KV_PLATFORM_API BOOL WINAPI DeregisterEventSource(HANDLE hEventLog);
KV_PLATFORM_API BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                                         WORD wNumStrings, DWORD dwDataSize, LPCWSTR *lpStrings, LPVOID lpRawData);
KV_PLATFORM_API HANDLE WINAPI OpenEventLogW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
KV_PLATFORM_API BOOL WINAPI ReadEventLogW(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset, LPVOID lpBuffer,
                                          DWORD nNumberOfBytesToRead, DWORD *pnBytesRead,
                                          DWORD *pnMinNumberOfBytesNeeded);
KV_PLATFORM_API BOOL WINAPI ClearEventLogW(HANDLE hEventLog, LPCWSTR lpBackupFileName);
KV_PLATFORM_API BOOL WINAPI CloseEventLog(HANDLE hEventLog);
KV_PLATFORM_API void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);

// ---------------------------------------------------------------------------
// DEVMODE (public part; private driver data follows, dmDriverExtra bytes).
// Layout only: nothing to implement.
#define CCHDEVICENAME 32
#define CCHFORMNAME 32
#define DM_SPECVERSION 0x0401
// With 4-byte wide characters this is 352 bytes here against 220 on Windows, as the two name
// arrays take 128 bytes each instead of 64. Sizes and offsets must come from sizeof and dmSize,
// not from Windows numbers. A full copy needs dmSize + dmDriverExtra bytes, since assigning the
// struct leaves the driver's part behind.
typedef struct _devicemodeW {
    WCHAR dmDeviceName[CCHDEVICENAME];
    WORD dmSpecVersion;
    WORD dmDriverVersion;
    WORD dmSize;
    WORD dmDriverExtra;
    // Says which of the members below hold a meaningful value, by the DM_ bits that follow the
    // struct. After changing a member, set its bit too, or a driver may ignore the change.
    DWORD dmFields;
    short dmOrientation;
    short dmPaperSize;
    short dmPaperLength;
    short dmPaperWidth;
    short dmScale;
    short dmCopies;
    short dmDefaultSource;
    short dmPrintQuality;
    short dmColor;
    short dmDuplex;
    short dmYResolution;
    short dmTTOption;
    short dmCollate;
    WCHAR dmFormName[CCHFORMNAME];
    WORD dmLogPixels;
    DWORD dmBitsPerPel;
    DWORD dmPelsWidth;
    DWORD dmPelsHeight;
    DWORD dmNup;
    DWORD dmDisplayFrequency;
    DWORD dmICMMethod;
    DWORD dmICMIntent;
    DWORD dmMediaType;
    DWORD dmDitherType;
    DWORD dmReserved1;
    DWORD dmReserved2;
    DWORD dmPanningWidth;
    DWORD dmPanningHeight;
} DEVMODEW, *PDEVMODEW, *LPDEVMODEW;

#define DM_ORIENTATION 0x00000001
#define DM_PAPERSIZE 0x00000002
#define DM_PAPERLENGTH 0x00000004
#define DM_PAPERWIDTH 0x00000008
#define DM_SCALE 0x00000010
#define DM_COPIES 0x00000100
#define DM_DEFAULTSOURCE 0x00000200
#define DM_PRINTQUALITY 0x00000400
#define DM_COLOR 0x00000800
#define DM_DUPLEX 0x00001000
#define DM_YRESOLUTION 0x00002000
#define DM_COLLATE 0x00008000
#define DM_FORMNAME 0x00010000
#define DM_MEDIATYPE 0x02000000
#define DMORIENT_PORTRAIT 1
#define DMORIENT_LANDSCAPE 2
#define DMPAPER_LETTER 1
#define DMPAPER_A4 9
#define DMCOLOR_MONOCHROME 1
#define DMCOLOR_COLOR 2
#define DMDUP_SIMPLEX 1

// These are modes for the fMode argument of DocumentPropertiesW, not bits of dmFields, although
// the prefix is the same and the values collide: DM_COPY and DM_PAPERSIZE are both 2.
#define DM_UPDATE 1
#define DM_COPY 2
#define DM_PROMPT 4
#define DM_MODIFY 8
#define DM_IN_BUFFER DM_MODIFY
#define DM_IN_PROMPT DM_PROMPT
#define DM_OUT_BUFFER DM_COPY
#define DM_OUT_DEFAULT DM_UPDATE

#define DC_FIELDS 1
#define DC_PAPERS 2
#define DC_PAPERSIZE 3
#define DC_MINEXTENT 4
#define DC_MAXEXTENT 5
#define DC_BINS 6
#define DC_DUPLEX 7
#define DC_SIZE 8
#define DC_EXTRA 9
#define DC_VERSION 10
#define DC_DRIVER 11
#define DC_BINNAMES 12
#define DC_ENUMRESOLUTIONS 13
#define DC_FILEDEPENDENCIES 14
#define DC_TRUETYPE 15
#define DC_PAPERNAMES 16
#define DC_ORIENTATION 17
#define DC_COPIES 18
#define DC_COLLATE 22
#define DC_PERSONALITY 25
#define DC_PRINTERMEM 28
#define DC_MEDIAREADY 29
#define DC_STAPLE 30
#define DC_COLORDEVICE 32
#define DC_NUP 33
#define DC_MEDIATYPENAMES 34
#define DC_MEDIATYPES 35
// A 64-bit positive value here because of the L suffix, so compare it with a DWORD result.
#define GDI_ERROR (0xFFFFFFFFL)

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT;

// ---------------------------------------------------------------------------
// Print spooler client.
// Implemented in src/spooler.cpp (printers, printer data),
// src/spooler_drivers.cpp (drivers), src/spooler_ports.cpp (ports) and
// src/spooler_driver_calls.cpp (DocumentPropertiesW, DeviceCapabilitiesW and
// the calls into a driver's configuration file).
#define PRINTER_ACCESS_ADMINISTER 0x00000004
#define PRINTER_ACCESS_USE 0x00000008
// Adds up to 0xF000C. Administering a printer needs PRINTER_ACCESS_ADMINISTER, requested through
// DesiredAccess when it is opened.
#define PRINTER_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | PRINTER_ACCESS_ADMINISTER | PRINTER_ACCESS_USE)
#define SERVER_ACCESS_ADMINISTER 0x00000001
#define PRINTER_ATTRIBUTE_QUEUED 0x00000001
#define PRINTER_ATTRIBUTE_DIRECT 0x00000002
#define PRINTER_ATTRIBUTE_DEFAULT 0x00000004
#define PRINTER_ATTRIBUTE_SHARED 0x00000008
#define PRINTER_ATTRIBUTE_NETWORK 0x00000010
#define PRINTER_ATTRIBUTE_HIDDEN 0x00000020
#define PRINTER_ATTRIBUTE_LOCAL 0x00000040
#define PRINTER_ATTRIBUTE_ENABLE_DEVQ 0x00000080
#define PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS 0x00000100
#define PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST 0x00000200
#define PRINTER_ATTRIBUTE_WORK_OFFLINE 0x00000400
#define PRINTER_ATTRIBUTE_ENABLE_BIDI 0x00000800
#define PRINTER_ATTRIBUTE_RAW_ONLY 0x00001000
#define PRINTER_ENUM_LOCAL 0x00000002
#define PRINTER_ENUM_CONNECTIONS 0x00000004
#define APD_STRICT_UPGRADE 0x00000001
#define APD_STRICT_DOWNGRADE 0x00000002
#define APD_COPY_ALL_FILES 0x00000004
#define APD_COPY_NEW_FILES 0x00000008
#define APD_COPY_FROM_DIRECTORY 0x00000010
#define DPD_DELETE_UNUSED_FILES 0x00000001
#define DPD_DELETE_SPECIFIC_VERSION 0x00000002
#define DPD_DELETE_ALL_FILES 0x00000004

typedef struct _PRINTER_DEFAULTSW {
    LPWSTR pDatatype;
    LPDEVMODEW pDevMode;
    ACCESS_MASK DesiredAccess;
} PRINTER_DEFAULTSW, *PPRINTER_DEFAULTSW, *LPPRINTER_DEFAULTSW;

// The strings and the DEVMODE it points to lie in the same caller's buffer, behind the struct, so
// copying the struct alone does not keep them and they end with the buffer.
typedef struct _PRINTER_INFO_2W {
    LPWSTR pServerName;
    LPWSTR pPrinterName;
    LPWSTR pShareName;
    LPWSTR pPortName;
    LPWSTR pDriverName;
    LPWSTR pComment;
    LPWSTR pLocation;
    LPDEVMODEW pDevMode;
    LPWSTR pSepFile;
    LPWSTR pPrintProcessor;
    LPWSTR pDatatype;
    LPWSTR pParameters;
    PSECURITY_DESCRIPTOR pSecurityDescriptor;
    DWORD Attributes;
    DWORD Priority;
    DWORD DefaultPriority;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD Status;
    DWORD cJobs;
    DWORD AveragePPM;
} PRINTER_INFO_2W, *PPRINTER_INFO_2W, *LPPRINTER_INFO_2W;

// Printer name first and server name second, the reverse of PRINTER_INFO_2W. Set members by name
// and do not cast one level to the other.
typedef struct _PRINTER_INFO_4W {
    LPWSTR pPrinterName;
    LPWSTR pServerName;
    DWORD Attributes;
} PRINTER_INFO_4W, *PPRINTER_INFO_4W, *LPPRINTER_INFO_4W;

typedef struct _DRIVER_INFO_1W {
    LPWSTR pName;
} DRIVER_INFO_1W, *PDRIVER_INFO_1W, *LPDRIVER_INFO_1W;

typedef struct _PORT_INFO_1W {
    LPWSTR pName;
} PORT_INFO_1W, *PPORT_INFO_1W, *LPPORT_INFO_1W;

#define PORT_TYPE_WRITE 0x0001
#define PORT_TYPE_READ 0x0002
#define PORT_TYPE_REDIRECTED 0x0004
#define PORT_TYPE_NET_ATTACHED 0x0008
typedef struct _PORT_INFO_2W {
    LPWSTR pPortName;
    LPWSTR pMonitorName;
    LPWSTR pDescription;
    DWORD fPortType;
    DWORD Reserved;
} PORT_INFO_2W, *PPORT_INFO_2W, *LPPORT_INFO_2W;

typedef struct _DRIVER_INFO_2W {
    DWORD cVersion;
    LPWSTR pName;
    LPWSTR pEnvironment;
    LPWSTR pDriverPath;
    LPWSTR pDataFile;
    LPWSTR pConfigFile;
} DRIVER_INFO_2W, *PDRIVER_INFO_2W, *LPDRIVER_INFO_2W;

typedef struct _DRIVER_INFO_3W {
    DWORD cVersion;
    LPWSTR pName;
    LPWSTR pEnvironment;
    LPWSTR pDriverPath;
    LPWSTR pDataFile;
    LPWSTR pConfigFile;
    LPWSTR pHelpFile;
    // A list of strings, each ended by a NUL, with one more NUL after the last.
    LPWSTR pDependentFiles;
    LPWSTR pMonitorName;
    LPWSTR pDefaultDataType;
} DRIVER_INFO_3W, *PDRIVER_INFO_3W, *LPDRIVER_INFO_3W;

// The names without W are fixed to the wide structs; no build switch selects another character
// type.
typedef PRINTER_DEFAULTSW PRINTER_DEFAULTS;
typedef PRINTER_INFO_2W PRINTER_INFO_2;
typedef PRINTER_INFO_4W PRINTER_INFO_4;
typedef DRIVER_INFO_2W DRIVER_INFO_2;
typedef DRIVER_INFO_3W DRIVER_INFO_3;
typedef DEVMODEW DEVMODE;

KV_PLATFORM_API BOOL WINAPI OpenPrinterW(LPWSTR pPrinterName, LPHANDLE phPrinter, LPPRINTER_DEFAULTSW pDefault);
KV_PLATFORM_API BOOL WINAPI ClosePrinter(HANDLE hPrinter);
// Level selects the struct that pPrinter, a mere byte pointer, is read as, so the two must agree
// without the compiler's help. Call first with no buffer to learn the size in pcbNeeded, then
// again with that much; make_buffer gives such a block.
KV_PLATFORM_API BOOL WINAPI GetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD cbBuf, LPDWORD pcbNeeded);
KV_PLATFORM_API BOOL WINAPI SetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD Command);
KV_PLATFORM_API BOOL WINAPI GetPrinterDriverW(HANDLE hPrinter, LPWSTR pEnvironment, DWORD Level, LPBYTE pDriverInfo,
                                              DWORD cbBuf, LPDWORD pcbNeeded);
KV_PLATFORM_API BOOL WINAPI GetPrinterDriverDirectoryW(LPWSTR pName, LPWSTR pEnvironment, DWORD Level,
                                                       LPBYTE pDriverDirectory, DWORD cbBuf, LPDWORD pcbNeeded);
// Returns the error code itself, with 0 for success, unlike the BOOL printer calls around it.
KV_PLATFORM_API DWORD WINAPI GetPrinterDataW(HANDLE hPrinter, LPWSTR pValueName, LPDWORD pType, LPBYTE pData,
                                             DWORD nSize, LPDWORD pcbNeeded);
KV_PLATFORM_API DWORD WINAPI SetPrinterDataW(HANDLE hPrinter, LPWSTR pValueName, DWORD Type, LPBYTE pData,
                                             DWORD cbData);
KV_PLATFORM_API DWORD WINAPI DeletePrinterDataW(HANDLE hPrinter, LPWSTR pValueName);
// Both sizes, of the name and of the data, are in bytes. RegEnumValueW counts its name in
// characters, so code moved between the two must convert.
KV_PLATFORM_API DWORD WINAPI EnumPrinterDataW(HANDLE hPrinter, DWORD dwIndex, LPWSTR pValueName, DWORD cbValueName,
                                              LPDWORD pcbValueName, LPDWORD pType, LPBYTE pData, DWORD cbData,
                                              LPDWORD pcbData);
KV_PLATFORM_API BOOL WINAPI AddPrinterDriverExW(LPWSTR pName, DWORD Level, LPBYTE pDriverInfo, DWORD dwFileCopyFlags);
KV_PLATFORM_API BOOL WINAPI DeletePrinterDriverExW(LPWSTR pName, LPWSTR pEnvironment, LPWSTR pDriverName,
                                                   DWORD dwDeleteFlag, DWORD dwVersionFlag);
KV_PLATFORM_API HANDLE WINAPI AddPrinterW(LPWSTR pName, DWORD Level, LPBYTE pPrinter);
// Does not close the handle; ClosePrinter is still due afterwards.
KV_PLATFORM_API BOOL WINAPI DeletePrinter(HANDLE hPrinter);
// Printers may be added between the call that asks for the size and the one that fills the buffer,
// so the second can again fail with ERROR_INSUFFICIENT_BUFFER and needs a retry. pcReturned counts
// structs, not bytes.
KV_PLATFORM_API BOOL WINAPI EnumPrintersW(DWORD Flags, LPWSTR Name, DWORD Level, LPBYTE pPrinterEnum, DWORD cbBuf,
                                          LPDWORD pcbNeeded, LPDWORD pcReturned);
KV_PLATFORM_API BOOL WINAPI EnumPrinterDriversW(LPWSTR pName, LPWSTR pEnvironment, DWORD Level, LPBYTE pDriverInfo,
                                                DWORD cbBuf, LPDWORD pcbNeeded, LPDWORD pcReturned);
KV_PLATFORM_API BOOL WINAPI EnumPortsW(LPWSTR pName, DWORD Level, LPBYTE pPort, DWORD cbBuf, LPDWORD pcbNeeded,
                                       LPDWORD pcReturned);
#ifndef IDOK
#define IDOK 1
#endif
// With fMode 0 the result is the size in bytes to allocate for a DEVMODE including the driver's
// part. Otherwise success is IDOK or, when a dialog is cancelled, another non-negative value;
// errors are negative.
KV_PLATFORM_API LONG WINAPI DocumentPropertiesW(HWND hWnd, HANDLE hPrinter, LPWSTR pDeviceName,
                                                PDEVMODEW pDevModeOutput, PDEVMODEW pDevModeInput, DWORD fMode);
KV_PLATFORM_API int WINAPI DeviceCapabilitiesW(LPCWSTR pDevice, LPCWSTR pPort, WORD fwCapability, LPWSTR pOutput,
                                               const DEVMODEW *pDevMode);

// ---------------------------------------------------------------------------
// COM basics.
// Types only; the standard interface identifiers are defined in src/com_ids.cpp.
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID &REFGUID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;
// Compares member by member. IID and CLSID are aliases of GUID, so this and the operators below
// serve all three.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && a.Data4[0] == b.Data4[0] &&
           a.Data4[1] == b.Data4[1] && a.Data4[2] == b.Data4[2] && a.Data4[3] == b.Data4[3] &&
           a.Data4[4] == b.Data4[4] && a.Data4[5] == b.Data4[5] && a.Data4[6] == b.Data4[6] && a.Data4[7] == b.Data4[7];
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// The order of the three methods fixes their virtual table slots, so it must not change and
// nothing may be put between them. There is no virtual destructor: an object is given up through
// Release, not deleted through this pointer. A pointer obtained from QueryInterface carries its
// own reference and needs its own Release.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown *LPUNKNOWN;

// Its two methods take the slots right after the three inherited ones. A factory that does not
// support aggregation answers a non-null pUnkOuter with CLASS_E_NOAGGREGATION.
struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

// The standard interface identifiers, defined once in the layer.
extern "C" __attribute__((visibility("default"))) const IID IID_IUnknown;
extern "C" __attribute__((visibility("default"))) const IID IID_IClassFactory;

// ---------------------------------------------------------------------------
// Property sheets (common property-sheet UI).
// Types only: nothing to implement.
typedef LONG_PTR(CALLBACK *PFNCOMPROPSHEET)(HANDLE hComPropSheet, UINT Function, LPARAM lParam1, LPARAM lParam2);
typedef struct _PROPSHEETUI_INFO {
    WORD cbSize;
    WORD Version;
    WORD Flags;
    // Holds one of the PROPSHEETUI_REASON values below and tells the receiver why it was called,
    // so read it before relying on the other members.
    WORD Reason;
    HANDLE hComPropSheet;
    PFNCOMPROPSHEET pfnComPropSheet;
    LPARAM lParamInit;
    ULONG_PTR UserData;
    ULONG_PTR Result;
} PROPSHEETUI_INFO, *PPROPSHEETUI_INFO;
#define PROPSHEETUI_INFO_VERSION 0x0100
#define PSUIINFO_UNICODE 1
#define PROPSHEETUI_REASON_INIT 0
#define PROPSHEETUI_REASON_GET_INFO_HEADER 1
#define PROPSHEETUI_REASON_DESTROY 2
#define PROPSHEETUI_REASON_SET_RESULT 3
#define PROPSHEETUI_REASON_GET_ICON 4
#define CPSUI_CANCEL 0
#define CPSUI_OK 1
// Negative, so that it cannot be confused with CPSUI_CANCEL (0) or CPSUI_OK (1); keep the result
// in a signed type when testing for it.
#define ERR_CPSUI_GETLASTERROR -1
