// The file sink: the FileOutput switch and its own refresh of the mask, the
// file's exact UTF-16LE bytes after every record, the log folder, files it
// did not leave itself, failed file calls, links planted at the file's path or
// in the folder's place, and two threads at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/channel_labeler.h"
#include "logging/file_sink.h"
#include "logging/log_storage.h"
#include "logging/logger.h"
#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/fault_scope.h"
#include "support/layer_paths.h"
#include "tick_clock.h"

namespace {

using kvtest::HostPath;

using kv::LogChannel;

constexpr wchar_t kDispatcher[] = L"Kovrane V3 Config Dispatcher";
constexpr wchar_t kLogFolder[] = L"C:\\Log Files";
constexpr wchar_t kMaskKey[] = L"SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks\\";

std::wstring LogFilePath(const std::wstring &loggerName) {
    return std::wstring(kLogFolder) + L"\\" + loggerName + L".txt";
}

bool LogFileExists(const std::wstring &loggerName) {
    DWORD attributes = GetFileAttributesW(LogFilePath(loggerName).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string ReadLogFile(const std::wstring &loggerName) {
    std::ifstream in(HostPath(LogFilePath(loggerName)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteHostFile(const std::string &hostPath, const std::string &bytes) {
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Utf16Le(const std::wstring &text) {
    std::string bytes;
    kv::AppendUtf16Le(&bytes, text);
    return bytes;
}

// The file's text, decoded independently of the sink's encoder: every unit
// little-endian, surrogate pairs joined. Fails the test on a lone surrogate.
std::wstring DecodeUtf16Le(const std::string &bytes) {
    EXPECT_EQ(bytes.size() % 2, 0u) << "a UTF-16 file has an even number of bytes";
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            uint32_t low = static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
            EXPECT_TRUE(low >= 0xDC00 && low <= 0xDFFF) << "high surrogate without its low half";
            text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            i += 2;
            continue;
        }
        EXPECT_FALSE(unit >= 0xDC00 && unit <= 0xDFFF) << "low surrogate without its high half";
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

// The file's text without its terminator, after checking that the file ends
// with exactly one null character and holds no other.
std::wstring FileText(const std::wstring &loggerName) {
    std::wstring text = DecodeUtf16Le(ReadLogFile(loggerName));
    if (text.empty() || text.back() != L'\0') {
        ADD_FAILURE() << "the file does not end with a null character";
        return text;
    }
    text.pop_back();
    EXPECT_EQ(text.find(L'\0'), std::wstring::npos) << "a null character before the end";
    return text;
}

// The zone name the sink writes now (the text after "MM/DD/YY HH:MM:SS ").
std::wstring ZoneName() { return kv::FileRecordTime(std::time(nullptr)).substr(18); }

std::wstring RegexEscape(const std::wstring &text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        if (std::wstring(L"\\^$.|?*+()[]{}").find(c) != std::wstring::npos) escaped.push_back(L'\\');
        escaped.push_back(c);
    }
    return escaped;
}

// One record of the file: its time fields and the text after " -- ".
struct ParsedRecord {
    std::wstring time;
    std::wstring text;
};

// Splits the file's text into records by their leading time; every record
// must begin with the time layout, and nothing may stand between records.
std::vector<ParsedRecord> ParseRecords(const std::wstring &text) {
    const std::wregex start(L"(\\d\\d)/(\\d\\d)/(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d) " + RegexEscape(ZoneName()) +
                            L" -- ");
    std::vector<ParsedRecord> records;
    std::vector<std::pair<size_t, size_t>> starts;  // position and length of each time prefix
    for (auto it = std::wsregex_iterator(text.begin(), text.end(), start); it != std::wsregex_iterator(); ++it) {
        const std::wsmatch &match = *it;
        int month = std::stoi(match[1].str()), day = std::stoi(match[2].str());
        int hour = std::stoi(match[4].str()), minute = std::stoi(match[5].str()), second = std::stoi(match[6].str());
        EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60)
            << "not a date and time: " << std::string(match[0].str().begin(), match[0].str().end());
        starts.emplace_back(static_cast<size_t>(match.position(0)), static_cast<size_t>(match.length(0)));
    }
    EXPECT_FALSE(starts.empty());
    if (starts.empty()) return records;
    EXPECT_EQ(starts.front().first, 0u) << "the file must begin with a record's time";
    for (size_t i = 0; i < starts.size(); ++i) {
        size_t textStart = starts[i].first + starts[i].second;
        size_t end = i + 1 < starts.size() ? starts[i + 1].first : text.size();
        records.push_back(
            {text.substr(starts[i].first, starts[i].second - 4), text.substr(textStart, end - textStart)});
    }
    return records;
}

// The file's exact bytes for records written between two clock readings:
// each record's time is one of the seconds in between.
bool MatchesExactly(const std::string &fileBytes, const std::vector<std::wstring> &texts, std::time_t from,
                    std::time_t to) {
    // Small histories only: every combination of seconds is tried.
    std::vector<std::time_t> seconds(texts.size(), from);
    for (;;) {
        std::string expected;
        for (size_t i = 0; i < texts.size(); ++i) {
            expected += Utf16Le(kv::FileRecordTime(seconds[i]) + L" -- " + texts[i]);
        }
        expected.append(2, '\0');
        if (fileBytes == expected) return true;
        size_t i = 0;
        while (i < seconds.size() && seconds[i] == to) seconds[i++] = from;
        if (i == seconds.size()) return false;
        ++seconds[i];
    }
}

class FileSinkTest : public ::testing::Test {
protected:
    // A machine used again (KV_MACHINE set) keeps the dispatcher's mask value
    // and log file: every test starts without them.
    void SetUp() override {
        kv::unique_hkey key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMaskKey, 0, KEY_ALL_ACCESS, key.put()) == ERROR_SUCCESS) {
            RegDeleteValueW(key.get(), kDispatcher);
        }
        DeleteFileW(LogFilePath(kDispatcher).c_str());
    }

    // The mask value as an administrator sets it for a logger.
    static void SetMaskValue(const std::wstring &loggerName, DWORD mask) {
        kv::unique_hkey key;
        DWORD disposition = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMaskKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 key.put(), &disposition));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), loggerName.c_str(), 0, REG_DWORD,
                                                reinterpret_cast<const BYTE *>(&mask), sizeof(mask)));
    }
};

