// The machine store: keys and values, transactions, the event log and the
// debug-output channel, and several processes using one machine at once.
//
// Each test works below a key of its own and in logs of its own, so tests
// never see each other's data even when a whole suite shares one machine.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/store.h"
#include "platform/win32.h"

// Checks the machine store through its C++ calls, mostly from inside the test process, and partly
// from child processes that open the same store. The fixture empties and recreates a scratch key
// before a test body runs, so bodies start from an empty key and from emptied logs of known names.
// Store calls report a Win32 error code as their result, and transaction bodies return the same
// kind of code: zero commits, anything else undoes. For the multi-process test the binary starts
// copies of itself, which a static initializer turns into writers; the parent reads while they
// write, then compares final totals.
extern char **environ;

namespace store = kvp::store;

namespace {

// ---------------------------------------------------------------------------
// The writer process of the cross-process tests: this test program, started
// again with KV_STORE_WRITER set, does its writing before any test runs and
// exits with the first error it met (0 when none).
constexpr int kWriterTransactions = 40;
// The reader relies on this ratio: a committed writer transaction adds five values and raises the
// counter by one, so a counter of 7 must stand beside exactly 35 other values.
constexpr int kValuesPerTransaction = 5;

// Reads, adds one and writes back in separate store calls, with no locking of its own. Call it
// inside store::Transaction; otherwise two callers can both read 7 and both store 8. A missing
// value counts as 0, so the first call stores 1, and any other read error is returned with nothing
// written.
DWORD IncrementCounter(store::KeyId key) {
    store::Value counter;
    DWORD count = 0;
    DWORD error = store::QueryValue(key, L"Counter", &counter);
    if (error == ERROR_SUCCESS) {
        std::memcpy(&count, counter.data.data(), sizeof(count));
    } else if (error != ERROR_FILE_NOT_FOUND) {
        return error;
    }
    ++count;
    return store::SetValue(key, L"Counter", REG_DWORD, &count, sizeof(count));
}

// Body of a writer process; its result becomes the process's exit code. It runs the transactions
// one after another, and after each commit appends one event and one debug line. The first failure
// ends the run, so a zero result means all 40 rounds were written.
int RunWriter(const char *setting) {
    // "<writer number>:<key path under HKEY_CURRENT_USER>"
    std::string text(setting);
    // Only the first colon separates the two parts: "2:Software\KvStoreTests\X" gives writer 2 and
    // the path after it.
    size_t colon = text.find(':');
    int writer = std::atoi(text.substr(0, colon).c_str());
    // Widens char by char, the reverse of the narrowing in StartWriter. The pair keeps the path
    // intact only for ASCII text, which the fixture's path is as long as test names are plain
    // identifiers.
    std::wstring path(text.begin() + colon + 1, text.end());
    store::KeyId key = store::kNoKey;
    // Opens rather than creates: the fixture has to have made the key before the writer starts,
    // and a wrong path shows up as an error instead of a stray key.
    if (DWORD error = store::OpenKey(store::kHKCU, path, &key)) return static_cast<int>(error);
    for (int t = 0; t < kWriterTransactions; ++t) {
        // The five values and the counter increment share one transaction, so a reader in another
        // process finds either all six changes or none of them.
        DWORD error = store::Transaction([&]() -> DWORD {
            for (int v = 0; v < kValuesPerTransaction; ++v) {
                // The number runs on across transactions, so no name is written twice: writer 1
                // with t = 2 and v = 3 writes "w1.13", since 2 * 5 + 3 = 13. The writer prefix
                // keeps the processes' names apart.
                std::wstring name = L"w" + std::to_wstring(writer) + L"." +
                                    std::to_wstring(t * kValuesPerTransaction + v);
                // The data repeat writer and number in one value: writer 1, number 13 stores
                // 100013. Numbers stop at 199, so the ranges of two writers cannot overlap.
                DWORD data = static_cast<DWORD>(writer * 100000 + t * kValuesPerTransaction + v);
                if (DWORD failed = store::SetValue(key, name, REG_DWORD, &data, sizeof(data))) return failed;
            }
            return IncrementCounter(key);
        });
        if (error != ERROR_SUCCESS) return static_cast<int>(error);
        // Appended after the commit, as a write of its own. The log carries the key path as its
        // name, one of the logs the fixture clears, and the event id holds the writer number so
        // that the parent can count events per writer.
        store::Event event;
        event.log = path;
        event.source = L"Writer";
        event.eventId = static_cast<DWORD>(writer);
        if (DWORD failed = store::AppendEvent(&event)) return static_cast<int>(failed);
        store::DebugLine line;
        line.processId = static_cast<DWORD>(getpid());
        // The path followed by a space is the prefix the parent filters on, because the debug
        // channel is shared with whatever else writes to it.
        line.text = path + L" " + std::to_wstring(writer) + L" " + std::to_wstring(t);
        if (DWORD failed = store::AppendDebugLine(&line)) return static_cast<int>(failed);
    }
    return 0;
}

// Being a namespace-scope variable with a dynamic initializer, this runs before any test does.
// With the variable set, the process never gets past this point; _exit ends it without running
// exit handlers or static destructors. In an ordinary test run the value is simply false.
const bool g_ranAsWriter = [] {
    if (const char *setting = std::getenv("KV_STORE_WRITER")) _exit(RunWriter(setting));
    return false;
}();

// Starts this program again as a writer and returns without waiting for it. The caller owns the
// returned pid and has to reap it, which ExitCodeOf does. A result of -1 means nothing was
// started.
pid_t StartWriter(int writer, const std::wstring &path) {
    // Must stay alive and unchanged until posix_spawn has returned, because the environment array
    // holds a pointer into this string rather than a copy.
    std::string setting = "KV_STORE_WRITER=" + std::to_string(writer) + ":" + std::string(path.begin(), path.end());
    std::vector<char *> environment;
    // Copies the pointers, not the strings. KV_STORE_WRITER cannot be among them already, since a
    // process that had it at startup would have exited in g_ranAsWriter.
    for (char **entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
    environment.push_back(setting.data());
    // posix_spawn finds the end of the environment by this null entry.
    environment.push_back(nullptr);
    // On Linux this link names the running executable, so the test needs no knowledge of its own
    // path or working directory.
    char program[] = "/proc/self/exe";
    char *argv[] = {program, nullptr};
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, as an error number and not as -1,
    // hence the comparison with 0.
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environment.data()) != 0) return -1;
    return pid;
}

