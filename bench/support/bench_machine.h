// What the benchmark programs share: a temporary machine of their own, the
// folder of the built modules, and a driver with printers whose packages
// hold the sample configuration module.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace benchmark {
class State;
}

namespace kvbench {

// The folder the running program lies in (the built modules lie beside it).
std::string ProgramFolder();
// A built file beside the program, as the Windows path of its copy on the
// machine (made on first use): the layer takes paths on the machine only.
std::wstring BesideProgram(const char *fileName);

// A driver whose configuration file is the sample module (its
// DrvPrinterEvent answers TRUE, so adding a printer runs no set-up), and
// printers that share `packages` package folders under
// "C:\Program Files\Kovrane\Bench\<n>", each holding a copy of the sample
// module built to record nothing, and named in the printer's "DriverPackage"
// data.
struct BenchPrinters {
    std::vector<std::wstring> names;
    std::vector<std::wstring> packageFolders;
    std::wstring error;  // what failed, empty on success
};
BenchPrinters InstallBenchPrinters(int printers, int packages);

// The text of a Windows error, for the message of a skipped benchmark.
std::string ErrorText(const char *step, DWORD error);

// Work a program does before its first timed row, so that the first row does
// not pay alone for what first calls cost (the machine's set-up, modules
// loaded, the store's caches filled, code and data brought into the CPU's
// caches) and every ratio of two rows holds within one run. A program
// defines one at namespace scope; `round` does one pass of its rows' work and
// answers false when that work fails (the rows then report why). The rounds
// repeat for the warm-up time: KV_BENCH_WARMUP_SECONDS, 1 s when unset.
class WarmUp {
public:
    explicit WarmUp(std::function<bool()> round);
};

// Beside a row's rate, the counter "store_reads_per_call": the reads per
// call that went past the store's read caches to the database, counted from
// its making to its end. The threads of a row start and end together, so the
// first thread's count holds all theirs, and only that thread sets it. A hot
// call that scales reads nothing: a count above zero is a write somewhere
// that emptied the caches, or a cache that does not hold.
class StoreReadsPerCall {
public:
    explicit StoreReadsPerCall(benchmark::State &state);
    ~StoreReadsPerCall();
    StoreReadsPerCall(const StoreReadsPerCall &) = delete;
    StoreReadsPerCall &operator=(const StoreReadsPerCall &) = delete;

private:
    benchmark::State &state_;
    const int64_t before_;
};

// Runs the registered benchmarks on a fresh temporary machine (KV_MACHINE),
// unless KV_MACHINE names one already, after the program's warm-up; the
// temporary machine is removed at the end.
int RunOnTemporaryMachine(int argc, char **argv);

}  // namespace kvbench
