// The file sink's cost per record with 100, 1,000 and 10,000 records already
// in its history. Each iteration writes one record through the logger; the
// history is built again (untimed) once it has grown by a tenth, so every
// measured record finds about the given number before it.
//
// Two cases: the file as the sink left it (the normal case: only the new
// record is written) and a file someone else touched before every record
// (the sink writes its whole history again).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/support/bench_machine.h"
#include "logging/file_sink.h"
#include "logging/log_storage.h"
#include "logging/logger.h"
#include "platform/kv_layer.h"
#include "platform/win32.h"

namespace {

// A record of a typical length: a deployment step with a path in it.
const std::wstring kRecord =
    L"HandleCabinetContent: copied C:\\Program Files\\Kovrane\\Printer Drivers\\Common\\Kovrane_V3_UI.dll";

int g_loggers = 0;

// A logger whose only sink is the file sink, with `records` records written.
std::shared_ptr<kv::Logger> LoggerWithHistory(int records) {
    auto logger = kv::LogStorage::GetLogger(L"File Sink Bench " + std::to_wstring(++g_loggers), 0xE4000000u);
    logger->sinks = {kv::MakeFileSink(logger.get())};
    for (int i = 0; i < records; ++i) logger->Log(kv::LogChannel::Info, kRecord);
    return logger;
}

std::string HostLogFile(const kv::Logger &logger) {
    std::wstring path = L"C:\\Log Files\\" + logger.name + L".txt";
    char buffer[4096] = {};
    return std::string(buffer, KvHostPath(path.c_str(), buffer, sizeof(buffer)));
}

void RunRecords(benchmark::State &state, bool touchedByOthers) {
    const int history = static_cast<int>(state.range(0));
    const int window = history / 10 > 10 ? history / 10 : 10;
    auto logger = LoggerWithHistory(history);
    std::string hostFile = HostLogFile(*logger);
    int sinceBuilt = 0;
    for (auto _ : state) {
        if (sinceBuilt == window || touchedByOthers) {
            state.PauseTiming();
            if (sinceBuilt == window) {
                std::filesystem::remove(hostFile);
                logger = LoggerWithHistory(history);
                hostFile = HostLogFile(*logger);
                sinceBuilt = 0;
            }
            if (touchedByOthers) std::ofstream(hostFile, std::ios::binary | std::ios::app).put('\0');
            state.ResumeTiming();
        }
        logger->Log(kv::LogChannel::Info, kRecord);
        ++sinceBuilt;
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove(hostFile);
}

// Before the first timed row: a logger of its own writes a short history,
// so that the first row does not pay for the log folder made and the code
// brought into the CPU's caches.
const kvbench::WarmUp kWarmUp([] {
    auto logger = LoggerWithHistory(100);
    std::filesystem::remove(HostLogFile(*logger));
    return true;
});

void BM_FileSinkRecord(benchmark::State &state) { RunRecords(state, false); }
void BM_FileSinkRecordAfterForeignChange(benchmark::State &state) { RunRecords(state, true); }

BENCHMARK(BM_FileSinkRecord)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileSinkRecordAfterForeignChange)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
