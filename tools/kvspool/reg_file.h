// The .reg format that regedit reads and writes, as plain functions over a
// small in-memory model, so that the registry command, the tests, a fuzz
// target and the benchmarks share one parser, one reader and one writer
// (the "kvregfile" library).
//
// Data in the model are as a .reg file holds them, the same on every
// target: string types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) as UTF-16LE
// bytes with their terminators. NativeToFileData / FileToNativeData convert
// between that and what the registry of this target stores.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace kvspool {

struct RegFileValue {
    std::wstring name;    // empty: the key's default value, "@" in the file
    bool remove = false;  // "name"=-
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    int line = 0;  // where the value starts in the file it was read from
};

struct RegFileKey {
    // The full path with the root's full name: "HKEY_LOCAL_MACHINE\SOFTWARE\X".
    std::wstring path;
    bool removeTree = false;  // [-HKEY_...]
    std::vector<RegFileValue> values;
    int line = 0;
};

struct RegFile {
    // 5: "Windows Registry Editor Version 5.00" (UTF-16LE); 4: "REGEDIT4" (ANSI).
    int version = 5;
    std::vector<RegFileKey> keys;  // in file order; a parent before its subkeys
};

// Reads a whole .reg file: a UTF-16LE file with its BOM, or an 8-bit one
// (REGEDIT4, or a 5.00 file saved as UTF-8). CRLF or LF line ends, ";"
// comments, "\" continuation lines. False with "line N: ..." on the first
// line that does not follow the grammar.
bool ParseRegFile(std::string_view bytes, RegFile *out, std::string *error);

// The file regedit writes for `file`: UTF-16LE with BOM, the version 5.00
// header, CRLF line ends, every key followed by a blank line.
std::string WriteRegFile(const RegFile &file);

// Converts value data between the registry of this target (wide text in
// WCHAR units) and the file's form (UTF-16LE units). Other types pass as
// they are.
std::vector<BYTE> NativeToFileData(DWORD type, const BYTE *data, size_t size);
std::vector<BYTE> FileToNativeData(DWORD type, const std::vector<BYTE> &data);

// Calls `visit` with every value of an open key (read with
// KEY_QUERY_VALUE), in RegEnumValueW's order, its data as this target's
// registry holds them. A failure of RegEnumValueW other than the end of the
// values is returned as it came.
using ValueVisitor = std::function<void(std::wstring_view name, DWORD type, const BYTE *data, DWORD size)>;
LSTATUS ForEachValue(HKEY key, const ValueVisitor &visit);

// Appends every value of an open key (read with KEY_QUERY_VALUE), in
// RegEnumValueW's order and in the file's form. A failure of RegEnumValueW
// other than the end of the values is returned as it came.
LSTATUS ReadValuesForFile(HKEY key, std::vector<RegFileValue> *values);

// Whether a type's data are wide text.
bool IsTextType(DWORD type);

}  // namespace kvspool
