/*
 * Prepares the Windows machine that the benchmarks run against, then warms it up and runs them.
 * WarmUp objects, built during static initialization, only queue their rounds in one shared list;
 * RunOnTemporaryMachine later picks the machine folder, plays the list and starts the benchmark
 * library, in that order. Benchmarks that need printers call InstallBenchPrinters, which goes from
 * driver to package folders to printers, because each step uses what the one before it made. A
 * StoreReadsPerCall object placed in a benchmark adds the store's database reads per iteration to
 * its row.
 */
#include "bench/support/bench_machine.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/kv_handles.h"
#include "platform/kv_layer.h"
#include "platform/src/store.h"

namespace kvbench {

namespace {

constexpr const wchar_t *kDriverName = L"Kovrane Bench Driver";
constexpr const wchar_t *kConfigModule = L"Kovrane_V3_Config.dll";
constexpr const wchar_t *kPackageRoot = L"C:\\Program Files\\Kovrane\\Bench";
// The build of the sample module that the packages hold (beside the program):
// the one that records nothing, so that no call waits on the module's record.
constexpr const char *kPackageModule = KV_BENCH_PACKAGE_MODULE;

// Widens byte by byte, so it is right for ASCII names only; a multi-byte UTF-8 character would
// come out as several wide ones.
std::wstring Widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }

// The folder of the machine that holds copies of the built files: the layer
// takes Windows paths on the machine's drives only.
constexpr const wchar_t *kBuiltFilesFolder = L"C:\\Kovrane Bench Build";

// The returned length bounds the string, so a length of 0 gives an empty result, which the callers
// take to mean that the path has no place on the host.
std::string HostPathOf(const std::wstring &windowsPath) {
    char host[4096] = {};
    return std::string(host, KvHostPath(windowsPath.c_str(), host, sizeof(host)));
}

// The data file only has to exist: the sample module reads nothing from it.
bool WriteDataFile(std::wstring *path, std::wstring *error) {
    std::wstring windowsPath = std::wstring(kBuiltFilesFolder) + L"\\KVBENCH.GPD";
    std::string host = HostPathOf(windowsPath);
    std::error_code ignored;
    if (!host.empty()) std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ignored);
    // The stream is a temporary, closed at the end of this statement, so the existence test below
    // sees the finished file. That test also stands in for the ignored folder error.
    if (!host.empty()) std::ofstream(host) << "*GPDFileName: \"KVBENCH.GPD\"\n";
    if (host.empty() || !std::filesystem::exists(host)) {
        *error = L"the data file could not be written";
        return false;
    }
    *path = windowsPath;
    return true;
}

bool InstallDriver(std::wstring *error) {
    std::wstring dataFile;
    if (!WriteDataFile(&dataFile, error)) return false;
    std::wstring config = BesideProgram("Kovrane_V3_Config.dll");
    // The structure only points at its strings, so config and dataFile have to live until the call
    // returns. The level passed below, 3, must match this structure type.
    DRIVER_INFO_3W info = {};
    info.cVersion = 3;
    info.pName = const_cast<LPWSTR>(kDriverName);
    info.pEnvironment = const_cast<LPWSTR>(L"Windows x64");
    info.pDriverPath = config.data();
    info.pDataFile = dataFile.data();
    info.pConfigFile = config.data();
    if (AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&info), APD_COPY_NEW_FILES)) return true;
    *error = L"AddPrinterDriverExW failed with " + std::to_wstring(GetLastError());
    return false;
}

