#include "platform/win32.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/self_process.h"
#include "tools/kvspool/win32_errors.h"

namespace kvspool {

namespace {

// One argument as the C runtime splits a command line: quoted, with the
// backslashes before a quote doubled.
std::wstring Quote(const std::wstring &arg) {
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

}  // namespace

bool RunSelf(const std::vector<std::string> &args, std::string *output, int *exitCode, std::string *problem) {
    std::wstring program(MAX_PATH, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (length == 0 || length >= program.size()) {
        *problem = "cannot find kvspool's own path: " + DescribeWin32Error(GetLastError());
        return false;
    }
    program.resize(length);
    std::wstring commandLine = Quote(program);
    for (const std::string &arg : args) commandLine += L" " + Quote(Widen(arg));

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        *problem = "CreatePipe failed: " + DescribeWin32Error(GetLastError());
        return false;
    }
    kv::unique_hfile reader(readEnd);
    kv::unique_hfile writer(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started)) {
        *problem = "CreateProcessW failed: " + DescribeWin32Error(GetLastError());
        return false;
    }
    kv::unique_handle process(started.hProcess);
    kv::unique_handle thread(started.hThread);
    writer.reset();  // the child holds the only write end: reading ends with it
    output->clear();
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) output->append(buffer, got);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    *exitCode = static_cast<int>(code);
    return true;
}

}  // namespace kvspool
