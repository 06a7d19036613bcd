// Composition of a record: "<function>: <pieces>" in default formatting,
// numbers by their own signedness, narrow text widened byte by byte, and
// nothing composed at all for a channel that is off.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <locale>
#include <string>
#include <string_view>
#include <vector>

#include "capturing_sink.h"
#include "logging/log_message.h"
#include "logging/logger.h"
#include "platform/win32.h"

namespace {

using kv::LogChannel;

// A piece that counts how often it is written into a record.
struct CountingPiece {
    int *writes;
};

kv::LogMessage &operator<<(kv::LogMessage &message, const CountingPiece &piece) {
    ++*piece.writes;
    return message << L"<piece>";
}

// A logger with the storage's labeler (and sinks), plus a capture.
class LogMessageRecords : public testing::Test {
protected:
    // Each logger gets a name of its own: a name already in the registry
    // would bring its stored mask with it.
    std::shared_ptr<kv::Logger> MakeLogger(uint32_t mask) {
        const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
        std::wstring name = L"LogMessage ";
        for (const char *c = info->name(); *c != '\0'; ++c) name += static_cast<wchar_t>(*c);
        name += L" " + std::to_wstring(++made_);
        return std::make_shared<kv::Logger>(name, mask, std::vector<kv::ChannelLabeler>{},
                                            std::vector<kv::LogSink>{capture.Sink()}, 0);
    }