TEST_F(FileSinkTest, DefaultMaskWritesNoFileNotEvenForErrors) {
    auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xE0000000u);
    logger->LogError(L"disk gone");
    logger->Log(LogChannel::Warning, L"low paper");
    logger->Log(LogChannel::Info, L"printer added");
    EXPECT_FALSE(LogFileExists(kDispatcher));
    // The folder is there all the same: the sink's factory made it.
    DWORD attributes = GetFileAttributesW(kLogFolder);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(FileSinkTest, OneInfoRecordGivesTheDispatcherFileByteForByte) {
    std::time_t before = std::time(nullptr);
    auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xE4000000u);
    logger->Log(LogChannel::Info, L"printer added");
    std::time_t after = std::time(nullptr);

    std::string bytes = ReadLogFile(kDispatcher);
    EXPECT_TRUE(MatchesExactly(bytes, {L"Info printer added"}, before, after));
    std::vector<ParsedRecord> records = ParseRecords(FileText(kDispatcher));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, L"Info printer added");
    // The single terminator, two zero bytes, and no line end before it.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("d\0\0\0", 4));
}

TEST_F(FileSinkTest, AfterEveryRecordTheFileHoldsTheWholeHistory) {
    auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xF4000000u);
    const std::vector<std::pair<LogChannel, std::wstring>> records = {
        {LogChannel::Error, L"CopyFilesToInstallLocation: CopyFile failed with GetLastError code = 5"},
        {LogChannel::Warning, L"low paper"},
        {LogChannel::DetailInfo, L"_DrvUpgradePrinter: Shipping Label 2"},
        {LogChannel::Info, L"EnvironmentSetup::SetupDriverEnvironment: done"},
    };
    std::vector<std::wstring> expected;
    std::time_t before = std::time(nullptr);
    for (const auto &[channel, text] : records) {
        logger->Log(channel, text);
        std::time_t after = std::time(nullptr);
        expected.push_back(kv::MakeChannelNameLabeler(nullptr)(channel) + L" " + text);
        SCOPED_TRACE(testing::Message() << "after " << expected.size() << " records");
        EXPECT_TRUE(MatchesExactly(ReadLogFile(kDispatcher), expected, before, after));
    }
    std::vector<ParsedRecord> parsed = ParseRecords(FileText(kDispatcher));
    ASSERT_EQ(parsed.size(), expected.size());
    for (size_t i = 0; i < parsed.size(); ++i) EXPECT_EQ(parsed[i].text, expected[i]);
}