bool AddPrinter(const std::wstring &name, std::wstring *error) {
    PRINTER_INFO_2W info = {};
    info.pPrinterName = const_cast<LPWSTR>(name.c_str());
    info.pPortName = const_cast<LPWSTR>(L"FILE:");
    info.pDriverName = const_cast<LPWSTR>(kDriverName);
    info.pPrintProcessor = const_cast<LPWSTR>(L"winprint");
    info.pDatatype = const_cast<LPWSTR>(L"RAW");
    info.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    kv::unique_hprinter printer(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
    if (printer) return true;
    *error = L"AddPrinterW failed with " + std::to_wstring(GetLastError());
    return false;
}

bool MakePackage(const std::wstring &folder, std::wstring *error) {
    int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    // A folder that is already there is accepted, so a machine kept from an earlier run can be
    // used again. The function returns its error code directly, hence no GetLastError here.
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) {
        *error = L"SHCreateDirectoryExW failed with " + std::to_wstring(made);
        return false;
    }
    // The built module is a host file, outside the machine's drives.
    char target[4096] = {};
    std::wstring windowsTarget = folder + L"\\" + kConfigModule;
    if (KvHostPath(windowsTarget.c_str(), target, sizeof(target)) == 0) {
        *error = L"the package folder is not on a machine drive";
        return false;
    }
    std::error_code failed;
    // The copy takes the name in kConfigModule, whatever the built file is called, and replaces an
    // older one, so a reused machine gets the current build.
    std::filesystem::copy_file(ProgramFolder() + "/" + kPackageModule, target,
                               std::filesystem::copy_options::overwrite_existing, failed);
    if (!failed) return true;
    *error = L"the sample module could not be copied into " + folder;
    return false;
}

bool SetDriverPackage(const std::wstring &printerName, const std::wstring &folder, std::wstring *error) {
    // Opening with no defaults would grant only the right to print, while writing printer data
    // needs administrative access to the printer.
    PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    kv::unique_hprinter printer;
    if (!OpenPrinterW(const_cast<LPWSTR>(printerName.c_str()), printer.put(), &all)) {
        *error = L"OpenPrinterW failed with " + std::to_wstring(GetLastError());
        return false;
    }
    // The size is in bytes and counts the terminating null that REG_SZ data carries: a folder of
    // 32 characters gives 33 * sizeof(WCHAR).
    DWORD bytes = static_cast<DWORD>((folder.size() + 1) * sizeof(WCHAR));
    DWORD status = SetPrinterDataW(printer.get(), const_cast<LPWSTR>(L"DriverPackage"), REG_SZ,
                                   reinterpret_cast<LPBYTE>(const_cast<wchar_t *>(folder.c_str())), bytes);
    if (status == ERROR_SUCCESS) return true;
    *error = L"SetPrinterDataW failed with " + std::to_wstring(status);
    return false;
}

}  // namespace

// Follows the link to the running executable, so the result does not depend on the working
// directory. If the link can't be read, the result is an empty string.
std::string ProgramFolder() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

// Copies the file onto the machine at first use and leaves an existing copy as it is. Copy errors
// are not reported here: the path is returned either way, and a missing file shows up in the call
// that uses it.
std::wstring BesideProgram(const char *fileName) {
    std::wstring windowsPath = std::wstring(kBuiltFilesFolder) + L"\\" + Widen(fileName);
    std::string host = HostPathOf(windowsPath);
    if (host.empty()) return windowsPath;
    std::error_code ignored;
    if (!std::filesystem::exists(host, ignored)) {
        std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ignored);
        std::filesystem::copy_file(ProgramFolder() + "/" + fileName, host, ignored);
    }
    return windowsPath;
}

// Stops at the first failure and returns what was made so far, with the error text filled in. A
// printer is listed only once its package is set.
BenchPrinters InstallBenchPrinters(int printers, int packages) {
    BenchPrinters made;
    if (!InstallDriver(&made.error)) return made;
    for (int p = 0; p < packages; ++p) {
        std::wstring folder = std::wstring(kPackageRoot) + L"\\" + std::to_wstring(p + 1);
        if (!MakePackage(folder, &made.error)) return made;
        made.packageFolders.push_back(folder);
    }
    for (int i = 0; i < printers; ++i) {
        std::wstring name = L"Bench Printer " + std::to_wstring(i + 1);
        if (!AddPrinter(name, &made.error)) return made;
        // Packages are dealt out in turn, so 5 printers over 2 packages get folders 1, 2, 1, 2, 1.
        // With any printers at all, packages must be at least 1.
        if (!SetDriverPackage(name, made.packageFolders[i % packages], &made.error)) return made;
        made.names.push_back(name);
    }
    return made;
}

