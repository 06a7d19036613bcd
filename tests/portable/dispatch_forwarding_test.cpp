// Forwarding: the dispatcher finds the printer's module through the
// printer's own name and calls it with the arguments exactly as received,
// returning the module's result unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "support/driver_fixture.h"

namespace {

using kvtest::DriverMachine;
using kvtest::LoadedDispatcher;
using kvtest::SampleModuleView;

bool HasCall(const std::vector<std::wstring> &calls, const std::wstring &line) {
    return std::find(calls.begin(), calls.end(), line) != calls.end();
}

class DispatchForwarding : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dispatcher.Loaded());
        printerName = machine.AddPrinterWithPackage(L"Label", &folder);
        ASSERT_FALSE(printerName.empty()) << "cannot prepare the printer, error " << machine.lastError;
    }
    // The module the dispatcher loaded for the printer (after a first call).
    std::wstring ModulePath() const { return kvtest::ModulePathIn(folder); }

    LoadedDispatcher dispatcher;
    DriverMachine machine;
    std::wstring printerName;
    std::wstring folder;
};

TEST_F(DispatchForwarding, ConvertDevModeReachesTheModuleOnceThePackageIsSet) {
    std::wstring bare = machine.AddBarePrinter(L"Later");
    ASSERT_FALSE(bare.empty()) << "error " << machine.lastError;
    DEVMODEW devMode = {};
    LONG size = sizeof(devMode);
    EXPECT_EQ(dispatcher.DrvConvertDevMode(bare.data(), nullptr, &devMode, &size, CDM_DRIVER_DEFAULT), FALSE);

    // A lookup without a package caches nothing: once set up, it forwards.
    ASSERT_TRUE(machine.SetDriverPackage(bare, folder));
    size = sizeof(devMode);
    ASSERT_EQ(dispatcher.DrvConvertDevMode(bare.data(), nullptr, &devMode, &size, CDM_DRIVER_DEFAULT), TRUE);
    EXPECT_EQ(size, static_cast<LONG>(sizeof(DEVMODEW)));
    EXPECT_EQ(devMode.dmSize, sizeof(DEVMODEW));
    EXPECT_EQ(std::wstring(devMode.dmDeviceName), bare.substr(0, CCHDEVICENAME - 1));
}

