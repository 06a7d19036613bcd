// Mask overrides in the registry: the value a first run writes, a value set
// by another process taking effect at the first mask test after more than
// 5000 ms, values that are missing, too long or short, and a caller without
// rights to the key.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capturing_sink.h"
#include "logging/log_storage.h"
#include "logging/logger.h"
#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/fault_scope.h"
#include "tick_clock.h"

namespace {

using kv::LogChannel;

// The logger's name does double duty: it is the name of the registry value under the mask key, and
// with ".txt" added it is the name of the log file that the tests look for.
constexpr wchar_t kDispatcher[] = L"Kovrane V3 Config Dispatcher";
constexpr wchar_t kMaskKey[] = L"SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks\\";

// `present` turns true only after the data itself has been read, so a missing key, a missing value
// and a failed read all look the same to a test.
struct StoredValue {
    bool present = false;
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes;
};

StoredValue ReadMaskValue(const std::wstring &name) {
    StoredValue value;
    kv::unique_hkey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMaskKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return value;
    // The first query passes no buffer and only learns the size; the second fetches the data into
    // a vector of that size. The resize after it keeps just the bytes reported by the second call.
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) return value;
    value.bytes.resize(size);
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &value.type, value.bytes.data(), &size) != ERROR_SUCCESS) {
        return value;
    }
    value.bytes.resize(size);
    value.present = true;
    return value;
}

// Low byte first, the way a REG_DWORD is stored: 0xE0000001 becomes 01 00 00 E0.
std::vector<BYTE> DwordBytes(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}

// What an administrator does with a registry editor while the process runs:
// the value is set, or deleted when `bytes` is null, by a process of its own
// on the same machine.
void ChangeFromAnotherProcess(const std::wstring &name, DWORD type, const std::vector<BYTE> *bytes) {
    // The ASSERT macros return from the current function, which is why this helper and its wrapper
    // return void. A failure here is recorded, but the calling test carries on.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kv::unique_hkey key;
        DWORD disposition = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMaskKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                            &disposition) != ERROR_SUCCESS) {
            // The child leaves with _exit, so it neither returns into the test runner nor runs the
            // exit handlers and buffer flushes copied from the parent. Code 2 means the key could
            // not be opened or created, 3 that the value could not be changed.
            _exit(2);
        }
        // `type` plays no part in a deletion; callers pass REG_DWORD just to fill the parameter.
        LSTATUS status = bytes == nullptr ? RegDeleteValueW(key.get(), name.c_str())
                                          : RegSetValueExW(key.get(), name.c_str(), 0, type, bytes->data(),
                                                           static_cast<DWORD>(bytes->size()));
        _exit(status == ERROR_SUCCESS ? 0 : 3);
    }
    int status = 0;
    // Waiting for the child guarantees that the change is in the registry before the caller moves
    // the clock and triggers a refresh.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other process could not change the value";
}

void SetFromAnotherProcess(const std::wstring &name, DWORD mask) {
    std::vector<BYTE> bytes = DwordBytes(mask);
    ChangeFromAnotherProcess(name, REG_DWORD, &bytes);
}

class MaskRegistryTest : public ::testing::Test {
protected:
    // A machine used again (KV_MACHINE set) keeps the dispatcher's value
    // from an earlier run: every test starts with the first run's state.
    void SetUp() override {
        kv::unique_hkey key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMaskKey, 0, KEY_ALL_ACCESS, key.put()) == ERROR_SUCCESS) {
            // The result is ignored because the value is normally missing on a new machine.
            // Without this deletion a logger would take the old value over its default.
            RegDeleteValueW(key.get(), kDispatcher);
        }
        // Several tests read a missing log file as proof that nothing was written, which holds
        // only if an earlier file has been removed.
        DeleteFileW(L"C:\\Log Files\\Kovrane V3 Config Dispatcher.txt");
    }
    // TearDown also runs after a failed ASSERT, so a test that gave up its rights cannot pass that
    // state on to the next one.
    void TearDown() override { KvSetAdministrator(TRUE); }

    // The dispatcher's logger with a capture after its own three sinks.
    std::shared_ptr<kv::Logger> MakeDispatcherLogger() {
        auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xE0000000u);
        logger->sinks.push_back(capture_.Sink());
        return logger;
    }

    kvtest::CapturingSink capture_;
};

TEST_F(MaskRegistryTest, FirstRunWritesTheDispatchersDefaultMask) {
    // Checks the starting point first: with a value already there, the construction would read it
    // and the comparisons below would say nothing about writing the default.
    ASSERT_FALSE(ReadMaskValue(kDispatcher).present);
    auto logger = MakeDispatcherLogger();
    EXPECT_TRUE(logger->maskKey);
    EXPECT_EQ(logger->mask.load(), 0xE0000000u);
    StoredValue value = ReadMaskValue(kDispatcher);
    ASSERT_TRUE(value.present);
    EXPECT_EQ(value.type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value.bytes, DwordBytes(0xE0000000u));
}

