// kvspool reg query|set|delete|export|import: the machine's registry, as
// reg.exe shows it and as regedit exports and imports it.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/json_out.h"
#include "tools/kvspool/progress.h"
#include "tools/kvspool/reg_file.h"
#include "tools/kvspool/spooler_calls.h"
#include "tools/kvspool/viewer_text.h"

namespace kvspool {

namespace {

// One set of options serves all five subcommands: AddRegistryCommand binds the fields to each
// command's arguments, and the chosen command reads the ones it needs. The defaults therefore have
// to suit each command that does not offer the option, such as `json` staying false outside query.
struct RegistryOptions {
    std::string key;
    std::string valueName;
    // Kept apart from `valueName` because "" is a real name, that of the key's default value.
    // `--value ""` and no `--value` at all leave the same text and differ only here.
    bool valueGiven = false;
    bool tree = false;
    bool force = false;
    bool recurse = false;
    std::string find;
    // Tells `--find ""` from no `--find`: an empty text is found in every string, so it still
    // selects search mode and shows all values.
    bool findGiven = false;
    bool json = false;
    std::string type = "sz";
    std::vector<std::string> data;
    std::string file;
};

// A key as Windows tools write it: a root (full or short name) and a path.
struct KeyName {
    // One of the predefined root handles, which are not opened and so need no closing; a KeyName
    // can be copied freely.
    HKEY root = nullptr;
    std::wstring rootName;  // the full name, "HKEY_LOCAL_MACHINE"
    std::wstring subKey;    // "" for the root itself
    std::wstring Full() const { return subKey.empty() ? rootName : rootName + L"\\" + subKey; }
};

// Splits at the first backslash and fills `key` only when the root is known, so a false return
// leaves it untouched. "hklm\SOFTWARE\Test\" gives the root HKEY_LOCAL_MACHINE, its full name and
// the subkey "SOFTWARE\Test".
bool ParseKeyName(std::wstring text, KeyName *key) {
    static const struct {
        const wchar_t *full;
        const wchar_t *shortName;
        HKEY root;
    } kRoots[] = {
        {L"HKEY_LOCAL_MACHINE", L"HKLM", HKEY_LOCAL_MACHINE},
        {L"HKEY_CURRENT_USER", L"HKCU", HKEY_CURRENT_USER},
        {L"HKEY_CLASSES_ROOT", L"HKCR", HKEY_CLASSES_ROOT},
        {L"HKEY_USERS", L"HKU", HKEY_USERS},
    };
    // Only "\\" separates keys: "/" is a character of a key's name, as in
    // "text/html" or a printer named "Slash/Name".
    size_t slash = text.find(L'\\');
    // Without a backslash `slash` is npos, and substr then takes the whole text: "HKCU" alone
    // names the root.
    std::wstring first = text.substr(0, slash);
    // Only the root is put in upper case, to match the table. The rest of the path keeps the case
    // it was typed in, which is also how messages and exports show it.
    for (wchar_t &c : first) c = static_cast<wchar_t>(std::towupper(c));
    for (const auto &root : kRoots) {
        if (first != root.full && first != root.shortName) continue;
        key->root = root.root;
        // The full name is stored whichever form was typed, since KeyName::Full supplies the paths
        // of exported files, and ReadTree's paths are parsed again by this function when a
        // deletion is undone.
        key->rootName = root.full;
        key->subKey = slash == std::wstring::npos ? L"" : text.substr(slash + 1);
        while (!key->subKey.empty() && key->subKey.back() == L'\\') key->subKey.pop_back();
        return true;
    }
    return false;
}

// The form for command-line keys: it widens the text first and words the error for the user. Paths
// that come from a RegFileKey are wide already and go to ParseKeyName directly.
bool ParseKeyArgument(const std::string &text, KeyName *key, std::string *problem) {
    if (ParseKeyName(Widen(text), key)) return true;
    *problem = "\"" + text +
               "\" is not a registry key: start it with HKLM, HKCU, HKCR or HKU (or their full names, "
               "such as HKEY_LOCAL_MACHINE)";
    return false;
}

// ---------------------------------------------------------------------------
// Reading keys.

struct NativeValue {
    // Empty for the key's default value; ShownName turns that into "(Default)" for display, while
    // JsonValue keeps it empty.
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;  // as the registry of this target holds them
};

// Copies each value out of the enumeration, so the list outlives both the callback's pointers and
// the key's handle. On a failure the values read so far stay in the list, and the callers discard
// them.
Outcome ReadValues(HKEY key, std::vector<NativeValue> *values) {
    LSTATUS status = ForEachValue(key, [values](std::wstring_view name, DWORD type, const BYTE *data, DWORD size) {
        values->push_back(NativeValue{std::wstring(name), type, std::vector<BYTE>(data, data + size)});
    });
    if (status != ERROR_SUCCESS) return Outcome::Failed("RegEnumValueW", status);
    return Outcome::Ok();
}

// Collects all names before the caller acts on any of them. The enumeration goes by index, so
// deleting a subkey while it runs would shift the later ones and make it skip some.
Outcome ReadSubKeyNames(HKEY key, std::vector<std::wstring> *names) {
    // Key names are at most 255 characters.
    WCHAR name[256];
    for (DWORD index = 0;; ++index) {
        // Set again on each round because the call overwrites it: it takes the buffer's size,
        // terminator included, and returns the name's length without it. Left alone, a short name
        // would make the next longer one fail with ERROR_MORE_DATA.
        DWORD chars = 256;
        LSTATUS status = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return Outcome::Ok();
        if (status != ERROR_SUCCESS) return Outcome::Failed("RegEnumKeyExW", status);
        names->emplace_back(name, chars);
    }
}

// `access` should be no more than the caller needs, since Windows refuses the open when any
// requested right is missing. Reading passes KEY_READ, deleting a single value only KEY_SET_VALUE.
Outcome OpenKey(const KeyName &name, REGSAM access, kv::unique_hkey *key) {
    LSTATUS status = RegOpenKeyExW(name.root, name.subKey.c_str(), 0, access, key->put());
    if (status != ERROR_SUCCESS) return Outcome::Failed("RegOpenKeyExW", status);
    return Outcome::Ok();
}

// A child of a root gets no leading backslash: "SOFTWARE" under HKLM stays "SOFTWARE", and "Test"
// under that becomes "SOFTWARE\Test". RegOpenKeyExW rejects a subkey path that starts with a
// backslash.
KeyName SubKeyOf(const KeyName &parent, const std::wstring &child) {
    KeyName sub = parent;
    sub.subKey = parent.subKey.empty() ? child : parent.subKey + L"\\" + child;
    return sub;
}

// The key and every key under it, parents first, as regedit exports them:
// `visit` gets each key's name and its handle (KEY_READ) before the key's
// subkeys are read; the walk stops at the first failure.
template <typename Visit>
Outcome WalkTree(const KeyName &name, const Visit &visit) {
    kv::unique_hkey key;
    if (Outcome opened = OpenKey(name, KEY_READ, &key); !opened) return opened;
    if (Outcome visited = visit(name, key.get()); !visited) return visited;
    std::vector<std::wstring> children;
    if (Outcome read = ReadSubKeyNames(key.get(), &children); !read) return read;
    // Closed before going down, so the walk holds one open handle at a time however deep the tree
    // is. The children are opened again from the root by their full path, not relative to this
    // handle.
    key.reset();
    for (const std::wstring &child : children) {
        if (Outcome read = WalkTree(SubKeyOf(name, child), visit); !read) return read;
    }
    return Outcome::Ok();
}

// The tree as a model of its .reg file.
Outcome ReadTree(const KeyName &name, RegFile *file) {
    return WalkTree(name, [file](const KeyName &keyName, HKEY key) {
        // Added before the values are read, so a key without values still has its entry and is
        // counted and written back like the others.
        RegFileKey &read = file->keys.emplace_back();
        // The full path, root name included, is what lets DeleteTree turn the entry back into a
        // KeyName with ParseKeyName.
        read.path = keyName.Full();
        LSTATUS status = ReadValuesForFile(key, &read.values);
        return status == ERROR_SUCCESS ? Outcome::Ok() : Outcome::Failed("RegEnumValueW", status);
    });
}

// What an export wrote: its text so far and how many keys and values.
struct ExportText {
    RegFileWriter file;
    size_t keys = 0;
    size_t values = 0;
};

// The tree as .reg text, each value written as it is read.
Outcome ExportTree(const KeyName &name, ExportText *out) {
    // Uses the same walk as ReadTree but keeps no model of the tree: only the text and the two
    // counts grow, and the values go straight from the registry to the writer.
    return WalkTree(name, [out](const KeyName &keyName, HKEY key) {
        out->file.Key(keyName.Full());
        ++out->keys;
        LSTATUS status = WriteValuesForFile(key, &out->file, &out->values);
        return status == ERROR_SUCCESS ? Outcome::Ok() : Outcome::Failed("RegEnumValueW", status);
    });
}

// Deletes the key and everything under it, the deepest keys first; stops at
// the first key that cannot be deleted.
Outcome DeleteTreeAsFar(const KeyName &name) {
    // Filled inside the inner block and used after it: the block's end closes the key's handle.
    // Windows removes a deleted key only when its last handle is closed, so a handle kept open
    // here would leave the key half deleted.
    std::vector<std::wstring> children;
    {
        kv::unique_hkey key;
        if (Outcome opened = OpenKey(name, KEY_READ, &key); !opened) return opened;
        if (Outcome read = ReadSubKeyNames(key.get(), &children); !read) return read;
    }
    for (const std::wstring &child : children) {
        if (Outcome deleted = DeleteTreeAsFar(SubKeyOf(name, child)); !deleted) return deleted;
    }
    // RegDeleteKeyW refuses a key that still has subkeys, which is why the loop above has to
    // finish first. A subkey made by another program in the meantime shows up here as a failure.
    LSTATUS status = RegDeleteKeyW(name.root, name.subKey.c_str());
    if (status != ERROR_SUCCESS) return Outcome::Failed("RegDeleteKeyW", status);
    return Outcome::Ok();
}

// Deletes the key and everything under it, or nothing (below, with the
// import's ApplyKey, which writes back what a failed deletion removed).
Outcome DeleteTree(const KeyName &name, size_t *keys, bool *restored);

// ---------------------------------------------------------------------------
// Showing values as reg.exe does.

std::vector<std::wstring> MultiStringItems(const NativeValue &value) {
    // Walks the NUL-separated strings up to the empty one that ends the list. For "one\0two\0\0"
    // `start` goes 0, 4, 8, and the unit at 8 is NUL, so two items come back. The items are
    // therefore never empty.
    std::vector<std::wstring> items;
    const auto *units = reinterpret_cast<const WCHAR *>(value.data.data());
    // Stored data need not be well formed. The division drops an odd last byte, and the bound on
    // `start` ends the loop when the closing NUL is absent.
    size_t count = value.data.size() / sizeof(WCHAR);
    for (size_t start = 0; start < count && units[start] != L'\0';) {
        std::wstring item = FromBuffer(units + start, count - start);
        // Steps over the item and its NUL. When the last item has no NUL this lands one past
        // `count`, which the loop's `<` test also ends on.
        start += item.size() + 1;
        items.push_back(std::move(item));
    }
    return items;
}

// Upper case for the listing, as reg.exe prints it, and lower case for JSON. Empty data give an
// empty string.
std::string HexBytes(const std::vector<BYTE> &data, bool upper) {
    std::string hex;
    for (BYTE byte : data) {
        char pair[4];
        std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x", byte);
        hex += pair;
    }
    return hex;
}

// True only for a dword of exactly 4 bytes or a qword of exactly 8. The registry does not tie size
// to type, so a REG_DWORD of 3 bytes is possible; it returns false here, and the callers then show
// its bytes as hex.
bool FixedNumber(const NativeValue &value, unsigned long long *number) {
    const size_t size = value.type == REG_DWORD ? 4 : value.type == REG_QWORD ? 8 : 0;
    if (size == 0 || value.data.size() != size) return false;
    *number = 0;
    // The stored bytes are little-endian, so the loop takes the last byte first: 00 00 00 F4
    // starts with F4 and ends as 0xF4000000. `i-- > 0` tests before it decrements, which keeps the
    // unsigned index from wrapping below zero.
    for (size_t i = size; i-- > 0;) *number = (*number << 8) | value.data[i];
    return true;
}

std::string TypeName(DWORD type) {
    std::string name = RegistryTypeName(type);
    // "REG_?" is the answer for a type the shared table does not name. Two such types are named
    // here, and others keep their number, as in "REG_TYPE_9".
    if (name != "REG_?") return name;
    if (type == REG_LINK) return "REG_LINK";
    if (type == REG_RESOURCE_LIST) return "REG_RESOURCE_LIST";
    return "REG_TYPE_" + std::to_string(type);
}

// The cast means the data are read as UTF-16 units; callers check for REG_SZ or REG_EXPAND_SZ
// first.
std::wstring StringData(const NativeValue &value) {
    return FromBuffer(reinterpret_cast<const WCHAR *>(value.data.data()), value.data.size() / sizeof(WCHAR));
}

// The data as reg.exe shows them; text with its control characters escaped.
std::string ShownData(const NativeValue &value) {
    // The order of the tests matters: numbers of the right size first, then text, then lists, and
    // hex for what is left. That last case takes binary data, unknown types and numbers of the
    // wrong size, so no value fails to print.
    unsigned long long number = 0;
    if (FixedNumber(value, &number)) {
        // Room for "0x", the 16 digits of the largest qword and the terminator, 19 characters in
        // all.
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", number);
        return text;
    }
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) return Printable(StringData(value));
    if (value.type == REG_MULTI_SZ) {
        std::string joined;
        for (const std::wstring &item : MultiStringItems(value))
            joined += (joined.empty() ? "" : "\\0") + Printable(item);
        return joined;
    }
    return HexBytes(value.data, true);
}

std::string ShownName(const std::wstring &name) { return name.empty() ? "(Default)" : Printable(name); }

void PrintValue(const NativeValue &value) {
    std::printf("    %s    %s    %s\n", ShownName(value.name).c_str(), TypeName(value.type).c_str(),
                ShownData(value).c_str());
}

// Has the same cases as ShownData but keeps the data usable by a program: numbers are decimal JSON
// numbers (0xF4000000 becomes 4093640704), a multi_sz is an array, and text is escaped by
// JsonString, not by Printable.
std::string JsonData(const NativeValue &value) {
    unsigned long long number = 0;
    if (FixedNumber(value, &number)) return std::to_string(number);
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) return JsonString(Narrow(StringData(value)));
    if (value.type == REG_MULTI_SZ) {
        std::string list = "[";
        // The list starts as "[", so a size above 1 means an item is already in it and a comma is
        // due.
        for (const std::wstring &item : MultiStringItems(value))
            list += (list.size() > 1 ? "," : "") + JsonString(Narrow(item));
        return list + "]";
    }
    return JsonString(HexBytes(value.data, false));
}

