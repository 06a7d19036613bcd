// The state of a process as a Win32 program sees it: its environment
// block, critical sections, clocks, BSTRs and the
// command-line splitting rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace {

// Asks for the size first and then reads the value. For "one" the first call gives 4, counting the
// terminator, and the second gives 3. A variable that isn't set comes back as "<missing>", so a
// test can tell it from one with another value.
std::wstring Environment(const wchar_t *name) {
    DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return L"<missing>";
    std::wstring value(needed, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
    // Cuts off the place that was reserved for the terminator.
    value.resize(length);
    return value;
}

// The owner a critical section records: a thread id (kept in a handle-sized
// field on Windows).
DWORD Owner(const CRITICAL_SECTION &section) { return static_cast<DWORD>((ULONG_PTR)(section.OwningThread)); }

// ---------------------------------------------------------------------------
// Environment block.

TEST(EnvironmentBlock, NamesAreCaseInsensitive) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KvCaseProbe", L"one"));
    EXPECT_EQ(Environment(L"KVCASEPROBE"), L"one");
    EXPECT_EQ(Environment(L"kvcaseprobe"), L"one");
    // If case mattered, this would create a second variable and the next lookup would still find
    // "one".
    ASSERT_TRUE(SetEnvironmentVariableW(L"KVCASEPROBE", L"two"));  // the same variable
    EXPECT_EQ(Environment(L"KvCaseProbe"), L"two");
}

TEST(EnvironmentBlock, SizeContract) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KvSizeProbe", L"abcd"));
    wchar_t buffer[8];
    // Filled with a visible character, so the comparison below holds only if the call wrote both
    // the text and its terminator.
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    // Too small (no room for the terminator): the size needed with it.
    EXPECT_EQ(GetEnvironmentVariableW(L"KvSizeProbe", buffer, 4), 5u);
    // A null buffer of size 0 is the usual way to ask for the size: 4 characters and the
    // terminator make 5.
    EXPECT_EQ(GetEnvironmentVariableW(L"KvSizeProbe", nullptr, 0), 5u);
    // Fits: the length without it.
    EXPECT_EQ(GetEnvironmentVariableW(L"KvSizeProbe", buffer, 5), 4u);
    EXPECT_STREQ(buffer, L"abcd");

    // Clears the error first, so a code left by an earlier call can't satisfy the check.
    SetLastError(0);
    // A return of 0 alone doesn't prove that the variable is missing, since an empty value also
    // has length 0. The error code settles it.
    EXPECT_EQ(GetEnvironmentVariableW(L"KvNoSuchVariable", buffer, 8), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

TEST(EnvironmentBlock, SettingNullDeletes) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KvDeleteProbe", L"x"));
    // Deletes under another spelling than the one that was set, so deletion has to ignore case as
    // lookup does.
    ASSERT_TRUE(SetEnvironmentVariableW(L"kvdeleteprobe", nullptr));
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(L"KvDeleteProbe", nullptr, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

TEST(EnvironmentBlock, BadNamesAreRefused) {
    // The block stores entries as name=value, so a name needs at least one character, and an
    // equals sign inside it would make the entry ambiguous.
    for (const wchar_t *name : {L"", L"A=B"}) {
        SetLastError(0);
        EXPECT_FALSE(SetEnvironmentVariableW(name, L"x")) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

// ---------------------------------------------------------------------------
// Critical sections.

TEST(CriticalSection, IsRecursiveAndTracksItsOwner) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);  // the owner enters again without blocking
    // Reads the structure's own fields, not just the behaviour: two entries by this thread give a
    // count of 2.
    EXPECT_EQ(section.RecursionCount, 2);
    EXPECT_EQ(Owner(section), GetCurrentThreadId());

    // Another thread waits until the owner has left as often as it entered.
    std::atomic<bool> entered{false};
    // This thread owns the section twice at this point, so the new thread can't get past its
    // EnterCriticalSection until both leaves below are done, however early it is scheduled.
    std::thread other([&] {
        EnterCriticalSection(&section);
        entered = true;
        EXPECT_EQ(Owner(section), GetCurrentThreadId());
        LeaveCriticalSection(&section);
    });
    // The first of two leaves takes the count from 2 to 1. The section is still owned, so the
    // other thread can't have set entered yet.
    LeaveCriticalSection(&section);
    EXPECT_EQ(section.RecursionCount, 1);
    EXPECT_FALSE(entered.load());
    LeaveCriticalSection(&section);
    // The join comes before the fields are read, because the other thread changes the owner and
    // the count until it has left.
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(section.RecursionCount, 0);
    EXPECT_EQ(Owner(section), 0u);
    DeleteCriticalSection(&section);
}

TEST(CriticalSection, GuardsACounterAcrossThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // A plain long, neither atomic nor volatile: only the section keeps the increments apart. If
    // two threads got in together, updates could be lost and the sum would fall short of 4 *
    // 10000.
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
    // All threads must be done before the counter is read without the section and before the
    // section is deleted.
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&section);
}

// ---------------------------------------------------------------------------
// Clocks.

TEST(Clock, PerformanceCounterGoesForward) {
    LARGE_INTEGER frequency, first, second;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency.QuadPart, 0);
    ASSERT_TRUE(QueryPerformanceCounter(&first));
    ASSERT_TRUE(QueryPerformanceCounter(&second));
    // Equality is allowed because two calls in a row can fall into the same tick.
    EXPECT_GE(second.QuadPart, first.QuadPart);
}

