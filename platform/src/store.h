// The machine store: one SQLite database under the machine root, shared by
// every process that uses the machine, holding the registry, the event log and
// the debug-output channel. Every operation is one transaction; several
// processes may use the store at once (WAL journal, busy waits).
//
// Names of keys and values compare case-insensitively and keep the case they
// were created with. Value data are stored as given: string values are in the
// machine's native wide units.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../win32.h"

// The layer's tests and the store's benchmarks use the store directly, so
// its functions are visible outside the library.
#pragma GCC visibility push(default)

namespace kvp::store {

using KeyId = int64_t;
inline constexpr KeyId kNoKey = 0;
// The predefined roots exist in every store.
inline constexpr KeyId kHKLM = 1;
inline constexpr KeyId kHKCU = 2;
inline constexpr KeyId kHKCR = 3;
inline constexpr KeyId kHKU = 4;

struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

// A value as the store holds it, seen in place rather than copied.
struct ValueView {
    std::wstring_view name;
    DWORD type = REG_NONE;
    const uint8_t *data = nullptr;
    size_t size = 0;
};

// Paths are backslash-separated, relative to `parent`; an empty path names
// the parent itself. All functions return Windows error codes.
DWORD OpenKey(KeyId parent, std::wstring_view path, KeyId *key);  // ERROR_FILE_NOT_FOUND
// Creates every missing level. *disposition: REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY.
DWORD CreateKey(KeyId parent, std::wstring_view path, KeyId *key, DWORD *disposition);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
DWORD DeleteKey(KeyId parent, std::wstring_view path);
// Deletes a key with everything below it.
DWORD DeleteTree(KeyId parent, std::wstring_view path);
bool KeyExists(KeyId key);
// The key's own name as created, and its full path from its root.
DWORD KeyName(KeyId key, std::wstring *name);
DWORD KeyPath(KeyId key, std::wstring *path);

DWORD QueryValue(KeyId key, std::wstring_view name, Value *value);  // ERROR_FILE_NOT_FOUND
// The same value seen in place, valid until the thread's next call into the
// store; `*read` holds it when it was read without the cache, so it must
// live as long as the view.
DWORD QueryValueInPlace(KeyId key, std::wstring_view name, Value *read, ValueView *value);
DWORD SetValue(KeyId key, std::wstring_view name, DWORD type, const void *data, size_t size);
DWORD DeleteValue(KeyId key, std::wstring_view name);
// Enumeration in order of creation; ERROR_NO_MORE_ITEMS past the end.
DWORD EnumKey(KeyId key, DWORD index, std::wstring *name);
// The same name seen in place, under the rules of EnumValueInPlace.
DWORD EnumKeyInPlace(KeyId key, DWORD index, std::wstring *read, std::wstring_view *name);
DWORD EnumValue(KeyId key, DWORD index, Value *value);
// The same entry seen in place: *value stays valid until the thread's next
// call into the store. `*read` holds the entry when it was read alone (while
// a write is in progress somewhere, see the read caches), so it must live as
// long as the view.
DWORD EnumValueInPlace(KeyId key, DWORD index, Value *read, ValueView *value);
DWORD SubKeys(KeyId key, std::vector<std::wstring> *names);
DWORD Values(KeyId key, std::vector<Value> *values);
// The same values seen in place, under the rules of QueryValueInPlace.
DWORD ValuesInPlace(KeyId key, std::vector<Value> *read, const std::vector<Value> **values);

// Limits of the registry as Windows has them: a key name of at most 255
// characters, a value name of at most 16,383, a tree at most 512 levels deep
// below its root. Creating beyond them fails with ERROR_INVALID_PARAMETER.
inline constexpr size_t kMostKeyNameChars = 255;
inline constexpr size_t kMostValueNameChars = 16383;
inline constexpr size_t kMostKeyDepth = 512;

// Objects in the making: a mark that names the process making `what` (a
// store path), from before it is made until it is whole. A mark whose
// process died is "cut short": the object may be only half made.
DWORD BeginCreation(std::wstring_view what);
DWORD EndCreation(std::wstring_view what);
// *cutShort: a mark is there and the process that set it is gone.
DWORD CreationCutShort(std::wstring_view what, bool *cutShort);

// How long a call waits for a store that another process holds before it
// answers ERROR_BUSY.
inline constexpr int kBusyBoundMs = 5000;

// How many reads of this process went to the database rather than to the
// read caches (for tests and benchmarks).
int64_t DatabaseReads();

// Runs `body` in one write transaction; store calls made inside it join it.
// The body's result is returned; a non-zero result rolls the transaction back.
DWORD Transaction(const std::function<DWORD()> &body);

// ---------------------------------------------------------------------------
// Event log.
struct Event {
    DWORD recordNumber = 0;
    std::wstring log;  // "Application" or "System"
    std::wstring source;
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::vector<std::wstring> strings;
    std::vector<uint8_t> data;
    DWORD timeGenerated = 0;  // seconds since 1970-01-01 UTC
    DWORD processId = 0;
    DWORD threadId = 0;
};
DWORD AppendEvent(Event *event);  // sets recordNumber
// Events of one log with record numbers >= first, oldest first.
DWORD ReadEvents(std::wstring_view log, DWORD first, size_t limit, std::vector<Event> *events);
DWORD ClearEvents(std::wstring_view log);

// ---------------------------------------------------------------------------
// Debug-output channel.
struct DebugLine {
    int64_t sequence = 0;
    DWORD processId = 0;
    DWORD threadId = 0;
    int64_t timeMs = 0;  // milliseconds since 1970-01-01 UTC
    std::wstring text;
};
DWORD AppendDebugLine(DebugLine *line);
DWORD ReadDebugLines(int64_t afterSequence, size_t limit, std::vector<DebugLine> *lines);

}  // namespace kvp::store

#pragma GCC visibility pop