std::string JsonValue(const NativeValue &value) {
    return "{\"name\":" + JsonString(Narrow(value.name)) + ",\"type\":" + JsonString(TypeName(value.type)) +
           ",\"data\":" + JsonData(value) + "}";
}

// ---------------------------------------------------------------------------
// The commands.

bool ContainsNoCase(const std::string &text, const std::string &pattern) {
    // Works on single bytes. The cast to unsigned char is needed because std::tolower is undefined
    // for negative values, which the bytes of non-ASCII UTF-8 text are where char is signed.
    auto lower = [](std::string value) {
        for (char &c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return value;
    };
    return lower(text).find(lower(pattern)) != std::string::npos;
}

// Makes the object for one key; a plain query prints it alone, and QueryTree joins several into an
// array. Both arrays are present even when empty, so a reader need not test for them.
std::string JsonKey(const KeyName &name, const std::vector<NativeValue> &values,
                    const std::vector<std::wstring> &children) {
    std::string json = "{\"key\":" + JsonString(Narrow(name.Full())) + ",\"values\":[";
    for (size_t i = 0; i < values.size(); ++i) json += (i ? "," : "") + JsonValue(values[i]);
    json += "],\"subkeys\":[";
    for (size_t i = 0; i < children.size(); ++i) json += (i ? "," : "") + JsonString(Narrow(children[i]));
    return json + "]}";
}

// What the recursion carries from key to key. Listings are printed as the walk goes, but JSON
// objects are gathered in `jsonKeys`, so a walk that fails halfway prints no broken array.
struct TreeQuery {
    const RegistryOptions &options;
    size_t matches = 0;
    std::vector<std::string> jsonKeys;
};

// One key of `query --recurse` or `--find`, then the keys under it. With
// --find, a key is shown when its name or one of its values holds the text,
// with the values that hold it.
Outcome QueryKeyTree(const KeyName &name, TreeQuery *query) {
    kv::unique_hkey key;
    if (Outcome opened = OpenKey(name, KEY_READ, &key); !opened) return opened;
    std::vector<NativeValue> values;
    std::vector<std::wstring> children;
    if (Outcome read = ReadValues(key.get(), &values); !read) return read;
    if (Outcome read = ReadSubKeyNames(key.get(), &children); !read) return read;
    // The values and names are copies by now, so the handle can go before the recursion, which
    // then holds none open on the levels above.
    key.reset();
    bool show = true;
    if (query->options.findGiven) {
        const std::string &pattern = query->options.find;
        // The last part of the path only, so that a match on a parent's name does not show all
        // keys beneath it. Under "SOFTWARE" there is no backslash: find_last_of gives npos, adding
        // 1 wraps it to 0, and the whole name is taken.
        std::wstring ownName = name.subKey.substr(name.subKey.find_last_of(L'\\') + 1);
        // A root has no name of its own to compare, and without this test an empty pattern would
        // count it as a match.
        const bool keyMatches = !name.subKey.empty() && ContainsNoCase(Narrow(ownName), pattern);
        std::vector<NativeValue> matching;
        for (NativeValue &value : values) {
            // The search looks at the text as displayed: "default" finds an unnamed value through
            // "(Default)", and "0xf4" finds a dword that prints as 0xf4000000.
            if (ContainsNoCase(ShownName(value.name), pattern) || ContainsNoCase(ShownData(value), pattern))
                matching.push_back(std::move(value));
        }
        values = std::move(matching);
        // A key whose name matches counts as one match besides its values: a matching key with two
        // matching values adds 3. If only the name matched, `values` is empty and the key is shown
        // without its values.
        query->matches += values.size() + (keyMatches ? 1 : 0);
        show = keyMatches || !values.empty();
    }
    if (show) {
        if (query->options.json) {
            query->jsonKeys.push_back(
                JsonKey(name, values, query->options.findGiven ? std::vector<std::wstring>{} : children));
        } else {
            std::printf("%s\n", Printable(name.Full()).c_str());
            for (const NativeValue &value : values) PrintValue(value);
            std::printf("\n");
        }
    }
    // The children are visited even when this key is not shown, since a match may lie deeper.
    for (const std::wstring &child : children) {
        if (Outcome read = QueryKeyTree(SubKeyOf(name, child), query); !read) return read;
    }
    return Outcome::Ok();
}

// Starts the walk at the named key and writes what belongs to the whole run: the closing count of
// a search or the enclosing JSON array. With `--json` the count is left out, so the output stays
// one JSON text.
int QueryTree(const KeyName &name, const RegistryOptions &options) {
    TreeQuery query{options, 0, {}};
    if (Outcome read = QueryKeyTree(name, &query); !read)
        return ReportFailure("cannot query " + Narrow(name.Full()), read);
    if (options.json) {
        std::string json = "[";
        for (size_t i = 0; i < query.jsonKeys.size(); ++i) json += (i ? "," : "") + query.jsonKeys[i];
        std::printf("%s]\n", json.c_str());
        return kExitOk;
    }
    if (options.findGiven)
        std::printf("End of search: %zu match%s found.\n", query.matches, query.matches == 1 ? "" : "es");
    return kExitOk;
}

// Checks the arguments first and leaves --recurse and --find to QueryTree. What remains is one
// key: either a single value or all its values with the names of its direct subkeys.
int Query(const RegistryOptions &options) {
    KeyName name;
    std::string problem;
    if (!ParseKeyArgument(options.key, &name, &problem)) return ReportProblem(problem);
    if (options.recurse || options.findGiven) {
        if (options.valueGiven)
            return ReportProblem("--value shows one value; it does not go with --recurse or --find");
        return QueryTree(name, options);
    }
    const std::string what = "cannot query " + Narrow(name.Full());
    kv::unique_hkey key;
    if (Outcome opened = OpenKey(name, KEY_READ, &key); !opened) return ReportFailure(what, opened);

    std::vector<NativeValue> values;
    std::vector<std::wstring> children;
    // With one value asked for, `children` stays empty, so the listing ends after that value and
    // the JSON has an empty "subkeys" array.
    if (options.valueGiven) {
        NativeValue value;
        value.name = Widen(options.valueName);
        DWORD bytes = 0;
        // Asks twice: this call passes no buffer and learns only the type and size, the next one
        // fetches the data into a buffer of that size. A missing value already fails here.
        LSTATUS status = RegQueryValueExW(key.get(), value.name.c_str(), nullptr, &value.type, nullptr, &bytes);
        if (status == ERROR_SUCCESS) {
            value.data.resize(bytes);
            status = RegQueryValueExW(key.get(), value.name.c_str(), nullptr, &value.type, value.data.data(), &bytes);
            // The second call returns the number of bytes it really wrote, so a value that shrank
            // between the calls leaves no stray zeros at its end.
            value.data.resize(bytes);
        }
        if (status != ERROR_SUCCESS)
            return ReportFailure(what + " value " + Quoted(value.name), Outcome::Failed("RegQueryValueExW", status));
        values.push_back(std::move(value));
    } else {
        if (Outcome read = ReadValues(key.get(), &values); !read) return ReportFailure(what, read);
        if (Outcome read = ReadSubKeyNames(key.get(), &children); !read) return ReportFailure(what, read);
    }

    if (options.json) {
        std::printf("%s\n", JsonKey(name, values, children).c_str());
        return kExitOk;
    }
    std::printf("%s\n", Printable(name.Full()).c_str());
    for (const NativeValue &value : values) PrintValue(value);
    if (!children.empty()) std::printf("\n");
    // Subkeys are printed with their full path, which can be passed to the next query as it
    // stands.
    for (const std::wstring &child : children) std::printf("%s\n", Printable(SubKeyOf(name, child).Full()).c_str());
    return kExitOk;
}

bool ParseNumber(const std::string &text, unsigned long long limit, unsigned long long *number) {
    // strtoull accepts a minus sign and wraps the result, so "-1" would become the largest 64-bit
    // number and pass as a qword.
    if (text.empty() || text[0] == '-') return false;
    char *end = nullptr;
    errno = 0;
    *number = std::strtoull(text.c_str(), &end, 0);
    // Three separate rejections: ERANGE for a number beyond 64 bits, a leftover character as in
    // "12x", and a number above the caller's limit, such as 0x100000000 for a dword. errno is
    // cleared beforehand because strtoull sets it only on failure.
    return errno == 0 && *end == '\0' && *number <= limit;
}

// The data a user typed, in the registry's form of `type` on this target.
bool MakeValue(DWORD type, const std::vector<std::string> &data, NativeValue *value, std::string *problem) {
    // Set before the data are checked, so after a false return `value` may be partly filled and
    // must not be written. Set stops there, before it touches the registry.
    value->type = type;
    auto putText = [&](const std::wstring &text) {
        value->data.resize(text.size() * sizeof(WCHAR));
        if (!text.empty()) std::memcpy(value->data.data(), text.data(), value->data.size());
    };
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // No --data at all is accepted and stores an empty string, which still has its terminator.
        if (data.size() > 1) {
            *problem = "a string value takes one --data";
            return false;
        }
        std::wstring text = data.empty() ? L"" : Widen(data[0]);
        // The terminator is added to the text itself because RegSetValueExW takes the size in
        // bytes and expects it to cover the closing NUL. "ab" is stored as 6 bytes.
        putText(text + L'\0');
        return true;
    }
    if (type == REG_MULTI_SZ) {
        // Items as separate --data options, or in one joined by \0 as reg.exe takes them.
        std::wstring list;
        for (const std::string &part : data) {
            size_t start = 0;
            // Looks for the two typed characters, a backslash and a 0, hence the step of 2.
            // "one\0two" is split at 3 and goes on at 5, giving the same two items as `--data one
            // --data two`.
            for (size_t at; (at = part.find("\\0", start)) != std::string::npos; start = at + 2)
                list += Widen(part.substr(start, at - start)) + L'\0';
            list += Widen(part.substr(start)) + L'\0';
        }
        // Each item already ends in a NUL; this one more closes the list. Without any --data it is
        // the only unit stored, which is an empty list.
        putText(list + L'\0');
        return true;
    }
    if (type == REG_DWORD || type == REG_QWORD) {
        const bool dword = type == REG_DWORD;
        unsigned long long number = 0;
        if (data.size() != 1 || !ParseNumber(data[0], dword ? 0xFFFFFFFFull : ~0ull, &number)) {
            *problem = std::string("a ") + (dword ? "dword" : "qword") +
                       " value takes one --data number (decimal "
                       "or 0x...)";
            return false;
        }
        // Lowest byte first, the order FixedNumber reads back: 0xF4000000 becomes 00 00 00 F4. The
        // `u` keeps the comparison with `i` unsigned.
        for (size_t i = 0; i < (dword ? 4u : 8u); ++i) value->data.push_back(static_cast<BYTE>(number >> (8 * i)));
        return true;
    }
    if (type == REG_BINARY) {
        std::string hex;
        for (const std::string &part : data) {
            for (char c : part) {
                // Separators are dropped before pairing and the --data options are run together,
                // so "01 ff", "01,ff" and "01ff" all give the bytes 01 and FF. No digits at all
                // give an empty value.
                if (c != ' ' && c != ',') hex.push_back(c);
            }
        }
        for (size_t i = 0; i < hex.size(); i += 2) {
            std::string pair = hex.substr(i, 2);
            char *end = nullptr;
            unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
            // Each test catches something different: the size a single digit left over, as in
            // "01f"; `*end` a bad second character, as in "1g"; isxdigit a sign or white space in
            // front, which strtoul would skip, so that "+1" would pass as 01.
            if (pair.size() != 2 || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) {
                *problem = "a binary value takes hex bytes, such as 01ff, \"01 ff\" or 01,ff";
                return false;
            }
            value->data.push_back(static_cast<BYTE>(byte));
        }
        return true;
    }
    *problem = "the type must be sz, expand_sz, multi_sz, dword, qword or binary";
    return false;
}

