// The state of a process: the environment block, critical sections, the
// clocks, the Windows runtime's wide-string functions, BSTRs and the
// command-line splitting rules.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <atomic>
#include <vector>

#include "platform/kv_layer.h"
#include "platform/win32.h"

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

TEST(EnvironmentBlock, NamesAreCaseInsensitive) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KvCaseProbe", L"one"));
    EXPECT_EQ(Environment(L"KVCASEPROBE"), L"one");
    EXPECT_EQ(Environment(L"kvcaseprobe"), L"one");
    ASSERT_TRUE(SetEnvironmentVariableW(L"KVCASEPROBE", L"two"));  // the same variable
    EXPECT_EQ(Environment(L"KvCaseProbe"), L"two");
}

TEST(EnvironmentBlock, SizeContract) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KvSizeProbe", L"abcd"));
    wchar_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    // Too small (no room for the terminator): the size needed with it.
    EXPECT_EQ(GetEnvironmentVariableW(L"KvSizeProbe", buffer, 4), 5u);
    EXPECT_EQ(GetEnvironmentVariableW(L"KvSizeProbe", nullptr, 0), 5u);
    // Fits: the length without it.
    EXPECT_EQ(GetEnvironmentVariableW(L"KvSizeProbe", buffer, 5), 4u);
    EXPECT_STREQ(buffer, L"abcd");

    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(L"KvNoSuchVariable", buffer, 8), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

TEST(EnvironmentBlock, SettingNullDeletes) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KvDeleteProbe", L"x"));
    ASSERT_TRUE(SetEnvironmentVariableW(L"kvdeleteprobe", nullptr));
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(L"KvDeleteProbe", nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

TEST(EnvironmentBlock, BadNamesAreRefused) {
    for (const wchar_t *name : {L"", L"A=B"}) {
        SetLastError(0);
        EXPECT_FALSE(SetEnvironmentVariableW(name, L"x")) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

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
    KvArmFault("GetEnvironmentVariableW", ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    wchar_t buffer[MAX_PATH];
    EXPECT_EQ(GetEnvironmentVariableW(L"PATH", buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    KvDisarmFaults();
}

// ---------------------------------------------------------------------------
// Critical sections.

TEST(CriticalSection, IsRecursiveAndTracksItsOwner) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);  // the owner enters again without blocking
    EXPECT_EQ(section.RecursionCount, 2);
    EXPECT_EQ(section.OwningThread, GetCurrentThreadId());

    // Another thread waits until the owner has left as often as it entered.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterCriticalSection(&section);
        entered = true;
        EXPECT_EQ(section.OwningThread, GetCurrentThreadId());
        LeaveCriticalSection(&section);
    });
    LeaveCriticalSection(&section);
    EXPECT_EQ(section.RecursionCount, 1);
    EXPECT_FALSE(entered.load());
    LeaveCriticalSection(&section);
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(section.RecursionCount, 0);
    EXPECT_EQ(section.OwningThread, 0u);
    DeleteCriticalSection(&section);
}

TEST(CriticalSection, GuardsACounterAcrossThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&section);
                ++counter;
                LeaveCriticalSection(&section);
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&section);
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

TEST(Clock, PerformanceCounterGoesForward) {
    LARGE_INTEGER frequency, first, second;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency.QuadPart, 0);
    ASSERT_TRUE(QueryPerformanceCounter(&first));
    ASSERT_TRUE(QueryPerformanceCounter(&second));
    EXPECT_GE(second.QuadPart, first.QuadPart);
}

TEST(Clock, SystemTimeIsUtcAndWellFormed) {
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    time_t now = time(nullptr);
    tm fields;
    gmtime_r(&now, &fields);
    EXPECT_EQ(utc.wYear, fields.tm_year + 1900);
    EXPECT_GE(utc.wMonth, 1);
    EXPECT_LE(utc.wMonth, 12);
    EXPECT_LE(utc.wDayOfWeek, 6);
    EXPECT_LT(utc.wMilliseconds, 1000);
}