TEST_F(FileSinkTest, TimeIsTheWindowsRuntimeLayoutInLocalTimeWithTheZoneName) {
    const char *savedZone = std::getenv("TZ");
    std::string saved = savedZone != nullptr ? savedZone : "";
    struct Case {
        const char *zone;
        std::time_t when;
        const wchar_t *text;
    };
    const Case cases[] = {
        {"KVT-3", 1797620150, L"12/18/26 21:55:50 KVT"},
        {"KVT-3", 1041469506, L"01/02/03 04:05:06 KVT"},
        {"KVT-3", 946673999, L"12/31/99 23:59:59 KVT"},
        // Summer time changes the hour and the zone's name.
        {"KST-3KDT,M3.5.0,M10.5.0/3", 1782896400, L"07/01/26 13:00:00 KDT"},
        {"KST-3KDT,M3.5.0,M10.5.0/3", 1797620150, L"12/18/26 21:55:50 KST"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(kv::FileRecordTime(c.when), c.text);
    }
    if (savedZone != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(FileSinkTest, FileLeftByAnEarlierProcessIsReplacedByThisSinksHistory) {
    ASSERT_TRUE(CreateDirectoryW(kLogFolder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    // Longer than the record, so a file that is only overwritten from the
    // start would keep its old end.
    WriteHostFile(HostPath(kLogFolder) + "/" + "Kovrane V3 Config Dispatcher.txt",
                  Utf16Le(std::wstring(500, L'x') + L" an earlier run's records"));
    std::time_t before = std::time(nullptr);
    auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xE4000000u);
    logger->Log(LogChannel::Info, L"first of this run");
    std::time_t after = std::time(nullptr);
    EXPECT_TRUE(MatchesExactly(ReadLogFile(kDispatcher), {L"Info first of this run"}, before, after));
}

// What another writer left in the file stays while the file is well formed
// (records, one final null, no null before it); a file that is not, or is
// gone, is written again from the sink's whole history.
TEST_F(FileSinkTest, FileChangedBehindTheSinksBackIsKeptWhenWellFormedAndRewrittenWhenNot) {
    auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xE4000000u);
    std::time_t before = std::time(nullptr);
    logger->Log(LogChannel::Info, L"one");
    logger->Log(LogChannel::Info, L"two");
    std::string hostFile = HostPath(LogFilePath(kDispatcher));

    // Same size, other end: another writer's bytes, well formed.
    std::string changed = ReadLogFile(kDispatcher);
    changed.replace(changed.size() - 8, 6, Utf16Le(L"xyz"));
    WriteHostFile(hostFile, changed);
    logger->Log(LogChannel::Info, L"three");
    EXPECT_TRUE(MatchesExactly(ReadLogFile(kDispatcher), {L"Info one", L"Info xyz", L"Info three"}, before,
                               std::time(nullptr)));

    // A null inside the last record: not well formed.
    changed = ReadLogFile(kDispatcher);
    changed[changed.size() - 6] = '\0';
    changed[changed.size() - 5] = '\0';
    WriteHostFile(hostFile, changed);
    logger->Log(LogChannel::Info, L"four");
    EXPECT_TRUE(MatchesExactly(ReadLogFile(kDispatcher), {L"Info one", L"Info two", L"Info three", L"Info four"},
                               before, std::time(nullptr)));

    // Gone between two records.
    ASSERT_TRUE(DeleteFileW(LogFilePath(kDispatcher).c_str()));
    logger->Log(LogChannel::Info, L"five");
    std::time_t after = std::time(nullptr);
    EXPECT_TRUE(MatchesExactly(ReadLogFile(kDispatcher),
                               {L"Info one", L"Info two", L"Info three", L"Info four", L"Info five"}, before, after));

    // Grown by someone else past the final null: appended bytes go.
    WriteHostFile(hostFile, ReadLogFile(kDispatcher) + Utf16Le(L"tail"));
    logger->Log(LogChannel::Info, L"six");
    std::vector<ParsedRecord> parsed = ParseRecords(FileText(kDispatcher));
    ASSERT_EQ(parsed.size(), 6u);
    EXPECT_EQ(parsed[5].text, L"Info six");
}

TEST_F(FileSinkTest, LogFolderThatIsAFileLosesNothingOnceItIsAFolder) {
    // Nothing of the machine's C: drive is made by this test except the
    // file; a folder that an earlier test made goes first.
    std::error_code ignored;
    std::filesystem::remove_all(HostPath(kLogFolder), ignored);
    WriteHostFile(HostPath(L"C:\\") + "/Log Files", "not a folder");
    auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xE4000000u);
    EXPECT_TRUE(kv::LogStorage::Instance().logFolderReady);
    std::time_t before = std::time(nullptr);
    logger->Log(LogChannel::Info, L"first");
    logger->LogError(L"second");
    DWORD attributes = GetFileAttributesW(kLogFolder);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << "the sink does not touch a file in the folder's place";

    ASSERT_TRUE(DeleteFileW(kLogFolder));
    ASSERT_TRUE(CreateDirectoryW(kLogFolder, nullptr));
    logger->Log(LogChannel::Info, L"third");
    std::time_t after = std::time(nullptr);
    EXPECT_TRUE(
        MatchesExactly(ReadLogFile(kDispatcher), {L"Info first", L"Error second", L"Info third"}, before, after));
}

TEST_F(FileSinkTest, FolderIsLookedAtOncePerThreadsStorage) {
    LONG looks = KvCallCount("GetFileAttributesW");
    auto first = kv::LogStorage::GetLogger(L"Folder Once A", 0xE0000000u);
    EXPECT_EQ(KvCallCount("GetFileAttributesW"), looks + 1);
    ASSERT_TRUE(RemoveDirectoryW(kLogFolder));
    auto second = kv::LogStorage::GetLogger(L"Folder Once B", 0xE0000000u);
    EXPECT_EQ(KvCallCount("GetFileAttributesW"), looks + 1);
    EXPECT_EQ(GetFileAttributesW(kLogFolder), INVALID_FILE_ATTRIBUTES) << "the second logger does not look again";

    // Another thread has a storage of its own, which looks for itself.
    std::thread other([] { kv::LogStorage::GetLogger(L"Folder Once C", 0xE0000000u); });
    other.join();
    DWORD attributes = GetFileAttributesW(kLogFolder);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(FileSinkTest, FileOutputDecidesForEveryChannelErrorIncluded) {
    struct Row {
        LogChannel channel;
        const wchar_t *label;
    };
    const Row rows[] = {
        {LogChannel::Error, L"Error"},
        {LogChannel::Warning, L"Warning"},
        {LogChannel::Info, L"Info"},
        {LogChannel::DetailInfo, L"DetailInfo"},
        {LogChannel::DetailInfoA, L"DetailInfoA"},
        {LogChannel::DetailInfoB, L"DetailInfoB"},
        {LogChannel::DetailInfoC, L"DetailInfoC"},
        {LogChannel::DetailInfoD, L"DetailInfoD"},
        {LogChannel::DetailInfoE, L"DetailInfoE"},
        {LogChannel::DetailInfoF, L"DetailInfoF"},
        {LogChannel::DetailInfoG, L"DetailInfoG"},
        {LogChannel::DetailInfoH, L"DetailInfoH"},
        {LogChannel::DetailInfoI, L"DetailInfoI"},
        {LogChannel::DetailInfoJ, L"DetailInfoJ"},
        {LogChannel::DetailInfoK, L"DetailInfoK"},
        {LogChannel::DetailInfoL, L"DetailInfoL"},
        {LogChannel::DetailInfoM, L"DetailInfoM"},
        {LogChannel::DetailInfoN, L"DetailInfoN"},
        {LogChannel::DetailInfoO, L"DetailInfoO"},
        {LogChannel::DetailInfoP, L"DetailInfoP"},
    };
    // Every channel on, the switch off: not one record reaches a file.
    auto without = kv::LogStorage::GetLogger(L"File Switch Off", 0xFBFFFFFFu);
    for (const Row &row : rows) without->Log(row.channel, L"dropped");
    EXPECT_FALSE(LogFileExists(L"File Switch Off"));

    auto with = kv::LogStorage::GetLogger(L"File Switch On", 0xFFFFFFFFu);
    for (const Row &row : rows) with->Log(row.channel, L"kept");
    std::vector<ParsedRecord> parsed = ParseRecords(FileText(L"File Switch On"));
    ASSERT_EQ(parsed.size(), std::size(rows));
    for (size_t i = 0; i < parsed.size(); ++i) EXPECT_EQ(parsed[i].text, std::wstring(rows[i].label) + L" kept");

    // The switch alone: Error and Warning pass Log whatever the mask, and
    // reach the file; the other channels stop at Log.
    auto switchOnly = kv::LogStorage::GetLogger(L"File Switch Only", 0x04000000u);
    for (const Row &row : rows) switchOnly->Log(row.channel, L"only");
    parsed = ParseRecords(FileText(L"File Switch Only"));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].text, L"Error only");
    EXPECT_EQ(parsed[1].text, L"Warning only");
}

TEST_F(FileSinkTest, SinkRefreshesTheMaskByTheSameRuleAsEveryMaskTest) {
    auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xE0000000u);
    ULONGLONG made = logger->lastRefresh.load();
    SetMaskValue(kDispatcher, 0xE4000000u);

    // Error records pass Log without a mask test, and the other sinks do
    // not test the mask for them: the file sink's own test is the only one
    // that can see the new value. Called alone, so that the boundary tick is
    // still the tick when it tests.
    kv::LogSink fileSink = kv::MakeFileSink(logger.get());
    kvtest::AdvanceToExactlyAfterRefresh(*logger, 5000);
    fileSink(logger.get(), LogChannel::Error, L"Error at exactly 5000 ms");
    EXPECT_EQ(logger->lastRefresh.load(), made);
    EXPECT_EQ(logger->mask.load(), 0xE0000000u);
    EXPECT_FALSE(LogFileExists(kDispatcher));

    KvAdvanceTickCount(1);
    logger->LogError(L"past 5000 ms");
    EXPECT_GE(logger->lastRefresh.load(), made + 5001);
    EXPECT_EQ(logger->mask.load(), 0xE4000000u);
    std::vector<ParsedRecord> parsed = ParseRecords(FileText(kDispatcher));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].text, L"Error past 5000 ms");
}

