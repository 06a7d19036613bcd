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
#include <memory>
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

// The same file written as it goes: the header at once, then each key and
// its values in the order they are given, straight into one buffer, so that
// an export writes every value as it reads it and holds no model of the
// file. WriteRegFile is this writer run over a model.
class RegFileWriter {
public:
    RegFileWriter();
    RegFileWriter(const RegFileWriter &) = delete;
    RegFileWriter &operator=(const RegFileWriter &) = delete;

    // Starts a key; the key before it ends with its blank line.
    void Key(std::wstring_view path, bool removeTree = false);
    // A value of the key started last, its data in the file's form.
    void Value(const RegFileValue &value);
    // A value of the key started last as this target's registry holds it:
    // the text Value gives for NativeToFileData of the data, without
    // converting them first.
    void NativeValue(std::wstring_view name, DWORD type, const BYTE *data, size_t size);
    // Ends the last key and gives the file's bytes, valid while the writer
    // lives; nothing is written after it.
    std::string_view Finish();

private:
    struct FreeBytes {
        void operator()(char *bytes) const;
    };

    // Where `bytes` more bytes go; the buffer grows by doubling.
    char *Room(size_t bytes);
    void Ascii(std::string_view text);
    size_t Wide(std::wstring_view text, bool escape);
    size_t Name(std::wstring_view name);
    template <typename Units>
    bool Quoted(std::wstring_view name, const BYTE *data, size_t units);
    void FileData(size_t column, DWORD type, const BYTE *data, size_t size);
    void Hex(size_t column, const BYTE *data, size_t size);

    std::unique_ptr<char, FreeBytes> bytes_;  // written up to used_
    size_t used_ = 0;
    size_t capacity_ = 0;
    bool keyOpen_ = false;
};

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

// Writes every value of an open key (read with KEY_QUERY_VALUE) to `file`
// as it reads it, in RegEnumValueW's order, and adds their number to
// *count. A failure of RegEnumValueW other than the end of the values is
// returned as it came, with the values before it written.
LSTATUS WriteValuesForFile(HKEY key, RegFileWriter *file, size_t *count);

// Whether a type's data are wide text.
bool IsTextType(DWORD type);

}  // namespace kvspool
