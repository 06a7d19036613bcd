// Reading a key's values for a .reg file: one RegEnumValueW per value, each
// value's data turned into the file's form, or written as text, as it is
// read.
#include "tools/kvspool/reg_file.h"

namespace kvspool {

LSTATUS ForEachValue(HKEY key, const ValueVisitor &visit) {
    // Value names are at most 16383 characters.
    std::vector<WCHAR> name(16384);
    std::vector<BYTE> data(1024);
    for (DWORD index = 0;;) {
        DWORD nameChars = static_cast<DWORD>(name.size());
        DWORD type = REG_NONE;
        DWORD dataBytes = static_cast<DWORD>(data.size());
        LSTATUS status = RegEnumValueW(key, index, name.data(), &nameChars, nullptr, &type, data.data(), &dataBytes);
        if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (status == ERROR_MORE_DATA && dataBytes > data.size()) {
            data.resize(dataBytes);
            continue;
        }
        if (status != ERROR_SUCCESS) return status;
        visit(std::wstring_view(name.data(), nameChars), type, data.data(), dataBytes);
        ++index;
    }
}

LSTATUS ReadValuesForFile(HKEY key, std::vector<RegFileValue> *values) {
    return ForEachValue(key, [values](std::wstring_view name, DWORD type, const BYTE *data, DWORD size) {
        RegFileValue &value = values->emplace_back();
        value.name.assign(name);
        value.type = type;
        value.data = NativeToFileData(type, data, size);
    });
}

LSTATUS WriteValuesForFile(HKEY key, RegFileWriter *file, size_t *count) {
    return ForEachValue(key, [file, count](std::wstring_view name, DWORD type, const BYTE *data, DWORD size) {
        file->NativeValue(name, type, data, size);
        ++*count;
    });
}

}  // namespace kvspool