TEST_F(FileSinkTest, NonBmpCharacterIsWrittenAsASurrogatePair) {
    auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xE4000000u);
    const std::wstring text = L"clef \U0001D11E and \u00E9t\u00E9 \uFFFD";
    logger->Log(LogChannel::Info, text);
    std::string bytes = ReadLogFile(kDispatcher);
    EXPECT_NE(bytes.find(std::string("\x34\xD8\x1E\xDD", 4)), std::string::npos) << "U+1D11E as D834 DD1E";
    std::vector<ParsedRecord> parsed = ParseRecords(FileText(kDispatcher));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].text, L"Info " + text);
}

TEST(FileSinkEncoding, Utf16LeUnitsAndSurrogatePairs) {
    struct Case {
        std::wstring text;
        std::string bytes;
    };
    const Case cases[] = {
        {L"", ""},
        {L"A", std::string("A\0", 2)},
        {L"\u00E9", std::string("\xE9\0", 2)},
        {L"\u20AC", std::string("\xAC\x20", 2)},
        {L"\uFFFF", std::string("\xFF\xFF", 2)},
        {L"\U00010000", std::string("\x00\xD8\x00\xDC", 4)},
        {L"\U0001F5A8", std::string("\x3D\xD8\xA8\xDD", 4)},
        {L"\U0010FFFF", std::string("\xFF\xDB\xFF\xDF", 4)},
        {L"a\U0001F5A8b", std::string("a\0\x3D\xD8\xA8\xDD"
                                      "b\0",
                                      8)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "case of " << c.bytes.size() << " bytes");
        EXPECT_EQ(Utf16Le(c.text), c.bytes);
    }
    // A value no UTF-16 unit or pair holds (wide text of 32 bits only).
    if constexpr (sizeof(wchar_t) == 4) {
        EXPECT_EQ(Utf16Le(std::wstring(1, static_cast<wchar_t>(0x110000))), std::string("\xFD\xFF", 2));
        EXPECT_EQ(Utf16Le(L"x" + std::wstring(1, static_cast<wchar_t>(-1))), std::string("x\0\xFD\xFF", 4));
    }
    // Added after the bytes already there, whether or not the text needs pairs.
    for (const Case &c : cases) {
        std::string bytes("ab", 2);
        kv::AppendUtf16Le(&bytes, c.text);
        EXPECT_EQ(bytes, "ab" + c.bytes);
    }
}

