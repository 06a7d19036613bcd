// The cost of a record at its call site.
//
// Disabled: a DetailInfo record through the dispatcher's logger (default
// mask, so the channel is off) costs the handle test, one tick read and one
// bit test. It is measured beside the two things it is judged against, in
// the same program: GetTickCount64 alone (the read the mask rule needs) and
// spdlog's test of a disabled level.
//
// Enabled: an Info record through the core (label, fan-out) to one
// capturing sink, and through the event-log sink (one event in the machine
// store per record).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <string>

#include "bench/support/bench_machine.h"
#include "dispatch/dispatcher_logger.h"
#include "logging/log_message.h"
#include "logging/log_storage.h"
#include "logging/logger.h"
#include "platform/win32.h"

namespace {

const std::wstring kPrinterName = L"Shipping Label 2";

void BM_TickCountRead(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(GetTickCount64());
}

// The call site exactly as the dispatcher's code writes it: the record is
// composed only when the channel is on, which it is not.
void BM_DisabledRecordDispatcherLogger(benchmark::State &state) {
    std::shared_ptr<kv::Logger> logger = DispatcherLogger();
    if (logger->IsEnabled(kv::LogChannel::DetailInfo)) {
        state.SkipWithError("DetailInfo is on in the dispatcher's mask");
        return;
    }
    for (auto _ : state) {
        kv::WriteRecord(
            logger, kv::LogChannel::DetailInfo, "_DrvUpgradePrinter",
            "_DrvUpgradePrinter() Set up driver env. since no Config Interface for printer: ", kPrinterName);
        benchmark::ClobberMemory();
    }
}

// spdlog's own call site for a level below the logger's: the macro-free
// form, whose first step is the same level test.
void BM_DisabledRecordSpdlog(benchmark::State &state) {
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::info);
    for (auto _ : state) {
        logger->debug("_DrvUpgradePrinter: Set up driver env. since no Config Interface for printer: {}",
                      "Shipping Label 2");
        benchmark::ClobberMemory();
    }
}

// A logger of its own whose only sink keeps the last record, as the tests'
// capturing sink does.
void BM_EnabledRecordCapturingSink(benchmark::State &state) {
    auto logger = kv::LogStorage::GetLogger(L"Logging Bench Capture", 0xE0000000u);
    auto last = std::make_shared<std::wstring>();
    auto records = std::make_shared<std::atomic<long>>(0);
    logger->sinks = {[last, records](kv::Logger *, kv::LogChannel, const std::wstring &text) {
        *last = text;
        records->fetch_add(1, std::memory_order_relaxed);
    }};
    for (auto _ : state) {
        kv::WriteRecord(logger, kv::LogChannel::Info, "EnvironmentSetup::SetupDriverEnvironment",
                        "Driver environment set up for printer ", kPrinterName);
    }
    if (records->load() != static_cast<long>(state.iterations())) state.SkipWithError("records went missing");
    state.SetItemsProcessed(state.iterations());
}

// The logger as GetLogger makes it: the event-log sink writes, the file and
// debug-output sinks find their switches off.
void BM_EnabledRecordEventLogSink(benchmark::State &state) {
    auto logger = kv::LogStorage::GetLogger(L"Logging Bench Events", 0xE0000000u);
    for (auto _ : state) {
        kv::WriteRecord(logger, kv::LogChannel::Info, "EnvironmentSetup::SetupDriverEnvironment",
                        "Driver environment set up for printer ", kPrinterName);
    }
    state.SetItemsProcessed(state.iterations());
}

// Before the first timed row: each row's work a few times, so that the
// first row does not pay for the loggers made, the machine store opened and
// the code brought into the CPU's caches.
const kvbench::WarmUp kWarmUp([] {
    std::shared_ptr<kv::Logger> dispatcher = DispatcherLogger();
    auto peer = std::make_shared<spdlog::logger>("warm-up", std::make_shared<spdlog::sinks::null_sink_mt>());
    peer->set_level(spdlog::level::info);
    for (int i = 0; i < 1000; ++i) {
        benchmark::DoNotOptimize(GetTickCount64());
        kv::WriteRecord(dispatcher, kv::LogChannel::DetailInfo, "_DrvUpgradePrinter", "warm-up ", kPrinterName);
        peer->debug("warm-up {}", "Shipping Label 2");
    }
    auto events = kv::LogStorage::GetLogger(L"Logging Bench Events", 0xE0000000u);
    for (int i = 0; i < 10; ++i) {
        kv::WriteRecord(events, kv::LogChannel::Info, "EnvironmentSetup::SetupDriverEnvironment",
                        "Driver environment set up for printer ", kPrinterName);
    }
    return true;
});

BENCHMARK(BM_TickCountRead);
BENCHMARK(BM_DisabledRecordDispatcherLogger);
BENCHMARK(BM_DisabledRecordSpdlog);
BENCHMARK(BM_EnabledRecordCapturingSink);
BENCHMARK(BM_EnabledRecordEventLogSink)->Unit(benchmark::kMicrosecond);

}  // namespace
