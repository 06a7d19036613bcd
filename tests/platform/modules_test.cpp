// The module loader as only the layer shows it: a module's host path is no
// Windows path of it, an ELF program is no module, and the loader's fault
// point. What a Win32 program observes of the loader (load counts, DllMain,
// GetProcAddress, the Windows errors) is tested in
// tests/portable/modules_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/fault_scope.h"
#include "support/layer_paths.h"
#include "support/machine.h"

namespace {

using kvtest::HostPath;

class Modules : public testing::Test {};

// The module's host path is no Windows path of it: "/tmp/..." is a path
// from the root of drive C, where no such file is.
TEST_F(Modules, AModulesHostPathIsNoWindowsPathOfIt) {
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\Pkg\\Kovrane", nullptr) == ERROR_SUCCESS ||
                  GetLastError() == ERROR_ALREADY_EXISTS,
              true);
    ASSERT_TRUE(kvtest::CopyBinFile(L"kv_probe_module.dll", L"C:\\Pkg\\Kovrane\\Probe.dll"));
    HMODULE byWindowsPath = LoadLibraryW(L"C:\\Pkg\\Kovrane\\Probe.dll");
    ASSERT_NE(byWindowsPath, nullptr) << GetLastError();
    std::string host = HostPath(L"C:\\Pkg\\Kovrane\\Probe.dll");
    std::wstring hostPath(host.begin(), host.end());
    EXPECT_EQ(LoadLibraryW(hostPath.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(byWindowsPath));
}

TEST_F(Modules, AnElfProgramIsNoModuleAndTheFaultPointFailsALoad) {
    // An ELF file that is not a shared object is not a module.
    EXPECT_EQ(LoadLibraryW(kvtest::BinFile(L"kv_process_probe.exe").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));

    kvtest::FaultScope fault(KV_FAULT(LoadLibraryW), ERROR_NOT_ENOUGH_MEMORY, 1, 0);
    EXPECT_EQ(LoadLibraryW(kvtest::BinFile(L"kv_plain_module.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

}  // namespace