TEST(Clock, SystemTimeIsUtcAndWellFormed) {
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    time_t now = time(nullptr);
    // Copies the fields, since gmtime returns a pointer to storage that a later call may
    // overwrite.
    tm fields = *std::gmtime(&now);
    // tm_year counts from 1900, while wYear is the full year.
    EXPECT_EQ(utc.wYear, fields.tm_year + 1900);
    EXPECT_GE(utc.wMonth, 1);
    EXPECT_LE(utc.wMonth, 12);
    // Days run from 0 for Sunday to 6 for Saturday, so 0 is valid here, unlike for the month.
    EXPECT_LE(utc.wDayOfWeek, 6);
    EXPECT_LT(utc.wMilliseconds, 1000);
}

// ---------------------------------------------------------------------------
// BSTRs.

TEST(Bstr, CarriesItsLengthBeforeTheText) {
    BSTR text = SysAllocString(L"ticket");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 6u);
    DWORD prefix = 0;
    // The length sits in the four bytes before the address that the caller holds. It counts bytes
    // and leaves out the terminator: 6 characters times the size of a WCHAR. memcpy reads it
    // without treating the text pointer as a DWORD pointer.
    std::memcpy(&prefix, reinterpret_cast<BYTE *>(text) - sizeof(DWORD), sizeof prefix);
    EXPECT_EQ(prefix, 6u * sizeof(WCHAR));
    EXPECT_STREQ(text, L"ticket");
    SysFreeString(text);
    // A null source gives no string at all. A null BSTR counts as an empty one, so asking for its
    // length and freeing it are both allowed.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    // A request for zero bytes still yields a block of its own, which has to be freed like others.
    void *memory = CoTaskMemAlloc(0);
    EXPECT_NE(memory, nullptr);
    CoTaskMemFree(memory);
}

// ---------------------------------------------------------------------------
// Command lines.

struct SplitCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *label;
    const wchar_t *line;
    std::vector<std::wstring> arguments;
};

// GoogleTest finds this by its name and prints the label when a case fails, instead of the raw
// bytes of the structure.
void PrintTo(const SplitCase &c, std::ostream *out) { *out << c.label; }

class CommandLineSplitting : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplitting, FollowsTheWindowsRules) {
    const SplitCase &c = GetParam();
    int count = -1;
    LPWSTR *argv = CommandLineToArgvW(c.line, &count);
    ASSERT_NE(argv, nullptr);
    std::vector<std::wstring> arguments(argv, argv + count);
    EXPECT_EQ(arguments, c.arguments);
    // The array ends with a null pointer that isn't included in count, as argv does in main.
    EXPECT_EQ(argv[count], nullptr);
    // The pointer array and the strings are one allocation, so a single LocalFree releases
    // everything. It returns null on success.
    EXPECT_EQ(LocalFree(argv), nullptr);
}

