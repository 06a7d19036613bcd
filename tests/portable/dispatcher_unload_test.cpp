// A worker thread that outlives the dispatcher: its first export call made
// the process's logger (and so its log storage) on that thread, then another
// thread freed the dispatcher until it unloaded. The worker must still end,
// with nothing of the unloaded module left to run at its end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/driver_fixture.h"

namespace {

// A one-way flag that threads wait for with a bound.
class Flag {
public:
    void Raise() {
        std::lock_guard<std::mutex> guard(lock_);
        raised_ = true;
        changed_.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [this] { return raised_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

TEST(DispatcherUnload, WorkerThatMadeTheFirstCallEndsAfterAnotherThreadUnloadsTheDispatcher) {
    const std::wstring path = kvtest::DispatcherPath();
    if (GetModuleHandleW(path.c_str()) != nullptr) GTEST_SKIP() << "the dispatcher is loaded by someone else";
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    auto query = reinterpret_cast<PFN_DevQueryPrintEx>(
        reinterpret_cast<void *>(GetProcAddress(module, "DevQueryPrintEx")));
    ASSERT_NE(query, nullptr);

    // Shared with the threads, which may outlive this test if it fails.
    struct Shared {
        Flag called, unloaded, ended;
        BOOL answer = FALSE;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, query] {
        shared->answer = query(nullptr);
        shared->called.Raise();
        shared->unloaded.WaitFor(std::chrono::seconds(30));
    });
    // The worker's end is watched by a thread of its own, so that a hang is
    // a failure within a second rather than a test that never ends.
    std::thread watcher([shared, worker = std::move(worker)]() mutable {
        worker.join();
        shared->ended.Raise();
    });

    ASSERT_TRUE(shared->called.WaitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(shared->answer);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the dispatcher is still loaded";
    shared->unloaded.Raise();
    const bool ended = shared->ended.WaitFor(std::chrono::seconds(1));
    EXPECT_TRUE(ended) << "the worker thread did not end within a second of the unload";
    if (ended) {
        watcher.join();
    } else {
        watcher.detach();
    }

    // Loaded again, the dispatcher works on a fresh thread's storage.
    HMODULE again = LoadLibraryW(path.c_str());
    ASSERT_NE(again, nullptr) << GetLastError();
    auto queryAgain = reinterpret_cast<PFN_DevQueryPrintEx>(
        reinterpret_cast<void *>(GetProcAddress(again, "DevQueryPrintEx")));
    ASSERT_NE(queryAgain, nullptr);
    BOOL answer = FALSE;
    std::thread([&] { answer = queryAgain(nullptr); }).join();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(FreeLibrary(again));
}

}  // namespace
