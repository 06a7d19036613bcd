// The layer's registry as only the layer shows it: open-handle counts, the
// caller's rights (the layer's administrator setting) and fault points. The
// contracts a Win32 program observes (sizes, error codes, names,
// dispositions, enumeration, deletion) are tested in
// tests/portable/registry_test.cpp.
//
// Each test works below a key of its own (under HKEY_CURRENT_USER and, for
// the rights, under HKEY_LOCAL_MACHINE\SOFTWARE), so tests never see each
// other's keys even when a whole suite shares one machine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/fault_scope.h"
#include "support/registry_fixture.h"

namespace {

using kvtest::Bytes;
using kvtest::DeleteTree;
using kvtest::TextBytes;

// The shared fixture, with the caller's rights put back after each test.
class RegistryTest : public kvtest::RegistryScratchTest {
protected:
    // A failed ASSERT leaves a test body at once, before its own KvSetAdministrator(TRUE), so the
    // rights are put back here for the tests that follow.
    void TearDown() override { KvSetAdministrator(TRUE); }
};

// ---------------------------------------------------------------------------
// Opening keys.

TEST_F(RegistryTest, OpenKeyNeverCreatesAndGivesBackTheSameHandleForNoSubKey) {
    // Starts as a value that is not null, so the check below proves that a failed open clears the
    // result.
    HKEY key = reinterpret_cast<HKEY>(0x1234);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyW(scratch_.get(), L"Missing\\Deeper", &key));
    EXPECT_EQ(nullptr, key);
    // The first part of the path must not have been made on the way to the missing key either.
    EXPECT_FALSE(Exists(scratch_.get(), L"Missing"));

    LONG before = KvOpenHandleCount();
    // Null and the empty string both mean "no subkey". The cast gives the two list elements one
    // type, without which the loop would not compile.
    for (const wchar_t *none : {static_cast<const wchar_t *>(nullptr), L""}) {
        HKEY same = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyW(scratch_.get(), none, &same));
        // The caller gets the handle it passed in, not a second one. Closing the result would
        // therefore close scratch_ itself.
        EXPECT_EQ(scratch_.get(), same);
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyW(HKEY_LOCAL_MACHINE, none, &same));
        EXPECT_EQ(HKEY_LOCAL_MACHINE, same);
    }
    EXPECT_EQ(before, KvOpenHandleCount());  // nothing new to close
    // The missing result pointer is refused even though there is no subkey to open.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyW(scratch_.get(), L"", nullptr));
}

// ---------------------------------------------------------------------------
// Enumeration order: subkeys in the order they were made. Windows documents
// no order of subkeys (its hives, and Wine, keep them in name order), so the
// order is the layer's own.

TEST_F(RegistryTest, EnumerationFollowsCreationAndSurvivesRewrites) {
    // The names are made in an order that is neither rising nor falling, so a list sorted by name
    // could not pass. Deleting the middle one must leave the others in their places.
    for (const wchar_t *name : {L"b", L"c", L"a"}) Create(scratch_.get(), name);
    EXPECT_EQ((std::vector<std::wstring>{L"b", L"c", L"a"}), SubKeyNames(scratch_.get()));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(scratch_.get(), L"c"));
    EXPECT_EQ((std::vector<std::wstring>{L"b", L"a"}), SubKeyNames(scratch_.get()));

    SetDword(scratch_.get(), L"second", 1);
    SetDword(scratch_.get(), L"first", 1);
    SetDword(scratch_.get(), L"SECOND", 2);  // a rewrite keeps the value's place
    WCHAR name[16];
    DWORD length = 16;
    // Index 0 must still be "second", in the spelling of its first write: the write to "SECOND"
    // found the same value without regard to case and changed its data, not its name or place.
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(scratch_.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(L"second", name);
}

// ---------------------------------------------------------------------------
// Handles.

TEST_F(RegistryTest, EachOpenIsOneHandleUntilClosedAndPredefinedKeysNeedNoClose) {
    LONG before = KvOpenHandleCount();
    HKEY a = nullptr, b = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyW(HKEY_CURRENT_USER, userPath_.c_str(), &a));
    // An empty subkey here opens the key again under a handle of its own, unlike RegOpenKeyW with
    // an empty name, which gives back the one passed in. Hence a and b differ and the count rises
    // by two.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(scratch_.get(), L"", 0, nullptr, 0, KEY_READ, nullptr, &b, nullptr));
    EXPECT_NE(a, b);
    EXPECT_EQ(before + 2, KvOpenHandleCount());
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(a));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(b));
    EXPECT_EQ(before, KvOpenHandleCount());
    // Closing a predefined key reports success but must not make it unusable, as the lookup after
    // the loop shows.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS}) {
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(root));
    }
    // Still usable after a "close".
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, userPath_));
}

