// The logging core: channels and labels, the mask filter of Log, the
// 5000 ms refresh rule of IsEnabled, and the per-thread storage.
#include <gtest/gtest.h>

#include <thread>

#include "capturing_sink.h"
#include "logging/channel_labeler.h"
#include "logging/channel_names.h"
#include "logging/log_storage.h"
#include "logging/logger.h"
#include "platform/kv_layer.h"
#include "tick_clock.h"

namespace {

using kv::LogChannel;

// The given sink is handed over alone, and the constructor puts the storage's own sinks behind it,
// so the capture sits at index 0 of `sinks`. The last argument, 0, ends up in `eventLog`. Callers
// declare the capture before the logger, so the logger is destroyed first and its sink does not
// outlast the object it records into.
std::shared_ptr<kv::Logger> MakeLogger(uint32_t mask, kvtest::CapturingSink &capture,
                                       const wchar_t *name = L"Test Logger") {
    return std::make_shared<kv::Logger>(name, mask, std::vector<kv::ChannelLabeler>{},
                                        std::vector<kv::LogSink>{capture.Sink()}, 0);
}

struct ChannelRow {
    LogChannel channel;
    uint32_t bits;
    const wchar_t *label;
};

// Bits and labels are written out as literals so the test does not compute its expectations from
// the code it checks. The four severities take bits 31 down to 28, and A to P take bits 0 to 15: K
// is the eleventh letter, so 1 << 10 gives 0x00000400. DebugOutput and FileOutput have no row
// because they have no label.
const ChannelRow kChannelRows[] = {
    {LogChannel::Error, 0x80000000u, L"Error"},
    {LogChannel::Warning, 0x40000000u, L"Warning"},
    {LogChannel::Info, 0x20000000u, L"Info"},
    {LogChannel::DetailInfo, 0x10000000u, L"DetailInfo"},
    {LogChannel::DetailInfoA, 0x00000001u, L"DetailInfoA"},
    {LogChannel::DetailInfoB, 0x00000002u, L"DetailInfoB"},
    {LogChannel::DetailInfoC, 0x00000004u, L"DetailInfoC"},
    {LogChannel::DetailInfoD, 0x00000008u, L"DetailInfoD"},
    {LogChannel::DetailInfoE, 0x00000010u, L"DetailInfoE"},
    {LogChannel::DetailInfoF, 0x00000020u, L"DetailInfoF"},
    {LogChannel::DetailInfoG, 0x00000040u, L"DetailInfoG"},
    {LogChannel::DetailInfoH, 0x00000080u, L"DetailInfoH"},
    {LogChannel::DetailInfoI, 0x00000100u, L"DetailInfoI"},
    {LogChannel::DetailInfoJ, 0x00000200u, L"DetailInfoJ"},
    {LogChannel::DetailInfoK, 0x00000400u, L"DetailInfoK"},
    {LogChannel::DetailInfoL, 0x00000800u, L"DetailInfoL"},
    {LogChannel::DetailInfoM, 0x00001000u, L"DetailInfoM"},
    {LogChannel::DetailInfoN, 0x00002000u, L"DetailInfoN"},
    {LogChannel::DetailInfoO, 0x00004000u, L"DetailInfoO"},
    {LogChannel::DetailInfoP, 0x00008000u, L"DetailInfoP"},
};

TEST(LogChannelNames, EveryChannelHasItsBitAndLabel) {
    // The loop below only walks the rows of this table, so a channel added to ChannelNames without
    // a row would go unnoticed. The count of 20 makes that fail.
    ASSERT_EQ(kv::ChannelNames().size(), 20u);
    kv::ChannelLabeler labeler = kv::MakeChannelNameLabeler(nullptr);
    for (const ChannelRow &row : kChannelRows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(kv::ToBits(row.channel), row.bits);
        EXPECT_EQ(labeler(row.channel), row.label);
    }
}

// A label is found by the whole value, not by the bits in it. Info | Error is 0xA0000000; both of
// its bits have a name, yet the combination gives an empty string.
TEST(LogChannelNames, SwitchesCombinationsAndZeroHaveNoLabel) {
    EXPECT_EQ(kv::ToBits(LogChannel::DebugOutput), 0x08000000u);
    EXPECT_EQ(kv::ToBits(LogChannel::FileOutput), 0x04000000u);
    kv::ChannelLabeler labeler = kv::MakeChannelNameLabeler(nullptr);
    EXPECT_EQ(labeler(LogChannel::DebugOutput), L"");
    EXPECT_EQ(labeler(LogChannel::FileOutput), L"");
    EXPECT_EQ(labeler(LogChannel::Info | LogChannel::Error), L"");
    EXPECT_EQ(labeler(static_cast<LogChannel>(0)), L"");
}

// With mask 0 no channel bit is set, so Info and DetailInfoA are dropped, while Error and Warning
// get past the filter regardless. LogError must give the same text as Log with Error: label, one
// space, message.
TEST(LoggerLog, ErrorAndWarningPassWithAnEmptyMask) {
    kvtest::CapturingSink capture;
    auto logger = MakeLogger(0, capture);
    logger->Log(LogChannel::Error, L"disk gone");
    logger->LogError(L"again");
    logger->Log(LogChannel::Warning, L"low paper");
    logger->Log(LogChannel::Info, L"dropped");
    logger->Log(LogChannel::DetailInfoA, L"dropped too");
    EXPECT_EQ(capture.Texts(), (std::vector<std::wstring>{L"Error disk gone", L"Error again", L"Warning low paper"}));
}

TEST(LoggerLog, DisabledChannelReachesNoSink) {
    kvtest::CapturingSink first;
    kvtest::CapturingSink second;
    // 0xFFFFFFFE has all bits set but bit 0, the bit of DetailInfoA. The later DetailInfoB record
    // shows that both sinks are connected, so the empty lists before it come from the filter.
    auto logger = std::make_shared<kv::Logger>(L"Two Sinks", 0xFFFFFFFEu, std::vector<kv::ChannelLabeler>{},
                                               std::vector<kv::LogSink>{first.Sink(), second.Sink()}, 0);
    logger->Log(LogChannel::DetailInfoA, L"bit 0 is clear");
    EXPECT_TRUE(first.Records().empty());
    EXPECT_TRUE(second.Records().empty());
    logger->Log(LogChannel::DetailInfoB, L"bit 1 is set");
    ASSERT_EQ(first.Records().size(), 1u);
    ASSERT_EQ(second.Records().size(), 1u);
}

TEST(LoggerLog, EverySinkGetsTheSameLabelledTextInOrder) {
    std::vector<std::wstring> order;
    // Both sinks append to the one `order` list, which is how the test sees their sequence as well
    // as their text. The inner lambda copies the pointer `who`, because the parameter is gone once
    // recordAs returns; the string literals it points to last for the whole program.
    auto recordAs = [&order](const wchar_t *who) {
        return [&order, who](kv::Logger *, LogChannel channel, const std::wstring &text) {
            order.push_back(std::wstring(who) + L":" + text);
        };
    };
    // 0xE0000000 is 0x80000000 + 0x40000000 + 0x20000000, that is Error, Warning and Info.
    auto logger = std::make_shared<kv::Logger>(L"Ordered", 0xE0000000u, std::vector<kv::ChannelLabeler>{},
                                               std::vector<kv::LogSink>{recordAs(L"a"), recordAs(L"b")}, 0);
    logger->Log(LogChannel::Info, L"printer added");
    EXPECT_EQ(order, (std::vector<std::wstring>{L"a:Info printer added", L"b:Info printer added"}));
}

TEST(LoggerLog, SinkReceivesLoggerAndChannel) {
    kvtest::CapturingSink capture;
    auto logger = MakeLogger(0x10000000u, capture);
    logger->Log(LogChannel::DetailInfo, L"x");
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].logger, logger.get());
    EXPECT_EQ(records[0].channel, LogChannel::DetailInfo);
}

