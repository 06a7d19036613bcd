// The module loader: one load count per module file, DllMain on the first
// load and the last free, GetProcAddress for the module's own symbols, and
// the Windows errors for missing files, non-modules and refused attaches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/layer_paths.h"
#include "support/machine.h"

namespace {

using kvtest::HostPath;

// A built fixture module, as a Windows path of its copy on the machine.
std::wstring Fixture(const wchar_t *name) { return kvtest::BinFile(name); }
std::string BuiltFile(const wchar_t *name) {
    std::wstring path = kvtest::BinDir() + L"/" + name;
    return std::string(path.begin(), path.end());
}

std::wstring Events(const wchar_t *variable) {
    wchar_t buffer[512] = {};
    DWORD length = GetEnvironmentVariableW(variable, buffer, 512);
    return length < 512 ? std::wstring(buffer, length) : L"<too long>";
}

// Puts a copy of a fixture module on the machine's drive.
void Install(const wchar_t *fixture, const wchar_t *windowsFolder, const wchar_t *windowsName) {
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, windowsFolder, nullptr) == ERROR_SUCCESS ||
                  GetLastError() == ERROR_ALREADY_EXISTS,
              true);
    std::wstring target = std::wstring(windowsFolder) + L"\\" + windowsName;
    std::filesystem::copy_file(BuiltFile(fixture), HostPath(target.c_str()),
                               std::filesystem::copy_options::overwrite_existing);
}

class Modules : public testing::Test {
protected:
    void SetUp() override {
        SetEnvironmentVariableW(L"KV_PROBE_EVENTS", nullptr);
        SetEnvironmentVariableW(L"KV_REFUSING_EVENTS", nullptr);
    }
    void TearDown() override { KvDisarmFaults(); }
};

using ProbeAnswer = int (*)();
using ProbeInstance = HINSTANCE (*)();

