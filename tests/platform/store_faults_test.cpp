// The store when other processes die in it or hold it, and when its file is
// damaged, cannot be read or is of an older schema.
//
// The killed and holding processes are children made by fork(): each opens
// a connection of its own, as a new process does. The damaged and older
// stores lie in machines of their own, which this program, started again
// with KV_STORE_DAMAGE_PROBE or KV_STORE_VALUES_PROBE set, opens for the
// first time and reports on.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/src/store.h"
#include "platform/win32.h"

extern char **environ;

namespace store = kvp::store;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// The probe: what a new process's calls answer on the machine it was given.
// Without the override of file rights (a test run as root has it), so that a
// store without read right is one for the probe too.
void GiveUpFileRightsOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    for (int right : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[right / 32].effective &= ~(1u << (right % 32));
    }
    syscall(SYS_capset, &header, data);
}

int RunDamageProbe() {
    GiveUpFileRightsOverride();
    store::KeyId key = store::kNoKey;
    DWORD open = store::OpenKey(store::kHKLM, L"SOFTWARE", &key);
    DWORD value = 1;
    DWORD write = store::SetValue(store::kHKCU, L"Probe", REG_DWORD, &value, sizeof(value));
    HKEY handle = nullptr;
    DWORD registry = static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &handle));
    if (handle != nullptr) RegCloseKey(handle);
    DWORD needed = 0, returned = 0;
    DWORD list = EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 4, nullptr, 0, &needed, &returned) ? 0 : GetLastError();
    HANDLE printer = nullptr;
    wchar_t name[] = L"Kovrane Probe Printer";
    DWORD printerOpen = OpenPrinterW(name, &printer, nullptr) ? 0 : GetLastError();
    std::vector<store::Event> events;
    DWORD read = store::ReadEvents(L"KvOldLog", 0, 0, &events);
    std::printf("%lu %lu %lu %lu %lu %lu %lu %lu\n", static_cast<unsigned long>(open),
                static_cast<unsigned long>(write), static_cast<unsigned long>(registry),
                static_cast<unsigned long>(list), static_cast<unsigned long>(printerOpen),
                static_cast<unsigned long>(read), static_cast<unsigned long>(events.size()),
                static_cast<unsigned long>(events.empty() ? 0 : events.back().recordNumber));
    std::fflush(stdout);
    return 0;
}

// The values of HKEY_CURRENT_USER\Software\KvOld\<key> in RegEnumValueW's
// order, each as " name=type:data in hex".
std::string ValuesInOrder(const wchar_t *key) {
    HKEY handle = nullptr;
    std::wstring path = std::wstring(L"Software\\KvOld\\") + key;
    if (LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &handle))
        return "cannot open: " + std::to_string(status);
    std::string line;
    for (DWORD index = 0;; ++index) {
        WCHAR name[64];
        DWORD chars = 64, type = 0;
        BYTE data[256];
        DWORD size = sizeof(data);
        LSTATUS status = RegEnumValueW(handle, index, name, &chars, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) {
            line += " error " + std::to_string(status);
            break;
        }
        line += " " + std::string(name, name + chars) + "=" + std::to_string(type) + ":";
        for (DWORD i = 0; i < size; ++i) {
            line += "0123456789abcdef"[data[i] >> 4];
            line += "0123456789abcdef"[data[i] & 15];
        }
    }
    RegCloseKey(handle);
    return line;
}

// The values probe: the values of two keys, then those of the first again
// after one of its values was set again (named in another case) and a new
// one was added.
int RunValuesProbe() {
    const std::string first = ValuesInOrder(L"A"), second = ValuesInOrder(L"B");
    HKEY handle = nullptr;
    RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\KvOld\\A", 0, KEY_SET_VALUE, &handle);
    const DWORD again = 9, added = 10;
    RegSetValueExW(handle, L"ALPHA", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&again), sizeof(again));
    RegSetValueExW(handle, L"Added", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&added), sizeof(added));
    RegCloseKey(handle);
    std::printf("A:%s\nB:%s\nA after:%s\n", first.c_str(), second.c_str(), ValuesInOrder(L"A").c_str());
    std::fflush(stdout);
    return 0;
}