// Blocks until the child ends and reaps it, so it works once per pid. A child killed by a signal
// gives -1 instead of an exit code, which keeps a crash from passing a comparison with 0.
int ExitCodeOf(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Gives "Suite.Test" for the running test, such as "StoreTest.ClearingALogEmptiesOnlyThatLog".
// GoogleTest has a current test only while one is running, so this cannot be used in static
// initializers.
std::wstring TestName() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // GoogleTest puts slashes into the names of parameterized tests; dots keep the result a plain
    // name for keys and logs.
    for (char &c : name) {
        if (c == '/') c = '.';
    }
    return std::wstring(name.begin(), name.end());
}

// A log of the running test's own.
std::wstring LogName() { return L"KvStoreTests." + TestName(); }

class StoreTest : public ::testing::Test {
protected:
    // Cleans up before the test rather than after it, so data left by a run that crashed or was
    // stopped do no harm either. The ASSERT macros end SetUp on failure, and GoogleTest then skips
    // the test body.
    void SetUp() override {
        path_ = L"Software\\KvStoreTests\\" + TestName();
        // A machine shared with earlier runs may still hold this test's data.
        DWORD cleared = store::DeleteTree(store::kHKCU, path_);
        // Not finding the key is the normal outcome of a first run; any other error would leave
        // old data in place.
        ASSERT_TRUE(cleared == ERROR_SUCCESS || cleared == ERROR_FILE_NOT_FOUND) << cleared;
        // The first log belongs to the writer processes, the others to the event tests. Those
        // tests expect record numbers from 1, so clearing must also restart the numbering. A test
        // that uses a further fixed log name needs it added here.
        for (const std::wstring &log : {path_, LogName(), LogName() + L".Other", LogName() + L".Kept"}) {
            ASSERT_EQ(ERROR_SUCCESS, store::ClearEvents(log));
        }
        DWORD disposition = 0;
        ASSERT_EQ(ERROR_SUCCESS, store::CreateKey(store::kHKCU, path_, &scratch_, &disposition));
        // Opening an existing key would mean that the delete above had not worked and that old
        // values might still be there.
        ASSERT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
    }

    // Makes a key below the scratch key, including missing parents in the path. It reports failure
    // with EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    store::KeyId Create(const std::wstring &path) {
        store::KeyId key = store::kNoKey;
        EXPECT_EQ(ERROR_SUCCESS, store::CreateKey(scratch_, path, &key, nullptr));
        return key;
    }
    // Hands back the error instead of checking it, so transaction bodies can return it and tests
    // can expect a particular failure.
    DWORD SetDword(store::KeyId key, const std::wstring &name, DWORD value) {
        return store::SetValue(key, name, REG_DWORD, &value, sizeof(value));
    }
    // The DWORD value, or 0 when there is none.
    DWORD Dword(store::KeyId key, const std::wstring &name) {
        store::Value value;
        // A value of another size also gives 0, so the copy below always has its four bytes. A
        // stored 0 looks the same as no value, which is why the tests store nonzero numbers where
        // presence matters.
        if (store::QueryValue(key, name, &value) != ERROR_SUCCESS || value.data.size() != sizeof(DWORD)) return 0;
        DWORD number = 0;
        std::memcpy(&number, value.data.data(), sizeof(number));
        return number;
    }

    // Path below HKEY_CURRENT_USER, without the root's name. The multi-process test also uses it
    // as an event log name and as the prefix of debug lines.
    std::wstring path_;
    // Id of the key at path_, made anew in SetUp. Child processes reach the same key, either by
    // opening the path or by using this id after a fork.
    store::KeyId scratch_ = store::kNoKey;
};

// ---------------------------------------------------------------------------
// Keys.

TEST_F(StoreTest, PredefinedRootsAndHivesExistFromTheStart) {
    const std::pair<store::KeyId, const wchar_t *> roots[] = {{store::kHKLM, L"HKEY_LOCAL_MACHINE"},
                                                              {store::kHKCU, L"HKEY_CURRENT_USER"},
                                                              {store::kHKCR, L"HKEY_CLASSES_ROOT"},
                                                              {store::kHKU, L"HKEY_USERS"}};
    for (const auto &[id, name] : roots) {
        EXPECT_TRUE(store::KeyExists(id)) << id;
        std::wstring found;
        ASSERT_EQ(ERROR_SUCCESS, store::KeyName(id, &found));
        EXPECT_EQ(std::wstring(name), found);
    }
    store::KeyId software = store::kNoKey;
    EXPECT_EQ(ERROR_SUCCESS, store::OpenKey(store::kHKLM, L"SOFTWARE", &software));
    EXPECT_EQ(ERROR_SUCCESS, store::OpenKey(store::kHKLM, L"SYSTEM", &software));
    // An empty path names the key itself, so these two calls aim at the root, and the expected
    // answer is a refusal rather than an emptied hive.
    EXPECT_EQ(ERROR_ACCESS_DENIED, store::DeleteKey(store::kHKCU, L""));
    EXPECT_EQ(ERROR_ACCESS_DENIED, store::DeleteTree(store::kHKCU, L""));
    EXPECT_FALSE(store::KeyExists(store::kNoKey));
}

