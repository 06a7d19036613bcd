// Key handles shared between threads: a handle that one thread closes is
// invalid on every thread, including those that used it a moment before,
// while other handles to the same key keep working.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "platform/kv_handles.h"

namespace {

constexpr const wchar_t *kKeyPath = L"Software\\Kovrane Tests\\Shared Key Handles";
constexpr const wchar_t *kValueName = L"Mask";
constexpr DWORD kValue = 0xE0000000u;

LSTATUS QueryMask(HKEY key, DWORD *mask) {
    DWORD size = sizeof(*mask);
    return RegQueryValueExW(key, kValueName, nullptr, nullptr, reinterpret_cast<LPBYTE>(mask), &size);
}

class RegistryKeyHandlesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 key_.put(), nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_.get(), kValueName, 0, REG_DWORD,
                                                reinterpret_cast<const BYTE *>(&kValue), sizeof(kValue)));
    }
    void TearDown() override {
        key_.reset();
        RegDeleteKeyW(HKEY_CURRENT_USER, kKeyPath);
    }

    kv::unique_hkey key_;
};

TEST_F(RegistryKeyHandlesTest, AHandleClosedOnOneThreadIsInvalidOnEveryThreadThatUsedIt) {
    constexpr int kThreads = 4;
    HKEY shared = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_READ, &shared));

    // The threads report that they used the handle, then wait for the close.
    std::mutex lock;
    std::condition_variable changed;
    int usedCount = 0;
    bool closed = false;
    std::vector<LSTATUS> before(kThreads, ERROR_INVALID_FUNCTION);
    std::vector<LSTATUS> after(kThreads, ERROR_INVALID_FUNCTION);
    std::vector<LSTATUS> otherHandle(kThreads, ERROR_INVALID_FUNCTION);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            DWORD mask = 0;
            // Used twice, so that the thread has certainly found it before.
            QueryMask(shared, &mask);
            before[t] = QueryMask(shared, &mask);
            {
                std::unique_lock<std::mutex> hold(lock);
                ++usedCount;
                changed.notify_all();
                changed.wait(hold, [&] { return closed; });
            }
            after[t] = QueryMask(shared, &mask);
            otherHandle[t] = QueryMask(key_.get(), &mask);
        });
    }
    DWORD mask = 0;
    EXPECT_EQ(ERROR_SUCCESS, QueryMask(shared, &mask));
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return usedCount == kThreads; });
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(shared));
        closed = true;
        changed.notify_all();
    }
    for (std::thread &thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(ERROR_SUCCESS, before[t]);
        EXPECT_EQ(ERROR_INVALID_HANDLE, after[t]);
        EXPECT_EQ(ERROR_SUCCESS, otherHandle[t]);
    }
    EXPECT_EQ(ERROR_INVALID_HANDLE, QueryMask(shared, &mask));
    EXPECT_EQ(ERROR_SUCCESS, QueryMask(key_.get(), &mask));
    EXPECT_EQ(kValue, mask);
}

// A thread that keeps several handles in use and closes them one by one:
// each close ends only its own handle.
TEST_F(RegistryKeyHandlesTest, ClosingOneOfManyHandlesInUseEndsOnlyThatOne) {
    constexpr int kHandles = 8;
    std::vector<HKEY> handles(kHandles, nullptr);
    for (HKEY &handle : handles) {
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_READ, &handle));
    }
    DWORD mask = 0;
    for (int closedCount = 0; closedCount <= kHandles; ++closedCount) {
        for (int i = 0; i < kHandles; ++i) {
            SCOPED_TRACE("handle " + std::to_string(i) + " after " + std::to_string(closedCount) + " closes");
            EXPECT_EQ(i < closedCount ? ERROR_INVALID_HANDLE : ERROR_SUCCESS, QueryMask(handles[i], &mask));
        }
        if (closedCount < kHandles) {
            EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(handles[closedCount]));
        }
    }
}

}  // namespace