// The type and data are checked before the key is created, so a mistyped number leaves no empty
// key behind.
int Set(const RegistryOptions &options) {
    KeyName name;
    std::string problem;
    if (!ParseKeyArgument(options.key, &name, &problem)) return ReportProblem(problem);
    NativeValue value;
    value.name = Widen(options.valueName);
    if (!MakeValue(ParseRegistryType(options.type), options.data, &value, &problem)) return ReportProblem(problem);

    const std::string what = "cannot set " + Quoted(value.name) + " under " + Narrow(name.Full());
    kv::unique_hkey key;
    DWORD disposition = 0;
    // Opens the key if it exists and otherwise creates it with the missing keys above it.
    // REG_OPTION_NON_VOLATILE makes a new key outlast a restart.
    LSTATUS status = RegCreateKeyExW(name.root, name.subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                     nullptr, key.put(), &disposition);
    if (status != ERROR_SUCCESS) return ReportFailure(what, Outcome::Failed("RegCreateKeyExW", status));
    status = RegSetValueExW(key.get(), value.name.c_str(), 0, value.type, value.data.data(),
                            static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) return ReportFailure(what, Outcome::Failed("RegSetValueExW", status));
    std::printf("%s\n", Narrow(name.Full()).c_str());
    // Shows the value as it was sent, through the same formatting as query; it is not read back
    // from the registry.
    PrintValue(value);
    return kExitOk;
}