const bool g_ranAsProbe = [] {
    if (std::getenv("KV_STORE_DAMAGE_PROBE") != nullptr) _exit(RunDamageProbe());
    if (std::getenv("KV_STORE_VALUES_PROBE") != nullptr) _exit(RunValuesProbe());
    return false;
}();

// What this program, started again on `machine` with `probeSetting` in its
// environment, printed.
std::string ProbeOutput(const fs::path &machine, std::string probeSetting) {
    std::string machineSetting = "KV_MACHINE=" + machine.string();
    std::vector<char *> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "KV_MACHINE=", 11) != 0) environment.push_back(*entry);
    }
    environment.push_back(machineSetting.data());
    environment.push_back(probeSetting.data());
    environment.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char program[] = "/proc/self/exe";
    char *argv[] = {program, nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char chunk[256];
    for (ssize_t got; spawned == 0 && (got = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
    close(out[0]);
    if (spawned != 0) return "";
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

// What the damage probe answered on `machine`, one error per call, in the
// order above: store::OpenKey, store::SetValue, RegOpenKeyExW,
// EnumPrintersW, OpenPrinterW, store::ReadEvents; then the number of events
// it read of the log "KvOldLog" and the record number of the last of them.
std::vector<DWORD> ProbeAnswers(const fs::path &machine) {
    const std::string text = ProbeOutput(machine, "KV_STORE_DAMAGE_PROBE=1");
    std::vector<DWORD> answers;
    unsigned long a[8];
    if (std::sscanf(text.c_str(), "%lu %lu %lu %lu %lu %lu %lu %lu", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6],
                    &a[7]) == 8) {
        for (unsigned long answer : a) answers.push_back(static_cast<DWORD>(answer));
    }
    return answers;
}

class DamagedStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/kv-damaged-store-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        machine_ = folder;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(StorePath(), fs::perms::owner_all, ignored);
        fs::remove_all(machine_, ignored);
    }
    fs::path StorePath() const { return machine_ / "store.db"; }
    void WriteStore(const std::string &bytes) const { std::ofstream(StorePath(), std::ios::binary) << bytes; }
    // A store made by SQLite with `sql` alone, as an older build left it.
    void MakeStore(const std::string &sql) const {
        sqlite3 *db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(StorePath().c_str(), &db));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    fs::path machine_;
};

// What a working store answers, with `events` events of "KvOldLog" read, the
// last one numbered `last`.
std::vector<DWORD> Working(DWORD events, DWORD last) {
    return {ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME),
            ERROR_SUCCESS, events,        last};
}

// Every call answered `error` (and no event was read).
std::vector<DWORD> Every(DWORD error) {
    std::vector<DWORD> answers(6, error);
    answers.insert(answers.end(), {0, 0});
    return answers;
}

TEST_F(DamagedStoreTest, ANewMachineStartsWithAWorkingStore) {
    EXPECT_EQ(Working(0, 0), ProbeAnswers(machine_));
    EXPECT_GT(fs::file_size(StorePath()), 0u);
}

TEST_F(DamagedStoreTest, AFileThatIsNoStoreAnswersBadDbEverywhere) {
    WriteStore(std::string(8192, 'k'));
    EXPECT_EQ(Every(ERROR_BADDB), ProbeAnswers(machine_));
    EXPECT_EQ(8192u, fs::file_size(StorePath())) << "the damaged store was written over";
}

TEST_F(DamagedStoreTest, AnEmptyStoreFileIsDamageNotANewMachine) {
    WriteStore("");
    EXPECT_EQ(Every(ERROR_BADDB), ProbeAnswers(machine_));
    EXPECT_EQ(0u, fs::file_size(StorePath())) << "the empty store was made again";
}

TEST_F(DamagedStoreTest, AStoreWithoutReadRightAnswersAccessDenied) {
    ASSERT_EQ(8u, ProbeAnswers(machine_).size());  // a working store first
    fs::permissions(StorePath(), fs::perms::none);
    EXPECT_EQ(Every(ERROR_ACCESS_DENIED), ProbeAnswers(machine_));
}

