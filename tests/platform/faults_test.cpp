// Fault points and call accounting: any layer function fails on demand with
// the chosen error, for a chosen number of calls after a chosen number of
// passes, and the layer counts and records the calls made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/fault_scope.h"

namespace {

using kvtest::FaultScope;

class Faults : public testing::Test {
protected:
    // One call of GetWindowsDirectoryW: true when it succeeded.
    static bool CallSucceeds(DWORD *error) {
        wchar_t buffer[MAX_PATH];
        SetLastError(0);
        UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
        *error = GetLastError();
        return length != 0;
    }

    // The outcome of `calls` calls in a row, as "+" for success and the
    // error code for a failure.
    static std::string Pattern(int calls) {
        std::string pattern;
        for (int i = 0; i < calls; ++i) {
            DWORD error = 0;
            pattern += CallSucceeds(&error) ? std::string("+") : std::to_string(error);
            pattern += ' ';
        }
        return pattern;
    }
};

TEST_F(Faults, CountAndSkipShapeWhichCallsFail) {
    struct Case {
        LONG count, skip;
        const char *pattern;
    } cases[] = {
        {1, 0, "5 + + + "},  {2, 0, "5 5 + + "},  {1, 2, "+ + 5 + "},
        {2, 1, "+ 5 5 + "},  {-1, 0, "5 5 5 5 "},  // every call
        {-1, 3, "+ + + 5 "}, {0, 0, "+ + + + "},
    };
    for (const Case &c : cases) {
        FaultScope fault(KV_FAULT(GetWindowsDirectoryW), ERROR_ACCESS_DENIED, c.count, c.skip);
        EXPECT_EQ(Pattern(4), c.pattern) << "count " << c.count << " skip " << c.skip;
    }
}

TEST_F(Faults, TheFailureCarriesTheArmedErrorAndTheFunctionsFailureValue) {
    FaultScope create(KV_FAULT(CreateFileW), ERROR_DISK_FULL, 1, 0);
    SetLastError(0);
    HANDLE file = CreateFileW(L"C:\\fault.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    // The fault stopped the call before it did anything.
    EXPECT_EQ(GetFileAttributesW(L"C:\\fault.txt"), INVALID_FILE_ATTRIBUTES);

    FaultScope folder(KV_FAULT(SHCreateDirectoryExW), ERROR_CANCELLED, 1, 0);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\faulted\\folder", nullptr), ERROR_CANCELLED);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\faulted\\folder", nullptr), ERROR_SUCCESS);
    // The folders go again, so that the test finds none when it runs again.
    EXPECT_TRUE(RemoveDirectoryW(L"C:\\faulted\\folder"));
    EXPECT_TRUE(RemoveDirectoryW(L"C:\\faulted"));
}

TEST_F(Faults, AFaultBelongsToItsFunctionOnly) {
    FaultScope fault(KV_FAULT(GetSystemDirectoryW), ERROR_NOT_READY, -1, 0);
    wchar_t buffer[MAX_PATH];
    EXPECT_NE(GetWindowsDirectoryW(buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
}

// The layer's own controls, as the host arms them from its command line.
TEST_F(Faults, ArmingAgainReplacesAndDisarmingClearsAll) {
    const char *windows = KV_FAULT(GetWindowsDirectoryW).Name();
    KvArmFault(windows, ERROR_ACCESS_DENIED, -1, 0);
    KvArmFault(windows, ERROR_NOT_READY, 1, 0);
    EXPECT_EQ(Pattern(2), "21 + ");
    KvArmFault(windows, ERROR_ACCESS_DENIED, -1, 0);
    KvArmFault(KV_FAULT(GetSystemDirectoryW).Name(), ERROR_ACCESS_DENIED, -1, 0);
    KvDisarmFaults();
    EXPECT_EQ(Pattern(1), "+ ");
    wchar_t buffer[MAX_PATH];
    EXPECT_NE(GetSystemDirectoryW(buffer, MAX_PATH), 0u);
}

// A scope that ends disarms its own function; another's fault stays armed.
TEST_F(Faults, AScopeDisarmsOnlyItsOwnFunction) {
    FaultScope system(KV_FAULT(GetSystemDirectoryW), ERROR_NOT_READY, -1, 0);
    {
        FaultScope windows(KV_FAULT(GetWindowsDirectoryW), ERROR_ACCESS_DENIED, -1, 0);
        EXPECT_EQ(Pattern(2), "5 5 ");
    }
    EXPECT_EQ(Pattern(2), "+ + ");
    wchar_t buffer[MAX_PATH];
    SetLastError(0);
    EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
}

TEST_F(Faults, CallsAreCountedWhetherTheyFailOrNot) {
    LONG before = KvCallCount("GetSystemDirectoryW");
    wchar_t buffer[MAX_PATH];
    GetSystemDirectoryW(buffer, MAX_PATH);
    FaultScope fault(KV_FAULT(GetSystemDirectoryW), ERROR_ACCESS_DENIED, 1, 0);
    GetSystemDirectoryW(buffer, MAX_PATH);
    EXPECT_EQ(KvCallCount("GetSystemDirectoryW"), before + 2);
    EXPECT_EQ(KvCallCount("NoSuchFunction"), 0);
}

TEST_F(Faults, CountsStayExactUnderConcurrentCalls) {
    LONG before = KvCallCount("GetWindowsDirectoryW");
    FaultScope fault(KV_FAULT(GetWindowsDirectoryW), ERROR_ACCESS_DENIED, 100, 0);
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 50; ++i) {
                wchar_t buffer[MAX_PATH];
                if (GetWindowsDirectoryW(buffer, MAX_PATH) == 0) ++failures[t];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    int total = 0;
    for (int f : failures) total += f;
    EXPECT_EQ(total, 100);  // exactly the armed count, no more, no less
    EXPECT_EQ(KvCallCount("GetWindowsDirectoryW"), before + 400);
}

std::vector<std::string> RecordedCalls() {
    DWORD needed = KvRecordedCalls(nullptr, 0);
    std::vector<char> buffer(needed);
    EXPECT_EQ(KvRecordedCalls(buffer.data(), needed), needed);
    std::vector<std::string> names;
    for (const char *p = buffer.data(); *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
    return names;
}

TEST_F(Faults, RecordingNotesEachFunctionOnceInOrderOfFirstUse) {
    wchar_t buffer[MAX_PATH];
    KvRecordCalls(TRUE);
    GetSystemDirectoryW(buffer, MAX_PATH);
    GetWindowsDirectoryW(buffer, MAX_PATH);
    GetSystemDirectoryW(buffer, MAX_PATH);
    GetFileAttributesW(L"C:\\Windows");
    KvRecordCalls(FALSE);
    GetEnvironmentVariableW(L"PATH", buffer, MAX_PATH);  // after recording stopped
    EXPECT_EQ(RecordedCalls(),
              (std::vector<std::string>{"GetSystemDirectoryW", "GetWindowsDirectoryW", "GetFileAttributesW"}));

    // A new recording starts empty; the list is double-NUL terminated.
    KvRecordCalls(TRUE);
    KvRecordCalls(FALSE);
    char small[2] = {'x', 'x'};
    EXPECT_EQ(KvRecordedCalls(small, 2), 2u);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], '\0');
    // Too small a buffer: the size needed, nothing written.
    KvRecordCalls(TRUE);
    GetSystemDirectoryW(buffer, MAX_PATH);
    KvRecordCalls(FALSE);
    char tiny[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(KvRecordedCalls(tiny, 4), sizeof("GetSystemDirectoryW") + 1);
    EXPECT_EQ(tiny[0], 'x');
}

}  // namespace