// ---------------------------------------------------------------------------
// Rights: without administrator rights nothing under HKEY_LOCAL_MACHINE is
// written; HKEY_CURRENT_USER stays the caller's own.

struct AccessCase {
    // Also used as the test's name, so it has to be unique and made of letters and digits.
    const char *label;
    REGSAM access;
};

void PrintTo(const AccessCase &c, std::ostream *out) { *out << c.label; }

class RegistryRightsTest : public RegistryTest, public ::testing::WithParamInterface<AccessCase> {};

// Asks for each write right three ways: without administrator rights under the machine root,
// without them under the user's root, and with them under the machine root again. The two that
// succeed show that it is the place and the rights together that decide, not the access mask.
TEST_P(RegistryRightsTest, WriteAccessUnderMachineIsDeniedToOthersEvenForAnExistingKey) {
    // Made while the rights are still there, so the refusals below concern a key that exists and
    // needs no creating.
    kv::unique_hkey existing = MachineKey();
    KvSetAdministrator(FALSE);
    kv::unique_hkey key;
    // On an existing key this call merely opens it, yet the access asked for is enough to have it
    // refused.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExW(HKEY_LOCAL_MACHINE, machinePath_.c_str(), 0, nullptr, 0,
                                                   GetParam().access, nullptr, key.put(), nullptr));
    EXPECT_EQ(nullptr, key.get());
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, machinePath_.c_str(), 0, GetParam().access, key.put()));
    // The same request under the caller's own root is granted.
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, userPath_.c_str(), 0, nullptr, 0, GetParam().access,
                                             nullptr, key.put(), nullptr));
    KvSetAdministrator(TRUE);
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, machinePath_.c_str(), 0, nullptr, 0, GetParam().access,
                                             nullptr, key.put(), nullptr));
}

// Each mask holds at least one right to change something. ReadAndWrite shows that adding read
// access does not soften the refusal, and the two generic masks show that they are judged by the
// rights they stand for.
INSTANTIATE_TEST_SUITE_P(WriteRights, RegistryRightsTest,
                         ::testing::Values(AccessCase{"SetValue", KEY_SET_VALUE},
                                           AccessCase{"CreateSubKey", KEY_CREATE_SUB_KEY}, AccessCase{"Delete", DELETE},
                                           AccessCase{"AllAccess", KEY_ALL_ACCESS}, AccessCase{"Write", KEY_WRITE},
                                           AccessCase{"ReadAndWrite", KEY_READ | KEY_WRITE},
                                           AccessCase{"GenericWrite", GENERIC_WRITE},
                                           AccessCase{"GenericAll", GENERIC_ALL}),
                         [](const auto &info) { return std::string(info.param.label); });

// A create call asking for read access passes when the key exists and is refused when it would
// have to make one, so the outcome depends on the key as well as on the mask.
TEST_F(RegistryTest, OthersReadUnderMachineButCreateNothingThere) {
    kv::unique_hkey existing = MachineKey();
    SetDword(existing.get(), L"Mask", 9);
    KvSetAdministrator(FALSE);

    kv::unique_hkey read;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, machinePath_.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                                             read.put(), &disposition));
    // The disposition confirms that the create call took the existing key and made nothing.
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_SUCCESS, Query(read.get(), L"Mask", &type, &data));

    kv::unique_hkey created;
    // Read access is all that is asked for, so the refusal comes from the creation itself.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExW(HKEY_LOCAL_MACHINE, (machinePath_ + L"\\New").c_str(), 0, nullptr, 0,
                                                   KEY_READ, nullptr, created.put(), nullptr));
    // The rights come back before the check, so that a lack of them cannot pass for a missing key.
    KvSetAdministrator(TRUE);
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, machinePath_ + L"\\New"));
}

