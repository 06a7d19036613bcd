// The layer's calls that every forwarded call pays on Linux: a registry
// value read, a printer opened and closed, a printer's level-4 information
// and one of its data values. Each also from several threads at once, since
// the spooler calls the dispatcher on any thread.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <thread>

#include "bench/support/bench_machine.h"
#include "platform/kv_handles.h"
#include "platform/win32.h"

namespace {

constexpr const wchar_t *kMaskKey = L"SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks\\";
constexpr const wchar_t *kMaskValue = L"Kovrane V3 Config Dispatcher";

struct Machine {
    kvbench::BenchPrinters printers;
    HKEY maskKey = nullptr;  // kept open for the program's life
    std::string error;
};

Machine &TheMachine() {
    static Machine machine;
    static std::once_flag once;
    std::call_once(once, [] {
        machine.printers = kvbench::InstallBenchPrinters(4, 1);
        if (!machine.printers.error.empty()) {
            machine.error = std::string(machine.printers.error.begin(), machine.printers.error.end());
            return;
        }
        DWORD disposition = 0;
        DWORD status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMaskKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                       &machine.maskKey, &disposition);
        if (status != ERROR_SUCCESS) {
            machine.error = kvbench::ErrorText("RegCreateKeyExW", status);
            return;
        }
        DWORD mask = 0xE0000000u;
        status = RegSetValueExW(machine.maskKey, kMaskValue, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&mask),
                                sizeof(mask));
        if (status != ERROR_SUCCESS) machine.error = kvbench::ErrorText("RegSetValueExW", status);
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

std::wstring PrinterOfThread(const Machine &machine, const benchmark::State &state) {
    return machine.printers.names[static_cast<size_t>(state.thread_index()) % machine.printers.names.size()];
}

// The thread's printer opened for use, as the dispatcher opens one; empty,
// with the benchmark skipped, when it cannot be opened.
kv::unique_hprinter OpenPrinterOfThread(const Machine &machine, benchmark::State &state) {
    std::wstring name = PrinterOfThread(machine, state);
    PRINTER_DEFAULTSW use = {nullptr, nullptr, PRINTER_ACCESS_USE};
    kv::unique_hprinter printer;
    if (!OpenPrinterW(name.data(), printer.put(), &use)) {
        printer.release();
        state.SkipWithError("OpenPrinterW failed");
    }
    return printer;
}

// The read a logger's mask refresh makes.
void BM_RegQueryValueExW(benchmark::State &state) {
    Machine &machine = TheMachine();
    if (!Ready(state, machine)) return;
    kvbench::StoreReadsPerCall reads(state);
    for (auto _ : state) {
        DWORD mask = 0;
        DWORD size = sizeof(mask);
        if (RegQueryValueExW(machine.maskKey, kMaskValue, nullptr, nullptr, reinterpret_cast<LPBYTE>(&mask), &size) !=
            ERROR_SUCCESS) {
            state.SkipWithError("RegQueryValueExW failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenPrinterW(benchmark::State &state) {
    Machine &machine = TheMachine();
    if (!Ready(state, machine)) return;
    kvbench::StoreReadsPerCall reads(state);
    std::wstring name = PrinterOfThread(machine, state);
    PRINTER_DEFAULTSW use = {nullptr, nullptr, PRINTER_ACCESS_USE};
    for (auto _ : state) {
        kv::unique_hprinter printer;
        if (!OpenPrinterW(name.data(), printer.put(), &use)) {
            state.SkipWithError("OpenPrinterW failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GetPrinterW4(benchmark::State &state) {
    Machine &machine = TheMachine();
    if (!Ready(state, machine)) return;
    kvbench::StoreReadsPerCall reads(state);
    kv::unique_hprinter printer = OpenPrinterOfThread(machine, state);
    if (!printer) return;
    alignas(8) BYTE info[1024];
    for (auto _ : state) {
        DWORD needed = 0;
        if (!GetPrinterW(printer.get(), 4, info, sizeof(info), &needed)) {
            state.SkipWithError("GetPrinterW failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GetPrinterDataW(benchmark::State &state) {
    Machine &machine = TheMachine();
    if (!Ready(state, machine)) return;
    kvbench::StoreReadsPerCall reads(state);
    kv::unique_hprinter printer = OpenPrinterOfThread(machine, state);
    if (!printer) return;
    WCHAR value[1024];
    for (auto _ : state) {
        DWORD type = REG_NONE;
        DWORD needed = 0;
        if (GetPrinterDataW(printer.get(), const_cast<LPWSTR>(L"DriverPackage"), &type, reinterpret_cast<LPBYTE>(value),
                            sizeof(value), &needed) != ERROR_SUCCESS) {
            state.SkipWithError("GetPrinterDataW failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Before the first timed row: each row's call on every printer, so that the
// first row does not pay for the store's caches filled and the code brought
// into the CPU's caches.
const kvbench::WarmUp kWarmUp([] {
    Machine &machine = TheMachine();
    if (!machine.error.empty()) return false;
    PRINTER_DEFAULTSW use = {nullptr, nullptr, PRINTER_ACCESS_USE};
    for (int round = 0; round < 100; ++round) {
        DWORD mask = 0;
        DWORD size = sizeof(mask);
        if (RegQueryValueExW(machine.maskKey, kMaskValue, nullptr, nullptr, reinterpret_cast<LPBYTE>(&mask), &size) !=
            ERROR_SUCCESS)
            return false;
        for (std::wstring name : machine.printers.names) {
            kv::unique_hprinter printer;
            if (!OpenPrinterW(name.data(), printer.put(), &use)) return false;
            alignas(8) BYTE info[1024];
            DWORD needed = 0;
            if (!GetPrinterW(printer.get(), 4, info, sizeof(info), &needed)) return false;
            DWORD type = REG_NONE;
            if (GetPrinterDataW(printer.get(), const_cast<LPWSTR>(L"DriverPackage"), &type, info, sizeof(info),
                                &needed) != ERROR_SUCCESS)
                return false;
        }
    }
    return true;
});

// One thread, and as many as the machine has cores: a call whose cost grows
// with the threads waits on a lock.
void OneAndAllCores(benchmark::internal::Benchmark *bench) {
    bench->Threads(1);
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    if (cores > 1) bench->Threads(cores);
}

BENCHMARK(BM_RegQueryValueExW)->Apply(OneAndAllCores)->UseRealTime();
BENCHMARK(BM_OpenPrinterW)->Apply(OneAndAllCores)->UseRealTime();
BENCHMARK(BM_GetPrinterW4)->Apply(OneAndAllCores)->UseRealTime();
BENCHMARK(BM_GetPrinterDataW)->Apply(OneAndAllCores)->UseRealTime();

}  // namespace