// A file call that fails loses no record: the next record that reaches the
// file carries every earlier one.
TEST_F(FileSinkTest, FailedFileCallsLoseNothingFromTheHistory) {
    // What becomes of the file before the failing record.
    enum class Before {
        // A longer file than the history, so the rewrite must also cut it.
        Lengthened,
        // Gone, so that the sink looks at the folder to make it again.
        Removed,
        // Another file of the same name and a longer one: a file the sink
        // has not seen, whose final path it checks.
        Replaced,
    };
    struct Row {
        kvtest::FaultPoint point;
        Before before;
    };
    const Row rows[] = {{KV_FAULT(GetFileAttributesW), Before::Removed},
                        {KV_FAULT(CreateFileW), Before::Lengthened},
                        {KV_FAULT(CreateFileW), Before::Removed},
                        {KV_FAULT(GetFinalPathNameByHandleW), Before::Removed},
                        {KV_FAULT(GetFinalPathNameByHandleW), Before::Replaced},
                        {KV_FAULT(GetFileInformationByHandle), Before::Lengthened},
                        {KV_FAULT(LockFileEx), Before::Lengthened},
                        {KV_FAULT(SetFilePointer), Before::Lengthened},
                        {KV_FAULT(ReadFile), Before::Lengthened},
                        {KV_FAULT(WriteFile), Before::Lengthened},
                        {KV_FAULT(SetEndOfFile), Before::Lengthened}};
    const char *const labels[] = {", the file lengthened", ", the file removed", ", the file replaced"};
    int round = 0;
    for (const Row &row : rows) {
        const char *point = row.point.Name();
        SCOPED_TRACE(testing::Message() << point << labels[static_cast<int>(row.before)]);
        std::wstring name = L"Failing File " + std::to_wstring(++round);
        auto logger = kv::LogStorage::GetLogger(name, 0xE4000000u);
        std::time_t before = std::time(nullptr);
        logger->Log(LogChannel::Info, L"one");
        const std::string hostFile = HostPath(LogFilePath(name));
        const std::string longer = ReadLogFile(name) + Utf16Le(L"someone else's tail");
        if (row.before != Before::Lengthened) {
            ASSERT_TRUE(std::filesystem::remove(hostFile));
        }
        if (row.before != Before::Removed) WriteHostFile(hostFile, longer);
        const LONG calls = KvCallCount(point);
        {
            kvtest::FaultScope fault(row.point, ERROR_ACCESS_DENIED, 1, 0);
            logger->Log(LogChannel::Info, L"two");
        }
        EXPECT_GT(KvCallCount(point), calls) << "the record never came to the failing call";
        logger->Log(LogChannel::Info, L"three");
        std::time_t after = std::time(nullptr);
        EXPECT_TRUE(MatchesExactly(ReadLogFile(name), {L"Info one", L"Info two", L"Info three"}, before, after));
    }
}