TEST(Ids, ThreadIdsDifferAndTheProcessIdIsTheHosts) {
    DWORD mine = GetCurrentThreadId();
    DWORD other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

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

TEST(Bstr, CarriesItsLengthBeforeTheText) {
    BSTR text = SysAllocString(L"ticket");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 6u);
    DWORD prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<BYTE *>(text) - sizeof(DWORD), sizeof prefix);
    EXPECT_EQ(prefix, 6u * sizeof(WCHAR));
    EXPECT_STREQ(text, L"ticket");
    SysFreeString(text);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    void *memory = CoTaskMemAlloc(0);
    EXPECT_NE(memory, nullptr);
    CoTaskMemFree(memory);
}

// ---------------------------------------------------------------------------
// Command lines.

struct SplitCase {
    const char *label;
    const wchar_t *line;
    std::vector<std::wstring> arguments;
};

void PrintTo(const SplitCase &c, std::ostream *out) { *out << c.label; }

class CommandLineSplitting : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplitting, FollowsTheWindowsRules) {
    const SplitCase &c = GetParam();
    int count = -1;
    LPWSTR *argv = CommandLineToArgvW(c.line, &count);
    ASSERT_NE(argv, nullptr);
    std::vector<std::wstring> arguments(argv, argv + count);
    EXPECT_EQ(arguments, c.arguments);
    EXPECT_EQ(argv[count], nullptr);
    EXPECT_EQ(LocalFree(argv), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineSplitting,
    testing::Values(
        SplitCase{"blanks_separate", L"prog a  b\tc", {L"prog", L"a", L"b", L"c"}},
        SplitCase{"quotes_group", L"prog \"a b\" c", {L"prog", L"a b", L"c"}},
        SplitCase{"quoted_program_keeps_backslashes", L"\"C:\\Program Files\\x.exe\" arg",
                  {L"C:\\Program Files\\x.exe", L"arg"}},
        SplitCase{"program_has_no_backslash_rules", L"C:\\dir\\\\\" x", {L"C:\\dir\\\\\"", L"x"}},
        SplitCase{"backslashes_alone_are_literal", L"p a\\\\b\\c", {L"p", L"a\\\\b\\c"}},
        // 2n backslashes before a quote: n backslashes, and the quote quotes.
        SplitCase{"two_backslashes_quote", L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},
        SplitCase{"four_backslashes_quote", L"p \"a\\\\\\\\\" b", {L"p", L"a\\\\", L"b"}},
        // 2n+1 backslashes before a quote: n backslashes and a literal quote.
        SplitCase{"one_backslash_quote", L"p a\\\"b", {L"p", L"a\"b"}},
        SplitCase{"three_backslashes_quote", L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
        SplitCase{"doubled_quote_inside_quotes", L"p a\"b\"\" c d", {L"p", L"ab\"", L"c", L"d"}},
        SplitCase{"empty_quoted_argument", L"p \"\" x", {L"p", L"", L"x"}},
        SplitCase{"leading_blank_gives_empty_program", L" a b", {L"", L"a", L"b"}},
        SplitCase{"trailing_blanks_ignored", L"p a   ", {L"p", L"a"}},
        SplitCase{"unterminated_quote_runs_to_the_end", L"p \"a b", {L"p", L"a b"}},
        SplitCase{"setup_program_line", L"\"C:\\Program Files\\Kovrane\\DriverEnvironmentSetup.exe\" /install \"Kovrane Printer\"",
                  {L"C:\\Program Files\\Kovrane\\DriverEnvironmentSetup.exe", L"/install", L"Kovrane Printer"}}),
    [](const testing::TestParamInfo<SplitCase> &info) { return info.param.label; });

TEST(CommandLine, EmptyLineGivesTheProgramPath) {
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(L"", &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, 1);
    std::wstring program = argv[0];
    EXPECT_NE(program.find(L"kv_platform_tests"), std::wstring::npos);
    LocalFree(argv);

    EXPECT_EQ(CommandLineToArgvW(L"a b", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The process's own command line splits back into its host arguments.
TEST(CommandLine, OwnCommandLineSplitsIntoTheProgramsArguments) {
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_GE(count, 1);
    EXPECT_NE(std::wstring(argv[0]).find(L"kv_platform_tests"), std::wstring::npos);
    bool sawFilter = false;
    for (int i = 1; i < count; ++i) sawFilter |= std::wstring(argv[i]).rfind(L"--gtest_filter=", 0) == 0;
    EXPECT_TRUE(sawFilter || count == 1);
    LocalFree(argv);
}

}  // namespace