// Lookup ignores case while storage keeps the first spelling. The test reaches one key by three
// spellings and compares ids, then reads the name and full path back to see that the later
// spellings changed nothing.
TEST_F(StoreTest, NamesMatchInAnyCaseAndKeepTheCaseTheyWereMadeWith) {
    store::KeyId made = Create(L"Print\\Printers\\Kovrane Office");
    store::KeyId found = store::kNoKey;
    ASSERT_EQ(ERROR_SUCCESS, store::OpenKey(scratch_, L"PRINT\\printers\\KOVRANE office", &found));
    EXPECT_EQ(made, found);
    DWORD disposition = 0;
    // Creating under a different spelling has to find the existing key; a new id here would mean
    // two keys whose names differ only in case.
    ASSERT_EQ(ERROR_SUCCESS, store::CreateKey(scratch_, L"print\\PRINTERS\\kovrane OFFICE", &found, &disposition));
    EXPECT_EQ(made, found);
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);

    std::wstring name, path;
    ASSERT_EQ(ERROR_SUCCESS, store::KeyName(made, &name));
    EXPECT_EQ(L"Kovrane Office", name);
    ASSERT_EQ(ERROR_SUCCESS, store::KeyPath(made, &path));
    EXPECT_EQ(L"HKEY_CURRENT_USER\\" + path_ + L"\\Print\\Printers\\Kovrane Office", path);

    ASSERT_EQ(ERROR_SUCCESS, SetDword(made, L"Attributes", 1));
    // The second write replaces the data of the first value and not its name: one value remains,
    // still called "Attributes", now holding 2.
    ASSERT_EQ(ERROR_SUCCESS, SetDword(made, L"ATTRIBUTES", 2));
    std::vector<store::Value> values;
    ASSERT_EQ(ERROR_SUCCESS, store::Values(made, &values));
    ASSERT_EQ(1u, values.size());
    EXPECT_EQ(L"Attributes", values[0].name);
    EXPECT_EQ(2u, Dword(made, L"attributes"));
}

TEST_F(StoreTest, EmptyPathsAndDoubledSeparatorsNameTheSameKeys) {
    store::KeyId same = store::kNoKey;
    ASSERT_EQ(ERROR_SUCCESS, store::OpenKey(scratch_, L"", &same));
    EXPECT_EQ(scratch_, same);
    // The trailing separator adds no nameless third level, so this makes just "a" and "a\b".
    store::KeyId deep = Create(L"a\\b\\");
    ASSERT_EQ(ERROR_SUCCESS, store::OpenKey(scratch_, L"a\\\\b", &same));
    EXPECT_EQ(deep, same);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, store::OpenKey(scratch_, L"a\\c", &same));
}

TEST_F(StoreTest, EnumerationFollowsTheOrderOfCreation) {
    // The names are in neither alphabetical nor reverse order, so sorting by name, with or without
    // case, would fail the comparison.
    for (const wchar_t *name : {L"Zeta", L"alpha", L"Mid"}) Create(name);
    std::vector<std::wstring> names;
    ASSERT_EQ(ERROR_SUCCESS, store::SubKeys(scratch_, &names));
    EXPECT_EQ((std::vector<std::wstring>{L"Zeta", L"alpha", L"Mid"}), names);
    std::wstring name;
    ASSERT_EQ(ERROR_SUCCESS, store::EnumKey(scratch_, 2, &name));
    EXPECT_EQ(L"Mid", name);
    // Three subkeys occupy indexes 0 to 2, so index 3 is the first one past the end.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, store::EnumKey(scratch_, 3, &name));

    ASSERT_EQ(ERROR_SUCCESS, SetDword(scratch_, L"second", 1));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(scratch_, L"first", 1));
    ASSERT_EQ(ERROR_SUCCESS, SetDword(scratch_, L"second", 2));  // keeps its place
    store::Value value;
    ASSERT_EQ(ERROR_SUCCESS, store::EnumValue(scratch_, 0, &value));
    EXPECT_EQ(L"second", value.name);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, store::EnumValue(scratch_, 2, &value));
    // Later values move down when one is removed: "first" was at index 1 and is found at index 0
    // afterwards.
    ASSERT_EQ(ERROR_SUCCESS, store::DeleteValue(scratch_, L"second"));
    ASSERT_EQ(ERROR_SUCCESS, store::EnumValue(scratch_, 0, &value));
    EXPECT_EQ(L"first", value.name);
}

// A program that walks a tree by index (each subkey's subkeys and values
// enumerated between two indexes of its parent) reads each key's lists once,
// and sees every entry; a write in the middle is seen at the next index.
TEST_F(StoreTest, WalkingATreeByIndexReadsEachKeyOnce) {
    constexpr int kChildren = 40;
    // Building the tree in one transaction also covers Create and SetDword inside a transaction
    // body, with the changes committed together.
    ASSERT_EQ(
        ERROR_SUCCESS, store::Transaction([&]() -> DWORD {
            for (int c = 0; c < kChildren; ++c) {
                store::KeyId child = Create(L"Child" + std::to_wstring(c));
                Create(L"Child" + std::to_wstring(c) + L"\\Grandchild");
                for (int v = 0; v < 3; ++v) {
                    if (DWORD error = SetDword(child, L"V" + std::to_wstring(v), static_cast<DWORD>(c * 10 + v))) {
                        return error;
                    }
                }
            }
            return ERROR_SUCCESS;
        }));
    // Taken after the tree is built, so only the walk is counted. The walk makes 321 enumeration
    // and open calls (41 on the parent, 40 opens, 80 for grandchildren, 160 for values), while the
    // limit below is 1 + 3 * 40 + 2 = 123 reads. Going to the database on each index would exceed
    // it.
    int64_t before = store::DatabaseReads();
    int children = 0, grandchildren = 0, values = 0;
    std::wstring name;
    // Calls on the children come between two indexes of the parent, so remembering only the key
    // used last would make the parent be read again each time. The loop ends on any error; the
    // totals below reveal a walk that stopped early.
    for (DWORD index = 0; store::EnumKey(scratch_, index, &name) == ERROR_SUCCESS; ++index, ++children) {
        ASSERT_EQ(L"Child" + std::to_wstring(index), name);
        store::KeyId child = store::kNoKey;
        ASSERT_EQ(ERROR_SUCCESS, store::OpenKey(scratch_, name, &child));
        std::wstring below;
        for (DWORD g = 0; store::EnumKey(child, g, &below) == ERROR_SUCCESS; ++g, ++grandchildren) {
            EXPECT_EQ(L"Grandchild", below);
        }
        store::Value value;
        for (DWORD v = 0; store::EnumValue(child, v, &value) == ERROR_SUCCESS; ++v, ++values) {
            DWORD number = 0;
            std::memcpy(&number, value.data.data(), sizeof(number));
            // The data tell which child and value they came from: child 7, value 2 holds 72.
            EXPECT_EQ(index * 10 + v, number);
        }
    }
    EXPECT_EQ(kChildren, children);
    EXPECT_EQ(kChildren, grandchildren);
    EXPECT_EQ(3 * kChildren, values);
    // The parent's list once, and each child's open and two lists once.
    EXPECT_LE(store::DatabaseReads() - before, 1 + 3 * kChildren + 2);

    // A change between two indexes: the next index reads the key again.
    ASSERT_EQ(ERROR_SUCCESS, store::EnumKey(scratch_, 0, &name));
    // The call for index 0 has just used the parent's list, and this delete makes that list out of
    // date. A stale answer for index 1 would still be "Child1".
    ASSERT_EQ(ERROR_SUCCESS, store::DeleteTree(scratch_, L"Child1"));
    ASSERT_EQ(ERROR_SUCCESS, store::EnumKey(scratch_, 1, &name));
    EXPECT_EQ(L"Child2", name);
}