TEST_F(DamagedStoreTest, AStoreWithDamagedPagesAnswersRegistryCorrupt) {
    ASSERT_EQ(8u, ProbeAnswers(machine_).size());
    // Every page after the first (the header stays readable) overwritten.
    uintmax_t size = fs::file_size(StorePath());
    ASSERT_GT(size, 4096u);
    {
        std::fstream file(StorePath(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        file << std::string(size - 4096, '\xA5');
    }
    EXPECT_EQ(Every(ERROR_REGISTRY_CORRUPT), ProbeAnswers(machine_));
}

// What every older schema held of the registry: the tables of keys, values
// and debug lines, the roots and one hive.
const char *const kOlderRegistry =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL);"
    "CREATE UNIQUE INDEX keys_by_name ON keys(parent, name_fold);"
    "CREATE TABLE key_values(id INTEGER PRIMARY KEY AUTOINCREMENT, key_id INTEGER NOT NULL, name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX values_by_name ON key_values(key_id, name_fold);"
    "CREATE INDEX values_in_order ON key_values(key_id, id);"
    "CREATE TABLE debug_lines(sequence INTEGER PRIMARY KEY AUTOINCREMENT, process_id INTEGER NOT NULL,"
    "  thread_id INTEGER NOT NULL, time_ms INTEGER NOT NULL, text TEXT NOT NULL);"
    "INSERT INTO keys(id, parent, name, name_fold) VALUES (1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
    "  (2, 0, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER'), (3, 0, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT'),"
    "  (4, 0, 'HKEY_USERS', 'HKEY_USERS');"
    "INSERT INTO keys(parent, name, name_fold) VALUES (1, 'SOFTWARE', 'SOFTWARE');";

// A store made before the current schema (no creation marks, no subkey order
// index, events in a table with a counter and an index beside it) is brought
// up to date by the first process that opens it, and keeps what it held.
TEST_F(DamagedStoreTest, AStoreOfTheOlderSchemaKeepsItsKeysAndEvents) {
    const std::string older = std::string(kOlderRegistry) +
                              "CREATE TABLE events(id INTEGER PRIMARY KEY AUTOINCREMENT, log TEXT NOT NULL,"
                              "  log_fold TEXT NOT NULL, record INTEGER NOT NULL, source TEXT NOT NULL,"
                              "  type INTEGER NOT NULL, category INTEGER NOT NULL, event_id INTEGER NOT NULL,"
                              "  strings BLOB NOT NULL, data BLOB NOT NULL, time_generated INTEGER NOT NULL,"
                              "  process_id INTEGER NOT NULL, thread_id INTEGER NOT NULL);"
                              "CREATE UNIQUE INDEX events_by_record ON events(log_fold, record);"
                              "INSERT INTO events(log, log_fold, record, source, type, category, event_id, strings,"
                              "  data, time_generated, process_id, thread_id) VALUES"
                              "  ('KvOldLog', 'KVOLDLOG', 1, 'Old', 4, 0, 1, x'', x'', 0, 1, 1),"
                              "  ('KvOldLog', 'KVOLDLOG', 2, 'Old', 4, 0, 2, x'', x'', 0, 1, 1);";
    ASSERT_NO_FATAL_FAILURE(MakeStore(older));
    EXPECT_EQ(Working(2, 2), ProbeAnswers(machine_));
    // Opened again, as it is now.
    EXPECT_EQ(Working(2, 2), ProbeAnswers(machine_));
}

// The tables that version 3 of the schema added to the older registry: the
// subkeys' creation order, events keyed by log and record number, and the
// creations of named objects.
const std::string kVersion3Tables =
    std::string(kOlderRegistry) +
    "CREATE INDEX keys_in_order ON keys(parent, id);"
    "CREATE TABLE event_records(log_fold TEXT NOT NULL, record INTEGER NOT NULL, log TEXT NOT NULL,"
    "  source TEXT NOT NULL, type INTEGER NOT NULL, category INTEGER NOT NULL, event_id INTEGER NOT NULL,"
    "  strings BLOB NOT NULL, data BLOB NOT NULL, time_generated INTEGER NOT NULL, process_id INTEGER NOT NULL,"
    "  thread_id INTEGER NOT NULL, PRIMARY KEY(log_fold, record)) WITHOUT ROWID;"
    "CREATE TABLE creations(what_fold TEXT PRIMARY KEY, process_id INTEGER NOT NULL,"
    "  process_start INTEGER NOT NULL);";

// A store of the schema before this one kept each event's log by name in
// every row, in a table keyed by log and record number. Its events move over
// with their record numbers (gaps and all) and stay apart by log.
TEST_F(DamagedStoreTest, AStoreOfThePreviousSchemaKeepsEachLogsRecordNumbers) {
    const std::string previous =
        kVersion3Tables +
        "INSERT INTO event_records(log_fold, record, log, source, type, category, event_id, strings, data,"
        "  time_generated, process_id, thread_id) VALUES"
        "  ('KVOLDLOG', 1, 'KvOldLog', 'Old', 4, 0, 1, x'', x'', 0, 1, 1),"
        "  ('KVOLDLOG', 2, 'KvOldLog', 'Old', 4, 0, 2, x'', x'', 0, 1, 1),"
        "  ('KVOLDLOG', 9, 'KvOldLog', 'Old', 4, 0, 9, x'', x'', 0, 1, 1),"
        "  ('APPLICATION', 12, 'Application', 'Other', 4, 0, 12, x'', x'', 0, 1, 1);"
        "PRAGMA user_version = 3;";
    ASSERT_NO_FATAL_FAILURE(MakeStore(previous));
    EXPECT_EQ(Working(3, 9), ProbeAnswers(machine_));
    EXPECT_EQ(Working(3, 9), ProbeAnswers(machine_));
}

// A store of the schema before values were kept in the order of each key
// (one table of every key's values in the order of their creation, the
// values of two keys made in turns) keeps every value, its data and its
// place: RegEnumValueW gives each key's values in the order they were made,
// a value set again keeps its place and a new one comes last.
TEST_F(DamagedStoreTest, AStoreOfTheFormerValueTableKeepsEveryValueInItsOrder) {
    const std::string former =
        kVersion3Tables +
        "INSERT INTO keys(id, parent, name, name_fold) VALUES (6, 2, 'Software', 'SOFTWARE'),"
        "  (7, 6, 'KvOld', 'KVOLD'), (8, 7, 'A', 'A'), (9, 7, 'B', 'B');"
        // "alpha" is REG_SZ "hi" in wide units of four bytes.
        "INSERT INTO key_values(id, key_id, name, name_fold, type, data) VALUES"
        "  (10, 8, 'Zeta', 'ZETA', 4, x'01000000'), (11, 9, 'One', 'ONE', 4, x'02000000'),"
        "  (12, 8, 'alpha', 'ALPHA', 1, x'680000006900000000000000'), (13, 9, 'Two', 'TWO', 4, x'03000000'),"
        "  (14, 8, 'Mid', 'MID', 3, x'0102');"
        "PRAGMA user_version = 3;";
    ASSERT_NO_FATAL_FAILURE(MakeStore(former));

    EXPECT_EQ(
        "A: Zeta=4:01000000 alpha=1:680000006900000000000000 Mid=3:0102\n"
        "B: One=4:02000000 Two=4:03000000\n"
        "A after: Zeta=4:01000000 alpha=4:09000000 Mid=3:0102 Added=4:0a000000\n",
        ProbeOutput(machine_, "KV_STORE_VALUES_PROBE=1"));
    // Opened again, as it is now: the values set by the first process kept.
    EXPECT_NE(std::string::npos, ProbeOutput(machine_, "KV_STORE_VALUES_PROBE=1")
                                     .find("A: Zeta=4:01000000 alpha=4:09000000 Mid=3:0102 Added=4:0a000000\n"));
}

// A store of the schema before string data were kept as text: its string
// values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) of whole wide units are
// rewritten as text when it is first opened, every other value stays as it
// was, and every one of them reads back byte for byte: units beyond the
// basic plane, a high and a low surrogate as units of their own, units past
// Unicode, a string of an odd size, and a DWORD.
TEST_F(DamagedStoreTest, AStoreOfTheFormerStringDataReadsBackByteForByte) {
    const std::string former =
        std::string(kOlderRegistry) +
        "DROP TABLE key_values;"
        "CREATE INDEX keys_in_order ON keys(parent, id);"
        "CREATE TABLE registry_values(key_id INTEGER NOT NULL, id INTEGER NOT NULL, name TEXT NOT NULL,"
        "  name_fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
        "  PRIMARY KEY(key_id, id)) WITHOUT ROWID;"
        "CREATE UNIQUE INDEX registry_value_names ON registry_values(key_id, name_fold);"
        "CREATE TABLE event_logs(id INTEGER PRIMARY KEY, log_fold TEXT NOT NULL UNIQUE, log TEXT NOT NULL);"
        "CREATE TABLE log_events(id INTEGER PRIMARY KEY, source TEXT NOT NULL, type INTEGER NOT NULL,"
        "  category INTEGER NOT NULL, event_id INTEGER NOT NULL, strings BLOB NOT NULL, data BLOB NOT NULL,"
        "  time_generated INTEGER NOT NULL, process_id INTEGER NOT NULL, thread_id INTEGER NOT NULL);"
        "CREATE TABLE creations(what_fold TEXT PRIMARY KEY, process_id INTEGER NOT NULL,"
        "  process_start INTEGER NOT NULL);"
        "INSERT INTO keys(id, parent, name, name_fold) VALUES (6, 2, 'Software', 'SOFTWARE'),"
        "  (7, 6, 'KvOld', 'KVOLD'), (8, 7, 'A', 'A'), (9, 7, 'B', 'B');"
        "INSERT INTO registry_values(key_id, id, name, name_fold, type, data) VALUES"
        "  (8, 1, 'Path', 'PATH', 1, x'680000006900000000000000'),"
        "  (8, 2, 'Plane', 'PLANE', 7, x'00f60100ffff10003dd8000000de00000000000000000000'),"
        "  (8, 3, 'Past', 'PAST', 2, x'00001100ffffffff00000080ffffff7f00000000'),"
        "  (8, 4, 'Odd', 'ODD', 1, x'6100000062'),"
        "  (8, 5, 'Count', 'COUNT', 4, x'07000000'),"
        "  (9, 1, 'One', 'ONE', 1, x'');"
        "PRAGMA user_version = 5;";
    ASSERT_NO_FATAL_FAILURE(MakeStore(former));
    const std::string asWritten =
        "A: Path=1:680000006900000000000000 Plane=7:00f60100ffff10003dd8000000de00000000000000000000"
        " Past=2:00001100ffffffff00000080ffffff7f00000000 Odd=1:6100000062 Count=4:07000000";
    EXPECT_EQ(0u, ProbeOutput(machine_, "KV_STORE_VALUES_PROBE=1").find(asWritten + "\nB: One=1:\n"));

    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(StorePath().c_str(), &db));
    sqlite3_stmt *rows = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                            "SELECT name, typeof(data) FROM registry_values WHERE id <= 5 "
                                            "ORDER BY key_id, id",
                                            -1, &rows, nullptr));
    std::string kept;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        kept += std::string(reinterpret_cast<const char *>(sqlite3_column_text(rows, 0))) + ":" +
                reinterpret_cast<const char *>(sqlite3_column_text(rows, 1)) + " ";
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
    EXPECT_EQ("Path:text Plane:text Past:text Odd:blob Count:blob One:text ", kept);
    // Opened again, as it is now, with the values the first process added.
    EXPECT_EQ(0u, ProbeOutput(machine_, "KV_STORE_VALUES_PROBE=1")
                      .find(asWritten + " ALPHA=4:09000000 Added=4:0a000000\nB: One=1:\n"));
}

