// The dispatcher's event source: the first export call registers it with
// its message file, its records reach the "Application" log, and the sample
// package's message file can be installed in the system folder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/event_log_reader.h"
#include "support/machine.h"
#include "support/wine.h"

namespace {

constexpr const wchar_t *kSourceName = L"Kovrane V3 Config Dispatcher";
constexpr const wchar_t *kSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Kovrane V3 Config Dispatcher";
constexpr const wchar_t *kDispatcherFile = L"Kovrane_V3_Dispatch.dll";
constexpr const wchar_t *kMessageFile = L"Kovrane_EventMessages.dll";

std::wstring SystemFolder() {
    WCHAR folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    return folder;
}

std::wstring InstalledMessageFile() { return SystemFolder() + L"\\" + kMessageFile; }

struct Value {
    LSTATUS status = ERROR_FILE_NOT_FOUND;
    DWORD type = REG_NONE;
    DWORD size = 0;
    BYTE bytes[1024] = {};
};

Value QuerySourceValue(const wchar_t *name) {
    Value value;
    kv::unique_hkey key;
    value.status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_READ, key.put());
    if (value.status != ERROR_SUCCESS) return value;
    value.size = sizeof(value.bytes);
    value.status = RegQueryValueExW(key.get(), name, nullptr, &value.type, value.bytes, &value.size);
    return value;
}

// The dispatcher's logger lives as long as the loaded dispatcher: only a
// load that is the first one of the process makes it anew.
bool DispatcherAlreadyLoaded() { return GetModuleHandleW(kDispatcherFile) != nullptr; }

TEST(DispatcherEventSource, FirstExportCallRegistersTheSourceWithItsMessageFile) {
    // When an earlier test (or the spooler, under Wine) still holds the
    // dispatcher, its logger has made the key already; otherwise the key is
    // removed first, so that this load is seen to create it.
    const bool loadedBefore = DispatcherAlreadyLoaded();
    if (!loadedBefore) {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
        ASSERT_EQ(ERROR_FILE_NOT_FOUND, QuerySourceValue(L"EventMessageFile").status);
    }

    kvtest::LoadedDispatcher dispatcher;
    ASSERT_TRUE(dispatcher.Loaded());
    ASSERT_NE(dispatcher.DevQueryPrintEx, nullptr);
    if (!loadedBefore) {
        // Loading alone makes no logger; the first export call does.
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, QuerySourceValue(L"EventMessageFile").status);
    }
    dispatcher.DevQueryPrintEx(nullptr);

    const std::wstring messageFile = InstalledMessageFile();
    for (const wchar_t *name : {L"EventMessageFile", L"CategoryMessageFile"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
        Value text = QuerySourceValue(name);
        ASSERT_EQ(ERROR_SUCCESS, text.status);
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), text.type);
        ASSERT_EQ((messageFile.size() + 1) * sizeof(WCHAR), text.size);
        EXPECT_EQ(messageFile, std::wstring(reinterpret_cast<const wchar_t *>(text.bytes)));
    }
    const struct {
        const wchar_t *name;
        DWORD value;
    } numbers[] = {{L"TypesSupported", 7}, {L"CategoryCount", 2}};
    for (const auto &row : numbers) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.name)));
        Value number = QuerySourceValue(row.name);
        ASSERT_EQ(ERROR_SUCCESS, number.status);
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), number.type);
        ASSERT_EQ(sizeof(DWORD), number.size);
        DWORD data = 0;
        std::memcpy(&data, number.bytes, sizeof(data));
        EXPECT_EQ(row.value, data);
    }
}

using Event = kvtest::LoggedEvent;

// The Application log's events of `source`, read to the log's end.
std::vector<Event> ApplicationEventsOf(const std::wstring &source) {
    kvtest::EventLogEnd end;
    std::vector<Event> events = kvtest::EventsOf(L"Application", source, &end);
    EXPECT_TRUE(end.opened) << "OpenEventLogW failed with " << end.lastError;
    if (end.opened) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), end.lastError);
    }
    return events;
}

TEST(DispatcherEventSource, PrinterInitializationIsReportedToTheApplicationLog) {
    kvtest::LoadedDispatcher dispatcher;
    ASSERT_TRUE(dispatcher.Loaded());
    auto printerEvent = reinterpret_cast<PFN_DrvPrinterEvent>(
        reinterpret_cast<void *>(GetProcAddress(dispatcher.module, "DrvPrinterEvent")));
    if (printerEvent == nullptr) GTEST_SKIP() << "the dispatcher does not export DrvPrinterEvent yet";
    KVTEST_SKIP_IF_NO_EVENT_LOG();

    kvtest::DriverMachine machine;
    ASSERT_TRUE(machine.InstallDriver()) << "error " << machine.lastError;
    std::wstring printerName = machine.AddTestPrinter(L"Events");
    ASSERT_FALSE(printerName.empty()) << "error " << machine.lastError;
    const std::wstring text =
        L"Info _DrvPrinterEvent: Setting up driver environment due to PRINTER_EVENT_INIITIALIZE. Printer name: " +
        printerName;
    // A spooler that sends the event itself while adding the printer has
    // reported it once already.
    const size_t before = kvtest::CountEventsWithText(ApplicationEventsOf(kSourceName), text);

    printerEvent(printerName.data(), PRINTER_EVENT_INITIALIZE, 0, 0);

    std::vector<Event> events = ApplicationEventsOf(kSourceName);
    EXPECT_EQ(before + 1, kvtest::CountEventsWithText(events, text));
    for (const Event &event : events) {
        if (event.strings.size() != 1 || event.strings[0] != text) continue;
        EXPECT_EQ(0x4FFF0100u, event.eventId);
        EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, event.type);
        EXPECT_EQ(0, event.category);
        EXPECT_EQ(56u, event.dataLength);
    }
}

// The sample package installs the message file where the source's values
// point: the system folder.
TEST(EventMessageFile, InstallsIntoTheSystemFolder) {
    if (GetFileAttributesW(kvtest::BinFile(kMessageFile).c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "no Kovrane_EventMessages.dll beside the test program: it is built for Windows only";
    }
    const std::wstring installed = InstalledMessageFile();
    ASSERT_TRUE(kvtest::CopyBinFile(kMessageFile, installed)) << "CopyFileW failed with " << GetLastError();

    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(installed.c_str()));
    kv::unique_hfile file(CreateFileW(installed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << "CreateFileW failed with " << GetLastError();
    DWORD high = 0;
    const DWORD size = GetFileSize(file.get(), &high);
    EXPECT_NE(INVALID_FILE_SIZE, size);
    EXPECT_GT(size, 0u);
}

}  // namespace
