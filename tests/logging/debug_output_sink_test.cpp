// The debug-output sink: Error and Warning always reach the debugger, other
// records only with the DebugOutput switch, and the text goes out exactly as
// the sink received it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/channel_labeler.h"
#include "logging/debug_output_sink.h"
#include "logging/log_storage.h"
#include "logging/logger.h"
#include "platform/kv_layer.h"
#include "platform/win32.h"

namespace {

using kv::LogChannel;

// This process's lines of the machine's debug-output channel: other
// processes of a shared machine write there too.
struct OwnLines {
    DWORD processId = GetCurrentProcessId();
    std::vector<std::wstring> texts;
};

BOOL CollectOwn(const KV_DEBUG_LINE *line, void *context) {
    auto *own = static_cast<OwnLines *>(context);
    if (line->processId == own->processId) own->texts.emplace_back(line->text);
    return TRUE;
}

BOOL SkipLine(const KV_DEBUG_LINE *, void *) { return TRUE; }

class DebugOutputSinkTest : public ::testing::Test {
protected:
    void SetUp() override { start_ = KvReadDebugOutput(0, SkipLine, nullptr); }

    std::vector<std::wstring> LinesSinceStart() const {
        OwnLines own;
        KvReadDebugOutput(start_, CollectOwn, &own);
        return own.texts;
    }

    // A logger of its own per case, so that no registry value of an earlier
    // case replaces the mask it is made with.
    std::shared_ptr<kv::Logger> MakeLogger(uint32_t mask) {
        return kv::LogStorage::GetLogger(L"Debug Output " + std::to_wstring(++made_), mask);
    }

    LONGLONG start_ = 0;
    int made_ = 0;
};

TEST_F(DebugOutputSinkTest, ErrorAndWarningAlwaysOthersOnlyWithTheSwitch) {
    struct Case {
        uint32_t mask;
        LogChannel channel;
        bool reaches;
    };
    const Case cases[] = {
        {0xE0000000u, LogChannel::Info, false},
        {0xE0000000u, LogChannel::Error, true},
        {0xE0000000u, LogChannel::Warning, true},
        {0x00000000u, LogChannel::Error, true},
        {0x00000000u, LogChannel::Warning, true},
        // The switch alone lets nothing else through: Log drops the record.
        {0x08000000u, LogChannel::Info, false},
        {0xE8000000u, LogChannel::Info, true},
        {0xE8000000u, LogChannel::DetailInfo, false},
        {0xF0000000u, LogChannel::DetailInfo, false},
        {0x18000000u, LogChannel::DetailInfo, true},
        {0x08000001u, LogChannel::DetailInfoA, true},
        {0xFFFFFFFFu & ~0x08000000u, LogChannel::DetailInfoP, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "mask " << c.mask << " channel " << kv::ToBits(c.channel));
        auto logger = MakeLogger(c.mask);
        size_t before = LinesSinceStart().size();
        logger->Log(c.channel, L"case " + std::to_wstring(made_));
        std::vector<std::wstring> lines = LinesSinceStart();
        ASSERT_EQ(lines.size(), before + (c.reaches ? 1 : 0));
        if (c.reaches) {
            EXPECT_EQ(lines.back(),
                      kv::MakeChannelNameLabeler(nullptr)(c.channel) + L" case " + std::to_wstring(made_));
        }
    }
}

TEST_F(DebugOutputSinkTest, TextGoesOutExactlyAsReceived) {
    auto logger = MakeLogger(0xE8000000u);
    logger->Log(LogChannel::Info, L"printer added");
    logger->Log(LogChannel::Info, L"two\nlines\n");
    logger->LogError(L"");
    logger->Log(LogChannel::Warning, L"\U0001F5A8 out of paper");
    EXPECT_EQ(LinesSinceStart(), (std::vector<std::wstring>{L"Info printer added", L"Info two\nlines\n", L"Error ",
                                                            L"Warning \U0001F5A8 out of paper"}));
}

TEST_F(DebugOutputSinkTest, SinkCalledDirectlyAddsNothingToTheText) {
    auto logger = MakeLogger(0x00000000u);
    kv::LogSink sink = kv::MakeDebugOutputSink(logger.get());
    sink(logger.get(), LogChannel::Error, L"as given, no label");
    sink(logger.get(), LogChannel::Info, L"dropped: no switch");
    logger->mask.store(0x08000000u);
    sink(logger.get(), LogChannel::DetailInfoC, L"switch only");
    EXPECT_EQ(LinesSinceStart(), (std::vector<std::wstring>{L"as given, no label", L"switch only"}));
}

TEST_F(DebugOutputSinkTest, IsEveryLoggersThirdSink) {
    // The event log first, the file second, the debugger third: made in the
    // storage's order, and a logger's only debug lines come from the third.
    kv::LogStorage &storage = kv::LogStorage::Instance();
    ASSERT_EQ(storage.sinkFactories.size(), 3u);
    auto logger = MakeLogger(0x00000000u);
    ASSERT_EQ(logger->sinks.size(), 3u);
    logger->sinks[0](logger.get(), LogChannel::Warning, L"from the first sink");
    logger->sinks[1](logger.get(), LogChannel::Warning, L"from the second sink");
    EXPECT_TRUE(LinesSinceStart().empty());
    logger->sinks[2](logger.get(), LogChannel::Warning, L"from the third sink");
    EXPECT_EQ(LinesSinceStart(), (std::vector<std::wstring>{L"from the third sink"}));
}

}  // namespace