// ---------------------------------------------------------------------------
// Processes that die in the store or hold it.

std::wstring TestName() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    return std::wstring(name.begin(), name.end());
}

// Waits for one byte on `fd`, at most `seconds`.
bool AwaitByte(int fd, int seconds) {
    pollfd wanted{fd, POLLIN, 0};
    char byte = 0;
    return poll(&wanted, 1, seconds * 1000) == 1 && read(fd, &byte, 1) == 1;
}

// A child that begins a registry write of `key`'s "Value", says so on the
// pipe, and then holds the write open until it is killed.
pid_t StartHeldWriter(store::KeyId key, int *ready) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeEnds[0]);
        store::Transaction([&]() -> DWORD {
            DWORD changed = 2;
            store::SetValue(key, L"Value", REG_DWORD, &changed, sizeof(changed));
            char byte = 1;
            if (write(pipeEnds[1], &byte, 1) != 1) _exit(2);
            for (;;) pause();
        });
        _exit(3);
    }
    close(pipeEnds[1]);
    *ready = pipeEnds[0];
    return pid;
}

void Kill(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

class StoreUnderKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = L"Software\\KvStoreFaultTests\\" + TestName();
        DWORD cleared = store::DeleteTree(store::kHKCU, path_);
        ASSERT_TRUE(cleared == ERROR_SUCCESS || cleared == ERROR_FILE_NOT_FOUND) << cleared;
        ASSERT_EQ(ERROR_SUCCESS, store::CreateKey(store::kHKCU, path_, &key_, nullptr));
        DWORD first = 1;
        ASSERT_EQ(ERROR_SUCCESS, store::SetValue(key_, L"Value", REG_DWORD, &first, sizeof(first)));
    }
    DWORD ReadValue() const {
        store::Value value;
        DWORD number = 0;
        if (store::QueryValue(key_, L"Value", &value) == ERROR_SUCCESS && value.data.size() == sizeof(number)) {
            std::memcpy(&number, value.data.data(), sizeof(number));
        }
        return number;
    }

    // A writer that holds its write open (see StartHeldWriter), once it
    // began; -1 when it did not.
    pid_t HoldAWriter() const {
        int ready = -1;
        pid_t writer = StartHeldWriter(key_, &ready);
        if (writer <= 0) return -1;
        bool began = AwaitByte(ready, 30);
        close(ready);
        if (began) return writer;
        Kill(writer);
        return -1;
    }

    std::wstring path_;
    store::KeyId key_ = store::kNoKey;
};