    kvtest::CapturingSink capture;

private:
    int made_ = 0;
};

TEST_F(LogMessageRecords, WorkedExampleOfTheUpgradeRecord) {
    auto logger = MakeLogger(0xF0000000u);
    const std::wstring printerName = L"Shipping Label 2";
    kv::WriteRecord(logger, LogChannel::DetailInfo, "_DrvUpgradePrinter",
                    L"_DrvUpgradePrinter() Set up driver env. since no Config Interface for printer: ", printerName);
    std::vector<kvtest::CapturedRecord> records = capture.Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(LogChannel::DetailInfo, records[0].channel);
    EXPECT_EQ(
        L"DetailInfo _DrvUpgradePrinter: _DrvUpgradePrinter() Set up driver env. since no Config Interface "
        L"for printer: Shipping Label 2",
        records[0].text);
}

TEST_F(LogMessageRecords, WorkedExampleOfAnErrorWithItsCode) {
    auto logger = MakeLogger(0xE0000000u);
    const DWORD error = ERROR_ACCESS_DENIED;
    kv::WriteRecord(logger, LogChannel::Error, "EnvironmentSetup::SetupDriverEnvironment",
                    L"OpenPrinter failed with GetLastError code = ", error);
    std::vector<kvtest::CapturedRecord> records = capture.Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(LogChannel::Error, records[0].channel);
    EXPECT_EQ(L"Error EnvironmentSetup::SetupDriverEnvironment: OpenPrinter failed with GetLastError code = 5",
              records[0].text);
}

struct MaskCase {
    const char *what;
    uint32_t mask;
    LogChannel channel;
    bool composed;
};

// Composition follows IsEnabled for every channel, Error included, although
// Log itself would let an Error record through with its bit clear.
const MaskCase kMaskCases[] = {
    {"DetailInfo with the default mask", 0xE0000000u, LogChannel::DetailInfo, false},
    {"Info with the default mask", 0xE0000000u, LogChannel::Info, true},
    {"Error with the default mask", 0xE0000000u, LogChannel::Error, true},
    {"Error with bit 31 clear", 0x70000000u, LogChannel::Error, false},
    {"Warning with bit 30 clear", 0xB0000000u, LogChannel::Warning, false},
    {"DetailInfo with bit 28 set", 0x10000000u, LogChannel::DetailInfo, true},
    {"DetailInfoA with bit 0 clear", 0xFFFFFFFEu, LogChannel::DetailInfoA, false},
};

TEST_F(LogMessageRecords, NothingIsComposedForAChannelThatIsOff) {
    for (const MaskCase &row : kMaskCases) {
        SCOPED_TRACE(row.what);
        kvtest::CapturingSink local;
        auto logger = MakeLogger(row.mask);
        logger->sinks = {local.Sink()};
        int writes = 0;
        kv::WriteRecord(logger, row.channel, "Composer", L"a ", CountingPiece{&writes}, L" b");
        EXPECT_EQ(row.composed ? 1 : 0, writes);
        ASSERT_EQ(row.composed ? 1u : 0u, local.Records().size());
        if (row.composed) {
            EXPECT_NE(std::wstring::npos, local.Texts()[0].find(L"Composer: a <piece> b"));
        }
    }
}

// A function's recorder writes exactly what WriteRecord writes under the
// function's name, on the channel of the method called, and follows the
// mask as WriteRecord does.
TEST_F(LogMessageRecords, FunctionLogWritesUnderItsFunctionsName) {
    struct Row {
        LogChannel channel;
        void (*write)(const kv::FunctionLog &log, const CountingPiece &piece);
    };
    const Row rows[] = {
        {LogChannel::Error, [](const kv::FunctionLog &f, const CountingPiece &p) { f.Error(L"code = ", 5u, p); }},
        {LogChannel::Warning, [](const kv::FunctionLog &f, const CountingPiece &p) { f.Warning(L"code = ", 5u, p); }},
        {LogChannel::Info, [](const kv::FunctionLog &f, const CountingPiece &p) { f.Info(L"code = ", 5u, p); }},
        {LogChannel::DetailInfo,
         [](const kv::FunctionLog &f, const CountingPiece &p) { f.DetailInfo(L"code = ", 5u, p); }},
        {LogChannel::DetailInfoA,
         [](const kv::FunctionLog &f, const CountingPiece &p) { f.Write(LogChannel::DetailInfoA, L"code = ", 5u, p); }},
    };
    for (uint32_t mask : {0xFFFFFFFFu, 0x00000000u}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << "mask " << mask << " channel " << kv::ToBits(row.channel));
            kvtest::CapturingSink byRecorder;
            kvtest::CapturingSink byWriteRecord;
            auto logger = MakeLogger(mask);
            int writes = 0;
            logger->sinks = {byRecorder.Sink()};
            kv::FunctionLog log(logger, "EnvironmentSetup::CleanupDriverEnvironment");
            EXPECT_EQ(log.LoggerHandle(), logger);
            EXPECT_STREQ(log.FunctionName(), "EnvironmentSetup::CleanupDriverEnvironment");
            row.write(log, CountingPiece{&writes});
            logger->sinks = {byWriteRecord.Sink()};
            kv::WriteRecord(logger, row.channel, "EnvironmentSetup::CleanupDriverEnvironment", L"code = ", 5u,
                            CountingPiece{&writes});

            const bool on = mask != 0;
            EXPECT_EQ(on ? 2 : 0, writes);
            ASSERT_EQ(on ? 1u : 0u, byRecorder.Records().size());
            EXPECT_EQ(byWriteRecord.Texts(), byRecorder.Texts());
            if (on) {
                EXPECT_EQ(row.channel, byRecorder.Records()[0].channel);
                EXPECT_NE(std::wstring::npos,
                          byRecorder.Texts()[0].find(L"EnvironmentSetup::CleanupDriverEnvironment: code = 5<piece>"));
            }
        }
    }
    // Without a logger nothing is composed.
    int writes = 0;
    std::shared_ptr<kv::Logger> none;
    kv::FunctionLog(none, "Composer").Error(CountingPiece{&writes});
    EXPECT_EQ(0, writes);
}

TEST(LogMessageWrite, NoLoggerComposesNothing) {
    int writes = 0;
    kv::WriteRecord(std::shared_ptr<kv::Logger>{}, LogChannel::Error, "Composer", CountingPiece{&writes});
    EXPECT_EQ(0, writes);
}

TEST(LogMessageWrite, EmptyPiecesAddNothing) {
    kv::LogMessage message("GetDriverSetupInformation");
    message << ": " << L"" << std::wstring() << std::wstring_view() << "" << static_cast<const wchar_t *>(nullptr)
            << static_cast<const char *>(nullptr);
    EXPECT_EQ(L"GetDriverSetupInformation: ", message.str());
}

