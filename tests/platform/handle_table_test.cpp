// The layer's handle table under the calls of every kind of handle: values
// that are no handle, kinds that do not match, handles that outlive the
// thread that opened them or are closed on another, and objects whose
// destruction opens and closes handles of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kv_layer.h"
#include "platform/src/handles.h"

namespace {

constexpr kvp::HandleKind kTestKind = static_cast<kvp::HandleKind>(2000);
constexpr kvp::HandleKind kOtherTestKind = static_cast<kvp::HandleKind>(2001);

struct TestObject : kvp::HandleObject {
    explicit TestObject(kvp::HandleKind kind = kTestKind) : kind(kind) {}
    kvp::HandleKind Kind() const override { return kind; }
    kvp::HandleKind kind;
};

HANDLE Open(kvp::HandleKind kind = kTestKind) { return kvp::RegisterHandle(std::make_shared<TestObject>(kind)); }

TEST(HandleTable, ValuesThatNoHandleHasAreNotOpen) {
    HANDLE open = Open();  // so that the table has a block near the values below
    const uintptr_t near = reinterpret_cast<uintptr_t>(open);
    const HANDLE never[] = {nullptr,
                            INVALID_HANDLE_VALUE,
                            reinterpret_cast<HANDLE>(0x1),
                            reinterpret_cast<HANDLE>(0xFC),
                            reinterpret_cast<HANDLE>(near + 1),
                            reinterpret_cast<HANDLE>(near + 2),
                            reinterpret_cast<HANDLE>(uintptr_t{0x7FFFFFFF00}),
                            reinterpret_cast<HANDLE>(HKEY_LOCAL_MACHINE)};
    for (HANDLE value : never) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(value));
        kvp::HandleKind kind{};
        EXPECT_FALSE(kvp::HandleKindOf(value, &kind));
        EXPECT_EQ(nullptr, kvp::LookupHandle(value, kTestKind));
        EXPECT_FALSE(kvp::UnregisterHandle(value, kTestKind));
    }
    EXPECT_TRUE(kvp::UnregisterHandle(open, kTestKind));
}

TEST(HandleTable, AHandleOfAnotherKindIsNeitherFoundNorClosed) {
    HANDLE handle = Open(kTestKind);
    EXPECT_EQ(nullptr, kvp::LookupHandle(handle, kOtherTestKind));
    EXPECT_FALSE(kvp::UnregisterHandle(handle, kOtherTestKind));
    kvp::HandleKind kind{};
    ASSERT_TRUE(kvp::HandleKindOf(handle, &kind));
    EXPECT_EQ(kTestKind, kind);
    EXPECT_NE(nullptr, kvp::LookupHandle(handle, kTestKind));
    EXPECT_TRUE(kvp::UnregisterHandle(handle, kTestKind));
    EXPECT_FALSE(kvp::HandleKindOf(handle, nullptr));
}

// Handles opened on a thread that ended, many more than a thread takes
// values for at once: each stays open, counted and found until it is closed,
// its object lives exactly as long, and no value comes back.
TEST(HandleTable, HandlesOutliveTheirThreadAndNoValueIsHandedOutTwice) {
    constexpr int kHandles = 300;
    const long before = KvOpenHandleCount();
    std::vector<HANDLE> handles;
    std::vector<std::weak_ptr<TestObject>> objects;
    std::thread([&] {
        for (int i = 0; i < kHandles; ++i) {
            auto object = std::make_shared<TestObject>();
            objects.push_back(object);
            handles.push_back(kvp::RegisterHandle(object));
            // Every third one closed at once, on the thread that opened it.
            if (i % 3 == 0) {
                EXPECT_TRUE(kvp::UnregisterHandle(handles.back(), kTestKind));
            }
        }
    }).join();
    EXPECT_EQ(before + kHandles - (kHandles + 2) / 3, KvOpenHandleCount());

    for (int i = 0; i < kHandles; ++i) {
        SCOPED_TRACE(i);
        if (i % 3 == 0) {
            EXPECT_TRUE(objects[i].expired());
            EXPECT_EQ(nullptr, kvp::LookupHandle(handles[i], kTestKind));
            continue;
        }
        EXPECT_EQ(objects[i].lock(), kvp::LookupHandle(handles[i], kTestKind));
        EXPECT_TRUE(kvp::UnregisterHandle(handles[i], kTestKind));
        EXPECT_TRUE(objects[i].expired());
        EXPECT_FALSE(kvp::UnregisterHandle(handles[i], kTestKind));
    }
    EXPECT_EQ(before, KvOpenHandleCount());

    // The values handed out after these are new ones too.
    for (int i = 0; i < kHandles; ++i) {
        handles.push_back(Open());
        EXPECT_TRUE(kvp::UnregisterHandle(handles.back(), kTestKind));
    }
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(handles.end(), std::adjacent_find(handles.begin(), handles.end()));
}