// A key of more values than the store lists at once: every value comes back
// exactly, in order, whichever way the indexes go (forwards, backwards, a
// jump), the key read a few times rather than once per index; a write
// between two indexes is seen at the next one.
TEST_F(StoreTest, AKeyOfManyValuesEnumeratesExactlyInEveryDirection) {
    constexpr int kValues = 2600;  // more than two listings' worth, not a multiple of one
    // Names and data with text beyond ASCII now and then, after an ASCII
    // start: the encoding of a mixed text both ways.
    auto nameOf = [](int i) {
        // The number makes each name unique, and the remainders mix the special cases: 3 gets
        // accented letters, 5 a character beyond the 16-bit range, 6 a lone surrogate, and 38 both
        // of the first two. The 0x1F600 unit fits in one wchar_t because it is 32 bits wide on
        // this platform.
        std::wstring name = L"Value " + std::to_wstring(i);
        if (i % 7 == 3) name += L" \u00e9t\u00e9";
        if (i % 11 == 5) name += wchar_t(0x1F600);
        if (i % 13 == 6) name += wchar_t(0xD800);  // a lone surrogate
        return name;
    };
    // Starts with the value's name, so data returned with the wrong value are noticed, and adds 0
    // to 49 letters so that neighbouring values differ in size.
    auto dataOf = [&](int i) { return nameOf(i) + L" data " + std::wstring(static_cast<size_t>(i % 50), L'x'); };
    ASSERT_EQ(ERROR_SUCCESS, store::Transaction([&]() -> DWORD {
                  for (int i = 0; i < kValues; ++i) {
                      std::wstring data = dataOf(i);
                      // The size is in bytes and includes the terminator, and expectValue compares
                      // the same count.
                      if (DWORD error = store::SetValue(scratch_, nameOf(i), REG_SZ, data.c_str(),
                                                        (data.size() + 1) * sizeof(wchar_t))) {
                          return error;
                      }
                  }
                  return ERROR_SUCCESS;
              }));
    // Checks one index against the name and data computed for it. An ASSERT in here leaves only
    // the lambda, so the caller's loop goes on; the streamed index tells which value failed.
    auto expectValue = [&](DWORD index) {
        store::Value value;
        ASSERT_EQ(ERROR_SUCCESS, store::EnumValue(scratch_, index, &value)) << index;
        EXPECT_EQ(nameOf(static_cast<int>(index)), value.name) << index;
        std::wstring data = dataOf(static_cast<int>(index));
        ASSERT_EQ((data.size() + 1) * sizeof(wchar_t), value.data.size()) << index;
        EXPECT_EQ(0, std::memcmp(data.c_str(), value.data.data(), value.data.size())) << index;
    };
    store::Value value;
    int64_t before = store::DatabaseReads();
    for (DWORD index = 0; index < kValues; ++index) expectValue(index);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, store::EnumValue(scratch_, kValues, &value));
    int64_t forwards = store::DatabaseReads() - before;
    // The 2601 calls above, one of them past the end, may cost at most four reads between them.
    EXPECT_LE(forwards, 4);

    before = store::DatabaseReads();
    // Tests before it decrements, so the body sees 2599 down to 0. A condition of index >= 0 would
    // always hold for an unsigned type.
    for (DWORD index = kValues; index-- > 0;) expectValue(index);
    EXPECT_LE(store::DatabaseReads() - before, 4);

    // Jumps both ways, touching the first and last index and a neighbouring pair in the middle, so
    // an entry list kept from the previous call must not be used for an index outside it.
    for (DWORD index : {2000u, 10u, 1023u, 1024u, 2599u, 0u}) expectValue(index);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, store::EnumValue(scratch_, kValues + 5, &value));

    // A value deleted between two indexes: the next index finds the one
    // after it in its place.
    expectValue(1499);
    // Index 1499 was read just before, so the entries around it may still be held when this delete
    // makes them out of date.
    ASSERT_EQ(ERROR_SUCCESS, store::DeleteValue(scratch_, nameOf(1500)));
    ASSERT_EQ(ERROR_SUCCESS, store::EnumValue(scratch_, 1500, &value));
    EXPECT_EQ(nameOf(1501), value.name);
    // One value fewer leaves 2599, so the index that used to be the last is now past the end.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, store::EnumValue(scratch_, kValues - 1, &value));
}
TEST_F(StoreTest, DeleteKeyRefusesSubkeysAndDeleteTreeTakesEverythingBelow) {
    store::KeyId top = Create(L"Top");
    store::KeyId middle = Create(L"Top\\Middle");
    store::KeyId leaf = Create(L"Top\\Middle\\Leaf");
    ASSERT_EQ(ERROR_SUCCESS, SetDword(leaf, L"Value", 1));
    // The refusal has to leave the key as it was, which the next line checks.
    EXPECT_EQ(ERROR_ACCESS_DENIED, store::DeleteKey(scratch_, L"Top"));
    EXPECT_TRUE(store::KeyExists(top));

    // The ids taken earlier are the proof: all three must stop existing, including the leaf that
    // was never named in this call.
    ASSERT_EQ(ERROR_SUCCESS, store::DeleteTree(scratch_, L"top"));
    for (store::KeyId gone : {top, middle, leaf}) EXPECT_FALSE(store::KeyExists(gone));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, store::DeleteTree(scratch_, L"Top"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, store::DeleteKey(scratch_, L"Top"));
    std::vector<std::wstring> names;
    ASSERT_EQ(ERROR_SUCCESS, store::SubKeys(scratch_, &names));
    EXPECT_TRUE(names.empty());

    // A key made again is a new key: ids of deleted keys are never reused.
    store::KeyId again = Create(L"Top\\Middle\\Leaf");
    // The same path gets a different id, so a caller still holding the old one cannot reach the
    // new key by mistake. The old value does not come back either.
    EXPECT_NE(leaf, again);
    EXPECT_FALSE(store::KeyExists(leaf));
    EXPECT_EQ(0u, Dword(again, L"Value"));
}

