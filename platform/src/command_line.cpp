// Windows command lines: the splitting rules of CommandLineToArgvW, the
// joining that undoes them, and the process's own command line.
#include "command_line.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "../win32.h"
#include "entry.h"
#include "paths.h"
#include "text.h"

namespace kvp {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
    std::vector<std::wstring> arguments;
    if (line.empty()) return arguments;
    size_t i = 0;
    const size_t n = line.size();

    // The program: quotes only group, backslashes are plain characters. A
    // leading blank makes it empty.
    std::wstring program;
    if (line[0] == L'"') {
        size_t close = line.find(L'"', 1);
        if (close == std::wstring_view::npos) close = n;
        program.assign(line.substr(1, close - 1));
        i = close < n ? close + 1 : n;
    } else {
        while (i < n && !IsBlank(line[i])) program.push_back(line[i++]);
    }
    arguments.push_back(std::move(program));

    for (;;) {
        while (i < n && IsBlank(line[i])) ++i;
        if (i >= n) break;
        std::wstring argument;
        bool quoted = false;
        while (i < n) {
            wchar_t c = line[i];
            if (!quoted && IsBlank(c)) break;
            if (c == L'\\') {
                size_t backslashes = 0;
                while (i < n && line[i] == L'\\') ++backslashes, ++i;
                if (i < n && line[i] == L'"') {
                    // 2n backslashes: n of them, and the quote still quotes;
                    // 2n+1: n of them and a literal quote.
                    argument.append(backslashes / 2, L'\\');
                    if (backslashes % 2 == 1) {
                        argument.push_back(L'"');
                        ++i;
                    }
                } else {
                    argument.append(backslashes, L'\\');
                }
                continue;
            }
            if (c == L'"') {
                // Inside quotes, "" is one literal quote, and it ends the quoting.
                if (quoted && i + 1 < n && line[i + 1] == L'"') {
                    argument.push_back(L'"');
                    i += 2;
                    quoted = false;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument.push_back(c);
            ++i;
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::wstring JoinCommandLine(const std::vector<std::wstring> &arguments) {
    std::wstring line;
    for (size_t index = 0; index < arguments.size(); ++index) {
        const std::wstring &argument = arguments[index];
        if (index > 0) line.push_back(L' ');
        bool needsQuotes = argument.empty() || argument.find_first_of(L" \t\"") != std::wstring::npos;
        if (index == 0) {
            // The program is taken without backslash processing.
            line += needsQuotes ? L"\"" + argument + L"\"" : argument;
            continue;
        }
        if (!needsQuotes) {
            line += argument;
            continue;
        }
        line.push_back(L'"');
        size_t backslashes = 0;
        for (wchar_t c : argument) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            if (c == L'"') {
                line.append(backslashes * 2 + 1, L'\\');
            } else {
                line.append(backslashes, L'\\');
            }
            backslashes = 0;
            line.push_back(c);
        }
        line.append(backslashes * 2, L'\\');  // before the closing quote
        line.push_back(L'"');
    }
    return line;
}

}  // namespace kvp

namespace {

// The command line as the parent gave it when it started us through
// CreateProcessW, else one made from our host arguments.
std::wstring ReadCommandLine() {
    if (const char *given = std::getenv(kvp::kCommandLineVariable); given != nullptr) return kvp::FromUtf8(given);
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::wstring> arguments;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        arguments.push_back(kvp::FromUtf8(std::string_view(raw).substr(start, end - start)));
        start = end + 1;
    }
    return kvp::JoinCommandLine(arguments);
}

}  // namespace

LPWSTR WINAPI GetCommandLineW(void) {
    static std::once_flag once;
    static std::wstring *line = nullptr;
    std::call_once(once, [] { line = new std::wstring(ReadCommandLine()); });
    return line->data();
}

// One block, freed with one LocalFree: the pointer array, then the texts.
LPWSTR *WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs) try {
    KVP_ENTRY(CommandLineToArgvW);
    if (pNumArgs == nullptr) return kvp::Fail(ERROR_INVALID_PARAMETER, nullptr);
    std::vector<std::wstring> arguments;
    if (lpCmdLine == nullptr || *lpCmdLine == L'\0') {
        arguments.push_back(kvp::ProgramPath());
    } else {
        arguments = kvp::SplitCommandLine(lpCmdLine);
    }
    size_t pointers = (arguments.size() + 1) * sizeof(LPWSTR);
    size_t characters = 0;
    for (const std::wstring &argument : arguments) characters += argument.size() + 1;
    auto *block = static_cast<unsigned char *>(std::malloc(pointers + characters * sizeof(WCHAR)));
    if (block == nullptr) return kvp::Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    auto *argv = reinterpret_cast<LPWSTR *>(block);
    auto *text = reinterpret_cast<WCHAR *>(block + pointers);
    for (size_t index = 0; index < arguments.size(); ++index) {
        argv[index] = text;
        std::wmemcpy(text, arguments[index].c_str(), arguments[index].size() + 1);
        text += arguments[index].size() + 1;
    }
    argv[arguments.size()] = nullptr;
    *pNumArgs = static_cast<int>(arguments.size());
    return argv;
} catch (...) {
    return kvp::CaughtLastError(nullptr);
}

void *WINAPI LocalFree(void *hMem) {
    std::free(hMem);
    return nullptr;
}