// The separator is added after a label even when the label is empty: an empty string, a space and
// "switch" give " switch". The mask has all bits set so that both values pass the filter.
TEST(LoggerLog, ValueWithoutLabelGivesLeadingSpace) {
    kvtest::CapturingSink capture;
    auto logger = MakeLogger(0xFFFFFFFFu, capture);
    logger->Log(LogChannel::FileOutput, L"switch");
    logger->Log(LogChannel::Info | LogChannel::DetailInfo, L"two bits");
    EXPECT_EQ(capture.Texts(), (std::vector<std::wstring>{L" switch", L" two bits"}));
}

TEST(LoggerLog, GivenLabelersComeBeforeTheChannelName) {
    kvtest::CapturingSink capture;
    // Labelers run in list order, each followed by a space. The given one comes first and the one
    // added at construction second, so the text grows as "[t] ", then "[t] Info ", then "[t] Info
    // text".
    kv::ChannelLabeler tag = [](LogChannel) { return std::wstring(L"[t]"); };
    auto logger = std::make_shared<kv::Logger>(L"Tagged", 0xE0000000u, std::vector<kv::ChannelLabeler>{tag},
                                               std::vector<kv::LogSink>{capture.Sink()}, 0);
    logger->Log(LogChannel::Info, L"text");
    EXPECT_EQ(capture.Texts(), (std::vector<std::wstring>{L"[t] Info text"}));
}

