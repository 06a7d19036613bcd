// CloseHandle closes each handle through the closer of its kind, for any
// number of kinds: the test registers more kinds than the layer has.
#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "platform/kv_layer.h"
#include "platform/src/close_handle.h"

namespace {

// Kinds of the test's own, far past the layer's, each with a closer that
// counts its calls.
constexpr size_t kTestKinds = 12;
constexpr int kFirstTestKind = 1000;

kvp::HandleKind TestKind(size_t index) {
    return static_cast<kvp::HandleKind>(kFirstTestKind + static_cast<int>(index));
}

std::array<int, kTestKinds> g_closed{};

template <size_t index>
bool CloseTestHandle(HANDLE handle) {
    if (!kvp::UnregisterHandle(handle, TestKind(index))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    ++g_closed[index];
    return true;
}

template <size_t... index>
std::array<kvp::HandleCloser, kTestKinds> MakeClosers(std::index_sequence<index...>) {
    return {CloseTestHandle<index>...};
}
const std::array<kvp::HandleCloser, kTestKinds> kClosers = MakeClosers(std::make_index_sequence<kTestKinds>());

struct TestObject : kvp::HandleObject {
    explicit TestObject(kvp::HandleKind kind) : kind(kind) {}
    kvp::HandleKind Kind() const override { return kind; }
    kvp::HandleKind kind;
};

class CloseHandleKinds : public testing::Test {
protected:
    void SetUp() override {
        g_closed.fill(0);
        for (size_t i = 0; i < kTestKinds; ++i) kvp::RegisterCloser(TestKind(i), kClosers[i]);
        openBefore_ = KvOpenHandleCount();
    }
    // Leaves no closer and no handle of the test's kinds behind.
    void TearDown() override {
        for (size_t i = 0; i <= kTestKinds; ++i) kvp::RegisterCloser(TestKind(i), nullptr);
        for (auto [handle, kind] : opened_) kvp::UnregisterHandle(handle, kind);
    }

    HANDLE Open(kvp::HandleKind kind) {
        HANDLE handle = kvp::RegisterHandle(std::make_shared<TestObject>(kind));
        opened_.emplace_back(handle, kind);
        return handle;
    }

    LONG openBefore_ = 0;
    std::vector<std::pair<HANDLE, kvp::HandleKind>> opened_;
};

TEST_F(CloseHandleKinds, EachKindIsClosedByItsOwnCloserOnce) {
    std::vector<HANDLE> handles;
    for (size_t i = 0; i < kTestKinds; ++i) handles.push_back(Open(TestKind(i)));
    ASSERT_EQ(openBefore_ + static_cast<LONG>(kTestKinds), KvOpenHandleCount());

    for (size_t i = 0; i < kTestKinds; ++i) {
        SCOPED_TRACE(i);
        SetLastError(0);
        EXPECT_TRUE(CloseHandle(handles[i]));
        EXPECT_EQ(1, g_closed[i]);
        EXPECT_EQ(openBefore_ + static_cast<LONG>(kTestKinds - i - 1), KvOpenHandleCount());
    }
    // A closed handle stays closed, and no closer runs for it again.
    for (size_t i = 0; i < kTestKinds; ++i) {
        SCOPED_TRACE(i);
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handles[i]));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        EXPECT_EQ(1, g_closed[i]);
    }
}

TEST_F(CloseHandleKinds, AKindWithoutACloserStaysOpen) {
    // One kind that never had a closer, one whose closer was removed.
    kvp::RegisterCloser(TestKind(0), nullptr);
    for (kvp::HandleKind kind : {TestKind(kTestKinds), TestKind(0)}) {
        HANDLE handle = Open(kind);
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        kvp::HandleKind found{};
        EXPECT_TRUE(kvp::HandleKindOf(handle, &found));
        EXPECT_EQ(kind, found);
    }
    EXPECT_EQ(0, g_closed[0]);
    EXPECT_EQ(openBefore_ + 2, KvOpenHandleCount());
}

TEST_F(CloseHandleKinds, ARegisteredAgainCloserReplacesTheEarlierOne) {
    // Kind 0's handles closed by kind 1's closer: it finds no handle of its
    // own kind and fails, so the handle stays open.
    kvp::RegisterCloser(TestKind(0), kClosers[1]);
    HANDLE handle = Open(TestKind(0));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(0, g_closed[0]);
    kvp::RegisterCloser(TestKind(0), kClosers[0]);
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(1, g_closed[0]);
    EXPECT_EQ(openBefore_, KvOpenHandleCount());
}

}  // namespace
