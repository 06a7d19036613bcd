// The machine store against its goals, each a ratio of two rows of this one
// program:
// - reads through the read caches before and after a writer was killed in
//   the middle of its write (the same speed: the dead writer's count is
//   cleared);
// - enumerating a key of 10,000 and of 40,000 values (linear: <= 4.5x), and
//   exporting the 40,000 as a .reg file against writing the same text to a
//   file (<= 3x);
// - enumerating 5,000 and 20,000 subkeys, and deleting a tree of 20,000;
// - a record of the logger's event-log sink against one of its file sink
//   (<= 1x);
// - GetPrivateProfileStringW on data files of 10,000, 20,000 and 40,000
//   sections, first read (parsed) and read again (kept), and the memory a
//   read of a 56 MB data file takes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/bench_machine.h"
#include "logging/event_log_sink.h"
#include "logging/file_sink.h"
#include "logging/log_storage.h"
#include "logging/logger.h"
#include "platform/kv_layer.h"
#include "platform/src/store.h"
#include "platform/win32.h"
#include "platform/kv_handles.h"
#include "tools/kvspool/reg_file.h"

namespace {

namespace store = kvp::store;

std::string HostPathOf(const std::wstring &windowsPath) {
    char buffer[4096] = {};
    return std::string(buffer, KvHostPath(windowsPath.c_str(), buffer, sizeof(buffer)));
}

// ---------------------------------------------------------------------------
// Reads after a killed writer.

HKEY ScratchKey(const std::wstring &name) {
    HKEY key = nullptr;
    std::wstring path = L"Software\\KvStoreBench\\" + name;
    RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    return key;
}

// A child process begins a registry write and is killed inside it.
bool KillAWriterInTheMiddle() {
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        store::Transaction([&]() -> DWORD {
            DWORD value = 1;
            store::SetValue(store::kHKCU, L"KvStoreBenchKilled", REG_DWORD, &value, sizeof(value));
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            for (;;) pause();
        });
        _exit(1);
    }
    char byte = 0;
    bool began = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return began;
}

void RunCachedReads(benchmark::State &state, bool afterKill) {
    HKEY key = ScratchKey(L"Reads");
    DWORD value = 42;
    RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
    if (afterKill && !KillAWriterInTheMiddle()) state.SkipWithError("no writer to kill");
    int64_t databaseReads = store::DatabaseReads();
    for (auto _ : state) {
        DWORD read = 0, size = sizeof(read);
        RegQueryValueExW(key, L"Value", nullptr, nullptr, reinterpret_cast<BYTE *>(&read), &size);
        benchmark::DoNotOptimize(read);
    }
    state.counters["database_reads"] = static_cast<double>(store::DatabaseReads() - databaseReads);
    RegCloseKey(key);
}

// Before the first timed row: the store opened, a scratch key written and
// read through the caches, and records of both sinks, so that the first row
// (the reads before a killed writer) does not pay for them alone.
const std::wstring kWarmUpRecord = L"Store bench warm-up record";
const kvbench::WarmUp kWarmUp([] {
    HKEY key = ScratchKey(L"WarmUp");
    if (key == nullptr) return false;
    DWORD value = 7;
    RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
    for (int i = 0; i < 1000; ++i) {
        DWORD read = 0, size = sizeof(read);
        RegQueryValueExW(key, L"Value", nullptr, nullptr, reinterpret_cast<BYTE *>(&read), &size);
    }
    RegCloseKey(key);
    auto events = kv::LogStorage::GetLogger(L"Store Bench Warm-up Events", 0xE0000000u);
    events->sinks = {kv::MakeEventLogSink(events.get())};
    auto file = kv::LogStorage::GetLogger(L"Store Bench Warm-up File", 0xE4000000u);
    file->sinks = {kv::MakeFileSink(file.get())};
    for (int i = 0; i < 20; ++i) {
        events->Log(kv::LogChannel::Info, kWarmUpRecord);
        file->Log(kv::LogChannel::Info, kWarmUpRecord);
    }
    std::remove(HostPathOf(L"C:\\Log Files\\" + file->name + L".txt").c_str());
    return true;
});