TEST(LoggerLog, NoLabelersPassTextUnchangedAndNoSinksDropIt) {
    kvtest::CapturingSink capture;
    auto logger = MakeLogger(0xE0000000u, capture);
    // The list has to be emptied after construction, because the constructor adds the channel name
    // labeler even when none is given. With no labeler there is no separator either.
    logger->labelers.clear();
    logger->Log(LogChannel::Info, L"as composed");
    EXPECT_EQ(capture.Texts(), (std::vector<std::wstring>{L"as composed"}));

    auto silent = std::make_shared<kv::Logger>(L"Silent", 0xFFFFFFFFu, std::vector<kv::ChannelLabeler>{},
                                               std::vector<kv::LogSink>{}, 1);
    // Construction appends the storage's sinks; without any, records go nowhere.
    silent->sinks.clear();
    silent->Log(LogChannel::Error, L"nowhere");  // must not fail
    EXPECT_EQ(silent->eventLog, 1);
}

struct EnabledCase {
    uint32_t mask;
    LogChannel bits;
    bool enabled;
};

// A channel value is enabled when it shares at least one bit with the mask; not all of its bits
// are needed. Info | DetailInfo is 0x30000000: mask 0x20000000 leaves a common bit, while
// 0xC0000000 leaves none. The value 0 shares no bit even with a full mask, so it is disabled.
TEST(LoggerIsEnabled, FollowsTheMaskBitByBit) {
    const EnabledCase cases[] = {
        {0x00000000u, LogChannel::Error, false},  // Log lets Error through; IsEnabled does not.
        {0x80000000u, LogChannel::Error, true},
        {0x7FFFFFFFu, LogChannel::Error, false},
        {0xFFFFFFFFu, static_cast<LogChannel>(0), false},
        {0x20000000u, LogChannel::Info | LogChannel::DetailInfo, true},
        {0x10000000u, LogChannel::Info | LogChannel::DetailInfo, true},
        {0xC0000000u, LogChannel::Info | LogChannel::DetailInfo, false},
        {0x08000000u, LogChannel::DebugOutput, true},
        {0xE0000000u, LogChannel::FileOutput, false},
        {0x00008000u, LogChannel::DetailInfoP, true},
    };
    for (const EnabledCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "mask " << c.mask << " bits " << kv::ToBits(c.bits));
        kvtest::CapturingSink capture;
        // A name of its own per case: a logger takes the registry value an
        // earlier logger of the same name left.
        std::wstring name = L"Mask Case " + std::to_wstring(&c - cases);
        auto logger = MakeLogger(c.mask, capture, name.c_str());
        EXPECT_EQ(logger->IsEnabled(c.bits), c.enabled);
    }
}

TEST(LoggerIsEnabled, RefreshesOnlyAfterMoreThan5000Milliseconds) {
    kvtest::CapturingSink capture;
    auto logger = MakeLogger(0xE0000000u, capture);
    // Taken before the clock is moved, as the base for both comparisons below.
    ULONGLONG made = logger->lastRefresh.load();

    // The real clock runs under the test clock: the boundary is placed at
    // the start of a millisecond, and the refresh is at least 5001 ms on.
    kvtest::AdvanceToExactlyAfterRefresh(*logger, 5000);
    EXPECT_TRUE(logger->IsEnabled(LogChannel::Info));
    // The time stamp is the witness here, not the mask: the registry holds the same 0xE0000000 the
    // logger already has, so the mask would look alike with or without a refresh.
    EXPECT_EQ(logger->lastRefresh.load(), made) << "exactly 5000 ms must not refresh";

    KvAdvanceTickCount(1);
    EXPECT_TRUE(logger->IsEnabled(LogChannel::Info));
    // At least, not exactly, 5001: real time keeps adding to the test clock between the advance
    // and the call.
    EXPECT_GE(logger->lastRefresh.load(), made + 5001);
    // The refresh reads the value the logger wrote when it was made.
    EXPECT_EQ(logger->mask.load(), 0xE0000000u);
}

