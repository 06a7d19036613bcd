// The dispatcher's quoting against the Windows splitter: fields quoted with
// AppendQuotedArgument (and a whole program command line composed with
// ComposeProgramCommandLine) and split again with CommandLineToArgvW come
// back exactly. A program path with a double quote cannot be carried in the
// program's token at all; ComposeProgramCommandLine refuses it, and so do
// we.
#include <string>
#include <string_view>
#include <vector>

#include "environment/environment_programs.h"
#include "fuzz_entry.h"
#include "platform/win32.h"

namespace {

// UTF-8 as a careful reader takes it: a byte that does not start a valid
// sequence stands for itself.
std::wstring FromUtf8Bytes(std::string_view bytes) {
    constexpr size_t kNoSequence = ~size_t{0};
    std::wstring text;
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        const size_t follow = lead < 0x80   ? 0
                              : lead < 0xC2 ? kNoSequence
                              : lead < 0xE0 ? 1
                              : lead < 0xF0 ? 2
                              : lead < 0xF5 ? 3
                                            : kNoSequence;
        bool valid = follow != kNoSequence && i + follow < bytes.size();
        char32_t code = !valid || follow == 0 ? lead : lead & (0x3F >> follow);
        for (size_t k = 1; valid && k <= follow; ++k) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // An overlong form (which could even spell a NUL) is no sequence.
        constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (valid && code < kSmallest[follow]) valid = false;
        if (!valid) {
            text.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        text.push_back(static_cast<wchar_t>(code));
        i += follow + 1;
    }
    return text;
}

// The fields of the input: split at each 0x00 byte (UTF-8 fields) or at each
// 0x0000 unit (fields of 16-bit units, as Windows keeps text).
std::vector<std::wstring> DecodeFields(const uint8_t *data, size_t size, bool units) {
    std::vector<std::wstring> fields(1);
    if (units) {
        for (size_t i = 0; i + 1 < size; i += 2) {
            wchar_t unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
            if (unit == 0)
                fields.emplace_back();
            else
                fields.back().push_back(unit);
        }
        return fields;
    }
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    fields.clear();
    size_t start = 0;
    for (;;) {
        size_t end = bytes.find('\0', start);
        fields.push_back(FromUtf8Bytes(bytes.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return fields;
}

// CommandLineToArgvW's answer, freed as its one block.
std::vector<std::wstring> Split(const std::wstring &commandLine) {
    int count = 0;
    LPWSTR *arguments = CommandLineToArgvW(commandLine.c_str(), &count);
    KV_FUZZ_CHECK(arguments != nullptr);
    std::vector<std::wstring> split(arguments, arguments + count);
    KV_FUZZ_CHECK(arguments[count] == nullptr);
    LocalFree(arguments);
    return split;
}

}  // namespace

namespace kvfuzz {

// The first byte chooses: bit 0 fields of 16-bit units or UTF-8; bit 1 a
// command line composed whole (the first two fields are the program's
// folder and name) or arguments quoted one by one after a plain program
// name, parted by the blanks that bits 2-3 choose.
int RunCommandLine(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::vector<std::wstring> fields = DecodeFields(data + 1, size - 1, (mode & 1) != 0);

    std::wstring commandLine;
    std::wstring program;
    std::vector<std::wstring> arguments;
    if ((mode & 2) != 0) {
        if (fields.size() < 2) return 0;
        const std::wstring &folder = fields[0];
        const std::wstring &name = fields[1];
        arguments.assign(fields.begin() + 2, fields.end());
        std::vector<std::wstring_view> views(arguments.begin(), arguments.end());
        commandLine = ComposeProgramCommandLine(folder, name, views);
        if (folder.find(L'"') != std::wstring::npos || name.find(L'"') != std::wstring::npos) {
            KV_FUZZ_CHECK(commandLine.empty());
            return 0;
        }
        program = folder + L"\\" + name;
    } else {
        static constexpr const wchar_t *kBlanks[] = {L" ", L"\t", L"  ", L" \t "};
        program = L"C:\\Fuzz\\Program.exe";
        commandLine = program;
        arguments = fields;
        for (const std::wstring &argument : arguments) {
            commandLine += kBlanks[(mode >> 2) & 3];
            AppendQuotedArgument(commandLine, argument);
        }
    }

    std::vector<std::wstring> split = Split(commandLine);
    KV_FUZZ_CHECK(split.size() == arguments.size() + 1);
    KV_FUZZ_CHECK(split[0] == program);
    for (size_t i = 0; i < arguments.size(); ++i) KV_FUZZ_CHECK(split[i + 1] == arguments[i]);
    return 0;
}

}  // namespace kvfuzz

KV_FUZZ_TARGET(kvfuzz::RunCommandLine)
