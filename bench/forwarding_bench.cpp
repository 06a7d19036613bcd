// A forwarded call against the same work done by hand.
//
// BM_ForwardedDeviceCapabilities calls DrvDeviceCapabilities through the
// dispatcher's export, loaded as the spooler loads it. BM_DirectDeviceCapabilities
// makes the platform calls that the export must make (the printer's level-4
// information, the "DriverPackage" read) and then calls the configuration
// module's entry point directly: the difference is the dispatcher's own work
// (its logger test, the module path, the table lookup under its lock).
//
// BM_ForwardedScaling forwards the same call from 1 to 16 threads for 16
// printers that share 4 packages; its items per second against one thread's
// is the scaling figure.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_machine.h"
#include "platform/kv_handles.h"
#include "platform/win32.h"

namespace {

constexpr int kPrinters = 16;
constexpr int kPackages = 4;
// A count query: the module answers without filling anything.
constexpr WORD kDevCap = DC_PAPERS;
// The module records every call; its record is emptied this often.
constexpr int kCallsBetweenLogClears = 1024;

using ClearCallLogFn = void(WINAPI *)();

struct Machine {
    kvbench::BenchPrinters printers;
    HMODULE dispatcher = nullptr;
    PFN_DrvDeviceCapabilities forwarded = nullptr;
    // Per package: the module the dispatcher loads for it, taken directly.
    std::vector<HMODULE> packageModules;
    std::vector<PFN_DrvDeviceCapabilities> direct;
    std::vector<ClearCallLogFn> clearCallLog;
    std::string error;
};

Machine &TheMachine() {
    static Machine machine;
    static std::once_flag once;
    std::call_once(once, [] {
        machine.printers = kvbench::InstallBenchPrinters(kPrinters, kPackages);
        if (!machine.printers.error.empty()) {
            machine.error = std::string(machine.printers.error.begin(), machine.printers.error.end());
            return;
        }
        machine.dispatcher = LoadLibraryW(kvbench::BesideProgram("Kovrane_V3_Dispatch.dll").c_str());
        if (machine.dispatcher == nullptr) {
            machine.error = kvbench::ErrorText("LoadLibraryW of the dispatcher", GetLastError());
            return;
        }
        machine.forwarded = reinterpret_cast<PFN_DrvDeviceCapabilities>(
            reinterpret_cast<void *>(GetProcAddress(machine.dispatcher, "DrvDeviceCapabilities")));
        for (const std::wstring &folder : machine.printers.packageFolders) {
            HMODULE module = LoadLibraryW((folder + L"\\Kovrane_V3_Config.dll").c_str());
            if (module == nullptr) {
                machine.error = kvbench::ErrorText("LoadLibraryW of a package's module", GetLastError());
                return;
            }
            machine.packageModules.push_back(module);
            machine.direct.push_back(reinterpret_cast<PFN_DrvDeviceCapabilities>(
                reinterpret_cast<void *>(GetProcAddress(module, "DrvDeviceCapabilities"))));
            machine.clearCallLog.push_back(
                reinterpret_cast<ClearCallLogFn>(reinterpret_cast<void *>(GetProcAddress(module, "KvSampleClearCallLog"))));
        }
    });
    return machine;
}

bool Ready(benchmark::State &state, const Machine &machine) {
    if (!machine.error.empty()) {
        state.SkipWithError(machine.error.c_str());
        return false;
    }
    return true;
}

void ClearCallLogs(const Machine &machine) {
    for (ClearCallLogFn clear : machine.clearCallLog) {
        if (clear != nullptr) clear();
    }
}

// What the export needs from the spooler before it can forward: the level-4
// information by name, then the "DriverPackage" value, each on a printer
// handle of its own, as the dispatcher makes them.
bool SpoolerCallsOfTheExport(LPWSTR printerName) {
    PRINTER_DEFAULTSW use = {nullptr, nullptr, PRINTER_ACCESS_USE};
    {
        kv::unique_hprinter printer;
        if (!OpenPrinterW(printerName, printer.put(), &use)) return false;
        DWORD needed = 0;
        GetPrinterW(printer.get(), 4, nullptr, 0, &needed);
        kv::unique_buffer info = kv::make_buffer(needed);
        if (!GetPrinterW(printer.get(), 4, info.get(), needed, &needed)) return false;
    }
    kv::unique_hprinter printer;
    if (!OpenPrinterW(printerName, printer.put(), &use)) return false;
    std::vector<WCHAR> value(4096 / sizeof(WCHAR) + 1, L'\0');
    DWORD type = REG_NONE;
    DWORD needed = 0;
    return GetPrinterDataW(printer.get(), const_cast<LPWSTR>(L"DriverPackage"), &type,
                           reinterpret_cast<LPBYTE>(value.data()), 4096, &needed) == ERROR_SUCCESS;
}

void BM_ForwardedDeviceCapabilities(benchmark::State &state) {
    Machine &machine = TheMachine();
    if (!Ready(state, machine)) return;
    std::wstring name = machine.printers.names[0];
    int sinceClear = 0;
    for (auto _ : state) {
        DWORD papers = machine.forwarded(nullptr, name.data(), kDevCap, nullptr, nullptr);
        if (papers == GDI_ERROR) {
            state.SkipWithError("the forwarded call failed");
            break;
        }
        if (++sinceClear == kCallsBetweenLogClears) {
            ClearCallLogs(machine);
            sinceClear = 0;
        }
    }
    ClearCallLogs(machine);
}

void BM_DirectDeviceCapabilities(benchmark::State &state) {
    Machine &machine = TheMachine();
    if (!Ready(state, machine)) return;
    std::wstring name = machine.printers.names[0];
    PFN_DrvDeviceCapabilities direct = machine.direct[0];
    int sinceClear = 0;
    for (auto _ : state) {
        if (!SpoolerCallsOfTheExport(name.data())) {
            state.SkipWithError("a spooler call failed");
            break;
        }
        benchmark::DoNotOptimize(direct(nullptr, name.data(), kDevCap, nullptr, nullptr));
        if (++sinceClear == kCallsBetweenLogClears) {
            ClearCallLogs(machine);
            sinceClear = 0;
        }
    }
    ClearCallLogs(machine);
}

// Each thread walks all 16 printers, starting at its own.
void BM_ForwardedScaling(benchmark::State &state) {
    Machine &machine = TheMachine();
    if (!Ready(state, machine)) return;
    std::vector<std::wstring> names = machine.printers.names;
    size_t next = static_cast<size_t>(state.thread_index()) % names.size();
    int sinceClear = 0;
    for (auto _ : state) {
        std::wstring &name = names[next];
        next = (next + 1) % names.size();
        if (machine.forwarded(nullptr, name.data(), kDevCap, nullptr, nullptr) == GDI_ERROR) {
            state.SkipWithError("the forwarded call failed");
            break;
        }
        if (++sinceClear == kCallsBetweenLogClears) {
            ClearCallLogs(machine);
            sinceClear = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ForwardedDeviceCapabilities)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectDeviceCapabilities)->Unit(benchmark::kMicrosecond);

// 1, 2, 4, 8 and 16 threads, and as many threads as this machine has cores
// when that is fewer than 16.
void ScalingThreads(benchmark::internal::Benchmark *bench) {
    for (int threads : {1, 2, 4, 8, 16}) bench->Threads(threads);
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    if (cores > 1 && cores < 16 && cores != 2 && cores != 4 && cores != 8) bench->Threads(cores);
}
BENCHMARK(BM_ForwardedScaling)->Apply(ScalingThreads)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