// The final path of what an open found is asked for where the file is not
// the one the sink last found in the real folder: a file it made, a file put
// in the place of its own, a file with a second name. Its own file, with the
// one name, is only opened, looked at and written.
TEST_F(FileSinkTest, FinalPathIsAskedOnlyOfAFileTheSinkHasNotFoundInTheFolderBefore) {
    const wchar_t *name = L"Final Path Asked";
    auto logger = kv::LogStorage::GetLogger(name, 0xE4000000u);
    const std::string hostFile = HostPath(LogFilePath(name));
    auto asked = [] { return KvCallCount("GetFinalPathNameByHandleW"); };
    std::time_t before = std::time(nullptr);
    LONG calls = asked();
    logger->Log(LogChannel::Info, L"one");
    EXPECT_EQ(asked(), calls + 1) << "the file the sink made";
    calls = asked();
    logger->Log(LogChannel::Info, L"two");
    logger->Log(LogChannel::Info, L"three");
    EXPECT_EQ(asked(), calls) << "its own file";

    // Another file of the same name, well formed: the sink adds to it once
    // it has found it in the folder.
    const std::string others = ReadLogFile(name);
    ASSERT_TRUE(std::filesystem::remove(hostFile));
    WriteHostFile(hostFile, others);
    calls = asked();
    logger->Log(LogChannel::Info, L"four");
    EXPECT_EQ(asked(), calls + 1) << "a file in the place of its own";
    calls = asked();
    logger->Log(LogChannel::Info, L"five");
    EXPECT_EQ(asked(), calls);

    // A second name refuses the file and forgets it: asked again once the
    // name is gone.
    const std::string secondName = hostFile + " second name";
    std::filesystem::create_hard_link(hostFile, secondName);
    logger->Log(LogChannel::Info, L"six");
    ASSERT_TRUE(std::filesystem::remove(secondName));
    calls = asked();
    logger->Log(LogChannel::Info, L"seven");
    EXPECT_EQ(asked(), calls + 1) << "the file that had a second name";
    std::time_t after = std::time(nullptr);
    EXPECT_TRUE(MatchesExactly(
        ReadLogFile(name),
        {L"Info one", L"Info two", L"Info three", L"Info four", L"Info five", L"Info six", L"Info seven"}, before,
        after));
}

std::string ReadHostFile(const std::string &hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log file's host path, made from the folder's host path so that it can
// be named before the file exists. Logger names here are plain ASCII.
std::string HostLogFile(const std::wstring &loggerName) {
    return HostPath(kLogFolder) + "/" + std::string(loggerName.begin(), loggerName.end()) + ".txt";
}

// Links that any user could plant: at the log file's path, or in the place
// of the log folder itself (which inherits the open security of C:\). Each
// test takes away what it planted, so that a process running several tests
// finds the folder a folder again.
class FileSinkLinkTest : public FileSinkTest {
protected:
    void TearDown() override {
        std::error_code ignored;
        const std::filesystem::path folder = LogFolderHostPath();
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(folder, ignored))) {
            std::filesystem::remove(folder, ignored);
        }
        std::filesystem::create_directories(folder, ignored);
        std::filesystem::remove_all(TargetsHostPath(), ignored);
        FileSinkTest::TearDown();
    }

    static std::string LogFolderHostPath() { return HostPath(L"C:\\") + "/Log Files"; }
    // Where the links lead: a folder of the same drive, so that a hard link
    // can be made to a file in it.
    static std::string TargetsHostPath() { return HostPath(L"C:\\") + "/Link Targets"; }
    static std::string VictimBytes() { return Utf16Le(std::wstring(300, L'v') + L" a file the sink does not own"); }
};

enum class Planted { SymbolicLink, DanglingLink, HardLink };