TEST(LoggerIsEnabled, LoggerThatIsNeverAskedRefreshesNothing) {
    kvtest::CapturingSink capture;
    auto logger = MakeLogger(0x80000000u, capture);
    // Only the given sink: the storage's file sink asks the mask itself.
    logger->sinks.resize(1);
    ULONGLONG made = logger->lastRefresh.load();
    // 60000 ms is far past the limit, so a single mask test would move `lastRefresh`. Log must let
    // Error through without making one.
    KvAdvanceTickCount(60000);
    logger->Log(LogChannel::Error, L"always passes without asking the mask");
    EXPECT_EQ(logger->lastRefresh.load(), made);
}

TEST(LoggerConstruction, StorageLabelerIsAppendedAndFieldsSet) {
    kvtest::CapturingSink capture;
    auto logger = MakeLogger(0x20000000u, capture, L"Fields");
    EXPECT_EQ(logger->name, L"Fields");
    EXPECT_EQ(logger->mask.load(), 0x20000000u);
    EXPECT_EQ(logger->eventLog, 0);
    // The caller is an administrator: the key of mask overrides opens.
    EXPECT_TRUE(logger->maskKey);
    // No labeler was given, so the one found here comes from the storage.
    EXPECT_EQ(logger->labelers.size(), 1u);
    // The given capture plus one sink for each factory of the storage. Reading the count from the
    // storage keeps the test valid when a factory is added.
    EXPECT_EQ(logger->sinks.size(), 1u + kv::LogStorage::Instance().sinkFactories.size());
}

// The second request finds the logger by name and adds its mask to the existing one: 0x80000000 |
// 0x00000001 is 0x80000001. One labeler at the end shows that the second request did not append
// the storage's labeler again.
TEST(LogStorage, SameNameOnOneThreadGivesOneLoggerWithWidenedMask) {
    auto first = kv::LogStorage::GetLogger(L"Shared Name", 0x80000000u);
    auto second = kv::LogStorage::GetLogger(L"Shared Name", 0x00000001u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->mask.load(), 0x80000001u);
    EXPECT_EQ(second->eventLog, 0);
    EXPECT_EQ(second->labelers.size(), 1u);
}

TEST(LogStorage, NamesAreCaseSensitive) {
    auto lower = kv::LogStorage::GetLogger(L"case name", 0x1u);
    auto upper = kv::LogStorage::GetLogger(L"CASE NAME", 0x2u);
    EXPECT_NE(lower, upper);
    // Still 0x1 and not 0x3: the request for the other spelling did not widen this logger's mask.
    EXPECT_EQ(lower->mask.load(), 0x1u);
}

TEST(LogStorage, EachThreadHasItsOwnStorageAndLoggers) {
    auto here = kv::LogStorage::GetLogger(L"Per Thread", 0x80000000u);
    kv::LogStorage *hereStorage = &kv::LogStorage::Instance();
    std::shared_ptr<kv::Logger> there;
    kv::LogStorage *thereStorage = nullptr;
    // The thread writes its results through references to locals of the test, so they may be read
    // only after the join. The join also ends the thread's storage, which the share count below
    // depends on.
    std::thread other([&] {
        there = kv::LogStorage::GetLogger(L"Per Thread", 0x00000001u);
        thereStorage = &kv::LogStorage::Instance();
    });
    other.join();
    ASSERT_TRUE(there);
    EXPECT_NE(here, there);
    // `thereStorage` no longer points to a live object at this point; only the addresses are
    // compared.
    EXPECT_NE(hereStorage, thereStorage);
    // The first logger must be made before the thread starts, since its value in the registry is
    // what the other one picks up. A logger shared between threads would have been widened to
    // 0x80000001.
    EXPECT_EQ(here->mask.load(), 0x80000000u);
    // The thread's storage is gone; the logger lives on in the share we hold.
    EXPECT_EQ(there.use_count(), 1);
    // Its own logger, but the same registry value: the mask the first logger
    // wrote there replaced the second one's default.
    EXPECT_EQ(there->mask.load(), 0x80000000u);
}

TEST(LogStorage, StartsWithTheChannelNameLabelerAndNoFolder) {
    kv::LogStorage &storage = kv::LogStorage::Instance();
    // This single factory is the source of the one labeler the other tests count on a new logger.
    EXPECT_EQ(storage.labelerFactories.size(), 1u);
    EXPECT_FALSE(storage.logFolderReady);
}

}  // namespace
