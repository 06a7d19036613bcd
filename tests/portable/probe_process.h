// The second process of the portable suite's tests of what processes share:
// the probe program (fixtures/portable_probe.cpp), copied into the machine
// and started as one of its programs, and the files it signals by.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "support/machine.h"

namespace probetest {

inline constexpr const wchar_t *kFolder = L"C:\\Kovrane Shared";
inline constexpr const wchar_t *kProbeName = L"kv_portable_probe.exe";
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A probe process starts within this, under Wine too.
inline constexpr DWORD kStartMilliseconds = 60000;

// Names that no earlier test of this process or any other process used.
inline std::wstring Unique(const std::wstring &stem) {
    static int counter = 0;
    return stem + L" " + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

inline bool Exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline std::string ReadAll(const std::wstring &path) {
    std::string bytes;
    kv::unique_hfile file(
        CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return bytes;
    char chunk[65536];
    DWORD read = 0;
    while (ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
    return bytes;
}

inline void WriteAll(const std::wstring &path, const std::string &bytes) {
    kv::unique_hfile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

// Starts a program by its command line; the process's handle (empty, with
// the last error set, when it did not start).
inline kv::unique_hfile StartProgram(std::wstring commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &information))
        return kv::unique_hfile();
    CloseHandle(information.hThread);
    return kv::unique_hfile(information.hProcess);
}

inline std::wstring Hex(DWORD value) {
    wchar_t text[16];
    swprintf(text, 16, L"%lx", static_cast<unsigned long>(value));
    return text;
}

// The probe, copied into the machine, started as a program of it.
class ProbeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW(kFolder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        probe = std::wstring(kFolder) + L"\\" + kProbeName;
        if (!Exists(probe)) {
            ASSERT_TRUE(kvtest::CopyBinFile(kProbeName, probe)) << GetLastError();
        }
    }

    // A started probe; its handle is closed with the test.
    struct Probe {
        kv::unique_hfile process;
        std::wstring signal;
    };

    Probe Start(const std::wstring &arguments, const std::wstring &signal = std::wstring()) {
        Probe started;
        started.signal = signal;
        started.process = StartProgram(L"\"" + probe + L"\" " + arguments);
        EXPECT_TRUE(started.process) << GetLastError();
        return started;
    }

    // Waits until the probe holds what it was asked to; false (and the
    // probe's error in the failure) when it could not.
    bool Holding(const Probe &started) {
        for (DWORD waited = 0; waited < kStartMilliseconds; waited += 10) {
            if (Exists(started.signal + L".ready")) return true;
            if (Exists(started.signal + L".error")) {
                ADD_FAILURE() << "the probe failed with " << ReadAll(started.signal + L".error");
                return false;
            }
            if (started.process && WaitForSingleObject(started.process.get(), 0) == WAIT_OBJECT_0) break;
            Sleep(10);
        }
        ADD_FAILURE() << "the probe never held what it was asked to";
        return false;
    }

    // Lets the probe go and waits for its end; its exit code.
    DWORD Finish(Probe &started) {
        if (!started.signal.empty()) WriteAll(started.signal + L".go", "go");
        if (!started.process) return 0xFFFFFFFFu;
        EXPECT_EQ(WaitForSingleObject(started.process.get(), kStartMilliseconds), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD code = 0xFFFFFFFFu;
        GetExitCodeProcess(started.process.get(), &code);
        return code;
    }

    std::wstring File(const std::wstring &stem) { return std::wstring(kFolder) + L"\\" + Unique(stem) + L".dat"; }
    std::wstring Signal() { return std::wstring(kFolder) + L"\\" + Unique(L"signal"); }
    static std::wstring Quoted(const std::wstring &text) { return L"\"" + text + L"\""; }

    std::wstring probe;
};

}  // namespace probetest
