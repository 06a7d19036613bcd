// Each forwarding export's own failure value, reached through the exports
// as the spooler calls them: bad arguments, unknown printers, printers
// without a package, and the answer that needs no module at all.
#include <gtest/gtest.h>

#include "support/driver_fixture.h"

namespace {

using kvtest::LoadedDispatcher;

class DispatchFailureValues : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dispatcher.Loaded()) << "cannot load the dispatcher"; }
    LoadedDispatcher dispatcher;
};

TEST_F(DispatchFailureValues, DevQueryPrintExAnswersTrueForAnything) {
    EXPECT_EQ(dispatcher.DevQueryPrintEx(nullptr), TRUE);
    DEVQUERYPRINT_INFO info = {};
    info.cbSize = sizeof(info);
    info.Level = 1;
    EXPECT_EQ(dispatcher.DevQueryPrintEx(&info), TRUE);
}

TEST_F(DispatchFailureValues, DocumentEventWithoutPrinterHandleFails) {
    EXPECT_EQ(dispatcher.DrvDocumentEvent(nullptr, nullptr, DOCUMENTEVENT_STARTDOC, 0, nullptr, 0, nullptr),
              DOCUMENTEVENT_FAILURE);
    EXPECT_EQ(
        dispatcher.DrvDocumentEvent(INVALID_HANDLE_VALUE, nullptr, DOCUMENTEVENT_STARTDOC, 0, nullptr, 0, nullptr),
        DOCUMENTEVENT_FAILURE);
}

TEST_F(DispatchFailureValues, NameExportsFailWithoutOrWithUnknownName) {
    LONG needed = 0;
    EXPECT_EQ(dispatcher.DrvConvertDevMode(nullptr, nullptr, nullptr, &needed, CDM_DRIVER_DEFAULT), FALSE);
    EXPECT_EQ(dispatcher.DrvDeviceCapabilities(nullptr, nullptr, DC_PAPERS, nullptr, nullptr), GDI_ERROR);

    std::wstring unknown = L"KvTest no such printer " + kvtest::CurrentTestTag();
    EXPECT_EQ(dispatcher.DrvConvertDevMode(unknown.data(), nullptr, nullptr, &needed, CDM_DRIVER_DEFAULT), FALSE);
    EXPECT_EQ(dispatcher.DrvDeviceCapabilities(nullptr, unknown.data(), DC_PAPERS, nullptr, nullptr), GDI_ERROR);
}

TEST_F(DispatchFailureValues, DevicePropertySheetsNeedAHeader) {
    EXPECT_EQ(dispatcher.DrvDevicePropertySheets(nullptr, 0), -1);

    PROPSHEETUI_INFO sheets = {};
    sheets.cbSize = sizeof(sheets);
    sheets.lParamInit = 0;
    EXPECT_EQ(dispatcher.DrvDevicePropertySheets(&sheets, 0), -1);

    DEVICEPROPERTYHEADER header = {};
    header.cbSize = sizeof(header);
    header.hPrinter = nullptr;
    sheets.lParamInit = reinterpret_cast<LPARAM>(&header);
    EXPECT_EQ(dispatcher.DrvDevicePropertySheets(&sheets, 0), -1);
}

TEST_F(DispatchFailureValues, DocumentPropertySheetsWithoutHeaderAnswerZero) {
    EXPECT_EQ(dispatcher.DrvDocumentPropertySheets(nullptr, 0), 0);

    PROPSHEETUI_INFO sheets = {};
    sheets.cbSize = sizeof(sheets);
    EXPECT_EQ(dispatcher.DrvDocumentPropertySheets(&sheets, 0), 0);
}

TEST_F(DispatchFailureValues, DocumentPropertySheetsWithInvalidPrinterHandleFail) {
    DOCUMENTPROPERTYHEADER header = {};
    header.cbSize = sizeof(header);
    header.hPrinter = INVALID_HANDLE_VALUE;
    EXPECT_EQ(dispatcher.DrvDocumentPropertySheets(nullptr, reinterpret_cast<LPARAM>(&header)), -1);

    PROPSHEETUI_INFO sheets = {};
    sheets.cbSize = sizeof(sheets);
    sheets.lParamInit = reinterpret_cast<LPARAM>(&header);
    header.hPrinter = nullptr;
    EXPECT_EQ(dispatcher.DrvDocumentPropertySheets(&sheets, 0), -1);
}

// A printer that exists but was never set up has no module to forward to.
TEST_F(DispatchFailureValues, PrinterWithoutDriverPackageGetsEveryFailureValue) {
    kvtest::DriverMachine machine;
    ASSERT_TRUE(machine.InstallDriver()) << "error " << machine.lastError;
    std::wstring name = machine.AddBarePrinter(L"Bare");
    ASSERT_FALSE(name.empty()) << "error " << machine.lastError;
    kv::unique_hprinter printer = kvtest::OpenPrinterForUse(name);
    ASSERT_TRUE(printer);

    LONG needed = 0;
    EXPECT_EQ(dispatcher.DrvConvertDevMode(name.data(), nullptr, nullptr, &needed, CDM_DRIVER_DEFAULT), FALSE);
    EXPECT_EQ(dispatcher.DrvDeviceCapabilities(printer.get(), name.data(), DC_PAPERS, nullptr, nullptr), GDI_ERROR);
    EXPECT_EQ(dispatcher.DrvDocumentEvent(printer.get(), nullptr, DOCUMENTEVENT_STARTDOC, 0, nullptr, 0, nullptr),
              DOCUMENTEVENT_FAILURE);

    DOCUMENTPROPERTYHEADER document = {};
    document.cbSize = sizeof(document);
    document.hPrinter = printer.get();
    EXPECT_EQ(dispatcher.DrvDocumentPropertySheets(nullptr, reinterpret_cast<LPARAM>(&document)), -1);

    DEVICEPROPERTYHEADER device = {};
    device.cbSize = sizeof(device);
    device.hPrinter = printer.get();
    PROPSHEETUI_INFO sheets = {};
    sheets.cbSize = sizeof(sheets);
    sheets.lParamInit = reinterpret_cast<LPARAM>(&device);
    EXPECT_EQ(dispatcher.DrvDevicePropertySheets(&sheets, 0), -1);
    EXPECT_EQ(dispatcher.DevQueryPrintEx(nullptr), TRUE);
}

}  // namespace