// Asks on the terminal; true only for an answer of yes.
bool Confirm(const std::string &question) {
    // The question goes to stderr, so it is still seen when the standard output is redirected.
    std::fprintf(stderr, "%s (yes/No) ", question.c_str());
    std::fflush(stderr);
    char answer[16] = {};
    // End of input counts as no, and so does an empty line, since the word is then neither "y" nor
    // "yes".
    if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
    std::string word(answer);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    for (char &c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word == "y" || word == "yes";
}

// Three separate paths: one value with --value, the key and all beneath it with --tree, or else a
// key that has no subkeys. --value is tested first, so together with --tree only the value is
// deleted.
int Delete(const RegistryOptions &options) {
    KeyName name;
    std::string problem;
    if (!ParseKeyArgument(options.key, &name, &problem)) return ReportProblem(problem);
    if (options.valueGiven) {
        std::wstring valueName = Widen(options.valueName);
        const std::string what = "cannot delete " + Quoted(valueName) + " under " + Narrow(name.Full());
        kv::unique_hkey key;
        if (Outcome opened = OpenKey(name, KEY_SET_VALUE, &key); !opened) return ReportFailure(what, opened);
        LSTATUS status = RegDeleteValueW(key.get(), valueName.c_str());
        if (status != ERROR_SUCCESS) return ReportFailure(what, Outcome::Failed("RegDeleteValueW", status));
        std::printf("Deleted the value %s of %s\n", Quoted(valueName).c_str(), Narrow(name.Full()).c_str());
        return kExitOk;
    }
    const std::string what = "cannot delete " + Narrow(name.Full());
    if (options.tree) {
        // The question is asked only when someone can answer it: a script whose input is not a
        // terminal goes ahead even without --force.
        if (!options.force && InputIsTerminal() &&
            !Confirm("Delete " + Narrow(name.Full()) + " and every key under it?")) {
            std::printf("Nothing was deleted.\n");
            return kExitWindowsFailure;
        }
        size_t keys = 0;
        // Starts as true because DeleteTree sets it only after a deletion failed partway. When
        // reading the tree already fails, nothing has been removed, and the message about that
        // holds.
        bool restored = true;
        if (Outcome deleted = DeleteTree(name, &keys, &restored); !deleted) {
            int exit = ReportFailure(what, deleted);
            std::fprintf(stderr, restored ? "kvspool: nothing was deleted: the keys deleted before it were written "
                                            "back\n"
                                          : "kvspool: the keys deleted before it could not all be written back\n");
            return exit;
        }
        std::printf("Deleted %s and every key under it (%zu key%s)\n", Narrow(name.Full()).c_str(), keys,
                    keys == 1 ? "" : "s");
        return kExitOk;
    }
    LSTATUS status = RegDeleteKeyW(name.root, name.subKey.c_str());
    if (status == ERROR_ACCESS_DENIED) {
        // A key with subkeys cannot be deleted on its own; say how, when that is why.
        kv::unique_hkey key;
        std::vector<std::wstring> children;
        // This looks only for an explanation, so its own failures are ignored: if the key cannot
        // be read or has no subkeys, the refusal has another cause and is reported below as it
        // came.
        if (OpenKey(name, KEY_READ, &key) && ReadSubKeyNames(key.get(), &children) && !children.empty()) {
            ReportFailure(what, Outcome::Failed("RegDeleteKeyW", status));
            std::fprintf(stderr, "kvspool: the key has subkeys; delete them with it by adding --tree\n");
            return kExitWindowsFailure;
        }
    }
    if (status != ERROR_SUCCESS) return ReportFailure(what, Outcome::Failed("RegDeleteKeyW", status));
    std::printf("Deleted %s\n", Narrow(name.Full()).c_str());
    return kExitOk;
}

int Export(const RegistryOptions &options) {
    KeyName name;
    std::string problem;
    if (!ParseKeyArgument(options.key, &name, &problem)) return ReportProblem(problem);
    // The whole text is made before the file is touched: an export that
    // fails on the way leaves the file as it was.
    ExportText exported;
    if (Outcome read = ExportTree(name, &exported); !read)
        return ReportFailure("cannot export " + Narrow(name.Full()), read);
    const std::string_view bytes = exported.file.Finish();
    const bool toOutput = options.file == "-";
    if (toOutput) {
        // The export is UTF-16LE, and text mode on Windows would put a 0D byte before each 0A
        // byte, splitting the two-byte units.
        SetBinaryOutput();
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        // Flushed before ferror is asked, because an error such as a full disk may appear only
        // when the buffer is written out.
        std::fflush(stdout);
        if (std::ferror(stdout)) return ReportProblem("cannot write the export to standard output");
    } else {
        std::error_code error;
        if (!options.force && std::filesystem::exists(options.file, error))
            return ReportProblem("cannot export to " + options.file + ": the file exists; add --force to overwrite it");
        std::ofstream out(options.file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing writes what is still buffered and sets the stream's failure state if that fails.
        // Testing `out` before it could report success for a file cut short.
        out.close();
        if (!out) return ReportProblem("cannot write " + options.file);
    }
    const size_t keys = exported.keys, values = exported.values;
    // The account goes where it does not mix with the file's bytes.
    std::fprintf(toOutput ? stderr : stdout, "Exported %s: %zu key%s, %zu value%s, to %s\n",
                 Narrow(name.Full()).c_str(), keys, keys == 1 ? "" : "s", values, values == 1 ? "" : "s",
                 toOutput ? "standard output" : options.file.c_str());
    return kExitOk;
}

// One key of a file: deleted, or made and given its values.
Outcome ApplyKey(const KeyName &name, const RegFileKey &fileKey, int *failedLine) {
    *failedLine = fileKey.line;
    if (fileKey.removeTree) {
        // Passes no pointers for the count and the restore result, which DeleteTree allows. The
        // key's values are not looked at on this path.
        Outcome deleted = DeleteTree(name, nullptr, nullptr);
        // A key that is not there is deleted already.
        if (!deleted && deleted.code() != ERROR_FILE_NOT_FOUND) return deleted;
        return Outcome::Ok();
    }
    kv::unique_hkey key;
    DWORD disposition = 0;
    // KEY_WRITE holds the rights to set and delete values. An entry without values still creates
    // its key, which is what a bare [KEY] line asks for.
    LSTATUS status = RegCreateKeyExW(name.root, name.subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_WRITE | KEY_QUERY_VALUE, nullptr, key.put(), &disposition);
    if (status != ERROR_SUCCESS) return Outcome::Failed("RegCreateKeyExW", status);
    for (const RegFileValue &value : fileKey.values) {
        *failedLine = value.line;
        if (value.remove) {
            status = RegDeleteValueW(key.get(), value.name.c_str());
            // A value that is already gone is no error, so the same file can be imported twice
            // with the same result.
            if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
                return Outcome::Failed("RegDeleteValueW", status);
            continue;
        }
        // RegFileValue holds its data in the file's form, which has to be converted to the
        // registry's before writing. Undoing a deletion passes here too, as ReadTree fills the
        // same structure.
        std::vector<BYTE> data = FileToNativeData(value.type, value.data);
        status = RegSetValueExW(key.get(), value.name.c_str(), 0, value.type, data.data(),
                                static_cast<DWORD>(data.size()));
        if (status != ERROR_SUCCESS) return Outcome::Failed("RegSetValueExW", status);
    }
    return Outcome::Ok();
}

// The bytes of a file the user named, or what keeps it from being read
// ("it is a folder", "no such file").
bool ReadUserFile(const std::string &path, std::string *bytes, std::string *problem) {
    // The overloads that take an error_code do not throw, so an odd path ends in one of the
    // messages below and not in an exception.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        *problem = "it is a folder, not a file";
        return false;
    }
    // Binary mode keeps the bytes as they are; text mode would translate line ends and damage a
    // UTF-16 file before it is parsed.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *problem = std::filesystem::exists(path, error) ? "it cannot be opened (no right to read it?)" : "no such file";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        *problem = "reading it failed";
        return false;
    }
    *bytes = text.str();
    return true;
}