// RegOpenKeyW takes no access mask, so the access of the new handle follows from the caller's
// rights at the time. The test opens the same key with and without them and then tries reads and
// writes through both handles.
TEST_F(RegistryTest, OpenKeyGivesAdministratorsFullAccessAndOthersReadAccess) {
    kv::unique_hkey existing = MachineKey();
    Create(existing.get(), L"Child");
    SetDword(existing.get(), L"Value", 1);

    kv::unique_hkey admin;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyW(HKEY_LOCAL_MACHINE, machinePath_.c_str(), admin.put()));
    // This write succeeds and leaves 2 in the value, the number the end of the test looks for.
    SetDword(admin.get(), L"Value", 2);

    KvSetAdministrator(FALSE);
    kv::unique_hkey user;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyW(HKEY_LOCAL_MACHINE, machinePath_.c_str(), user.put()));
    // A number that differs from the stored 2, so a write that got through in spite of its error
    // code would show at the end.
    DWORD value = 3;
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_EQ(ERROR_SUCCESS, Query(user.get(), L"Value", &type, &data));
    EXPECT_EQ(std::vector<std::wstring>{L"Child"}, SubKeyNames(user.get()));
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegSetValueExW(user.get(), L"Value", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueW(user.get(), L"Value"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(user.get(), L"Child"));
    // A handle an administrator opened writes nothing once the rights are gone.
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegSetValueExW(admin.get(), L"Value", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4));

    // Still without administrator rights: the same call under the user's root gives a handle that
    // can write and delete.
    kv::unique_hkey own;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyW(HKEY_CURRENT_USER, userPath_.c_str(), own.put()));
    SetDword(own.get(), L"Mine", 1);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(own.get(), L"Mine"));

    KvSetAdministrator(TRUE);
    // Error codes alone would not prove that nothing changed, so the data and the child key are
    // looked at again. The value must still be the 2 written through the administrator's handle.
    ASSERT_EQ(ERROR_SUCCESS, Query(existing.get(), L"Value", &type, &data));
    DWORD two = 2;
    EXPECT_EQ(Bytes(&two, sizeof(two)), data);
    EXPECT_TRUE(Exists(existing.get(), L"Child"));
}

// The administrator setting is on throughout, so each refusal here comes from the access the
// handle was opened with.
TEST_F(RegistryTest, ValueChangesNeedSetValueAccessOnTheHandle) {
    kv::unique_hkey readOnly;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(scratch_.get(), nullptr, 0, KEY_READ, readOnly.put()));
    DWORD value = 1;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegSetValueExW(readOnly.get(), L"Value", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4));
    // Set through the scratch handle, so the value exists and the delete below fails for want of
    // access, not for want of a value.
    SetDword(scratch_.get(), L"Value", 1);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueW(readOnly.get(), L"Value"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(readOnly.get(), L""));  // its own key needs DELETE

    kv::unique_hkey writeOnly;
    // Setting values is the one right asked for. It covers deleting a value too, as the last line
    // shows, but neither reading one nor listing subkeys.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(scratch_.get(), nullptr, 0, KEY_SET_VALUE, writeOnly.put()));
    DWORD size = sizeof(value);
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegQueryValueExW(writeOnly.get(), L"Value", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size));
    WCHAR name[8];
    DWORD length = 8;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegEnumKeyExW(writeOnly.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(writeOnly.get(), L"Value"));
}

// ---------------------------------------------------------------------------
// Fault points: every registry function can be made to fail on demand.