TEST(LogMessageWrite, PiecesFollowEachOtherWithNoSeparator) {
    const std::wstring folder = L"C:\\Windows\\System32\\spool\\drivers\\x64\\3";
    kv::LogMessage message("CopyFilesToInstallLocation");
    message << ": "
            << "CopyFile to " << folder << L" failed: " << std::wstring_view(L"code ") << DWORD{2};
    EXPECT_EQ(L"CopyFilesToInstallLocation: CopyFile to C:\\Windows\\System32\\spool\\drivers\\x64\\3 failed: code 2",
              message.str());
}

struct NumberCase {
    const char *what;
    std::wstring (*compose)();
    const wchar_t *text;
};

template <typename T>
std::wstring Composed(T value) {
    kv::LogMessage message("F");
    message << ": " << value;
    return message.str();
}

// Decimal, unpadded, no sign for positives, no grouping; the value's own
// type decides whether the top bit is a sign.
const NumberCase kNumbers[] = {
    {"error code 0", [] { return Composed(DWORD{0}); }, L"F: 0"},
    {"signed 0", [] { return Composed(int32_t{0}); }, L"F: 0"},
    {"error code 5", [] { return Composed(static_cast<DWORD>(ERROR_ACCESS_DENIED)); }, L"F: 5"},
    {"unsigned maximum", [] { return Composed(DWORD{0xFFFFFFFFu}); }, L"F: 4294967295"},
    {"unsigned top bit", [] { return Composed(uint32_t{0x80000000u}); }, L"F: 2147483648"},
    {"UINT", [] { return Composed(UINT{1234567}); }, L"F: 1234567"},
    {"signed -1", [] { return Composed(int32_t{-1}); }, L"F: -1"},
    {"signed minimum", [] { return Composed(int32_t{INT32_MIN}); }, L"F: -2147483648"},
    {"signed maximum", [] { return Composed(int32_t{INT32_MAX}); }, L"F: 2147483647"},
    {"LONG -5", [] { return Composed(LONG{-5}); }, L"F: -5"},
    {"INT positive", [] { return Composed(INT{42}); }, L"F: 42"},
};

TEST(LogMessageWrite, NumbersAreDecimalInTheirOwnSignedness) {
    for (const NumberCase &row : kNumbers) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.text, row.compose());
    }
}

TEST(LogMessageWrite, NarrowTextIsWidenedByteByByte) {
    const char narrow[] = {'O', 'K', ' ', '\x7f', '\x80', '\xe9', '\xff', '\0'};
    kv::LogMessage message("F");
    message << ": " << narrow;
    const std::wstring text = message.str();
    const std::vector<unsigned> expected = {'F', ':', ' ', 'O', 'K', ' ', 0x7F, 0x80, 0xE9, 0xFF};
    ASSERT_EQ(expected.size(), text.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i], static_cast<unsigned>(text[i])) << "at " << i;
    }
}

TEST(LogMessageWrite, TheFunctionNameIsNarrowTextToo) {
    kv::LogMessage message("EnvironmentSetup::CleanupDriverEnvironment");
    EXPECT_EQ(L"EnvironmentSetup::CleanupDriverEnvironment", message.str());
}

// A numeric facet that groups by thousands, as a user's locale may.
struct ThousandsGrouping : std::numpunct<wchar_t> {
    wchar_t do_thousands_sep() const override { return L','; }
    std::string do_grouping() const override { return "\3"; }
};

class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale &locale) : previous_(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

TEST(LogMessageWrite, EveryRecordStartsInDefaultFormatting) {
    // Two records one after the other share nothing.
    kv::LogMessage first("First");
    first << ": " << int32_t{-7};
    kv::LogMessage second("Second");
    EXPECT_EQ(L"First: -7", first.str());
    EXPECT_EQ(L"Second", second.str());

    // Whatever locale the host process has made global, a record keeps
    // plain digits: no grouping.
    GlobalLocale grouping(std::locale(std::locale::classic(), new ThousandsGrouping));
    EXPECT_EQ(L"F: 1234567", Composed(DWORD{1234567}));
    EXPECT_EQ(L"F: -2147483648", Composed(int32_t{INT32_MIN}));
}

}  // namespace
