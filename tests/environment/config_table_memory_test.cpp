// The configuration module table under want of memory: a call that runs out
// of memory anywhere leaves no module loaded that the table does not hold,
// so the next call neither loads it a second time nor leaks it. And the
// layer's own calls under want of memory: each ends in its failure value
// with ERROR_NOT_ENOUGH_MEMORY, and nothing it throws reaches the caller.
//
// This program's allocations can be made to fail: the calling thread's
// allocation number N (counted from the arming) throws std::bad_alloc, as
// an allocation that finds no memory does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "dispatch/config_interface_table.h"
#include "platform/kv_layer.h"
#include "support/driver_fixture.h"

namespace {
thread_local long t_allocationsUntilFailure = -1;
}

namespace {
// The next allocation of the calling thread, or null when it is the one
// armed to fail or no memory is left.
void *Allocate(std::size_t size) noexcept {
    if (t_allocationsUntilFailure >= 0 && t_allocationsUntilFailure-- == 0) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
void *AllocateOrThrow(std::size_t size) {
    if (void *memory = Allocate(size)) return memory;
    throw std::bad_alloc();
}
}  // namespace

// Every form that allocates with malloc is replaced, so that no allocation
// of the program (the layer's nothrow ones included) is freed by a form of
// another allocator.
void *operator new(std::size_t size) { return AllocateOrThrow(size); }
void *operator new[](std::size_t size) { return AllocateOrThrow(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete[](void *memory, const std::nothrow_t &) noexcept { std::free(memory); }

namespace {

TEST(ConfigInterfaceTableMemory, WantOfMemoryAtAnyAllocationLeavesNoModuleTheTableDoesNotHold) {
    kvtest::DriverMachine machine;
    ASSERT_TRUE(machine.InstallDriver()) << machine.lastError;
    std::wstring folder;
    const std::wstring printer = machine.AddPrinterWithPackage(L"Memory", &folder);
    ASSERT_FALSE(printer.empty()) << machine.lastError;
    const std::wstring module = kvtest::ModulePathIn(folder);
    ASSERT_EQ(GetModuleHandleW(module.c_str()), nullptr) << "the module is loaded by someone else";

    // Each run fails one more allocation into the call, until a run makes
    // fewer allocations than that and none fails.
    int thrown = 0;
    for (long failing = 0;; ++failing) {
        SCOPED_TRACE(failing);
        CreateConfigInterfaceTable();
        const LONG loadsBefore = KvCallCount("LoadLibraryW");
        t_allocationsUntilFailure = failing;
        try {
            GetConfigInterface(printer.c_str());
        } catch (const std::bad_alloc &) {
            ++thrown;
        }
        const bool failed = t_allocationsUntilFailure < 0;
        t_allocationsUntilFailure = -1;
        const LONG loadsOfTheFailedCall = KvCallCount("LoadLibraryW") - loadsBefore;
        const bool heldAfterTheFailedCall = GetModuleHandleW(module.c_str()) != nullptr;
        ConfigInterface *record = GetConfigInterface(printer.c_str());
        ASSERT_NE(record, nullptr);
        // A load that failed for want of memory stays failed for this table,
        // as every failed load does; a run without a failure loads.
        if (!failed) {
            EXPECT_NE(record->module, nullptr);
        }
        // A module that the failed call left loaded is the table's record:
        // the next call finds it and loads nothing.
        if (heldAfterTheFailedCall) {
            EXPECT_EQ(KvCallCount("LoadLibraryW") - loadsBefore, loadsOfTheFailedCall)
                << "the module was loaded again after the failed call";
        }
        DestroyConfigInterfaceTable();
        EXPECT_EQ(GetModuleHandleW(module.c_str()), nullptr) << "a load of the module outlived the table";
        if (!failed) break;
    }
    EXPECT_GT(thrown, 0) << "no allocation of the table's own failed";
}

TEST(LayerMemory, AnAllocationThatFailsInACallEndsInItsFailureValue) {
    kvtest::DriverMachine machine;
    HANDLE source = RegisterEventSourceW(nullptr, L"Memory");
    ASSERT_NE(source, nullptr);
    const wchar_t *strings[] = {L"a record's text, longer than a short string keeps in place"};
    // Each call and whether it failed; a success leaves nothing behind.
    struct Case {
        const char *name;
        std::function<bool()> failed;
    } cases[] = {
        {"CreateFileW",
         [] {
             HANDLE file = CreateFileW(L"C:\\memory.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
             if (file == INVALID_HANDLE_VALUE) return true;
             CloseHandle(file);
             return false;
         }},
        {"GetFileAttributesW", [] { return GetFileAttributesW(L"C:\\Windows\\System32") == INVALID_FILE_ATTRIBUTES; }},
        {"RegisterEventSourceW",
         [] {
             HANDLE other = RegisterEventSourceW(nullptr, L"Memory");
             if (other == nullptr) return true;
             DeregisterEventSource(other);
             return false;
         }},
        {"ReportEventW",
         [&] { return !ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int failures = 0;
        // Each run fails one more allocation into the call, until a run
        // makes fewer allocations than that and none fails.
        for (long failing = 0;; ++failing) {
            SCOPED_TRACE(failing);
            SetLastError(ERROR_SUCCESS);
            t_allocationsUntilFailure = failing;
            bool failed = false;
            try {
                failed = c.failed();
            } catch (...) {
                t_allocationsUntilFailure = -1;
                ADD_FAILURE() << "the call let an exception out";
                break;
            }
            const DWORD error = GetLastError();
            const bool ranOut = t_allocationsUntilFailure < 0;
            t_allocationsUntilFailure = -1;
            if (!ranOut) {
                EXPECT_FALSE(failed) << "failed with " << error << " and no allocation failing";
                break;
            }
            if (failed) {
                ++failures;
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
            }
        }
        EXPECT_GT(failures, 0) << "no failed allocation made the call fail";
    }
    DeregisterEventSource(source);
}

// A key's tree deleted while an allocation fails anywhere in the call: the
// call ends in ERROR_NOT_ENOUGH_MEMORY or deletes the tree, and leaves no
// key of the tree open either way.
TEST(LayerMemory, RegDeleteTreeWLeavesNoKeyOpenWhenAnAllocationFails) {
    kvtest::DriverMachine machine;
    const std::wstring root = L"Software\\Kovrane memory test " + kvtest::CurrentTestTag();
    const std::wstring subkey = root + L"\\Tree\\Branch";
    const DWORD value = 1;
    int failures = 0;
    for (long failing = 0;; ++failing) {
        SCOPED_TRACE(failing);
        {
            kv::unique_hkey branch;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      branch.put(), nullptr),
                      ERROR_SUCCESS);
            ASSERT_EQ(RegSetValueExW(branch.get(), L"Leaf", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                                     sizeof value),
                      ERROR_SUCCESS);
        }
        kv::unique_hkey parent;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, root.c_str(), 0, KEY_ALL_ACCESS, parent.put()), ERROR_SUCCESS);
        const LONG handlesBefore = KvOpenHandleCount();
        t_allocationsUntilFailure = failing;
        LSTATUS status = ERROR_SUCCESS;
        try {
            status = RegDeleteTreeW(parent.get(), L"Tree");
        } catch (...) {
            t_allocationsUntilFailure = -1;
            ADD_FAILURE() << "the call let an exception out";
            break;
        }
        const bool ranOut = t_allocationsUntilFailure < 0;
        t_allocationsUntilFailure = -1;
        EXPECT_EQ(KvOpenHandleCount(), handlesBefore) << "a key of the tree was left open";
        if (!ranOut) {
            EXPECT_EQ(status, ERROR_SUCCESS);
            break;
        }
        if (status != ERROR_SUCCESS) {
            ++failures;
            EXPECT_EQ(status, ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    EXPECT_GT(failures, 0) << "no failed allocation made the call fail";
    RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str());
}

}  // namespace