// The first word follows simpler rules than the rest. In C:\dir\\" x the program runs to the blank
// and keeps both backslashes and the quote. Later words use the backslash rules. In a"b"" c d the
// first quote opens, the second closes, and the third, right behind it, becomes a literal quote
// with quoting over, so the blank splits and the result is ab", c and d.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineSplitting,
    testing::Values(SplitCase{"blanks_separate", L"prog a  b\tc", {L"prog", L"a", L"b", L"c"}},
                    SplitCase{"quotes_group", L"prog \"a b\" c", {L"prog", L"a b", L"c"}},
                    SplitCase{"quoted_program_keeps_backslashes",
                              L"\"C:\\Program Files\\x.exe\" arg",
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
                    SplitCase{
                        "setup_program_line",
                        L"\"C:\\Program Files\\Kovrane\\DriverEnvironmentSetup.exe\" /install \"Kovrane Printer\"",
                        {L"C:\\Program Files\\Kovrane\\DriverEnvironmentSetup.exe", L"/install", L"Kovrane Printer"}}),
    [](const testing::TestParamInfo<SplitCase> &info) { return info.param.label; });

// An empty line is the exception to splitting: the result is the path of the running program, so
// the check depends on the name of the test binary.
TEST(CommandLine, EmptyLineGivesTheProgramPath) {
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(L"", &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, 1);
    std::wstring program = argv[0];
    EXPECT_NE(program.find(L"kv_portable_tests"), std::wstring::npos);
    LocalFree(argv);

    // The count is a required output, so a null pointer for it fails the call even though the line
    // itself is valid.
    EXPECT_EQ(CommandLineToArgvW(L"a b", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The process's own command line splits back into its arguments.
TEST(CommandLine, OwnCommandLineSplitsIntoTheProgramsArguments) {
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_GE(count, 1);
    EXPECT_NE(std::wstring(argv[0]).find(L"kv_portable_tests"), std::wstring::npos);
    // Started with no arguments, or with the test runner's own options.
    bool sawRunnerOption = false;
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix
    // without searching the whole argument.
    for (int i = 1; i < count; ++i) sawRunnerOption |= std::wstring(argv[i]).rfind(L"--gtest_", 0) == 0;
    EXPECT_TRUE(sawRunnerOption || count == 1);
    LocalFree(argv);
}

// ---- fiber-local storage ------------------------------------------------

// A process holds one slot for each loaded copy of a module that keeps its
// thread state in fiber-local storage; a spooler with many drivers holds
// many more than the 128 slots of the first Windows versions.
TEST(FiberStorage, HandsOutManySlotsEachWithItsOwnValue) {
    constexpr DWORD kWanted = 1000;
    std::vector<DWORD> slots;
    for (DWORD i = 0; i < kWanted; ++i) {
        const DWORD slot = FlsAlloc(nullptr);
        // Leaves the loop instead of ending the test, so the slots obtained so far are still
        // checked and freed.
        if (slot == FLS_OUT_OF_INDEXES) break;
        slots.push_back(slot);
        EXPECT_EQ(FlsGetValue(slot), nullptr) << "a new slot starts empty";
        // The value is the index plus one, so the first slot holds 1 and not null, which would
        // look like an empty slot.
        EXPECT_TRUE(FlsSetValue(slot, reinterpret_cast<PVOID>(static_cast<uintptr_t>(i) + 1)));
    }
    EXPECT_EQ(slots.size(), kWanted) << "FlsAlloc failed with " << GetLastError();
    // Reads back only after all slots have been written. If two indexes shared storage, the later
    // write would have replaced the earlier value. With all 1000 slots, slots[0] holds 1 and
    // slots[999] holds 1000.
    for (size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(FlsGetValue(slots[i]), reinterpret_cast<PVOID>(static_cast<uintptr_t>(i) + 1));
    }
    // Slots belong to the whole process, so they are given back for the tests that follow.
    for (DWORD slot : slots) EXPECT_TRUE(FlsFree(slot));
}

}  // namespace