TEST_F(StoreTest, CallsOnADeletedKeyReportKeyDeleted) {
    store::KeyId key = Create(L"Gone");
    ASSERT_EQ(ERROR_SUCCESS, SetDword(key, L"Value", 1));
    // An empty path deletes the key behind the id itself, which is allowed here because it is not
    // a predefined root and has no subkeys. The id stays in the variable and is used below as a
    // stale handle.
    ASSERT_EQ(ERROR_SUCCESS, store::DeleteKey(key, L""));
    store::Value value;
    std::wstring name;
    std::vector<std::wstring> names;
    std::vector<store::Value> values;
    store::KeyId child = store::kNoKey;
    EXPECT_EQ(ERROR_KEY_DELETED, store::QueryValue(key, L"Value", &value));
    EXPECT_EQ(ERROR_KEY_DELETED, SetDword(key, L"Value", 2));
    EXPECT_EQ(ERROR_KEY_DELETED, store::DeleteValue(key, L"Value"));
    EXPECT_EQ(ERROR_KEY_DELETED, store::EnumKey(key, 0, &name));
    EXPECT_EQ(ERROR_KEY_DELETED, store::EnumValue(key, 0, &value));
    EXPECT_EQ(ERROR_KEY_DELETED, store::SubKeys(key, &names));
    EXPECT_EQ(ERROR_KEY_DELETED, store::Values(key, &values));
    EXPECT_EQ(ERROR_KEY_DELETED, store::KeyName(key, &name));
    // Even an empty path, which needs no lookup by name, must notice that the starting key is
    // gone.
    EXPECT_EQ(ERROR_KEY_DELETED, store::OpenKey(key, L"", &child));
    EXPECT_EQ(ERROR_KEY_DELETED, store::OpenKey(key, L"Child", &child));
    // Creating below a deleted key must fail and not bring the parent back.
    EXPECT_EQ(ERROR_KEY_DELETED, store::CreateKey(key, L"Child", &child, nullptr));
}

TEST_F(StoreTest, ValueDataAreKeptByteForByte) {
    // Zero bytes at the start, in the middle and at the end would expose any handling of the data
    // as terminated text.
    const std::vector<uint8_t> data = {0, 0xFF, 0, 'K', 0, 0};
    ASSERT_EQ(ERROR_SUCCESS, store::SetValue(scratch_, L"Blob", REG_BINARY, data.data(), data.size()));
    // An empty name is a valid value name, and a null pointer is accepted together with a size of
    // 0. Reading it back succeeds with empty data, which differs from the not-found error of a
    // value that does not exist.
    ASSERT_EQ(ERROR_SUCCESS, store::SetValue(scratch_, L"", REG_SZ, nullptr, 0));
    store::Value value;
    ASSERT_EQ(ERROR_SUCCESS, store::QueryValue(scratch_, L"blob", &value));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), value.type);
    EXPECT_EQ(data, value.data);
    ASSERT_EQ(ERROR_SUCCESS, store::QueryValue(scratch_, L"", &value));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), value.type);
    EXPECT_TRUE(value.data.empty());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, store::QueryValue(scratch_, L"Missing", &value));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, store::DeleteValue(scratch_, L"Missing"));
}

// ---------------------------------------------------------------------------
// Transactions.

TEST_F(StoreTest, AFailedTransactionLeavesNothingBehind) {
    // The body's own return code comes back from Transaction. ERROR_CANCELLED stands for a failure
    // of the caller's making: every store call before it succeeded, and their changes must vanish
    // all the same.
    DWORD result = store::Transaction([&]() -> DWORD {
        store::KeyId key = store::kNoKey;
        if (DWORD error = store::CreateKey(scratch_, L"Half\\Done", &key, nullptr)) return error;
        if (DWORD error = SetDword(key, L"Value", 1)) return error;
        if (DWORD error = SetDword(scratch_, L"Outer", 1)) return error;
        // Calls inside see the transaction's own changes.
        if (Dword(key, L"Value") != 1) return ERROR_INVALID_DATA;
        return ERROR_CANCELLED;
    });
    EXPECT_EQ(ERROR_CANCELLED, result);
    store::KeyId key = store::kNoKey;
    // "Half" was made only as the parent of "Done", so it too must be gone.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, store::OpenKey(scratch_, L"Half", &key));
    EXPECT_EQ(0u, Dword(scratch_, L"Outer"));
}

TEST_F(StoreTest, ASuccessfulTransactionKeepsEverything) {
    ASSERT_EQ(ERROR_SUCCESS, store::Transaction([&]() -> DWORD {
                  store::KeyId key = store::kNoKey;
                  if (DWORD error = store::CreateKey(scratch_, L"Whole", &key, nullptr)) return error;
                  return SetDword(key, L"Value", 5);
              }));
    store::KeyId key = store::kNoKey;
    ASSERT_EQ(ERROR_SUCCESS, store::OpenKey(scratch_, L"Whole", &key));
    EXPECT_EQ(5u, Dword(key, L"Value"));
}

TEST_F(StoreTest, AFailedNestedTransactionUndoesOnlyItsOwnPart) {
    ASSERT_EQ(ERROR_SUCCESS, store::Transaction([&]() -> DWORD {
                  if (DWORD error = SetDword(scratch_, L"Before", 1)) return error;
                  // The inner failure is handed to the outer body as an ordinary result and does
                  // not doom the outer transaction. Whether that commits depends only on what its
                  // own body returns, here the result of writing "After".
                  DWORD inner = store::Transaction([&]() -> DWORD {
                      SetDword(scratch_, L"Inner", 1);
                      return ERROR_ACCESS_DENIED;
                  });
                  // Without this check, an inner transaction returning another code could go
                  // unnoticed, because the outer one would still succeed.
                  if (inner != ERROR_ACCESS_DENIED) return ERROR_INVALID_DATA;
                  return SetDword(scratch_, L"After", 1);
              }));
    EXPECT_EQ(1u, Dword(scratch_, L"Before"));
    EXPECT_EQ(0u, Dword(scratch_, L"Inner"));
    EXPECT_EQ(1u, Dword(scratch_, L"After"));
}