TEST_F(MaskRegistryTest, ValueFoundAtConstructionReplacesTheDefaultEntirely) {
    // The value must exist before GetLogger, because the constructor looks it up. 0x00000010 is
    // the bit of DetailInfoE; combining it with the default would give 0xE0000010 and leave Error
    // enabled.
    SetFromAnotherProcess(L"Preset Logger", 0x00000010u);
    auto logger = kv::LogStorage::GetLogger(L"Preset Logger", 0xE0000000u);
    EXPECT_EQ(logger->mask.load(), 0x00000010u) << "not combined with the default";
    EXPECT_FALSE(logger->IsEnabled(LogChannel::Error));
    EXPECT_TRUE(logger->IsEnabled(LogChannel::DetailInfoE));
}

TEST_F(MaskRegistryTest, ValueSetOutsideTakesEffectOnlyAfterMoreThan5000ms) {
    auto logger = MakeDispatcherLogger();
    ULONGLONG made = logger->lastRefresh.load();
    // 0xF4000000 is the default 0xE0000000 plus DetailInfo (0x10000000) and FileOutput
    // (0x04000000), so one change can be seen both in the capture and on disk.
    SetFromAnotherProcess(kDispatcher, 0xF4000000u);

    kvtest::AdvanceToExactlyAfterRefresh(*logger, 5000);
    // DetailInfo is not in the old mask, so the record shows which mask was used. It also has to
    // be a channel that Log tests against the mask; Error would pass without touching the refresh.
    logger->Log(LogChannel::DetailInfo, L"at exactly 5000 ms");
    EXPECT_EQ(logger->lastRefresh.load(), made);
    EXPECT_EQ(logger->mask.load(), 0xE0000000u);
    EXPECT_TRUE(capture_.Texts().empty());
    EXPECT_EQ(GetFileAttributesW(L"C:\\Log Files\\Kovrane V3 Config Dispatcher.txt"), INVALID_FILE_ATTRIBUTES);

    KvAdvanceTickCount(1);
    // The refresh happens inside this call, before the filter decides, so the very record that
    // triggers it already passes under the new mask and reaches the file sink.
    logger->Log(LogChannel::DetailInfo, L"past 5000 ms");
    EXPECT_EQ(logger->mask.load(), 0xF4000000u);
    EXPECT_EQ(capture_.Texts(), (std::vector<std::wstring>{L"DetailInfo past 5000 ms"}));
    DWORD attributes = GetFileAttributesW(L"C:\\Log Files\\Kovrane V3 Config Dispatcher.txt");
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "the record reached the log file";
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

// Context handed through the reader's void pointer: the process id goes in as the filter and the
// collected texts come out.
struct DebugLines {
    DWORD processId;
    std::vector<std::wstring> texts;
};

BOOL CollectOwnLine(const KV_DEBUG_LINE *line, void *context) {
    auto *lines = static_cast<DebugLines *>(context);
    // Lines of other processes are skipped, so only output written by the test process is
    // compared.
    if (line->processId == lines->processId) lines->texts.emplace_back(line->text);
    return TRUE;
}

std::vector<std::wstring> OwnDebugLinesAfter(LONGLONG sequence) {
    DebugLines lines{GetCurrentProcessId(), {}};
    KvReadDebugOutput(sequence, CollectOwnLine, &lines);
    return lines.texts;
}

TEST_F(MaskRegistryTest, DebugOutputSwitchSetOutsideAddsInfoRecordsToTheDebugger) {
    auto logger = MakeDispatcherLogger();
    // This pass discards the lines and keeps only the returned position. Reading from there later
    // leaves out whatever was written before the test.
    LONGLONG start = KvReadDebugOutput(
        0, [](const KV_DEBUG_LINE *, void *) { return TRUE; }, nullptr);
    logger->Log(LogChannel::Info, L"before");
    EXPECT_TRUE(OwnDebugLinesAfter(start).empty());

    // 0xFC000000 is the default plus DetailInfo, DebugOutput (0x08000000) and FileOutput.
    SetFromAnotherProcess(kDispatcher, 0xFC000000u);
    KvAdvanceTickCount(5001);
    // Info passes under the old mask as well as the new one, but the refresh comes before the
    // sinks run, so this record already appears in the debug output, unlike "before".
    logger->Log(LogChannel::Info, L"after");
    logger->Log(LogChannel::DetailInfo, L"detail");
    EXPECT_EQ(OwnDebugLinesAfter(start), (std::vector<std::wstring>{L"Info after", L"DetailInfo detail"}));
}

TEST_F(MaskRegistryTest, ZeroStopsEverythingButErrorAndWarningAtLog) {
    auto logger = MakeDispatcherLogger();
    SetFromAnotherProcess(kDispatcher, 0);
    KvAdvanceTickCount(5001);
    // This call is what performs the refresh to 0. It also shows the difference between the two
    // paths: IsEnabled follows the mask even for Error, while Log further down still lets Error
    // through.
    EXPECT_FALSE(logger->IsEnabled(LogChannel::Error)) << "call sites compose no error records";
    EXPECT_EQ(logger->mask.load(), 0u);

    // The counter runs on for the whole process, so the checks compare differences from this
    // point: 0 after the two dropped records, 2 after Error and Warning.
    LONG reports = KvCallCount("ReportEventW");
    logger->Log(LogChannel::Info, L"dropped");
    logger->Log(LogChannel::DetailInfo, L"dropped");
    EXPECT_EQ(KvCallCount("ReportEventW"), reports);
    logger->LogError(L"still passes");
    logger->Log(LogChannel::Warning, L"passes too");
    EXPECT_EQ(capture_.Texts(), (std::vector<std::wstring>{L"Error still passes", L"Warning passes too"}));
    EXPECT_EQ(KvCallCount("ReportEventW"), reports + 2) << "the event log still gets Error and Warning";
    EXPECT_EQ(GetFileAttributesW(L"C:\\Log Files\\Kovrane V3 Config Dispatcher.txt"), INVALID_FILE_ATTRIBUTES)
        << "FileOutput is clear: the file sink writes nothing";
}

TEST_F(MaskRegistryTest, DeletedValueIsWrittenBackWithTheCurrentMaskAtTheNextRefresh) {
    auto logger = MakeDispatcherLogger();
    // Widened in memory only; the value keeps the default.
    kv::LogStorage::GetLogger(kDispatcher, 0x00000001u);
    EXPECT_EQ(ReadMaskValue(kDispatcher).bytes, DwordBytes(0xE0000000u));

    ChangeFromAnotherProcess(kDispatcher, REG_DWORD, nullptr);
    ASSERT_FALSE(ReadMaskValue(kDispatcher).present);
    KvAdvanceTickCount(5001);
    // True only if the widened bit survived: a missing value leaves the mask in memory alone and
    // has it written out, 0xE0000001, rather than the original default.
    EXPECT_TRUE(logger->IsEnabled(LogChannel::DetailInfoA));
    StoredValue value = ReadMaskValue(kDispatcher);
    ASSERT_TRUE(value.present);
    EXPECT_EQ(value.type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value.bytes, DwordBytes(0xE0000001u));
}

TEST_F(MaskRegistryTest, ValuesOfOtherTypesAndSizes) {
    struct Case {
        const wchar_t *what;
        DWORD type;
        std::vector<BYTE> bytes;
        uint32_t mask;  // the mask after the refresh
        bool replaced;  // the value became a REG_DWORD of the current mask
    };
    const uint32_t current = 0xE0000000u;
    // Size decides, not type. Up to four bytes are copied into a zeroed 32-bit number, low byte
    // first, so 34 12 gives 0x00001234 and no bytes give 0. The big-endian type is not swapped: F4
    // 00 00 00 gives 0x000000F4. Longer data, such as the six-byte string, is refused and
    // overwritten with the current mask.
    const Case cases[] = {
        {L"binary of 8 bytes", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}, current, true},
        {L"qword", REG_QWORD, {0, 0, 0, 0xF4, 0, 0, 0, 0}, current, true},
        {L"string", REG_SZ, {'F', 0, 'F', 0, 0, 0}, current, true},
        {L"binary of 4 bytes", REG_BINARY, {0x78, 0x56, 0x34, 0x12}, 0x12345678u, false},
        {L"big-endian dword, taken byte for byte", REG_DWORD_BIG_ENDIAN, {0xF4, 0, 0, 0}, 0x000000F4u, false},
        // The missing high bytes are zero, not the current mask's.
        {L"binary of 2 bytes", REG_BINARY, {0x34, 0x12}, 0x00001234u, false},
        {L"binary of 1 byte", REG_BINARY, {0x04}, 0x00000004u, false},
        {L"empty string", REG_SZ, {0, 0}, 0u, false},
        {L"no bytes at all", REG_BINARY, {}, 0u, false},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what, c.what + wcslen(c.what)));
        // A new name for each round gives a new logger that starts from `current`. A repeated name
        // would return the earlier logger with the mask its case left behind.
        std::wstring name = L"Typed Value " + std::to_wstring(++round);
        auto logger = kv::LogStorage::GetLogger(name, current);
        // The order matters: the logger is made first and writes its default, then the value is
        // replaced. The other way round, construction and not the refresh would meet the odd
        // value.
        ChangeFromAnotherProcess(name, c.type, &c.bytes);
        KvAdvanceTickCount(5001);
        // Called only for the refresh it triggers. Its result differs from case to case and is not
        // checked.
        logger->IsEnabled(LogChannel::Info);
        EXPECT_EQ(logger->mask.load(), c.mask);
        StoredValue value = ReadMaskValue(name);
        ASSERT_TRUE(value.present);
        if (c.replaced) {
            EXPECT_EQ(value.type, static_cast<DWORD>(REG_DWORD));
            EXPECT_EQ(value.bytes, DwordBytes(current));
        } else {
            EXPECT_EQ(value.type, c.type) << "a value that is taken is left as it is";
            EXPECT_EQ(value.bytes, c.bytes);
        }
    }
}