// Deletes the key and everything under it, or nothing: the tree is read
// first, and when a key of it cannot be deleted, the keys and values deleted
// before it are written back. *restored tells whether that worked.
Outcome DeleteTree(const KeyName &name, size_t *keys, bool *restored) {
    RegFile before;
    if (Outcome read = ReadTree(name, &before); !read) return read;
    // Set before anything is deleted and includes the key itself: a key with two subkeys gives 3.
    if (keys != nullptr) *keys = before.keys.size();
    Outcome deleted = DeleteTreeAsFar(name);
    if (deleted) return deleted;
    bool whole = true;
    // Goes through the whole snapshot, not just the deleted part: a key that survived is opened
    // and gets the values it already had. Parents come first, in the order ReadTree stored them.
    for (const RegFileKey &fileKey : before.keys) {
        KeyName keyName;
        ParseKeyName(fileKey.path, &keyName);
        int line = 0;
        // A failure is noted, but the loop goes on, so one key that cannot be written does not
        // keep the others from coming back.
        if (!ApplyKey(keyName, fileKey, &line)) whole = false;
    }
    if (restored != nullptr) *restored = whole;
    // Returns the failure that stopped the deletion; trouble with writing back is told only
    // through *restored.
    return deleted;
}

// The file is read and parsed in full before the first change, so a syntax error on its last line
// leaves the registry as it was. After that the keys are applied in file order, and the first
// failure ends the import with the earlier keys already applied.
int Import(const RegistryOptions &options) {
    std::string bytes;
    if (std::string problem; !ReadUserFile(options.file, &bytes, &problem))
        return ReportProblem("cannot import " + options.file + ": " + problem);
    RegFile file;
    std::string error;
    if (!ParseRegFile(bytes, &file, &error)) return ReportProblem("cannot import " + options.file + ": " + error);

    size_t values = 0;
    for (const RegFileKey &fileKey : file.keys) {
        KeyName name;
        ParseKeyName(fileKey.path, &name);  // the parser accepted only known roots
        int line = 0;
        // On a failure `line` holds the line of the key or of the value that ApplyKey was working
        // on, so the message points to the right place in the file.
        if (Outcome applied = ApplyKey(name, fileKey, &line); !applied) {
            return ReportFailure(
                "cannot import " + options.file + ": line " + std::to_string(line) + " (" + Narrow(fileKey.path) + ")",
                applied);
        }
        // Counts the entries that were applied, so a `"name"=-` deletion counts as a value too.
        values += fileKey.values.size();
    }
    std::printf("Imported %s: %zu key%s, %zu value%s\n", options.file.c_str(), file.keys.size(),
                file.keys.size() == 1 ? "" : "s", values, values == 1 ? "" : "s");
    return kExitOk;
}

}  // namespace

