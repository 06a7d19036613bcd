// Seen from the host: once the dispatcher is freed to its unload, none of its
// code stays mapped for the threads that used it and live on (a C++
// thread_local with a destructor would keep the module mapped until every
// such thread ends, and on Windows would leave that destructor to run after
// the module is gone).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/driver_fixture.h"

namespace {

std::string HostFile(const std::wstring &path) { return std::string(path.begin(), path.end()); }

TEST(DispatcherUnloadOnTheHost, NothingOfTheDispatcherStaysMappedForAThreadThatUsedIt) {
    const std::wstring path = kvtest::DispatcherPath();
    ASSERT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "the dispatcher is loaded by someone else";
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    auto query = reinterpret_cast<PFN_DevQueryPrintEx>(
        reinterpret_cast<void *>(GetProcAddress(module, "DevQueryPrintEx")));
    ASSERT_NE(query, nullptr);

    std::atomic<bool> called{false}, unloaded{false};
    std::thread worker([&] {
        query(nullptr);
        called = true;
        while (!unloaded) std::this_thread::yield();
    });
    while (!called) std::this_thread::yield();
    EXPECT_TRUE(FreeLibrary(module));
    void *still = dlopen(HostFile(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(still, nullptr) << "the dispatcher stayed mapped after its unload";
    if (still != nullptr) dlclose(still);
    unloaded = true;
    worker.join();
}

}  // namespace