TEST_F(MaskRegistryTest, WithoutRightsToTheKeyTheDefaultStaysAndNothingIsWritten) {
    KvSetAdministrator(FALSE);
    LONG writes = KvCallCount("RegSetValueExW");
    auto logger = kv::LogStorage::GetLogger(L"Unprivileged Logger", 0xE0000000u);
    // The key is opened once, at construction. An empty `maskKey` therefore stays empty when the
    // rights come back below, and the refresh has nothing to query.
    EXPECT_FALSE(logger->maskKey);
    EXPECT_EQ(logger->mask.load(), 0xE0000000u);
    EXPECT_EQ(KvCallCount("RegSetValueExW"), writes);
    EXPECT_FALSE(ReadMaskValue(L"Unprivileged Logger").present);

    // A value set later by an administrator is never looked at.
    KvSetAdministrator(TRUE);
    SetFromAnotherProcess(L"Unprivileged Logger", 0u);
    KvAdvanceTickCount(5001);
    // The count is taken after the helper has run and just before the mask test, so any increase
    // would come from the logger.
    LONG queries = KvCallCount("RegQueryValueExW");
    EXPECT_TRUE(logger->IsEnabled(LogChannel::Info));
    EXPECT_EQ(logger->mask.load(), 0xE0000000u);
    EXPECT_EQ(KvCallCount("RegQueryValueExW"), queries);
}