// A writer killed inside its transaction: its change is gone, and the read
// caches serve again at once (before, its in-progress count stayed raised
// and every later read of the machine went to the database).
TEST_F(StoreUnderKillTest, AWriterKilledMidWriteLeavesNothingAndTheCachesServeAgain) {
    pid_t writer = HoldAWriter();
    ASSERT_GT(writer, 0) << "the writer did not begin";
    Kill(writer);

    EXPECT_EQ(1u, ReadValue()) << "the killed writer's change is visible";
    int64_t before = store::DatabaseReads();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(1u, ReadValue());
    EXPECT_EQ(before, store::DatabaseReads()) << "reads after the kill still go to the database";

    // And a later write is seen: the cache follows changes as before.
    DWORD next = 5;
    ASSERT_EQ(ERROR_SUCCESS, store::SetValue(key_, L"Value", REG_DWORD, &next, sizeof(next)));
    EXPECT_EQ(5u, ReadValue());
}

// While another process holds a write open, a new process's reads answer at
// once, and its write waits no longer than the busy bound and then answers
// ERROR_BUSY.
TEST_F(StoreUnderKillTest, ANewProcessReadsPastAHeldWriterAndItsWriteAnswersBusy) {
    pid_t writer = HoldAWriter();
    ASSERT_GT(writer, 0) << "the writer did not begin";

    int answers[2];
    ASSERT_EQ(0, pipe(answers));
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(answers[0]);
        auto start = std::chrono::steady_clock::now();
        store::Value value;
        DWORD results[4] = {};
        results[0] = store::QueryValue(key_, L"Value", &value);
        results[1] = value.data.size() == sizeof(DWORD) ? *reinterpret_cast<const DWORD *>(value.data.data()) : 0;
        DWORD changed = 9;
        results[2] = store::SetValue(key_, L"Other", REG_DWORD, &changed, sizeof(changed));
        results[3] = static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        _exit(write(answers[1], results, sizeof results) == sizeof results ? 0 : 1);
    }
    close(answers[1]);
    // The reader must be done while the writer still holds: a reader that
    // queued behind the writer would wait here until the end of the bound.
    pollfd wanted{answers[0], POLLIN, 0};
    bool answered = poll(&wanted, 1, 4 * store::kBusyBoundMs) == 1;
    Kill(writer);
    DWORD results[4] = {};
    bool read = answered && ::read(answers[0], results, sizeof results) == sizeof results;
    close(answers[0]);
    int status = 0;
    waitpid(reader, &status, 0);
    ASSERT_TRUE(read) << "the new process did not answer while the writer held the store";
    EXPECT_EQ(ERROR_SUCCESS, results[0]);
    EXPECT_EQ(1u, results[1]) << "the reader saw the held writer's uncommitted change";
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), results[2]);
    EXPECT_GE(results[3], static_cast<DWORD>(store::kBusyBoundMs) - 50) << "gave up before the bound";
    EXPECT_EQ(1u, ReadValue());
}

}  // namespace