class RegistryFaultTest : public RegistryTest, public ::testing::WithParamInterface<kvtest::FaultPoint> {
protected:
    // Calls the named function once, on a key that has a value and a subkey.
    LSTATUS Call(const std::string &function) {
        HKEY key = scratch_.get();
        DWORD value = 1;
        DWORD size = sizeof(value);
        WCHAR name[32];
        DWORD length = 32;
        // Sub already exists, so this opens it; the handle is closed when the block ends, and
        // calls can follow one another without piling up handles.
        if (function == "RegCreateKeyExW") {
            kv::unique_hkey out;
            return RegCreateKeyExW(key, L"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, out.put(), nullptr);
        }
        if (function == "RegOpenKeyW") {
            kv::unique_hkey out;
            return RegOpenKeyW(key, L"Sub", out.put());
        }
        if (function == "RegOpenKeyExW") {
            kv::unique_hkey out;
            return RegOpenKeyExW(key, L"Sub", 0, KEY_READ, out.put());
        }
        if (function == "RegQueryValueExW") {
            return RegQueryValueExW(key, L"Value", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size);
        }
        if (function == "RegSetValueExW") {
            return RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4);
        }
        if (function == "RegDeleteValueW") {
            LSTATUS status = RegDeleteValueW(key, L"Value");
            // Put back so that the next call in the same test has a value to delete. After a
            // failure the value is still there, so nothing needs restoring.
            if (status == ERROR_SUCCESS) SetDword(key, L"Value", 1);
            return status;
        }
        if (function == "RegDeleteKeyW") {
            LSTATUS status = RegDeleteKeyW(key, L"Sub");
            // Likewise makes the subkey again after a real delete; otherwise the fourth call would
            // fail for a missing key.
            if (status == ERROR_SUCCESS) Create(key, L"Sub");
            return status;
        }
        if (function == "RegEnumKeyExW")
            return RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (function == "RegEnumValueW")
            return RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (function == "RegCloseKey") {
            // Closes a handle opened for this purpose, so scratch_ stays usable. The open goes
            // through another function, which the fault on RegCloseKey does not touch.
            HKEY extra = nullptr;
            EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(key, nullptr, 0, KEY_READ, &extra));
            LSTATUS status = RegCloseKey(extra);
            if (status != ERROR_SUCCESS) keptOpen_.push_back(extra);  // closed once the faults are gone
            return status;
        }
        // A function added to the list of cases without a branch above ends here and fails,
        // instead of passing untested.
        ADD_FAILURE() << "no call for " << function;
        return ERROR_INVALID_FUNCTION;
    }

    // Filled by the RegCloseKey case alone: two of its four closes fail and leave their handles
    // open.
    std::vector<HKEY> keptOpen_;
};

// Runs the same call four times under one fault and expects pass, fail, fail, pass. Call restores
// what it deletes, so a difference between the four comes from the fault.
TEST_P(RegistryFaultTest, AnArmedFaultFailsTheChosenCallsOnly) {
    const std::string function = GetParam().Name();
    SetDword(scratch_.get(), L"Value", 1);
    kv::unique_hkey sub = Create(scratch_.get(), L"Sub");
    // Closed before the counter is read and the fault is armed, so this close is neither counted
    // nor failed, and no handle to Sub is open when the delete case removes it.
    sub.reset();

    // The counter runs on across tests, so the test compares with its value at the start.
    LONG calls = KvCallCount(function.c_str());
    {
        kvtest::FaultScope fault(GetParam(), ERROR_CANTWRITE, 2, 1);  // let one pass, fail the next two
        EXPECT_EQ(ERROR_SUCCESS, Call(function));
        EXPECT_EQ(ERROR_CANTWRITE, Call(function));
        EXPECT_EQ(ERROR_CANTWRITE, Call(function));
        // The two failures are used up, so the call works again although the fault's scope has not
        // ended.
        EXPECT_EQ(ERROR_SUCCESS, Call(function));
        // Failed calls count too: 1 + 2 + 1 make four.
        EXPECT_EQ(calls + 4, KvCallCount(function.c_str()));
    }
    // Done after the block, when the fault is gone. Handles left open here would stay in the
    // open-handle count.
    for (HKEY key : keptOpen_) EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

// Name() yields the text that Call compares with, so each entry needs a branch there. It also
// serves as the test's name.
INSTANTIATE_TEST_SUITE_P(Functions, RegistryFaultTest,
                         ::testing::Values(KV_FAULT(RegCreateKeyExW), KV_FAULT(RegOpenKeyW), KV_FAULT(RegOpenKeyExW),
                                           KV_FAULT(RegQueryValueExW), KV_FAULT(RegSetValueExW),
                                           KV_FAULT(RegDeleteValueW), KV_FAULT(RegDeleteKeyW), KV_FAULT(RegEnumKeyExW),
                                           KV_FAULT(RegEnumValueW), KV_FAULT(RegCloseKey)),
                         [](const auto &info) { return std::string(info.param.Name()); });

// The failure must come before the key is made: an error code with a key left behind would let a
// caller's retry find a key it was told it did not get.
TEST_F(RegistryTest, AFaultOnCreateLeavesNoKeyBehind) {
    kvtest::FaultScope fault(KV_FAULT(RegCreateKeyExW), ERROR_ACCESS_DENIED, 1, 0);
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegCreateKeyExW(scratch_.get(), L"Faulted", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    EXPECT_EQ(nullptr, key);
    EXPECT_FALSE(Exists(scratch_.get(), L"Faulted"));
}

}  // namespace