std::string ErrorText(const char *step, DWORD error) {
    return std::string(step) + " failed with Windows error " + std::to_string(error);
}

namespace {

std::vector<std::function<bool()>> &WarmUpRounds() {
    // A local static is built on first use, so WarmUp objects in other source files can register
    // whatever order their static initializers run in.
    static std::vector<std::function<bool()>> rounds;
    return rounds;
}

constexpr double kDefaultWarmUpSeconds = 1.0;

double WarmUpSeconds() {
    const char *text = std::getenv("KV_BENCH_WARMUP_SECONDS");
    if (text == nullptr || *text == '\0') return kDefaultWarmUpSeconds;
    char *end = nullptr;
    double seconds = std::strtod(text, &end);
    // The whole text must be a number that is not negative: "2.5" is taken, while "2s" and "-1"
    // fall back to the default. "0" leaves just the one compulsory pass.
    return end != text && *end == '\0' && seconds >= 0 ? seconds : kDefaultWarmUpSeconds;
}

// Every round at least once, then again until the time is over. The first
// round runs on a thread of its own: a process that has had a second thread
// stays one with many threads (the C library then takes its locks and atomic
// steps in malloc and elsewhere, as it does in any spooler process), so the
// one-thread rows are not measured in a single-threaded process that the
// many-threaded rows then compare against.
void WarmUpMachine() {
    if (WarmUpRounds().empty()) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(WarmUpSeconds());
    bool working = true;
    auto oneRound = [&working] {
        // The round is called before the flag is tested, so a failed round does not keep the later
        // ones from running; it only prevents another pass.
        for (const std::function<bool()> &round : WarmUpRounds()) working = round() && working;
    };
    // Joined at once, so passes never overlap and the flag needs no lock.
    std::thread(oneRound).join();
    while (working && std::chrono::steady_clock::now() < end) oneRound();
}

}  // namespace

WarmUp::WarmUp(std::function<bool()> round) { WarmUpRounds().push_back(std::move(round)); }

int RunOnTemporaryMachine(int argc, char **argv) {
    std::string made;
    // A machine named by the caller is used as it is and not deleted at the end, since the folder
    // name stays empty.
    if (std::getenv("KV_MACHINE") == nullptr) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvbench-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs the string's own writable
        // buffer.
        if (char *folder = mkdtemp(pattern.data())) {
            made = folder;
            setenv("KV_MACHINE", folder, 1);
        }
    }
    // A listing runs nothing, so it needs no warm machine.
    bool listing = false;
    // Looked for before Initialize, which removes the flags it recognizes from argv.
    for (int i = 1; i < argc; ++i) {
        std::string_view argument(argv[i]);
        if (argument == "--benchmark_list_tests" || argument == "--benchmark_list_tests=true") listing = true;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!listing) WarmUpMachine();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!made.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    }
    return 0;
}

// Counting starts at construction, so reads made by setup before that point stay out of the
// figure.
StoreReadsPerCall::StoreReadsPerCall(benchmark::State &state) : state_(state), before_(kvp::store::DatabaseReads()) {}

StoreReadsPerCall::~StoreReadsPerCall() {
    // The library adds up the counters of all threads, so a single thread reports. With
    // kAvgIterations, 200 reads over 100 iterations show as 2.
    if (state_.thread_index() != 0) return;
    state_.counters["store_reads_per_call"] = benchmark::Counter(
        static_cast<double>(kvp::store::DatabaseReads() - before_), benchmark::Counter::kAvgIterations);
}

}  // namespace kvbench