TEST_F(StoreTest, AnExceptionInATransactionRollsItBackAndPropagates) {
    // The exception leaves through Transaction itself, so the rollback has to happen while it
    // passes. The write before it would otherwise stay, or leave a transaction open for the next
    // call.
    EXPECT_THROW(store::Transaction([&]() -> DWORD {
                     SetDword(scratch_, L"Thrown", 1);
                     throw std::runtime_error("body failed");
                 }),
                 std::runtime_error);
    EXPECT_EQ(0u, Dword(scratch_, L"Thrown"));
    // The store is usable again afterwards.
    ASSERT_EQ(ERROR_SUCCESS, SetDword(scratch_, L"Later", 1));
    EXPECT_EQ(1u, Dword(scratch_, L"Later"));
}

// Threads of one process: read-modify-write transactions never lose an
// update, and a thread never sees another's transaction half done.
TEST_F(StoreTest, TransactionsOfSeveralThreadsNeverLoseAnUpdate) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    // One slot per thread, sized before the threads start, so no slot is shared or moved. The
    // threads record errors here and the assertions run after the join.
    std::vector<DWORD> errors(kThreads, ERROR_SUCCESS);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds && errors[t] == ERROR_SUCCESS; ++round) {
                errors[t] = store::Transaction([&]() -> DWORD {
                    if (DWORD error = IncrementCounter(scratch_)) return error;
                    // The pair is written together and must always match.
                    DWORD count = Dword(scratch_, L"Counter");
                    return SetDword(scratch_, L"Shadow", count);
                });
                // One read sees both of the pair from the same moment.
                std::vector<store::Value> values;
                if (errors[t] == ERROR_SUCCESS) errors[t] = store::Values(scratch_, &values);
                // This thread has already committed once, so both values must exist. Another
                // thread may have raised them since, but always as a pair, so their bytes still
                // have to be equal.
                if (errors[t] == ERROR_SUCCESS && (values.size() != 2 || values[0].data != values[1].data)) {
                    errors[t] = ERROR_INVALID_DATA;
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (DWORD error : errors) EXPECT_EQ(ERROR_SUCCESS, error);
    // Four threads with 50 rounds each give 200; an increment based on an outdated read would
    // leave the total lower.
    EXPECT_EQ(static_cast<DWORD>(kThreads * kRounds), Dword(scratch_, L"Counter"));
    EXPECT_EQ(static_cast<DWORD>(kThreads * kRounds), Dword(scratch_, L"Shadow"));
}

// ---------------------------------------------------------------------------
// Event log.

TEST_F(StoreTest, EventsGetRecordNumbersPerLogAndComeBackExactly) {
    const std::wstring log = LogName();
    const std::wstring otherLog = log + L".Other";
    store::Event first;
    first.log = log;
    first.source = L"Kovrane V3 Config Dispatcher";
    first.type = EVENTLOG_WARNING_TYPE;
    first.category = 3;
    first.eventId = 0xC0000102;
    // Strings as given: embedded terminators, empty strings, text that is
    // not valid Unicode (a lone surrogate, units past U+10FFFF).
    first.strings = {L"plain",
                     L"",
                     std::wstring(L"with\0nul", 8),
                     std::wstring(1, static_cast<wchar_t>(0xD800)),
                     std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF)),
                     std::wstring(1, static_cast<wchar_t>(-1)),
                     L"Ünïcödé \U0001F5A8"};
    first.data = {1, 0, 2, 0};
    first.timeGenerated = 1766094950;
    first.processId = 4242;
    first.threadId = 77;
    ASSERT_EQ(ERROR_SUCCESS, store::AppendEvent(&first));
    // AppendEvent writes the number it assigned back into the caller's event, which is why it
    // takes a pointer.
    EXPECT_EQ(1u, first.recordNumber);

    store::Event other;
    other.log = otherLog;
    ASSERT_EQ(ERROR_SUCCESS, store::AppendEvent(&other));
    EXPECT_EQ(1u, other.recordNumber);  // numbered in its own log
    store::Event second;
    second.log = log;
    ASSERT_EQ(ERROR_SUCCESS, store::AppendEvent(&second));
    EXPECT_EQ(2u, second.recordNumber);

    std::vector<store::Event> events;
    // A start of 0 reads from the oldest record, and a limit of 0 sets no limit: both events come
    // back.
    ASSERT_EQ(ERROR_SUCCESS, store::ReadEvents(log, 0, 0, &events));
    ASSERT_EQ(2u, events.size());
    const store::Event &read = events[0];
    EXPECT_EQ(1u, read.recordNumber);
    EXPECT_EQ(first.log, read.log);
    EXPECT_EQ(first.source, read.source);
    EXPECT_EQ(first.type, read.type);
    EXPECT_EQ(first.category, read.category);
    EXPECT_EQ(first.eventId, read.eventId);
    // Compares lengths as well as characters, so "with\0nul" has to return with all 8 units and
    // not cut to 4 at the terminator.
    EXPECT_EQ(first.strings, read.strings);
    EXPECT_EQ(first.data, read.data);
    EXPECT_EQ(first.timeGenerated, read.timeGenerated);
    EXPECT_EQ(first.processId, read.processId);
    EXPECT_EQ(first.threadId, read.threadId);
    EXPECT_TRUE(events[1].strings.empty());
}

