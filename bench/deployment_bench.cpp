// Deployment of a package's files against a cabinet tool.
//
// At start (once, untimed) two MSZIP cabinets of 500 files each, 100 MB in
// all, are made with gcab from generated content (words from a small
// vocabulary with a fixed seed, so it compresses about as text does) and
// put into the printer-driver directory's "\3" folder with the four single
// files a package brings. Each iteration then deploys into a fresh install
// folder: CopyFilesToInstallLocation on one side, "cabextract -d" on the
// same two cabinets on the other, both timed by hand around the work alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_machine.h"
#include "dispatch/dispatcher_logger.h"
#include "environment/file_deployment.h"
#include "environment/setup_information.h"
#include "environment/target_driver_directories.h"
#include "platform/kv_layer.h"
#include "platform/win32.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFilesPerCabinet = 500;
constexpr size_t kBytesPerCabinet = 50u * 1000u * 1000u;
constexpr const wchar_t *kBaseCab = L"BenchBase.cab";
constexpr const wchar_t *kDriverCab = L"BenchDriver.cab";
constexpr const wchar_t *kInstallRoot = L"C:\\Program Files\\Kovrane\\BenchInstall";

std::string Narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

std::string HostPath(const std::wstring &windowsPath) {
    char buffer[4096] = {};
    DWORD length = KvHostPath(windowsPath.c_str(), buffer, sizeof(buffer));
    return std::string(buffer, length);
}

