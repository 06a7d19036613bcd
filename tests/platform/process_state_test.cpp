// The state of a process as the layer keeps it: the Windows PATH kept apart
// from the host's, the host variables seeded, fault points, the test clock,
// the host's process id, a new thread's clear last error, and the wide-string
// functions of the Windows runtime that the layer supplies (whose failures
// the real runtime hands to its invalid-parameter handler). What a Win32
// program observes the same way on both builds is tested in
// tests/portable/process_state_test.cpp.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <vector>

#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/fault_scope.h"

namespace {

std::wstring Environment(const wchar_t *name) {
    DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return L"<missing>";
    std::wstring value(needed, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
    value.resize(length);
    return value;
}

// ---------------------------------------------------------------------------
// Environment block.

// The Windows PATH is the machine's, not the host's; changing it leaves the
// host's PATH alone.
TEST(EnvironmentBlock, PathIsKeptApartFromTheHostPath) {
    const char *hostPath = std::getenv("PATH");
    ASSERT_NE(hostPath, nullptr);
    std::string hostBefore = hostPath;
    EXPECT_EQ(Environment(L"Path"), L"C:\\Windows\\System32;C:\\Windows");
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", L"C:\\Windows\\System32;C:\\Windows;C:\\Pkg\\"));
    EXPECT_EQ(Environment(L"PATH"), L"C:\\Windows\\System32;C:\\Windows;C:\\Pkg\\");
    EXPECT_EQ(std::string(std::getenv("PATH")), hostBefore);
    SetEnvironmentVariableW(L"PATH", L"C:\\Windows\\System32;C:\\Windows");
}

TEST(EnvironmentBlock, OtherHostVariablesAreSeeded) {
    // The test main sets KV_MACHINE before the first layer call.
    const char *machine = std::getenv("KV_MACHINE");
    ASSERT_NE(machine, nullptr);
    std::string expected = machine;
    EXPECT_EQ(Environment(L"kv_machine"), std::wstring(expected.begin(), expected.end()));
}

TEST(EnvironmentBlock, AFaultFailsTheRead) {
    kvtest::FaultScope fault(KV_FAULT(GetEnvironmentVariableW), ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    wchar_t buffer[MAX_PATH];
    EXPECT_EQ(GetEnvironmentVariableW(L"PATH", buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

// ---------------------------------------------------------------------------
// Clocks and ids.

TEST(Clock, TheTestClockAdvancesBothTickCounts) {
    ULONGLONG before64 = GetTickCount64();
    DWORD before32 = GetTickCount();
    KvAdvanceTickCount(5000);
    EXPECT_GE(GetTickCount64() - before64, 5000u);
    EXPECT_GE(static_cast<DWORD>(GetTickCount() - before32), 5000u);
    // GetTickCount is the low part of GetTickCount64 (read a moment later).
    DWORD low = static_cast<DWORD>(GetTickCount64());
    EXPECT_LE(static_cast<DWORD>(GetTickCount() - low), 1000u);
}

TEST(Ids, ThreadIdsDifferAndTheProcessIdIsTheHosts) {
    DWORD mine = GetCurrentThreadId();
    DWORD other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

// The ids are asked of the kernel once and kept; a child made by fork()
// answers its own, not the parent's that it was made with.
TEST(Ids, AForkedChildAnswersItsOwnIds) {
    const DWORD parentProcess = GetCurrentProcessId();
    const DWORD parentThread = GetCurrentThreadId();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const DWORD process = GetCurrentProcessId();
        const DWORD thread = GetCurrentThreadId();
        bool own = process == static_cast<DWORD>(getpid()) && process != parentProcess &&
                   thread == static_cast<DWORD>(syscall(SYS_gettid)) && thread != parentThread;
        _exit(own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(parentProcess, GetCurrentProcessId());
}

// A new thread starts with no last error here; on the real build a thread
// started through the C++ runtime may begin with what the runtime's own
// start-up calls left (under Wine: ERROR_FILE_NOT_FOUND), so this stays a
// claim of the layer's.
TEST(LastError, BelongsToTheThread) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(ERROR_ACCESS_DENIED);
    }).join();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// ---------------------------------------------------------------------------
// The Windows runtime's wide-string functions.

// Formats through vswprintf_s; the result, or "<-1>" when it failed.
std::wstring Format(const wchar_t *format, ...) {
    wchar_t buffer[64];
    va_list args;
    va_start(args, format);
    int written = vswprintf_s(buffer, 64, format, args);
    va_end(args);
    if (written < 0) return L"<-1>";
    EXPECT_EQ(static_cast<size_t>(written), std::wcslen(buffer));
    return buffer;
}

TEST(WideRuntime, SwprintfTakesWideTextForPercentS) {
    EXPECT_EQ(Format(L"%s=%d", L"Mask", 7), L"Mask=7");
    EXPECT_EQ(Format(L"[%c]", L'\u00e9'), L"[\u00e9]");
    EXPECT_EQ(Format(L"%ls %-4s|", L"wide", L"ab"), L"wide ab  |");
    // "%hs" and "%S" take narrow text in a wide format.
    EXPECT_EQ(Format(L"%hs|%S", "narrow", "also"), L"narrow|also");
    // "l" is 32 bits, as long is on Windows; I64 is 64 bits.
    EXPECT_EQ(Format(L"%lu %ld %I64d", DWORD(4000000000u), LONG(-5), LONGLONG(1) << 40),
              L"4000000000 -5 1099511627776");
    EXPECT_EQ(Format(L"%08X %%", 0xBEEFu), L"0000BEEF %");
    wchar_t buffer[16];
    EXPECT_EQ(swprintf_s(buffer, L"%s", L"array form"), 10);
    EXPECT_STREQ(buffer, L"array form");
}

TEST(WideRuntime, SwprintfThatDoesNotFitEmptiesTheBuffer) {
    wchar_t buffer[5] = L"old";
    EXPECT_EQ(swprintf_s(buffer, 5, L"%s", L"toolong"), -1);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(swprintf_s(buffer, 5, L"%s", L"four"), 4);
    EXPECT_STREQ(buffer, L"four");
}

TEST(WideRuntime, BoundedCopiesAndAppends) {
    wchar_t buffer[6] = L"x";
    EXPECT_EQ(wcscpy_s(buffer, 6, L"abcde"), 0);
    EXPECT_STREQ(buffer, L"abcde");
    EXPECT_EQ(wcscpy_s(buffer, 6, L"abcdef"), ERANGE);
    EXPECT_EQ(buffer[0], L'\0');

    EXPECT_EQ(wcscpy_s(buffer, L"ab"), 0);
    EXPECT_EQ(wcscat_s(buffer, L"cde"), 0);
    EXPECT_STREQ(buffer, L"abcde");
    EXPECT_EQ(wcscat_s(buffer, 6, L"f"), ERANGE);
    EXPECT_EQ(buffer[0], L'\0');

    EXPECT_EQ(wcsncpy_s(buffer, 6, L"abcdefgh", 3), 0);
    EXPECT_STREQ(buffer, L"abc");
    EXPECT_EQ(wcsncpy_s(buffer, 6, L"abcdefgh", 6), ERANGE);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(wcsncpy_s(buffer, 6, L"abcdefgh", static_cast<size_t>(-1)), 80);  // truncated
    EXPECT_STREQ(buffer, L"abcde");
    EXPECT_EQ(wcscpy_s(nullptr, 6, L"a"), EINVAL);
}

TEST(WideRuntime, CaseBlindComparison) {
    EXPECT_EQ(_wcsicmp(L"Kovrane_V3_Config.dll", L"KOVRANE_v3_config.DLL"), 0);
    EXPECT_EQ(_wcsicmp(L"\u00c9T\u00c9", L"\u00e9t\u00e9"), 0);
    EXPECT_LT(_wcsicmp(L"abc", L"ABD"), 0);
    EXPECT_GT(_wcsicmp(L"abcd", L"ABC"), 0);
    // Lower-case forms are compared: "_" sorts before letters.
    EXPECT_LT(_wcsicmp(L"_", L"A"), 0);
    EXPECT_EQ(_wcsnicmp(L"PrinterX", L"printerY", 7), 0);
    EXPECT_NE(_wcsnicmp(L"PrinterX", L"printerY", 8), 0);
}

}  // namespace