TEST_F(FileSinkLinkTest, LinkAtTheFilesPathIsNotWrittenThroughAndTheSinkRecoversOnceItIsGone) {
    struct Row {
        const char *label;
        Planted planted;
        const wchar_t *logger;
    };
    const Row rows[] = {
        {"symbolic link to a file", Planted::SymbolicLink, L"Planted Symbolic Link"},
        {"symbolic link to a file that does not exist yet", Planted::DanglingLink, L"Planted Dangling Link"},
        {"hard link of a file", Planted::HardLink, L"Planted Hard Link"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        std::filesystem::remove_all(TargetsHostPath());
        ASSERT_TRUE(std::filesystem::create_directories(TargetsHostPath()));
        const std::string victim = TargetsHostPath() + "/victim.txt";
        if (row.planted != Planted::DanglingLink) WriteHostFile(victim, VictimBytes());

        // The logger's factory makes sure the folder exists; the link goes in
        // before the first record.
        auto logger = kv::LogStorage::GetLogger(row.logger, 0xE4000000u);
        const std::string logFile = HostLogFile(row.logger);
        if (row.planted == Planted::HardLink) {
            std::filesystem::create_hard_link(victim, logFile);
        } else {
            std::filesystem::create_symlink(victim, logFile);
        }

        std::time_t before = std::time(nullptr);
        logger->Log(LogChannel::Info, L"one");
        logger->LogError(L"two");
        if (row.planted == Planted::DanglingLink) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)))
                << "a file was made at the link's target";
            EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(logFile)));
        } else if (row.planted == Planted::SymbolicLink) {
            EXPECT_EQ(ReadHostFile(victim), VictimBytes()) << "written through the link";
            EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(logFile)));
        } else {
            EXPECT_EQ(ReadHostFile(victim), VictimBytes()) << "written through the second name";
            EXPECT_EQ(std::filesystem::hard_link_count(victim), 2u);
        }

        // Once the link is gone, the next record writes the file whole.
        ASSERT_TRUE(std::filesystem::remove(logFile));
        logger->Log(LogChannel::Info, L"three");
        std::time_t after = std::time(nullptr);
        EXPECT_TRUE(MatchesExactly(ReadLogFile(row.logger), {L"Info one", L"Error two", L"Info three"}, before, after));
        if (row.planted != Planted::DanglingLink) {
            EXPECT_EQ(ReadHostFile(victim), VictimBytes());
        }
    }
}

TEST_F(FileSinkLinkTest, LogFolderReplacedByALinkGetsNothingUntilItIsAFolderAgain) {
    struct Row {
        const char *label;
        bool holdsAFileOfTheLogsName;
        const wchar_t *logger;
    };
    const Row rows[] = {
        {"an empty folder", false, L"Folder Link Empty"},
        {"a folder holding a file of the log file's name", true, L"Folder Link Victim"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        auto logger = kv::LogStorage::GetLogger(row.logger, 0xE4000000u);
        std::time_t before = std::time(nullptr);
        logger->Log(LogChannel::Info, L"one");
        ASSERT_TRUE(LogFileExists(row.logger));

        // The folder replaced by a link to another folder, after the sink
        // has made it and written to it.
        std::filesystem::remove_all(TargetsHostPath());
        const std::string elsewhere = TargetsHostPath() + "/Elsewhere";
        ASSERT_TRUE(std::filesystem::create_directories(elsewhere));
        const std::string sameName = elsewhere + "/" + std::string(row.logger, row.logger + std::wcslen(row.logger)) +
                                     ".txt";
        if (row.holdsAFileOfTheLogsName) WriteHostFile(sameName, VictimBytes());
        std::filesystem::remove_all(LogFolderHostPath());
        std::filesystem::create_directory_symlink(elsewhere, LogFolderHostPath());

        logger->Log(LogChannel::Info, L"two");
        logger->LogError(L"three");
        std::vector<std::string> entries;
        for (const auto &entry : std::filesystem::directory_iterator(elsewhere)) {
            entries.push_back(entry.path().filename().string());
        }
        if (row.holdsAFileOfTheLogsName) {
            EXPECT_EQ(entries, std::vector<std::string>{std::filesystem::path(sameName).filename().string()});
            EXPECT_EQ(ReadHostFile(sameName), VictimBytes()) << "written through the folder's link";
        } else {
            EXPECT_TRUE(entries.empty()) << "a file appeared in the link's target";
        }
        EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(LogFolderHostPath())));

        // A folder again: the next record carries every one before it.
        ASSERT_TRUE(std::filesystem::remove(LogFolderHostPath()));
        ASSERT_TRUE(CreateDirectoryW(kLogFolder, nullptr));
        logger->Log(LogChannel::Info, L"four");
        std::time_t after = std::time(nullptr);
        EXPECT_TRUE(MatchesExactly(ReadLogFile(row.logger), {L"Info one", L"Info two", L"Error three", L"Info four"},
                                   before, after));
    }
}

