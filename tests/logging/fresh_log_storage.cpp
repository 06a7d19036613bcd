// Every test of this program starts with the logging state of a machine on
// which nothing has logged yet, on a fresh log storage for its thread (as a
// thread that has just started has): the loggers, mask values and log files
// that one test made are not the next one's, in whatever order they run and
// however often.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "logging/log_storage.h"
#include "platform/win32.h"
#include "support/layer_paths.h"

namespace {

void ForgetWhatWasLogged() {
    kv::LogStorage::ReleaseThisThread();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks");
    // The files go, the folder (when it is one) stays: tests that change
    // the folder itself put it back.
    const std::filesystem::path folder = kvtest::HostPath(L"C:\\Log Files");
    std::error_code ignored;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ignored))) return;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

class FreshLoggingState : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { ForgetWhatWasLogged(); }
    void OnTestEnd(const testing::TestInfo &) override { kv::LogStorage::ReleaseThisThread(); }
};

const bool g_listening = (testing::UnitTest::GetInstance()->listeners().Append(new FreshLoggingState), true);

}  // namespace