// A log first reported to inside a transaction that is then undone has no
// number: the next new log may get the one it had, and events of the first
// log reported afterwards must not land among the other's.
TEST_F(StoreTest, ALogFirstReportedToInAnUndoneTransactionKeepsNoNumber) {
    // Names of this run's own: a log once numbered keeps its number.
    static int round = 0;
    // The process id separates runs on a shared machine, and the round separates repeats within
    // one process, so the log name is new each time this body runs.
    const std::wstring undone = LogName() + L".Undone." + std::to_wstring(getpid()) + L"." + std::to_wstring(++round);
    const std::wstring next = undone + L".Next";
    // Two events are appended before the failure, so the log has been given its number and used it
    // again by the time everything is undone.
    DWORD result = store::Transaction([&]() -> DWORD {
        for (int i = 0; i < 2; ++i) {
            store::Event event;
            event.log = undone;
            if (DWORD error = store::AppendEvent(&event)) return error;
        }
        return ERROR_INVALID_DATA;
    });
    ASSERT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), result);

    store::Event first;
    first.log = next;
    first.eventId = 1;
    // Reported to before the undone log is used again, so this new log has the chance to take over
    // the number that was given up.
    ASSERT_EQ(ERROR_SUCCESS, store::AppendEvent(&first));
    store::Event again;
    again.log = undone;
    again.eventId = 2;
    ASSERT_EQ(ERROR_SUCCESS, store::AppendEvent(&again));
    // Record numbers handed out in the undone transaction do not count: this is record 1 and not
    // 3.
    EXPECT_EQ(1u, again.recordNumber);

    std::vector<store::Event> events;
    ASSERT_EQ(ERROR_SUCCESS, store::ReadEvents(next, 0, 0, &events));
    // If both names led to one number, each read would return two events. The event ids show which
    // event ended up where.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(1u, events[0].eventId);
    ASSERT_EQ(ERROR_SUCCESS, store::ReadEvents(undone, 0, 0, &events));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(2u, events[0].eventId);
}

TEST_F(StoreTest, ReadEventsStartsAtARecordAndStopsAtTheLimit) {
    const std::wstring log = LogName();
    // The log starts out empty, so event id and record number are the same here, and either can be
    // used to tell the records apart.
    for (DWORD id = 1; id <= 5; ++id) {
        store::Event event;
        event.log = log;
        event.eventId = id;
        ASSERT_EQ(ERROR_SUCCESS, store::AppendEvent(&event));
    }
    std::vector<store::Event> events;
    // The start is inclusive: from record 2 with a limit of 2 come records 2 and 3.
    ASSERT_EQ(ERROR_SUCCESS, store::ReadEvents(log, 2, 2, &events));
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(2u, events[0].recordNumber);
    EXPECT_EQ(3u, events[1].recordNumber);
    // Log names match in any case.
    std::wstring upper = log;
    for (wchar_t &c : upper) c = static_cast<wchar_t>(std::towupper(c));
    ASSERT_EQ(ERROR_SUCCESS, store::ReadEvents(upper, 5, 0, &events));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(5u, events[0].eventId);
    // Starting past the last record is not an error; it succeeds with an empty list.
    ASSERT_EQ(ERROR_SUCCESS, store::ReadEvents(log, 6, 0, &events));
    EXPECT_TRUE(events.empty());
}

TEST_F(StoreTest, ClearingALogEmptiesOnlyThatLog) {
    const std::wstring log = LogName();
    const std::wstring kept = log + L".Kept";
    // Two events go to one log and one to another whose name begins with the same text, so
    // clearing by prefix would be caught.
    for (const std::wstring &name : {log, log, kept}) {
        store::Event event;
        event.log = name;
        ASSERT_EQ(ERROR_SUCCESS, store::AppendEvent(&event));
    }
    ASSERT_EQ(ERROR_SUCCESS, store::ClearEvents(log));
    std::vector<store::Event> events;
    ASSERT_EQ(ERROR_SUCCESS, store::ReadEvents(log, 0, 0, &events));
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(ERROR_SUCCESS, store::ReadEvents(kept, 0, 0, &events));
    EXPECT_EQ(1u, events.size());
}

// ---------------------------------------------------------------------------
// Debug-output channel.

TEST_F(StoreTest, DebugLinesComeBackInOrderAfterASequence) {
    std::vector<int64_t> sequences;
    const std::wstring mark = TestName();
    for (int i = 0; i < 3; ++i) {
        store::DebugLine line;
        line.processId = 10;
        line.threadId = 20 + i;
        line.timeMs = 1766094950123 + i;
        line.text = mark + L" line " + std::to_wstring(i) + L"\r\n\u00e9";
        ASSERT_EQ(ERROR_SUCCESS, store::AppendDebugLine(&line));
        // AppendDebugLine stores the assigned sequence in the line, and the reads below use it as
        // their position.
        sequences.push_back(line.sequence);
    }
    // Only the order is required. Lines from other processes may take the sequences in between, so
    // the numbers need not be consecutive.
    EXPECT_LT(sequences[0], sequences[1]);
    EXPECT_LT(sequences[1], sequences[2]);

    // Other processes on the machine may write lines in between: keep ours.
    auto ours = [&](int64_t after, size_t limit) {
        std::vector<store::DebugLine> lines, kept;
        EXPECT_EQ(ERROR_SUCCESS, store::ReadDebugLines(after, limit, &lines));
        for (store::DebugLine &line : lines) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test. Moving the line out is fine because the full list is dropped when the
            // lambda returns.
            if (line.text.rfind(mark + L" ", 0) == 0) kept.push_back(std::move(line));
        }
        return kept;
    };
    // The position is exclusive: reading after the first sequence returns the second and third
    // lines, not the first.
    std::vector<store::DebugLine> lines = ours(sequences[0], 0);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(sequences[1], lines[0].sequence);
    EXPECT_EQ(mark + L" line 1\r\n\u00e9", lines[0].text);
    EXPECT_EQ(21u, lines[0].threadId);
    EXPECT_EQ(10u, lines[0].processId);
    EXPECT_EQ(1766094950124, lines[0].timeMs);
    EXPECT_EQ(sequences[2], lines[1].sequence);
    lines = ours(sequences[0] - 1, 1);  // the line right after sequence - 1 is the first one
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(sequences[0], lines[0].sequence);
    // Nothing of this test's follows its last line, whatever others may have written since.
    EXPECT_TRUE(ours(sequences[2], 0).empty());
}

// ---------------------------------------------------------------------------
// Several processes on one machine.

