// The module loader as a Win32 program sees it: one load count per module
// file, DllMain on the first load and the last free (and at the process's
// end), GetProcAddress for the module's own exports only, bare names found
// through PATH, and the Windows errors for missing files, non-modules and
// refused attaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "platform/win32.h"
#include "support/machine.h"
#include "support/wine.h"

namespace {

// A built fixture module, as a Windows path of it.
std::wstring Fixture(const wchar_t *name) { return kvtest::BinFile(name); }

std::wstring Events(const wchar_t *variable) {
    wchar_t buffer[512] = {};
    DWORD length = GetEnvironmentVariableW(variable, buffer, 512);
    return length < 512 ? std::wstring(buffer, length) : L"<too long>";
}

void MakeFolder(const wchar_t *folder) {
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder, nullptr) == ERROR_SUCCESS || GetLastError() == ERROR_ALREADY_EXISTS,
              true);
}

// Puts a copy of a fixture module in a folder of the machine.
void Install(const wchar_t *fixture, const wchar_t *windowsFolder, const wchar_t *windowsName) {
    MakeFolder(windowsFolder);
    ASSERT_TRUE(kvtest::CopyBinFile(fixture, std::wstring(windowsFolder) + L"\\" + windowsName)) << GetLastError();
}

class Modules : public testing::Test {
protected:
    void SetUp() override {
        SetEnvironmentVariableW(L"KV_PROBE_EVENTS", nullptr);
        SetEnvironmentVariableW(L"KV_REFUSING_EVENTS", nullptr);
    }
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
    EXPECT_EQ(LoadLibraryW(L"c:\\pkg\\KOVRANE\\\\probe.DLL"), byWindowsPath);
    EXPECT_EQ(LoadLibraryW(L"C:/Pkg/Kovrane/Probe.dll"), byWindowsPath);
    EXPECT_EQ(Events(L"KV_PROBE_EVENTS"), L"attach;");

    wchar_t name[MAX_PATH];
    DWORD length = GetModuleFileNameW(byWindowsPath, name, MAX_PATH);
    EXPECT_EQ(std::wstring(name, length), L"C:\\Pkg\\Kovrane\\Probe.dll");

    for (int i = 0; i < 2; ++i) EXPECT_TRUE(FreeLibrary(byWindowsPath));
    EXPECT_EQ(Events(L"KV_PROBE_EVENTS"), L"attach;");
    EXPECT_TRUE(FreeLibrary(byWindowsPath));
    EXPECT_EQ(Events(L"KV_PROBE_EVENTS"), L"attach;detach;");
}

// Too small a buffer: cut to fit with its terminator, the size returned, and
// the last error says so.
TEST_F(Modules, ModuleFileNameIsCutToFitAndSaysSo) {
    if (kvtest::RunningUnderWine())
        GTEST_SKIP() << "Wine's GetModuleFileNameW cuts a name without its terminator and leaves the last error "
                        "alone, as Windows XP did";
    Install(L"kv_probe_module.dll", L"C:\\Pkg\\Kovrane", L"Probe.dll");
    HMODULE module = LoadLibraryW(L"C:\\Pkg\\Kovrane\\Probe.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    wchar_t name[MAX_PATH];
    std::fill(std::begin(name), std::end(name), L'#');
    EXPECT_EQ(GetModuleFileNameW(module, name, 5), 5u);
    EXPECT_STREQ(name, L"C:\\P");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Modules, BareNamesAreFoundThroughThePath) {
    Install(L"kv_plain_module.dll", L"C:\\Pkg\\Plain", L"PlainModule.dll");
    EXPECT_EQ(LoadLibraryW(L"PlainModule.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    DWORD needed = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    ASSERT_GT(needed, 0u);
    std::wstring path(needed, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), needed));
    std::wstring extended = path + L";C:\\Pkg\\Plain\\";
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", extended.c_str()));
    HMODULE module = LoadLibraryW(L"plainmodule");  // ".dll" assumed
    SetEnvironmentVariableW(L"PATH", path.c_str());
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

    // Symbols of the modules it depends on (the system's, the C library's)
    // are not the module's own.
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

    MakeFolder(L"C:\\Pkg\\Bad");
    {
        kv::unique_hfile text(CreateFileW(L"C:\\Pkg\\Bad\\text.dll", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(text);
        const char content[] = "this is not a module";
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(text.get(), content, sizeof content - 1, &written, nullptr));
    }
    EXPECT_EQ(LoadLibraryW(L"C:\\Pkg\\Bad\\text.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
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
    EXPECT_NE(std::wstring(name, length).find(L"kv_portable_tests"), std::wstring::npos);
}

}  // namespace