// An object whose destruction opens and closes handles (as a process's
// handle closes its thread's): it is destroyed outside the table's locks,
// whichever thread closes it.
struct ClosesAnotherWhenDestroyed : kvp::HandleObject {
    kvp::HandleKind Kind() const override { return kTestKind; }
    ~ClosesAnotherWhenDestroyed() override {
        EXPECT_TRUE(kvp::UnregisterHandle(other, kOtherTestKind));
        HANDLE made = Open(kOtherTestKind);
        EXPECT_TRUE(kvp::UnregisterHandle(made, kOtherTestKind));
    }
    HANDLE other = nullptr;
};

TEST(HandleTable, AnObjectDestroyedByItsCloseMayUseTheTable) {
    for (bool onAnotherThread : {false, true}) {
        SCOPED_TRACE(onAnotherThread);
        const long before = KvOpenHandleCount();
        auto object = std::make_shared<ClosesAnotherWhenDestroyed>();
        object->other = Open(kOtherTestKind);
        HANDLE handle = kvp::RegisterHandle(std::move(object));
        auto close = [handle] { EXPECT_TRUE(kvp::UnregisterHandle(handle, kTestKind)); };
        if (onAnotherThread)
            std::thread(close).join();
        else
            close();
        EXPECT_EQ(before, KvOpenHandleCount());
    }
}

// Threads open handles, close half of their own and hand the rest to their
// neighbour, which closes them while its owner goes on opening; at the end
// every handle was closed once and the count is where it began.
TEST(HandleTable, ThreadsCloseEachOthersHandlesWhileOpeningTheirOwn) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    const long before = KvOpenHandleCount();
    struct Mailbox {
        std::mutex lock;
        std::vector<HANDLE> handles;
    };
    std::vector<Mailbox> boxes(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Mailbox &mine = boxes[t];
            Mailbox &next = boxes[(t + 1) % kThreads];
            for (int i = 0; i < kRounds; ++i) {
                HANDLE own = Open();
                HANDLE given = Open();
                if (kvp::LookupHandle(own, kTestKind) == nullptr) ++failures;
                if (!kvp::UnregisterHandle(own, kTestKind)) ++failures;
                {
                    std::lock_guard<std::mutex> hold(next.lock);
                    next.handles.push_back(given);
                }
                std::vector<HANDLE> received;
                {
                    std::lock_guard<std::mutex> hold(mine.lock);
                    received.swap(mine.handles);
                }
                for (HANDLE handle : received) {
                    if (kvp::LookupHandle(handle, kTestKind) == nullptr) ++failures;
                    if (!kvp::UnregisterHandle(handle, kTestKind)) ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (Mailbox &box : boxes) {
        for (HANDLE handle : box.handles) {
            if (!kvp::UnregisterHandle(handle, kTestKind)) ++failures;
        }
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(before, KvOpenHandleCount());
}

}  // namespace
