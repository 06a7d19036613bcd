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

struct Machine {
    kvbench::BenchPrinters printers;
    HMODULE dispatcher = nullptr;
    PFN_DrvDeviceCapabilities forwarded = nullptr;
    // Per package: the module the dispatcher loads for it, taken directly.
    std::vector<HMODULE> packageModules;
    std::vector<PFN_DrvDeviceCapabilities> direct;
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

bool Forward(const Machine &machine, std::wstring &printerName) {
    return machine.forwarded(nullptr, printerName.data(), kDevCap, nullptr, nullptr) != GDI_ERROR;
}

// The same call made by hand: the spooler calls, then the module of the
// printer's package (printer i uses package i % kPackages).
bool CallDirectly(const Machine &machine, size_t printer, std::wstring &printerName) {
    if (!SpoolerCallsOfTheExport(printerName.data())) return false;
    PFN_DrvDeviceCapabilities direct = machine.direct[printer % machine.direct.size()];
    benchmark::DoNotOptimize(direct(nullptr, printerName.data(), kDevCap, nullptr, nullptr));
    return true;
}

// Before the first timed row: every printer forwarded and called directly,
// so that no row pays for a first call (the modules loaded, the store's
// caches and the logger made, the code and data in the CPU's caches).
const kvbench::WarmUp kWarmUp([] {
    Machine &machine = TheMachine();
    if (!machine.error.empty()) return false;
    std::vector<std::wstring> names = machine.printers.names;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!Forward(machine, names[i]) || !CallDirectly(machine, i, names[i])) return false;
    }
    return true;
});

void BM_ForwardedDeviceCapabilities(benchmark::State &state) {
    Machine &machine = TheMachine();
    if (!Ready(state, machine)) return;
    std::wstring name = machine.printers.names[0];
    for (auto _ : state) {
        if (!Forward(machine, name)) {
            state.SkipWithError("the forwarded call failed");
            break;
        }
    }
}

void BM_DirectDeviceCapabilities(benchmark::State &state) {
    Machine &machine = TheMachine();
    if (!Ready(state, machine)) return;
    std::wstring name = machine.printers.names[0];
    for (auto _ : state) {
        if (!CallDirectly(machine, 0, name)) {
            state.SkipWithError("a spooler call failed");
            break;
        }
    }
}

// Each thread walks all 16 printers, starting at its own. Beside the rate:
// the reads per call that went past the store's read caches.
void BM_ForwardedScaling(benchmark::State &state) {
    Machine &machine = TheMachine();
    if (!Ready(state, machine)) return;
    std::vector<std::wstring> names = machine.printers.names;
    size_t next = static_cast<size_t>(state.thread_index()) % names.size();
    kvbench::StoreReadsPerCall reads(state);
    for (auto _ : state) {
        std::wstring &name = names[next];
        next = (next + 1) % names.size();
        if (!Forward(machine, name)) {
            state.SkipWithError("the forwarded call failed");
            break;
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