// Runs a program and waits for it; its exit code, or -1.
int Run(const std::vector<std::string> &arguments) {
    std::vector<char *> argv;
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Text-like content: words of a small vocabulary, lines of varying length.
void WriteGeneratedFile(const fs::path &path, size_t bytes, std::mt19937 &random) {
    static const char *const kWords[] = {"label",    "printer", "driver",  "package", "stock",   "4x6",
                                         "shipping", "cabinet", "install", "folder",  "default", "setting",
                                         "media",    "width",   "height",  "dpi",     "203",     "300",
                                         "thermal",  "ribbon",  "gap",     "mark"};
    std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> lineWords(3, 14);
    std::string text;
    text.reserve(bytes + 64);
    while (text.size() < bytes) {
        int count = lineWords(random);
        for (int i = 0; i < count; ++i) {
            text += kWords[word(random)];
            text += i + 1 < count ? ' ' : '\n';
        }
        text += std::to_string(random() % 100000);
        text += '\n';
    }
    text.resize(bytes);
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

struct Package {
    std::string scratch;                // host folder of the generated files
    std::string driverDirectory;        // host path of the driver directory's "\3"
    std::vector<std::string> cabinets;  // host paths of the two cabinets
    DriverSetupInformation setupInfo;
    std::string error;
    int deployments = 0;
};

// Makes one cabinet of generated files (gcab -n stores bare names).
bool MakeCabinet(const std::string &scratch, const std::string &cabinet, int index, std::mt19937 &random,
                 std::string *error) {
    fs::path folder = fs::path(scratch) / ("cab" + std::to_string(index));
    fs::create_directories(folder);
    // Each file takes between half and one and a half of what is left per
    // file still to come; the last takes the rest, so the sizes add up.
    std::uniform_real_distribution<double> share(0.5, 1.5);
    std::vector<std::string> command = {"gcab", "-c", "-z", "-n", cabinet};
    size_t written = 0;
    for (int i = 0; i < kFilesPerCabinet; ++i) {
        size_t left = kBytesPerCabinet - written;
        size_t bytes = i + 1 < kFilesPerCabinet
                           ? static_cast<size_t>(share(random) * static_cast<double>(left / (kFilesPerCabinet - i)))
                           : left;
        fs::path file = folder / ("file" + std::to_string(index) + "_" + std::to_string(i) + ".dat");
        WriteGeneratedFile(file, bytes, random);
        written += bytes;
        command.push_back(file.string());
    }
    if (Run(command) != 0) {
        *error = "gcab could not make " + cabinet;
        return false;
    }
    return true;
}

Package &ThePackage() {
    static Package package;
    static std::once_flag once;
    std::call_once(once, [] {
        char root[4096] = {};
        DWORD length = KvMachineRoot(root, sizeof(root));
        package.scratch = std::string(root, length) + "/bench-scratch";
        WCHAR directory[MAX_PATH] = {};
        DWORD needed = 0;
        if (!GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(directory), sizeof(directory),
                                        &needed)) {
            package.error = kvbench::ErrorText("GetPrinterDriverDirectoryW", GetLastError());
            return;
        }
        package.driverDirectory = HostPath(std::wstring(directory) + L"\\3");
        if (package.driverDirectory.empty()) {
            package.error = "the driver directory is not on a machine drive";
            return;
        }
        fs::create_directories(package.driverDirectory);
        std::mt19937 random(20240117u);
        for (const wchar_t *cabinet : {kBaseCab, kDriverCab}) {
            std::string path = package.driverDirectory + "/" + Narrow(cabinet);
            if (!MakeCabinet(package.scratch, path, static_cast<int>(package.cabinets.size()), random, &package.error))
                return;
            package.cabinets.push_back(path);
        }
        fs::remove_all(package.scratch);
        // The four single files: small, as a package's are.
        for (const char *name : {"BenchBase.ddz", "BenchDriver.ddz", "Bench_ENU.chm", "Bench_ENU.sds"}) {
            WriteGeneratedFile(fs::path(package.driverDirectory) / name, 16 * 1024, random);
        }
        DriverSetupInformation &info = package.setupInfo;
        wcscpy(info.BaseCab, kBaseCab);
        wcscpy(info.DriverCab, kDriverCab);
        wcscpy(info.BaseDdz, L"BenchBase.ddz");
        wcscpy(info.DriverDdz, L"BenchDriver.ddz");
        wcscpy(info.DriverHelp, L"Bench_ENU.chm");
        wcscpy(info.DriverSettings, L"Bench_ENU.sds");
    });
    return package;
}

// A fresh install folder, as a Windows path and its host folder.
std::wstring FreshInstallFolder(Package &package) {
    std::wstring folder = std::wstring(kInstallRoot) + L"\\" + std::to_wstring(++package.deployments);
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    return folder;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each deploys the two cabinets into a fresh install folder, then removes
// it: the seconds of the deployment alone, or a negative figure on failure.
double TimedDeployment(Package &package, const std::shared_ptr<kv::Logger> &logger) {
    TargetDriverDirectories directories;
    std::wstring folder = FreshInstallFolder(package);
    wcscpy(directories.InstallFolder, folder.c_str());
    auto start = std::chrono::steady_clock::now();
    bool deployed = CopyFilesToInstallLocation(directories, package.setupInfo, logger);
    double seconds = SecondsSince(start);
    fs::remove_all(HostPath(folder));
    return deployed ? seconds : -1;
}

double TimedCabextract(Package &package) {
    std::string folder = HostPath(FreshInstallFolder(package));
    std::vector<std::string> command = {"cabextract", "-q", "-d", folder};
    command.insert(command.end(), package.cabinets.begin(), package.cabinets.end());
    auto start = std::chrono::steady_clock::now();
    int exitCode = Run(command);
    double seconds = SecondsSince(start);
    fs::remove_all(folder);
    return exitCode == 0 ? seconds : -1;
}

// One deployment of each side, untimed, before the first timed row: the
// cabinets are read into the page cache and the first deployment's costs
// (libraries loaded, the logger made, the first folders) fall on neither row.
const kvbench::WarmUp kWarmUp([] {
    Package &package = ThePackage();
    if (!package.error.empty()) return false;
    return TimedDeployment(package, DispatcherLogger()) >= 0 && TimedCabextract(package) >= 0;
});

void BM_CopyFilesToInstallLocation(benchmark::State &state) {
    Package &package = ThePackage();
    if (!package.error.empty()) {
        state.SkipWithError(package.error.c_str());
        return;
    }
    std::shared_ptr<kv::Logger> logger = DispatcherLogger();
    for (auto _ : state) {
        double seconds = TimedDeployment(package, logger);
        if (seconds < 0) {
            state.SkipWithError("CopyFilesToInstallLocation failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kBytesPerCabinet));
}

void BM_CabextractSameCabinets(benchmark::State &state) {
    Package &package = ThePackage();
    if (!package.error.empty()) {
        state.SkipWithError(package.error.c_str());
        return;
    }
    for (auto _ : state) {
        double seconds = TimedCabextract(package);
        if (seconds < 0) {
            state.SkipWithError("cabextract failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kBytesPerCabinet));
}

BENCHMARK(BM_CopyFilesToInstallLocation)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CabextractSameCabinets)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