// The folder swapped for a link and back, over and over, while the sink
// writes: the swap may fall between the sink's look at the folder and its
// open, and what it opened then is checked by its handle, so nothing (no
// record, no empty file) reaches the link's target.
TEST_F(FileSinkLinkTest, FolderSwappedForALinkWhileTheSinkWritesGetsNothingIntoTheTarget) {
    // Fewer under the sanitizers, which set KV_STRESS_CALLS.
    const char *scaled = std::getenv("KV_STRESS_CALLS");
    const int records = scaled != nullptr ? std::max(100, std::atoi(scaled)) : 10000;
    const wchar_t *name = L"Swapped Folder";
    auto logger = kv::LogStorage::GetLogger(name, 0xE4000000u);
    logger->Log(LogChannel::Info, L"first");
    const std::string target = TargetsHostPath() + "/Swap Target";
    ASSERT_TRUE(std::filesystem::create_directories(target));
    const std::string folder = LogFolderHostPath();
    const std::string aside = folder + " aside";

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        std::error_code ignored;
        while (!done) {
            std::filesystem::rename(folder, aside, ignored);
            std::filesystem::create_directory_symlink(target, folder, ignored);
            std::this_thread::yield();
            std::filesystem::remove(folder, ignored);
            std::filesystem::rename(aside, folder, ignored);
        }
    });
    for (int i = 0; i < records; ++i) logger->Log(LogChannel::Info, L"record " + std::to_wstring(i));
    done = true;
    swapper.join();

    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(target)) entries.push_back(entry.path().string());
    EXPECT_TRUE(entries.empty()) << entries.size() << " entries reached the link's target, the first " << entries[0];
    // The folder is a folder again: the next record carries every one.
    logger->Log(LogChannel::Info, L"last");
    EXPECT_EQ(ParseRecords(FileText(name)).size(), static_cast<size_t>(records) + 2);
}

TEST_F(FileSinkTest, ReadersThatShareWritingSeeEveryRecordOthersDelayThem) {
    auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xE4000000u);
    std::time_t before = std::time(nullptr);
    logger->Log(LogChannel::Info, L"one");
    {
        // A viewer that follows the file while the spooler writes it.
        kv::unique_hfile viewer(CreateFileW(LogFilePath(kDispatcher).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(viewer);
        logger->Log(LogChannel::Info, L"two");
        EXPECT_TRUE(MatchesExactly(ReadLogFile(kDispatcher), {L"Info one", L"Info two"}, before, std::time(nullptr)));
    }
    {
        // A reader that lets nobody write: the record waits in the history.
        kv::unique_hfile exclusive(CreateFileW(LogFilePath(kDispatcher).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(exclusive);
        logger->Log(LogChannel::Info, L"three");
        EXPECT_EQ(ParseRecords(FileText(kDispatcher)).size(), 2u);
    }
    logger->Log(LogChannel::Info, L"four");
    EXPECT_TRUE(MatchesExactly(ReadLogFile(kDispatcher), {L"Info one", L"Info two", L"Info three", L"Info four"},
                               before, std::time(nullptr)));
}

TEST_F(FileSinkTest, WritingLeavesTheCallersLastErrorAsItWas) {
    auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xE4000000u);
    // The folder step, on a thread whose storage has not looked yet, with a
    // folder to make.
    ASSERT_TRUE(RemoveDirectoryW(kLogFolder));
    DWORD afterFolderStep = 0;
    std::thread([&logger, &afterFolderStep] {
        SetLastError(ERROR_SHARING_VIOLATION);
        kv::MakeFileSink(logger.get());
        afterFolderStep = GetLastError();
    }).join();
    EXPECT_NE(GetFileAttributesW(kLogFolder), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(afterFolderStep, static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "the folder step";
    SetLastError(ERROR_ACCESS_DENIED);
    logger->Log(LogChannel::Info, L"written");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "a record that reached the file";
    kvtest::FaultScope fault(KV_FAULT(CreateFileW), ERROR_PATH_NOT_FOUND, 1, 0);
    logger->Log(LogChannel::Info, L"kept in the history");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "a file that could not be opened";
}

TEST_F(FileSinkTest, TwoThreadsAtOnceTearAndLoseNoRecord) {
    auto logger = kv::LogStorage::GetLogger(kDispatcher, 0xE4000000u);
    // Only the file sink, so the threads meet at its lock and not in the
    // event log's store.
    logger->sinks = {kv::MakeFileSink(logger.get())};
    constexpr int kRecords = 500;
    auto writer = [&logger](int thread) {
        for (int i = 0; i < kRecords; ++i) {
            logger->Log(LogChannel::Info, L"thread " + std::to_wstring(thread) + L" record " + std::to_wstring(i));
        }
    };
    std::thread first(writer, 1);
    std::thread second(writer, 2);
    first.join();
    second.join();

    std::vector<ParsedRecord> parsed = ParseRecords(FileText(kDispatcher));
    ASSERT_EQ(parsed.size(), 2u * kRecords);
    const std::wregex form(L"Info thread ([12]) record (\\d+)");
    int next[3] = {0, 0, 0};
    for (const ParsedRecord &record : parsed) {
        std::wsmatch match;
        ASSERT_TRUE(std::regex_match(record.text, match, form))
            << "torn record: " << std::string(record.text.begin(), record.text.end());
        int thread = std::stoi(match[1].str());
        EXPECT_EQ(std::stoi(match[2].str()), next[thread]++) << "each thread's records in its own order";
    }
    EXPECT_EQ(next[1], kRecords);
    EXPECT_EQ(next[2], kRecords);
}

}  // namespace
