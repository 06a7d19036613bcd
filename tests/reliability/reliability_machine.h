// What the reliability tests share: drivers of the sample package whose
// configuration file is the sample module (so that adding a printer runs no
// set-up of its own), printers of those drivers, the dispatcher loaded the way
// the spooler loads it, and a reader that follows the Application log.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/kv_layer.h"
#include "platform/win32.h"
#include "support/driver_fixture.h"
#include "support/event_log_reader.h"
#include "support/layer_paths.h"
#include "support/machine.h"
#include "support/sample_driver.h"

namespace reliability {

inline constexpr const wchar_t *kDispatcherSource = L"Kovrane V3 Config Dispatcher";

using kvtest::Narrow;
using kvtest::OpenPrinterForAll;

// The host path of a Windows path of the machine; empty when it has none.
inline std::filesystem::path HostPath(const std::wstring &windowsPath) { return kvtest::HostPath(windowsPath); }

inline std::filesystem::path MachineRoot() { return kvtest::MachineRoot(); }

using kvtest::DriverDirectory;
using kvtest::kEnvironment;
using kvtest::PrinterText;
using kvtest::SampleDriver;
using kvtest::Widen;
using Dispatcher = kvtest::SampleDispatcher;

// One event of the Application log, taken apart.
struct Event {
    DWORD recordNumber = 0;
    DWORD processId = 0;
    std::wstring source;
    std::vector<std::wstring> strings;
};

// Follows the Application log: each call gives the events written since the
// previous one. It holds one event-log handle for its whole life.
class EventFollower {
public:
    EventFollower() : log_(OpenEventLogW(nullptr, L"Application")) {}
    bool Open() const { return static_cast<bool>(log_); }

    std::vector<Event> Next(const std::wstring &source = kDispatcherSource) {
        std::vector<Event> events;
        for (kvtest::LoggedEvent &logged : kvtest::ReadEventsOf(log_.get(), source)) {
            Event event;
            event.recordNumber = logged.recordNumber;
            event.source = std::move(logged.source);
            event.strings = std::move(logged.strings);
            DWORD thread = 0;
            KvEventOrigin(L"Application", event.recordNumber, &event.processId, &thread);
            events.push_back(std::move(event));
        }
        return events;
    }

    // Only the texts.
    std::vector<std::wstring> NextTexts(const std::wstring &source = kDispatcherSource) {
        std::vector<std::wstring> texts;
        for (Event &event : Next(source))
            for (std::wstring &text : event.strings) texts.push_back(std::move(text));
        return texts;
    }

private:
    kv::unique_event_log log_;
};

}  // namespace reliability
