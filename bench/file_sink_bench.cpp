// The file sink's cost per record with 100, 1,000 and 10,000 records already
// in its history. Each iteration writes one record through the logger; the
// history is built again (untimed) once it has grown by a tenth, so every
// measured record finds about the given number before it.
//
// Two cases: the file as the sink left it (the normal case: only the new
// record is written) and a file someone else touched before every record
// (the sink writes its whole history again).
//
// Beside them, the limits a record is measured against: the bare calls a
// record must make (open, write of the same bytes at the end, close, through
// the same layer onto the same file system, on a file of the same history
// built again as often), and a record while a second process logs to the
// same file at once.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ctime>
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

// How many records a history of `history` records takes before it is built
// again: a tenth of it, at least 10.
int RebuildWindow(int history) { return history / 10 > 10 ? history / 10 : 10; }

void RunRecords(benchmark::State &state, bool touchedByOthers) {
    const int history = static_cast<int>(state.range(0));
    const int window = RebuildWindow(history);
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

// The bytes of one record as the sink writes them: its time, " -- ", the
// channel's label and the text, as UTF-16LE, and the file's final null.
std::string RecordBytes() {
    std::string bytes;
    kv::AppendUtf16Le(&bytes, kv::FileRecordTime(std::time(nullptr)) + L" -- Info " + kRecord);
    bytes.append(2, '\0');
    return bytes;
}

// The history before every bare call: as many records as the record's row
// (BM_FileSinkRecord/100) finds before it.
constexpr int kBareCallsHistory = 100;

// What a record cannot do without: the file opened as the sink opens it,
// the record's bytes written at its end, the file closed. The file meets the
// record's conditions: it holds the same history and is removed and written
// again (untimed) as often, so both rows append to a file of the same size
// whose pages are dropped before they reach the disk, and both pay the same
// pauses of the clock.
void BM_BareFileCalls(benchmark::State &state) {
    const std::wstring path = L"C:\\Log Files\\File Sink Bench bare calls.txt";
    CreateDirectoryW(L"C:\\Log Files", nullptr);
    const std::string bytes = RecordBytes();
    std::string history;
    for (int i = 0; i < kBareCallsHistory; ++i) history.append(bytes, 0, bytes.size() - 2);
    history.append(2, '\0');
    const int window = RebuildWindow(kBareCallsHistory);
    int sinceBuilt = window;
    for (auto _ : state) {
        if (sinceBuilt == window) {
            state.PauseTiming();
            DeleteFileW(path.c_str());
            HANDLE made = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            DWORD written = 0;
            if (made == INVALID_HANDLE_VALUE ||
                !WriteFile(made, history.data(), static_cast<DWORD>(history.size()), &written, nullptr)) {
                state.SkipWithError(kvbench::ErrorText("the bare calls' history", GetLastError()).c_str());
                if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
                state.ResumeTiming();
                break;
            }
            CloseHandle(made);
            sinceBuilt = 0;
            state.ResumeTiming();
        }
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        SetFilePointer(file, 0, nullptr, FILE_END);
        DWORD written = 0;
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(file);
        ++sinceBuilt;
    }
    state.SetItemsProcessed(state.iterations());
    DeleteFileW(path.c_str());
}

// A record of this process while another process logs to the same file
// without a pause: both take turns under the file's lock and add to it.
void BM_FileSinkRecordWithAnotherProcessLogging(benchmark::State &state) {
    auto logger = LoggerWithHistory(static_cast<int>(state.range(0)));
    const std::string hostFile = HostLogFile(*logger);
    const pid_t other = fork();
    if (other == 0) {
        // The other process: its own storage and logger of the same name.
        kv::LogStorage::ReleaseThisThread();
        auto writer = kv::LogStorage::GetLogger(logger->name, 0xE4000000u);
        writer->sinks = {kv::MakeFileSink(writer.get())};
        for (;;) writer->Log(kv::LogChannel::Info, kRecord);
    }
    for (auto _ : state) logger->Log(kv::LogChannel::Info, kRecord);
    state.SetItemsProcessed(state.iterations());
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    std::filesystem::remove(hostFile);
}

BENCHMARK(BM_FileSinkRecord)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFileCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileSinkRecordWithAnotherProcessLogging)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileSinkRecordAfterForeignChange)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