// Only declares the commands; nothing touches the registry here. Parsing fills the shared options
// and stores the chosen command in `selected->run`, and the work happens when the caller invokes
// that.
void AddRegistryCommand(CLI::App &app, SelectedCommand *selected) {
    CLI::App *reg = app.add_subcommand("reg",
                                       "Query and change the machine's registry; export and import .reg "
                                       "files as regedit writes and reads them");
    // Exactly one subcommand must be given. That also lets them share one options object, as no
    // two of them can fill it in the same run.
    reg->require_subcommand(1);
    reg->footer(Examples(
        {"kvspool reg query HKLM\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks", "kvspool reg import masks.reg"}));
    // Shared ownership is needed because the parser writes into these fields after this function
    // has returned. The lambdas below hold copies of the pointer and keep the object alive until
    // the command has run.
    auto options = std::make_shared<RegistryOptions>();
    auto run = [selected, options](int (*command)(const RegistryOptions &)) {
        // Two stages: the outer lambda is the parser's callback and merely records the inner one,
        // which calls the command with the options as they stand at that time.
        return [selected, options, command] { selected->run = [options, command] { return command(*options); }; };
    };

    CLI::App *query = reg->add_subcommand("query", "Show a key's values and subkeys, as reg.exe does");
    query->add_option("key", options->key, "The key: HKLM\\..., HKCU\\..., HKCR\\..., HKU\\... or full root names")
        ->required();
    query->add_option("--value", options->valueName, "Show only this value (\"\" for the default value)")
        ->each([options](const std::string &) { options->valueGiven = true; });
    query->add_flag("--recurse,-s", options->recurse, "Show the keys under it too, each with its values");
    query
        ->add_option("--find,-f", options->find,
                     "Show only the keys and values under it whose name or data hold this text (any case)")
        ->each([options](const std::string &) { options->findGiven = true; });
    query->add_flag("--json", options->json,
                    "Print one JSON object: key, values (name, type, data), subkeys; with --recurse or --find an "
                    "array of them");
    query->footer(Examples({"kvspool reg query HKLM\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks",
                            "kvspool reg query HKLM\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks "
                            "--value \"Kovrane V3 Config Dispatcher\" --json",
                            "kvspool reg query HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print --recurse",
                            "kvspool reg query HKLM\\SYSTEM --find DriverPackage"}));
    query->callback(run(Query));

    CLI::App *set = reg->add_subcommand("set",
                                        "Write one value, making the key when it is missing (needs "
                                        "administrator rights under HKLM); also called add");
    set->alias("add");
    set->add_option("key", options->key, "The key")->required();
    set->add_option("name", options->valueName, "The value's name (\"\" for the default value)")->required();
    set->add_option("--type", options->type, "sz, expand_sz, multi_sz, dword, qword or binary")->capture_default_str();
    // Bound to a vector, so the option can be given several times; MakeValue decides how many each
    // type accepts.
    set->add_option("--data", options->data,
                    "The data: a text; a number (decimal or 0x...); hex bytes (01ff, \"01 ff\", 01,ff); for "
                    "multi_sz one --data per item or items joined by \\0");
    set->footer(
        Examples({"kvspool reg set HKLM\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks "
                  "\"Kovrane V3 Config Dispatcher\" --type dword --data 0xF4000000",
                  "kvspool reg set HKCU\\Software\\Test List --type multi_sz --data one --data two"}));
    set->callback(run(Set));

    CLI::App *remove = reg->add_subcommand("delete", "Delete a value, a key, or a key with everything under it");
    remove->add_option("key", options->key, "The key")->required();
    remove->add_option("--value", options->valueName, "Delete only this value (\"\" for the default value)")
        ->each([options](const std::string &) { options->valueGiven = true; });
    remove->add_flag("--tree", options->tree,
                     "Delete the key's subkeys with it: all of them or, when one cannot be deleted, none; asks first "
                     "on a terminal");
    remove->add_flag("--force,-f", options->force, "Delete the tree without asking");
    remove->footer(Examples({"kvspool reg delete HKCU\\Software\\Test --value List",
                             "kvspool reg delete HKCU\\Software\\Test --tree --force"}));
    remove->callback(run(Delete));

    CLI::App *exportKey = reg->add_subcommand(
        "export",
        "Write a key and everything under it to a .reg file (UTF-16LE, \"Windows Registry Editor "
        "Version 5.00\"), as regedit exports it");
    exportKey->add_option("key", options->key, "The key")->required();
    exportKey->add_option("file", options->file, "The .reg file to write; - for standard output")->required();
    exportKey->add_flag("--force,-f", options->force, "Overwrite the file when it exists");
    exportKey->footer(Examples({"kvspool reg export HKLM\\SOFTWARE\\Kovranex masks.reg",
                                "kvspool reg export HKLM\\SOFTWARE\\Kovranex - | iconv -f UTF-16 -t UTF-8"}));
    exportKey->callback(run(Export));

    CLI::App *importFile = reg->add_subcommand(
        "import",
        "Apply a .reg file (version 5.00 or REGEDIT4): [KEY] makes a key, [-KEY] deletes a key tree, "
        "\"name\"=- deletes a value");
    importFile->add_option("file", options->file, "The .reg file")->required();
    importFile->footer(Examples({"kvspool reg import masks.reg",
                                 "where masks.reg holds:\n"
                                 "    Windows Registry Editor Version 5.00\n\n"
                                 "    [HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks]\n"
                                 "    \"Kovrane V3 Config Dispatcher\"=dword:f4000000"}));
    importFile->callback(run(Import));
}

}  // namespace kvspool
