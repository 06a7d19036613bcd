// The spooler's printer events and driver upgrades. Unlike the other
// configuration exports these do work of their own before they forward: a
// printer's initialisation and the end of an upgrade set the driver
// environment up, a deletion cleans it up. Set-up comes first because it
// writes the "DriverPackage" printer data through which the printer's
// configuration module is found at all.
#include <memory>
#include <string>

#include "dispatch/config_interface_table.h"
#include "dispatch/dispatcher_logger.h"
#include "dispatch/printer_info.h"
#include "environment/environment_setup.h"
#include "environment/printer_events.h"
#include "logging/event_log_sink.h"
#include "logging/log_message.h"
#include "platform/win32.h"

namespace {

constexpr const wchar_t *kDispatcherSource = L"Kovrane V3 Config Dispatcher";

// Hidden and offline before, neither after: the printer has just come back
// from an upgrade.
constexpr DWORD kUpgradeMark = PRINTER_ATTRIBUTE_HIDDEN | PRINTER_ATTRIBUTE_WORK_OFFLINE;

// The names of the events the spooler defines; null for any other value.
const wchar_t *KnownPrinterEventName(INT driverEvent) {
    switch (driverEvent) {
        case PRINTER_EVENT_CONFIGURATION_CHANGE: return L"PRINTER_EVENT_CONFIGURATION_CHANGE";
        case PRINTER_EVENT_ADD_CONNECTION: return L"PRINTER_EVENT_ADD_CONNECTION";
        case PRINTER_EVENT_DELETE_CONNECTION: return L"PRINTER_EVENT_DELETE_CONNECTION";
        case PRINTER_EVENT_INITIALIZE: return L"PRINTER_EVENT_INITIALIZE";
        case PRINTER_EVENT_DELETE: return L"PRINTER_EVENT_DELETE";
        case PRINTER_EVENT_CACHE_REFRESH: return L"PRINTER_EVENT_CACHE_REFRESH";
        case PRINTER_EVENT_CACHE_DELETE: return L"PRINTER_EVENT_CACHE_DELETE";
        case PRINTER_EVENT_ATTRIBUTES_CHANGED: return L"PRINTER_EVENT_ATTRIBUTES_CHANGED";
        default: return nullptr;
    }
}

// Calls the module's DrvPrinterEvent of the printer whose own name is given,
// with the arguments as the caller received them; FALSE when there is no
// module or it lacks the entry point.
BOOL ForwardPrinterEvent(LPCWSTR ownName, LPWSTR receivedName, INT driverEvent, DWORD flags, LPARAM lParam) {
    ConfigInterface *config = GetConfigInterface(ownName);
    if (config == nullptr || config->DrvPrinterEvent == nullptr) return FALSE;
    return config->DrvPrinterEvent(receivedName, driverEvent, flags, lParam);
}

}  // namespace

BOOL HandlePrinterEvent(LPWSTR pPrinterName, INT DriverEvent, DWORD Flags, LPARAM lParam) {
    EnsureDispatcherLogger();
    std::shared_ptr<kv::Logger> logger = DispatcherLogger();
    kv::FunctionLog log(logger, "_DrvPrinterEvent");
    log.DetailInfo(L"Driver Event: ", PrinterEventNamePiece{DriverEvent});
    kv::RegisterEventLogSource(kDispatcherSource);

    switch (DriverEvent) {
        case PRINTER_EVENT_ADD_CONNECTION:
        case PRINTER_EVENT_INITIALIZE:
        case PRINTER_EVENT_DELETE: {
            if (pPrinterName == nullptr) return FALSE;
            kv::unique_buffer info = QueryPrinterInfo(pPrinterName);
            if (!info) return FALSE;
            LPCWSTR ownName = AsPrinterInfo4(info)->pPrinterName;

            if (DriverEvent == PRINTER_EVENT_INITIALIZE) {
                log.Info(L"Setting up driver environment due to PRINTER_EVENT_INIITIALIZE. Printer name: ", ownName);
                if (!EnvironmentSetup::SetupDriverEnvironment(ownName)) return FALSE;
            } else if (DriverEvent == PRINTER_EVENT_DELETE) {
                log.Info(L"Cleaning up driver environment due to PRINTER_EVENT_DELETE. Printer name: ", ownName);
                // The deletion reaches the module whether or not clean-up worked.
                EnvironmentSetup::CleanupDriverEnvironment(ownName);
            }
            return ForwardPrinterEvent(ownName, pPrinterName, DriverEvent, Flags, lParam);
        }

        case PRINTER_EVENT_ATTRIBUTES_CHANGED: {
            if (pPrinterName == nullptr || lParam == 0) return FALSE;
            const auto *change = reinterpret_cast<const PRINTER_EVENT_ATTRIBUTES_INFO *>(lParam);
            if ((change->dwOldAttributes & kUpgradeMark) != kUpgradeMark ||
                (change->dwNewAttributes & kUpgradeMark) != 0) {
                return FALSE;
            }
            kv::unique_buffer info = QueryPrinterInfo(pPrinterName);
            if (!info) return FALSE;
            LPCWSTR ownName = AsPrinterInfo4(info)->pPrinterName;
            log.Info(
                L"Setting up driver environment due to PRINTER_EVENT_ATTRIBUTES_CHANGED during printer "
                L"upgrade. Printer name: ",
                ownName);
            if (!EnvironmentSetup::SetupDriverEnvironment(ownName)) return FALSE;
            return ForwardPrinterEvent(ownName, pPrinterName, PRINTER_EVENT_ATTRIBUTES_CHANGED, Flags, lParam);
        }

        default: return FALSE;
    }
}

BOOL HandleUpgradePrinter(LPBYTE pDriverUpgradeInfo) {
    EnsureDispatcherLogger();
    if (pDriverUpgradeInfo == nullptr) return FALSE;
    // Both upgrade-information levels begin with the printer's name, so the
    // level is not examined.
    LPWSTR receivedName = reinterpret_cast<const DRIVER_UPGRADE_INFO_1 *>(pDriverUpgradeInfo)->pPrinterName;
    kv::unique_buffer info = QueryPrinterInfo(receivedName);
    if (!info) return FALSE;
    LPCWSTR ownName = AsPrinterInfo4(info)->pPrinterName;

    std::shared_ptr<kv::Logger> logger = DispatcherLogger();
    kv::FunctionLog(logger, "_DrvUpgradePrinter")
        .DetailInfo(L"_DrvUpgradePrinter() Set up driver env. since no Config Interface for printer: ", receivedName);
    if (!EnvironmentSetup::SetupDriverEnvironment(ownName)) return FALSE;

    // The upgrade reaches the module as an initialisation of the printer; the
    // module's own DrvUpgradePrinter is never called.
    return ForwardPrinterEvent(ownName, receivedName, PRINTER_EVENT_INITIALIZE, 0, 0);
}

std::wstring GetPrinterEventName(INT driverEvent) {
    if (const wchar_t *known = KnownPrinterEventName(driverEvent)) return known;
    return L"Unknown Event: " + std::to_wstring(driverEvent);
}

kv::LogMessage &operator<<(kv::LogMessage &message, PrinterEventNamePiece piece) {
    return message << GetPrinterEventName(piece.driverEvent);
}