// Writer processes change one key in transactions while this process reads
// it: no call of any process sees the database busy as an error, no write is
// lost, and every transaction's values appear together.
TEST_F(StoreTest, SeveralProcessesShareOneStoreWithoutErrorsOrLostWrites) {
    constexpr int kWriters = 4;
    store::DebugLine start;
    start.text = L"start of " + path_;
    // Marks a position in the shared channel. The writers start later, so reading after this
    // sequence covers all their lines and skips those of earlier runs.
    ASSERT_EQ(ERROR_SUCCESS, store::AppendDebugLine(&start));
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = StartWriter(w, path_);
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }

    // Read while they write. Each read is one statement, so it sees whole
    // transactions only: the counter (one per transaction) matches the
    // values beside it, and it only grows.
    DWORD lastCount = 0;
    // Asks without blocking and without reaping. WNOWAIT leaves an ended child waitable so that
    // ExitCodeOf can still collect its status, and si_pid remains 0 while the child is running,
    // which is why info is zeroed first.
    auto allExited = [&] {
        for (pid_t pid : writers) {
            siginfo_t info = {};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
                return false;
            }
        }
        return true;
    };
    // Checks at the end of the loop, so at least one read takes place even if the writers finish
    // at once.
    do {
        std::vector<store::Value> values;
        ASSERT_EQ(ERROR_SUCCESS, store::Values(scratch_, &values));
        DWORD count = 0;
        size_t written = 0;
        for (const store::Value &value : values) {
            if (value.name == L"Counter") {
                std::memcpy(&count, value.data.data(), sizeof(count));
            } else {
                ++written;
            }
        }
        // Before the first commit both sides are 0. After three commits, from whichever writers,
        // the counter is 3 and 15 other values must be there.
        EXPECT_EQ(count * kValuesPerTransaction, written);
        // A smaller count than before would mean that a read had returned an older state or that a
        // write had overwritten a newer counter.
        EXPECT_GE(count, lastCount);
        lastCount = count;
        store::Value counter;
        DWORD error = store::QueryValue(scratch_, L"Counter", &counter);
        // The counter does not exist until some writer has committed, so not finding it is
        // expected early on; a busy database would show up as another code.
        ASSERT_TRUE(error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) << error;
    } while (!allExited());

    for (pid_t pid : writers) EXPECT_EQ(0, ExitCodeOf(pid)) << "a writer met an error";
    EXPECT_EQ(static_cast<DWORD>(kWriters * kWriterTransactions), Dword(scratch_, L"Counter"));
    std::vector<store::Value> values;
    ASSERT_EQ(ERROR_SUCCESS, store::Values(scratch_, &values));
    // 4 * 40 * 5 = 800 numbered values, plus the counter itself.
    EXPECT_EQ(static_cast<size_t>(kWriters * kWriterTransactions * kValuesPerTransaction + 1), values.size());
    for (int w = 0; w < kWriters; ++w) {
        // The highest number a writer reaches is 40 * 5 - 1 = 199, so writer 3 must have left
        // 300199. The lookup below spells the name with a capital W, relying on names matching in
        // any case.
        DWORD last = kWriterTransactions * kValuesPerTransaction - 1;
        EXPECT_EQ(static_cast<DWORD>(w * 100000 + last),
                  Dword(scratch_, L"W" + std::to_wstring(w) + L"." + std::to_wstring(last)));
    }

    // The writers' events got distinct record numbers, 1 to the total.
    std::vector<store::Event> events;
    ASSERT_EQ(ERROR_SUCCESS, store::ReadEvents(path_, 0, 0, &events));
    ASSERT_EQ(static_cast<size_t>(kWriters * kWriterTransactions), events.size());
    std::map<DWORD, int> perWriter;
    for (size_t i = 0; i < events.size(); ++i) {
        // The events come back in record order without gaps or repeats, although four processes
        // were numbering records in the same log.
        EXPECT_EQ(i + 1, events[i].recordNumber);
        ++perWriter[events[i].eventId];
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(kWriterTransactions, perWriter[static_cast<DWORD>(w)]);

    // And their debug lines all arrived, each with a sequence of its own.
    std::vector<store::DebugLine> lines;
    ASSERT_EQ(ERROR_SUCCESS, store::ReadDebugLines(start.sequence, 0, &lines));
    std::set<int64_t> sequences;
    size_t ours = 0;
    for (const store::DebugLine &line : lines) {
        // Skips lines of unrelated programs. The space after the path also rules out a test whose
        // name merely begins with this one's.
        if (line.text.rfind(path_ + L" ", 0) != 0) continue;
        ++ours;
        sequences.insert(line.sequence);
    }
    EXPECT_EQ(static_cast<size_t>(kWriters * kWriterTransactions), ours);
    // A set drops repeats, so equal sizes mean that no two lines got the same sequence.
    EXPECT_EQ(ours, sequences.size());
}

// A child made by fork() opens a store of its own instead of using the
// connection of its parent, and its writes reach the parent.
TEST_F(StoreTest, AForkedChildUsesTheStoreAndItsWritesReachTheParent) {
    // The write before the fork makes sure there is something open for the child to inherit;
    // without it the child would start with an unused store.
    ASSERT_EQ(ERROR_SUCCESS, SetDword(scratch_, L"FromParent", 1));  // the parent's connection is open
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        DWORD error = store::Transaction([&]() -> DWORD {
            store::KeyId key = store::kNoKey;
            if (DWORD failed = store::CreateKey(scratch_, L"FromChild", &key, nullptr)) return failed;
            // Reads the parent's 1 and stores 2, so the final check shows data passing both ways.
            // It also uses the parent's key id unchanged, which works because ids belong to the
            // store and not to a process.
            return SetDword(key, L"Value", Dword(scratch_, L"FromParent") + 1);
        });
        // Leaves without returning into GoogleTest, which would otherwise continue the test run in
        // the child, and without running the exit handlers inherited from the parent.
        _exit(static_cast<int>(error));
    }
    // Waiting here puts the child's commit before the reads below.
    EXPECT_EQ(0, ExitCodeOf(pid));
    store::KeyId key = store::kNoKey;
    ASSERT_EQ(ERROR_SUCCESS, store::OpenKey(scratch_, L"FromChild", &key));
    EXPECT_EQ(2u, Dword(key, L"Value"));
    // Shows that the parent's own connection still takes writes after the child has used the store
    // and ended.
    ASSERT_EQ(ERROR_SUCCESS, SetDword(scratch_, L"AfterChild", 3));
    EXPECT_EQ(3u, Dword(scratch_, L"AfterChild"));
}

}  // namespace