void BM_RegQueryValueExW_BeforeAKilledWriter(benchmark::State &state) { RunCachedReads(state, false); }
void BM_RegQueryValueExW_AfterAKilledWriter(benchmark::State &state) { RunCachedReads(state, true); }
BENCHMARK(BM_RegQueryValueExW_BeforeAKilledWriter);
BENCHMARK(BM_RegQueryValueExW_AfterAKilledWriter);

// ---------------------------------------------------------------------------
// Enumeration and export.

HKEY KeyWithValues(int count) {
    HKEY key = ScratchKey(L"Values" + std::to_wstring(count));
    WCHAR name[64];
    DWORD chars = 64;
    // Made once per run: a key that already holds them is reused.
    if (RegEnumValueW(key, static_cast<DWORD>(count - 1), name, &chars, nullptr, nullptr, nullptr, nullptr) ==
        ERROR_SUCCESS) {
        return key;
    }
    store::KeyId id = store::kNoKey;
    store::OpenKey(store::kHKCU, L"Software\\KvStoreBench\\Values" + std::to_wstring(count), &id);
    store::Transaction([&]() -> DWORD {
        for (int i = 0; i < count; ++i) {
            std::wstring valueName = L"Value " + std::to_wstring(i);
            std::wstring text = L"C:\\Program Files\\Kovrane\\Data\\" + std::to_wstring(i) + L".gpd";
            store::SetValue(id, valueName, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        }
        return ERROR_SUCCESS;
    });
    return key;
}

// Every value of the key by RegEnumValueW, by the registry command's own
// reader.
std::vector<kvspool::RegFileValue> EnumerateValues(HKEY key) {
    std::vector<kvspool::RegFileValue> values;
    if (kvspool::ReadValuesForFile(key, &values) != ERROR_SUCCESS) values.clear();
    return values;
}

void BM_RegEnumValueW_WholeKey(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    HKEY key = KeyWithValues(count);
    for (auto _ : state) {
        std::vector<kvspool::RegFileValue> values = EnumerateValues(key);
        if (static_cast<int>(values.size()) != count) state.SkipWithError("values went missing");
    }
    state.SetItemsProcessed(state.iterations() * count);
    RegCloseKey(key);
}
BENCHMARK(BM_RegEnumValueW_WholeKey)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void WriteFile(const std::string &path, std::string_view bytes) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

std::wstring ExportedPath(int count) {
    return L"HKEY_CURRENT_USER\\Software\\KvStoreBench\\Values" + std::to_wstring(count);
}

// The key exported as the registry command exports it: each value written
// as .reg text as RegEnumValueW reads it. False when values went missing.
bool ExportKey(HKEY key, int count, kvspool::RegFileWriter *file) {
    file->Key(ExportedPath(count));
    size_t values = 0;
    return kvspool::WriteValuesForFile(key, file, &values) == ERROR_SUCCESS && static_cast<int>(values) == count;
}

// The key read by enumeration, made into .reg text and written to a file.
void BM_ExportValuesToRegFile(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    HKEY key = KeyWithValues(count);
    std::string target = HostPathOf(L"C:\\export-bench.reg");
    for (auto _ : state) {
        kvspool::RegFileWriter file;
        if (!ExportKey(key, count, &file)) state.SkipWithError("values went missing");
        WriteFile(target, file.Finish());
    }
    state.SetItemsProcessed(state.iterations() * count);
    RegCloseKey(key);
    std::remove(target.c_str());
}
BENCHMARK(BM_ExportValuesToRegFile)->Arg(40000)->Unit(benchmark::kMillisecond);

// The same .reg text, made beforehand, written to a file: the floor of an
// export. The text is the one the writer makes of a model of the key, and
// the export's must be the same.
void BM_WriteSameRegText(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    HKEY key = KeyWithValues(count);
    kvspool::RegFile model;
    model.keys.emplace_back();
    model.keys.back().path = ExportedPath(count);
    model.keys.back().values = EnumerateValues(key);
    std::string text = kvspool::WriteRegFile(model);
    kvspool::RegFileWriter exported;
    if (!ExportKey(key, count, &exported) || exported.Finish() != text) state.SkipWithError("the export differs");
    std::string target = HostPathOf(L"C:\\export-bench-text.reg");
    for (auto _ : state) WriteFile(target, text);
    state.SetItemsProcessed(state.iterations() * count);
    RegCloseKey(key);
    std::remove(target.c_str());
}
BENCHMARK(BM_WriteSameRegText)->Arg(40000)->Unit(benchmark::kMillisecond);

void MakeSubKeys(const std::wstring &path, int count) {
    store::KeyId parent = store::kNoKey;
    store::CreateKey(store::kHKCU, path, &parent, nullptr);
    store::Transaction([&]() -> DWORD {
        for (int i = 0; i < count; ++i) {
            store::KeyId child = store::kNoKey;
            store::CreateKey(parent, L"Sub " + std::to_wstring(i), &child, nullptr);
        }
        return ERROR_SUCCESS;
    });
}

std::vector<std::wstring> SubKeyNames(HKEY key) {
    std::vector<std::wstring> names;
    WCHAR name[256];
    for (DWORD index = 0;; ++index) {
        DWORD chars = 256;
        if (RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, chars);
    }
    return names;
}

void BM_RegEnumKeyExW_WholeKey(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    std::wstring path = L"Software\\KvStoreBench\\Keys" + std::to_wstring(count);
    MakeSubKeys(path, count);
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
    for (auto _ : state) {
        if (static_cast<int>(SubKeyNames(key).size()) != count) state.SkipWithError("subkeys went missing");
    }
    state.SetItemsProcessed(state.iterations() * count);
    RegCloseKey(key);
}
BENCHMARK(BM_RegEnumKeyExW_WholeKey)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Walking a tree by index as a recursive exporter does: at each index of the
// parent, the subkey is opened and its values and subkeys enumerated before
// the next index.
void BM_WalkTreeByIndex(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    std::wstring path = L"Software\\KvStoreBench\\Walk" + std::to_wstring(count);
    store::KeyId parent = store::kNoKey;
    store::CreateKey(store::kHKCU, path, &parent, nullptr);
    store::Transaction([&]() -> DWORD {
        for (int i = 0; i < count; ++i) {
            store::KeyId child = store::kNoKey;
            store::CreateKey(parent, L"Sub " + std::to_wstring(i), &child, nullptr);
            for (int v = 0; v < 3; ++v) {
                DWORD data = static_cast<DWORD>(v);
                store::SetValue(child, L"V" + std::to_wstring(v), REG_DWORD, &data, sizeof(data));
            }
        }
        return ERROR_SUCCESS;
    });
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
    for (auto _ : state) {
        int values = 0;
        WCHAR name[256];
        for (DWORD index = 0;; ++index) {
            DWORD chars = 256;
            if (RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            HKEY child = nullptr;
            if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) break;
            values += static_cast<int>(EnumerateValues(child).size());
            SubKeyNames(child);
            RegCloseKey(child);
        }
        if (values != 3 * count) state.SkipWithError("values went missing");
    }
    state.SetItemsProcessed(state.iterations() * count);
    RegCloseKey(key);
}
BENCHMARK(BM_WalkTreeByIndex)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Deleting a tree as a program that has only RegDeleteKeyW does (and as the
// registry command does): the names first, then each subkey, then the key.
void BM_DeleteTreeByRegDeleteKeyW(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    std::wstring path = L"Software\\KvStoreBench\\Tree" + std::to_wstring(count);
    for (auto _ : state) {
        state.PauseTiming();
        MakeSubKeys(path, count);
        state.ResumeTiming();
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
        std::vector<std::wstring> names = SubKeyNames(key);
        RegCloseKey(key);
        for (const std::wstring &name : names) RegDeleteKeyW(HKEY_CURRENT_USER, (path + L"\\" + name).c_str());
        if (RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str()) != ERROR_SUCCESS) state.SkipWithError("tree not deleted");
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DeleteTreeByRegDeleteKeyW)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------
// Event-log record against file-sink record.

const std::wstring kRecord =
    L"HandleCabinetContent: copied C:\\Program Files\\Kovrane\\Printer Drivers\\Common\\Kovrane_V3_UI.dll";

void BM_EventLogSinkRecord(benchmark::State &state) {
    auto logger = kv::LogStorage::GetLogger(L"Store Bench Events", 0xE0000000u);
    logger->sinks = {kv::MakeEventLogSink(logger.get())};
    for (auto _ : state) logger->Log(kv::LogChannel::Info, kRecord);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogSinkRecord)->Unit(benchmark::kMicrosecond);

void BM_FileSinkRecord(benchmark::State &state) {
    auto logger = kv::LogStorage::GetLogger(L"Store Bench File", 0xE4000000u);
    logger->sinks = {kv::MakeFileSink(logger.get())};
    std::string file = HostPathOf(L"C:\\Log Files\\" + logger->name + L".txt");
    std::remove(file.c_str());
    for (int i = 0; i < 100; ++i) logger->Log(kv::LogChannel::Info, kRecord);
    int written = 100;
    for (auto _ : state) {
        // The history stays near 100 records, as in the file sink's own row.
        if (++written == 1000) {
            state.PauseTiming();
            std::remove(file.c_str());
            for (written = 0; written < 100; ++written) logger->Log(kv::LogChannel::Info, kRecord);
            state.ResumeTiming();
        }
        logger->Log(kv::LogChannel::Info, kRecord);
    }
    state.SetItemsProcessed(state.iterations());
    std::remove(file.c_str());
}
BENCHMARK(BM_FileSinkRecord)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Data files.

// A data file of `sections` sections of 3 keys each; the value asked for is
// in the last one.
std::wstring DataFile(int sections) {
    std::wstring path = L"C:\\Bench\\data" + std::to_wstring(sections) + L".ini";
    std::string host = HostPathOf(path);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream out(host, std::ios::binary);
    for (int i = 0; i < sections; ++i) {
        out << "[Section " << i << "]\r\nModel=Kovrane " << i << "\r\nInstallFolder=Vendor\\Model" << i
            << "\r\nResolution=600\r\n";
    }
    return path;
}

void RunProfileReads(benchmark::State &state, bool changedBeforeEachRead) {
    const int sections = static_cast<int>(state.range(0));
    std::wstring path = DataFile(sections);
    std::string host = HostPathOf(path);
    std::wstring section = L"Section " + std::to_wstring(sections - 1);
    timespec stamp{1000000000, 0};
    timespec settled[2] = {stamp, stamp};
    utimensat(AT_FDCWD, host.c_str(), settled, 0);
    for (auto _ : state) {
        if (changedBeforeEachRead) {
            // Another modification time: the file is read and parsed again.
            state.PauseTiming();
            stamp.tv_sec += 1;
            timespec times[2] = {stamp, stamp};
            utimensat(AT_FDCWD, host.c_str(), times, 0);
            state.ResumeTiming();
        }
        WCHAR value[64];
        DWORD got = GetPrivateProfileStringW(section.c_str(), L"InstallFolder", L"", value, 64, path.c_str());
        if (got == 0) state.SkipWithError("value not found");
    }
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(host));
}

// The memory a read of a large data file takes: the growth of the process's
// peak resident size over the call, against the file's size.
void BM_GetPrivateProfileStringW_Memory(benchmark::State &state) {
    const int sections = static_cast<int>(state.range(0));
    std::wstring path = DataFile(sections);
    std::string host = HostPathOf(path);
    std::wstring section = L"Section " + std::to_wstring(sections - 1);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (auto _ : state) {
        WCHAR value[64];
        if (GetPrivateProfileStringW(section.c_str(), L"InstallFolder", L"", value, 64, path.c_str()) == 0) {
            state.SkipWithError("value not found");
        }
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    double fileBytes = static_cast<double>(std::filesystem::file_size(host));
    state.counters["file_MB"] = fileBytes / 1e6;
    state.counters["peak_growth_MB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024 / 1e6;
    state.counters["growth_per_file_byte"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024 / fileBytes;
    std::remove(host.c_str());
}

void BM_GetPrivateProfileStringW_Parsed(benchmark::State &state) { RunProfileReads(state, true); }
void BM_GetPrivateProfileStringW_Kept(benchmark::State &state) { RunProfileReads(state, false); }
BENCHMARK(BM_GetPrivateProfileStringW_Parsed)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Arg(160000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPrivateProfileStringW_Kept)->Arg(40000)->Unit(benchmark::kMicrosecond);
// About 56 MB: 650,000 sections.
BENCHMARK(BM_GetPrivateProfileStringW_Memory)->Arg(650000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