TEST_F(DispatchForwarding, ConvertDevModeFailureOfTheModuleComesBackUnchanged) {
    LONG size = 1;
    DEVMODEW devMode = {};
    SetLastError(0);
    EXPECT_EQ(dispatcher.DrvConvertDevMode(printerName.data(), nullptr, &devMode, &size, CDM_DRIVER_DEFAULT), FALSE);
    EXPECT_EQ(size, static_cast<LONG>(sizeof(DEVMODEW)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(DispatchForwarding, DeviceCapabilitiesAnswersFromTheModule) {
    kv::unique_hprinter printer = kvtest::OpenPrinterForUse(printerName);
    ASSERT_TRUE(printer);
    EXPECT_EQ(dispatcher.DrvDeviceCapabilities(printer.get(), printerName.data(), DC_PAPERNAMES, nullptr, nullptr), 3u);
    std::vector<WCHAR> names(3 * 64, L'x');
    ASSERT_EQ(dispatcher.DrvDeviceCapabilities(printer.get(), printerName.data(), DC_PAPERNAMES, names.data(), nullptr),
              3u);
    EXPECT_EQ(std::wstring(&names[0]), L"Label 4x6");
    EXPECT_EQ(std::wstring(&names[64]), L"Label 4x4");
    EXPECT_EQ(std::wstring(&names[128]), L"Label 2x1");

    LONG resolutions[4] = {};
    ASSERT_EQ(
        dispatcher.DrvDeviceCapabilities(printer.get(), printerName.data(), DC_ENUMRESOLUTIONS, resolutions, nullptr),
        2u);
    EXPECT_EQ(resolutions[0], 203);
    EXPECT_EQ(resolutions[3], 300);

    POINT sizes[3] = {};
    ASSERT_EQ(dispatcher.DrvDeviceCapabilities(printer.get(), printerName.data(), DC_PAPERSIZE, sizes, nullptr), 3u);
    EXPECT_EQ(sizes[0].x, 1016);
    EXPECT_EQ(sizes[0].y, 1524);
}

// The module's own GDI_ERROR is passed on like any other answer.
TEST_F(DispatchForwarding, DeviceCapabilitiesUnsupportedByModuleIsItsOwnAnswer) {
    EXPECT_EQ(dispatcher.DrvDeviceCapabilities(nullptr, printerName.data(), DC_BINS, nullptr, nullptr), GDI_ERROR);
    SampleModuleView sample(ModulePath());
    ASSERT_TRUE(sample.module);
    std::wstring expected = L"DrvDeviceCapabilities|" + printerName + L"|iDevCap=" + std::to_wstring(DC_BINS) +
                            L" count";
    EXPECT_TRUE(HasCall(sample.Calls(), expected));
}

TEST_F(DispatchForwarding, DocumentEventResultIsTheModulesResult) {
    kv::unique_hprinter printer = kvtest::OpenPrinterForUse(printerName);
    ASSERT_TRUE(printer);
    EXPECT_EQ(dispatcher.DrvDocumentEvent(printer.get(), nullptr, DOCUMENTEVENT_STARTDOC, 0, nullptr, 0, nullptr),
              DOCUMENTEVENT_SUCCESS);
    EXPECT_EQ(dispatcher.DrvDocumentEvent(printer.get(), nullptr, DOCUMENTEVENT_ESCAPE, 0, nullptr, 0, nullptr),
              DOCUMENTEVENT_UNSUPPORTED);
    SampleModuleView sample(ModulePath());
    std::vector<std::wstring> calls = sample.Calls();
    EXPECT_TRUE(HasCall(calls, L"DrvDocumentEvent|(null)|iEsc=5 cbIn=0"));
    EXPECT_TRUE(HasCall(calls, L"DrvDocumentEvent|(null)|iEsc=11 cbIn=0"));
}

TEST_F(DispatchForwarding, DocumentPropertySheetsWithoutSheetsGiveTheDevModeSize) {
    kv::unique_hprinter printer = kvtest::OpenPrinterForUse(printerName);
    ASSERT_TRUE(printer);
    DOCUMENTPROPERTYHEADER header = {};
    header.cbSize = sizeof(header);
    header.hPrinter = printer.get();
    header.pszPrinterName = printerName.data();
    header.fMode = 0;
    EXPECT_EQ(dispatcher.DrvDocumentPropertySheets(nullptr, reinterpret_cast<LPARAM>(&header)),
              static_cast<LONG>(sizeof(DEVMODEW)));
    EXPECT_EQ(header.cbOut, sizeof(DEVMODEW));

    DEVMODEW out = {};
    header.pdmOut = &out;
    header.fMode = DM_OUT_BUFFER;
    header.cbOut = 0;
    EXPECT_EQ(dispatcher.DrvDocumentPropertySheets(nullptr, reinterpret_cast<LPARAM>(&header)), CPSUI_OK);
    EXPECT_EQ(out.dmSize, sizeof(DEVMODEW));
    EXPECT_EQ(std::wstring(out.dmFormName), L"Label 4x6");
}

TEST_F(DispatchForwarding, PropertySheetsFindThePrinterThroughLParamInit) {
    kv::unique_hprinter printer = kvtest::OpenPrinterForUse(printerName);
    ASSERT_TRUE(printer);
    DEVICEPROPERTYHEADER device = {};
    device.cbSize = sizeof(device);
    device.hPrinter = printer.get();
    device.pszPrinterName = printerName.data();
    PROPSHEETUI_INFO sheets = {};
    sheets.cbSize = sizeof(sheets);
    sheets.Reason = PROPSHEETUI_REASON_INIT;
    sheets.lParamInit = reinterpret_cast<LPARAM>(&device);
    EXPECT_EQ(dispatcher.DrvDevicePropertySheets(&sheets, reinterpret_cast<LPARAM>(&device)), CPSUI_OK);

    DOCUMENTPROPERTYHEADER document = {};
    document.cbSize = sizeof(document);
    document.hPrinter = printer.get();
    document.pszPrinterName = printerName.data();
    sheets.lParamInit = reinterpret_cast<LPARAM>(&document);
    EXPECT_EQ(dispatcher.DrvDocumentPropertySheets(&sheets, 0), CPSUI_OK);

    SampleModuleView sample(ModulePath());
    std::vector<std::wstring> calls = sample.Calls();
    EXPECT_TRUE(HasCall(calls, L"DrvDevicePropertySheets|" + printerName + L"|Reason=0"));
    EXPECT_TRUE(HasCall(calls, L"DrvDocumentPropertySheets|" + printerName + L"|fMode=0 Reason=0"));
}

// The module is found through the printer's own name, but it hears the
// name the caller used.
TEST_F(DispatchForwarding, ModuleIsCalledWithTheNameAsReceived) {
    std::wstring otherCase = printerName;
    std::transform(otherCase.begin(), otherCase.end(), otherCase.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    ASSERT_NE(otherCase, printerName);
    ASSERT_TRUE(kvtest::OpenPrinterForUse(otherCase)) << "printer names are case-insensitive";

    DEVMODEW devMode = {};
    LONG size = sizeof(devMode);
    ASSERT_EQ(dispatcher.DrvConvertDevMode(otherCase.data(), nullptr, &devMode, &size, CDM_DRIVER_DEFAULT), TRUE);
    EXPECT_EQ(std::wstring(devMode.dmDeviceName), otherCase.substr(0, CCHDEVICENAME - 1));

    SampleModuleView sample(ModulePath());
    std::wstring line = L"DrvConvertDevMode|" + otherCase + L"|fMode=4 cb=" + std::to_wstring(sizeof(DEVMODEW));
    EXPECT_TRUE(HasCall(sample.Calls(), line));
}

TEST_F(DispatchForwarding, ConnectionNameReachesTheModuleUnchanged) {
    std::wstring connection = kvtest::ConnectionNameOf(printerName);
    ASSERT_FALSE(connection.empty());
    if (!kvtest::OpenPrinterForUse(connection)) GTEST_SKIP() << "the spooler does not open connection names here";

    DEVMODEW devMode = {};
    LONG size = sizeof(devMode);
    ASSERT_EQ(dispatcher.DrvConvertDevMode(connection.data(), nullptr, &devMode, &size, CDM_DRIVER_DEFAULT), TRUE);
    SampleModuleView sample(ModulePath());
    std::wstring line = L"DrvConvertDevMode|" + connection + L"|fMode=4 cb=" + std::to_wstring(sizeof(DEVMODEW));
    EXPECT_TRUE(HasCall(sample.Calls(), line));
}

TEST_F(DispatchForwarding, DevQueryPrintExLoadsNoModule) {
    EXPECT_EQ(dispatcher.DevQueryPrintEx(nullptr), TRUE);
    EXPECT_EQ(GetModuleHandleW(ModulePath().c_str()), nullptr);
}

}  // namespace