TEST_F(Modules, FirstLoadAttachesAndLastFreeDetaches) {
    HMODULE module = LoadLibraryW(Fixture(L"kv_probe_module.dll").c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(Events(L"KV_PROBE_EVENTS"), L"attach;");
    // DllMain got the same handle that LoadLibraryW returned.
    auto instance = reinterpret_cast<ProbeInstance>(reinterpret_cast<void *>(GetProcAddress(module, "ProbeInstance")));
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance(), module);

    // A second load of the same file: the same handle, one more reference,
    // no second attach.
    EXPECT_EQ(LoadLibraryW(Fixture(L"kv_probe_module.dll").c_str()), module);
    EXPECT_EQ(Events(L"KV_PROBE_EVENTS"), L"attach;");
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(Events(L"KV_PROBE_EVENTS"), L"attach;");
    EXPECT_NE(GetModuleHandleW(L"kv_probe_module.dll"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(Events(L"KV_PROBE_EVENTS"), L"attach;detach;");
    EXPECT_EQ(GetModuleHandleW(L"kv_probe_module"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // Freed for good: the handle is no longer a module.
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetProcAddress(module, "ProbeAnswer"), nullptr);

    // Loading again starts afresh.
    module = LoadLibraryW(Fixture(L"kv_probe_module.dll").c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Events(L"KV_PROBE_EVENTS"), L"attach;detach;attach;");
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Modules, OneFileIsOneModuleWhateverItsSpelling) {
    Install(L"kv_probe_module.dll", L"C:\\Pkg\\Kovrane", L"Probe.dll");
    HMODULE byWindowsPath = LoadLibraryW(L"C:\\Pkg\\Kovrane\\Probe.dll");
    ASSERT_NE(byWindowsPath, nullptr) << GetLastError();
    std::string host = HostPath(L"C:\\Pkg\\Kovrane\\Probe.dll");
    std::wstring hostPath(host.begin(), host.end());
    EXPECT_EQ(LoadLibraryW(L"c:\\pkg\\KOVRANE\\\\probe.DLL"), byWindowsPath);
    EXPECT_EQ(LoadLibraryW(L"C:/Pkg/Kovrane/Probe.dll"), byWindowsPath);
    EXPECT_EQ(Events(L"KV_PROBE_EVENTS"), L"attach;");
    // The module's host path is no Windows path of it: "/tmp/..." is a
    // path from the root of drive C, where no such file is.
    EXPECT_EQ(LoadLibraryW(hostPath.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    wchar_t name[MAX_PATH];
    DWORD length = GetModuleFileNameW(byWindowsPath, name, MAX_PATH);
    EXPECT_EQ(std::wstring(name, length), L"C:\\Pkg\\Kovrane\\Probe.dll");
    // Too small a buffer: cut to fit, the size returned, and the error says so.
    EXPECT_EQ(GetModuleFileNameW(byWindowsPath, name, 5), 5u);
    EXPECT_STREQ(name, L"C:\\P");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    for (int i = 0; i < 2; ++i) EXPECT_TRUE(FreeLibrary(byWindowsPath));
    EXPECT_EQ(Events(L"KV_PROBE_EVENTS"), L"attach;");
    EXPECT_TRUE(FreeLibrary(byWindowsPath));
    EXPECT_EQ(Events(L"KV_PROBE_EVENTS"), L"attach;detach;");
}

TEST_F(Modules, BareNamesAreFoundThroughThePath) {
    Install(L"kv_plain_module.dll", L"C:\\Pkg\\Plain", L"PlainModule.dll");
    EXPECT_EQ(LoadLibraryW(L"PlainModule.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetEnvironmentVariableW(L"PATH", path, MAX_PATH), 0u);
    std::wstring extended = std::wstring(path) + L";C:\\Pkg\\Plain\\";
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", extended.c_str()));
    HMODULE module = LoadLibraryW(L"plainmodule");  // ".dll" assumed
    SetEnvironmentVariableW(L"PATH", path);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetModuleHandleW(L"PLAINMODULE.DLL"), module);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Modules, GetProcAddressFindsOnlyTheModulesOwnSymbols) {
    HMODULE probe = LoadLibraryW(Fixture(L"kv_probe_module.dll").c_str());
    HMODULE plain = LoadLibraryW(Fixture(L"kv_plain_module.dll").c_str());
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(probe, plain);
    auto probeAnswer = reinterpret_cast<ProbeAnswer>(reinterpret_cast<void *>(GetProcAddress(probe, "ProbeAnswer")));
    auto plainAnswer = reinterpret_cast<ProbeAnswer>(reinterpret_cast<void *>(GetProcAddress(plain, "ProbeAnswer")));
    ASSERT_NE(probeAnswer, nullptr);
    ASSERT_NE(plainAnswer, nullptr);
    EXPECT_EQ(probeAnswer(), 42);
    EXPECT_EQ(plainAnswer(), 7);

    // Symbols of the modules it depends on (the layer, the C library) are
    // not the module's own.
    for (const char *foreign : {"GetTickCount", "malloc", "NoSuchExport"}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(probe, foreign), nullptr) << foreign;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    // A module without DllMain loads all the same.
    EXPECT_EQ(GetProcAddress(plain, "DllMain"), nullptr);
    EXPECT_TRUE(FreeLibrary(plain));
    EXPECT_TRUE(FreeLibrary(probe));
}

TEST_F(Modules, FailuresCarryTheWindowsErrors) {
    EXPECT_EQ(LoadLibraryW(L"C:\\Pkg\\missing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryW(Fixture(L"no_such_module.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    ASSERT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\Pkg\\Bad", nullptr) == ERROR_SUCCESS ||
                  GetLastError() == ERROR_ALREADY_EXISTS,
              true);
    std::ofstream(HostPath(L"C:\\Pkg\\Bad\\text.dll")) << "this is not a module";
    EXPECT_EQ(LoadLibraryW(L"C:\\Pkg\\Bad\\text.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    // An ELF file that is not a shared object is not a module either.
    EXPECT_EQ(LoadLibraryW(Fixture(L"kv_process_probe.exe").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));

    KvArmFault("LoadLibraryW", ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    EXPECT_EQ(LoadLibraryW(Fixture(L"kv_plain_module.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(Modules, ARefusedAttachFailsTheLoadAfterADetach) {
    EXPECT_EQ(LoadLibraryW(Fixture(L"kv_refusing_module.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(Events(L"KV_REFUSING_EVENTS"), L"attach;detach;");
    EXPECT_EQ(GetModuleHandleW(L"kv_refusing_module.dll"), nullptr);
    // Nothing stays loaded: the next try attaches again.
    EXPECT_EQ(LoadLibraryW(Fixture(L"kv_refusing_module.dll").c_str()), nullptr);
    EXPECT_EQ(Events(L"KV_REFUSING_EVENTS"), L"attach;detach;attach;detach;");
}

// At the process's end a module still loaded is detached (with a non-null
// reserved argument) before its static objects are destroyed.
TEST_F(Modules, ProcessExitDetachesModulesStillLoaded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (LoadLibraryW(Fixture(L"kv_probe_module.dll").c_str()) == nullptr) std::_Exit(3);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "\\[exit-detach\\]\\[statics-gone\\]");
}

TEST_F(Modules, TheProgramIsAModuleToo) {
    HMODULE program = GetModuleHandleW(nullptr);
    EXPECT_NE(program, nullptr);
    wchar_t name[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, name, MAX_PATH);
    ASSERT_GT(length, 0u);
    EXPECT_NE(std::wstring(name, length).find(L"kv_platform_tests"), std::wstring::npos);
}

}  // namespace