TEST_F(MaskRegistryTest, KeyThatCannotBeCreatedLeavesTheLoggerWithoutKey) {
    // The lambda limits the fault to this one GetLogger call. The returned pointer is built before
    // the FaultScope is destroyed, so the whole construction runs under the fault.
    auto logger = [] {
        kvtest::FaultScope fault(KV_FAULT(RegCreateKeyExW), ERROR_ACCESS_DENIED, -1, 0);
        return kv::LogStorage::GetLogger(L"No Key Logger", 0x20000000u);
    }();
    EXPECT_FALSE(logger->maskKey);
    EXPECT_EQ(logger->mask.load(), 0x20000000u);
    EXPECT_FALSE(ReadMaskValue(L"No Key Logger").present);
}

TEST_F(MaskRegistryTest, FailedReadAndFailedWriteBackKeepTheCurrentMask) {
    auto logger = kv::LogStorage::GetLogger(L"Failing Reads", 0xE0000000u);
    SetFromAnotherProcess(L"Failing Reads", 0x10000000u);

    // A read that fails for another reason than a missing value also writes
    // the current mask back.
    kvtest::FaultScope read(KV_FAULT(RegQueryValueExW), ERROR_ACCESS_DENIED, 1, 0);
    KvAdvanceTickCount(5001);
    EXPECT_TRUE(logger->IsEnabled(LogChannel::Info));
    // The 0x10000000 set from outside is lost: it could not be read, so the mask in memory was
    // written over it.
    EXPECT_EQ(ReadMaskValue(L"Failing Reads").bytes, DwordBytes(0xE0000000u));

    // The write back fails too: ignored, the mask stays, the value stays gone.
    ChangeFromAnotherProcess(L"Failing Reads", REG_DWORD, nullptr);
    // Now the query finds no value and the write that follows is the call that fails. The deletion
    // above comes first and uses a different function, so it does not spend this fault.
    kvtest::FaultScope writeBack(KV_FAULT(RegSetValueExW), ERROR_ACCESS_DENIED, 1, 0);
    KvAdvanceTickCount(5001);
    EXPECT_TRUE(logger->IsEnabled(LogChannel::Info));
    EXPECT_EQ(logger->mask.load(), 0xE0000000u);
    EXPECT_FALSE(ReadMaskValue(L"Failing Reads").present);

    // The next refresh writes it again.
    KvAdvanceTickCount(5001);
    // Both scopes are still open, but each has used up its one failure, so this refresh finds the
    // value missing and its write succeeds.
    EXPECT_TRUE(logger->IsEnabled(LogChannel::Info));
    EXPECT_EQ(ReadMaskValue(L"Failing Reads").bytes, DwordBytes(0xE0000000u));
}

}  // namespace
