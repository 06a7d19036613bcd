// The spooler's ports, print processors and drivers as an application or an
// installer sees them, the printer's default DEVMODE that the spooler takes
// from the driver's configuration file, and the application calls that
// reach the configuration file's exports (DocumentPropertiesW,
// DeviceCapabilitiesW).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/wine.h"

namespace {

using kvtest::DriverMachine;

std::vector<std::wstring> PortNames(DWORD level) {
    DWORD needed = 0, returned = 0;
    EXPECT_FALSE(EnumPortsW(nullptr, level, nullptr, 0, &needed, &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(needed);
    if (!EnumPortsW(nullptr, level, buffer.data(), needed, &needed, &returned)) {
        ADD_FAILURE() << "EnumPortsW level " << level << " failed with " << GetLastError();
        return {};
    }
    std::vector<std::wstring> names;
    for (DWORD i = 0; i < returned; ++i) {
        if (level == 1)
            names.push_back(reinterpret_cast<PORT_INFO_1W *>(buffer.data())[i].pName);
        else
            names.push_back(reinterpret_cast<PORT_INFO_2W *>(buffer.data())[i].pPortName);
    }
    return names;
}

bool Contains(const std::vector<std::wstring> &names, const std::wstring &name) {
    for (const std::wstring &one : names) {
        if (_wcsicmp(one.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

TEST(SpoolerPorts, EnumPortsListsTheLocalPortsAtBothLevels) {
    for (DWORD level : {1u, 2u}) {
        SCOPED_TRACE(level);
        std::vector<std::wstring> names = PortNames(level);
        EXPECT_TRUE(Contains(names, L"FILE:"));
        EXPECT_TRUE(Contains(names, L"LPT1:"));
        EXPECT_FALSE(Contains(names, L"KV_NO_SUCH_PORT:"));
    }
    DWORD needed = 0, returned = 0;
    EXPECT_FALSE(EnumPortsW(nullptr, 3, nullptr, 0, &needed, &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

// Adds a printer of the machine's driver; the error it fails with, or
// ERROR_SUCCESS (the printer is then deleted again). A refused printer
// leaves nothing behind.
DWORD TryAddPrinter(DriverMachine &machine, const wchar_t *port, const wchar_t *processor) {
    std::wstring name = L"Kv Refused " + kvtest::ShortTestTag();
    PRINTER_INFO_2W info{};
    info.pPrinterName = name.data();
    info.pPortName = const_cast<LPWSTR>(port);
    info.pDriverName = machine.driverName.data();
    info.pPrintProcessor = const_cast<LPWSTR>(processor);
    info.pDatatype = const_cast<LPWSTR>(L"RAW");
    SetLastError(0);
    HANDLE added = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    DWORD error = added == nullptr ? GetLastError() : ERROR_SUCCESS;
    if (added != nullptr) {
        DeletePrinter(added);
        ClosePrinter(added);
    }
    HANDLE opened = nullptr;
    EXPECT_FALSE(OpenPrinterW(name.data(), &opened, nullptr));
    if (opened != nullptr) ClosePrinter(opened);
    return error;
}

TEST(SpoolerPorts, AddPrinterRefusesAPortThatNoMonitorHas) {
    // Windows documents ERROR_UNKNOWN_PORT for it.
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << "Wine's AddPrinterW adds a printer on a port that no monitor has";
    DriverMachine machine;
    ASSERT_TRUE(machine.InstallDriver()) << "error " << machine.lastError;
    EXPECT_EQ(TryAddPrinter(machine, L"KV_NO_SUCH_PORT:", L"winprint"), static_cast<DWORD>(ERROR_UNKNOWN_PORT));
    // A pooled printer's every port must exist.
    EXPECT_EQ(TryAddPrinter(machine, L"FILE:,KV_NO_SUCH_PORT:", L"winprint"), static_cast<DWORD>(ERROR_UNKNOWN_PORT));
}

TEST(SpoolerPorts, AddPrinterRefusesAnUnknownPrintProcessor) {
    DriverMachine machine;
    ASSERT_TRUE(machine.InstallDriver()) << "error " << machine.lastError;
    EXPECT_EQ(TryAddPrinter(machine, L"FILE:", L"kvnosuchprocessor"), static_cast<DWORD>(ERROR_UNKNOWN_PRINTPROCESSOR));
}

TEST(SpoolerDrivers, EnumPrinterDriversLevelOneNamesTheDrivers) {
    DriverMachine machine;
    ASSERT_TRUE(machine.InstallDriver()) << "error " << machine.lastError;
    DWORD needed = 0, returned = 0;
    EXPECT_FALSE(EnumPrinterDriversW(nullptr, nullptr, 1, nullptr, 0, &needed, &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(EnumPrinterDriversW(nullptr, nullptr, 1, buffer.data(), needed, &needed, &returned));
    std::vector<std::wstring> names;
    for (DWORD i = 0; i < returned; ++i) names.push_back(reinterpret_cast<DRIVER_INFO_1W *>(buffer.data())[i].pName);
    EXPECT_TRUE(Contains(names, machine.driverName));
}

class SpoolerDevMode : public testing::Test {
protected:
    void SetUp() override {
        printerName = machine.AddPrinterWithPackage(L"DevMode", &folder);
        ASSERT_FALSE(printerName.empty()) << "error " << machine.lastError;
        printer = kvtest::OpenPrinterForUse(printerName);
        ASSERT_TRUE(printer);
    }
    // The sample's default settings for this printer.
    void ExpectSampleDefaults(const DEVMODEW &devMode) {
        EXPECT_EQ(devMode.dmSize, sizeof(DEVMODEW));
        EXPECT_EQ(std::wstring(devMode.dmDeviceName), printerName.substr(0, CCHDEVICENAME - 1));
        EXPECT_EQ(std::wstring(devMode.dmFormName), L"Label 4x6");
    }

    DriverMachine machine;
    std::wstring printerName;
    std::wstring folder;
    kv::unique_hprinter printer;
};

TEST_F(SpoolerDevMode, APrinterWithoutOneGetsItsDriversDefault) {
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(printer.get(), 2, nullptr, 0, &needed));
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(GetPrinterW(printer.get(), 2, buffer.data(), needed, &needed));
    const auto *info = reinterpret_cast<const PRINTER_INFO_2W *>(buffer.data());
    ASSERT_NE(info->pDevMode, nullptr);
    if (kvtest::RunningUnderWine())
        GTEST_SKIP() << "Wine's spooler makes a printer's default DEVMODE with its own PostScript driver "
                        "(dmDeviceName \"wineps.drv\"), not with the configuration file's DrvConvertDevMode";
    ExpectSampleDefaults(*info->pDevMode);
    // Within the buffer given.
    const BYTE *at = reinterpret_cast<const BYTE *>(info->pDevMode);
    EXPECT_GE(at, buffer.data());
    EXPECT_LE(at + info->pDevMode->dmSize + info->pDevMode->dmDriverExtra, buffer.data() + buffer.size());
}

TEST_F(SpoolerDevMode, DocumentPropertiesReachesTheConfigurationFile) {
    LONG size = DocumentPropertiesW(nullptr, printer.get(), printerName.data(), nullptr, nullptr, 0);
    ASSERT_EQ(size, static_cast<LONG>(sizeof(DEVMODEW)));
    std::vector<BYTE> out(static_cast<size_t>(size));
    auto *devMode = reinterpret_cast<DEVMODEW *>(out.data());
    ASSERT_EQ(DocumentPropertiesW(nullptr, printer.get(), printerName.data(), devMode, nullptr, DM_OUT_BUFFER), IDOK);
    ExpectSampleDefaults(*devMode);

    // The caller's settings merged in, as far as the driver takes them.
    DEVMODEW in = *devMode;
    in.dmFields = DM_COPIES;
    in.dmCopies = 5000;
    ASSERT_EQ(
        DocumentPropertiesW(nullptr, printer.get(), printerName.data(), devMode, &in, DM_IN_BUFFER | DM_OUT_BUFFER),
        IDOK);
    EXPECT_EQ(devMode->dmCopies, 999);
}

TEST_F(SpoolerDevMode, DeviceCapabilitiesReachesTheConfigurationFile) {
    int count = DeviceCapabilitiesW(printerName.c_str(), L"FILE:", DC_PAPERNAMES, nullptr, nullptr);
    ASSERT_EQ(count, 3);
    std::vector<WCHAR> names(3 * 64, L'x');
    ASSERT_EQ(DeviceCapabilitiesW(printerName.c_str(), L"FILE:", DC_PAPERNAMES, names.data(), nullptr), 3);
    EXPECT_EQ(std::wstring(&names[0]), L"Label 4x6");
    EXPECT_EQ(std::wstring(&names[128]), L"Label 2x1");
}

TEST(ComInterfaceIds, TheLayerDefinesIUnknownAndIClassFactory) {
    EXPECT_TRUE(IsEqualGUID(IID_IUnknown, KV_IID_IUnknown));
    EXPECT_TRUE(IsEqualGUID(IID_IClassFactory, KV_IID_IClassFactory));
    EXPECT_FALSE(IsEqualGUID(IID_IUnknown, IID_IClassFactory));
}

// ---------------------------------------------------------------------------
// Renaming a printer: SetPrinterW level 2 with a new pPrinterName.

std::vector<BYTE> PrinterLevel2(HANDLE printer) {
    DWORD needed = 0;
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    if (needed == 0 || !GetPrinterW(printer, 2, buffer.data(), needed, &needed)) buffer.clear();
    return buffer;
}

BOOL RenamePrinter(HANDLE printer, const std::wstring &newName) {
    std::vector<BYTE> buffer = PrinterLevel2(printer);
    if (buffer.empty()) return FALSE;
    auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.data());
    info->pPrinterName = const_cast<LPWSTR>(newName.c_str());
    return SetPrinterW(printer, 2, buffer.data(), 0);
}

std::wstring NameOf(HANDLE printer) {
    std::vector<BYTE> buffer = PrinterLevel2(printer);
    return buffer.empty() ? std::wstring() : reinterpret_cast<PRINTER_INFO_2W *>(buffer.data())->pPrinterName;
}

// A bare printer of the machine opened for all access, with a DWORD of
// printer data written through the handle; empty on failure.
kv::unique_hprinter MarkedPrinter(DriverMachine &machine, const std::wstring &suffix, const wchar_t *valueName,
                                  DWORD mark, std::wstring *name) {
    *name = machine.AddBarePrinter(suffix);
    if (name->empty()) return kv::unique_hprinter();
    kv::unique_hprinter printer = kvtest::OpenPrinterForAll(*name);
    if (!printer || SetPrinterDataW(printer.get(), const_cast<LPWSTR>(valueName), REG_DWORD,
                                    reinterpret_cast<LPBYTE>(&mark), sizeof(mark)) != ERROR_SUCCESS)
        return kv::unique_hprinter();
    return printer;
}

TEST(SpoolerRename, ANewNameMovesThePrinterWithItsDataAndItsHandleFollows) {
    DriverMachine machine;
    ASSERT_TRUE(machine.InstallDriver()) << "error " << machine.lastError;
    const std::wstring taken = machine.AddBarePrinter(L"RenameTaken");
    ASSERT_FALSE(taken.empty()) << "error " << machine.lastError;
    const DWORD mark = 7;
    std::wstring name;
    kv::unique_hprinter printer = MarkedPrinter(machine, L"Rename", L"RenameMark", mark, &name);
    ASSERT_TRUE(printer) << "error " << machine.lastError << ", " << GetLastError();

    const std::wstring renamed = name + L" Renamed";
    SetLastError(0);
    const BOOL moved = RenamePrinter(printer.get(), renamed);
    const DWORD error = GetLastError();
    kv::unique_hprinter reopened = kvtest::OpenPrinterForUse(renamed);
    if (kvtest::RunningUnderWine() && (!moved || !reopened)) {
        // Wine's spooler takes the new name as the printer's "Name" value
        // only: the printer's key keeps its old name. Put the name back.
        if (moved) RenamePrinter(printer.get(), name);
        GTEST_SKIP() << "Wine's spooler does not rename a printer through SetPrinterW level 2 ("
                     << (moved ? "the call succeeds, but the printer does not open under its new name"
                               : "the call fails with error " + std::to_string(error))
                     << ")";
    }
    ASSERT_TRUE(moved) << error;

    // The open handle follows the printer; the new name opens it, the old
    // one names no printer; the data came along.
    EXPECT_EQ(renamed, NameOf(printer.get()));
    ASSERT_TRUE(reopened);
    DWORD type = 0, read = 0, needed = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetPrinterDataW(reopened.get(), const_cast<LPWSTR>(L"RenameMark"), &type, reinterpret_cast<LPBYTE>(&read),
                              sizeof(read), &needed));
    EXPECT_EQ(mark, read);
    HANDLE old = nullptr;
    EXPECT_FALSE(OpenPrinterW(const_cast<LPWSTR>(name.c_str()), &old, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME), GetLastError());

    // A name in use is refused and changes nothing.
    SetLastError(0);
    EXPECT_FALSE(RenamePrinter(printer.get(), taken));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PRINTER_ALREADY_EXISTS), GetLastError());
    EXPECT_EQ(renamed, NameOf(printer.get()));

    // Back to the name the machine made, which it removes at its end.
    EXPECT_TRUE(RenamePrinter(printer.get(), name)) << GetLastError();
}

// A printer added under the name another one had before its rename is a
// printer of its own: a handle opened by that name reads the new printer,
// not the renamed one that this thread opened under the name before.
TEST(SpoolerRename, APrinterAddedUnderTheOldNameIsANewPrinter) {
    DriverMachine machine;
    ASSERT_TRUE(machine.InstallDriver()) << "error " << machine.lastError;
    const DWORD mark = 11;
    std::wstring name;
    kv::unique_hprinter first = MarkedPrinter(machine, L"Reused", L"ReusedMark", mark, &name);
    ASSERT_TRUE(first) << "error " << machine.lastError << ", " << GetLastError();
    // Opened and closed again by name, as every forwarded call does.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(kvtest::OpenPrinterForUse(name));

    const std::wstring moved = name + L" Moved";
    SetLastError(0);
    const BOOL renamed = RenamePrinter(first.get(), moved);
    const DWORD error = GetLastError();
    kv::unique_hprinter reopened = kvtest::OpenPrinterForUse(moved);
    if (kvtest::RunningUnderWine() && (!renamed || !reopened)) {
        if (renamed) RenamePrinter(first.get(), name);
        GTEST_SKIP() << "Wine's spooler does not rename a printer through SetPrinterW level 2";
    }
    ASSERT_TRUE(renamed) << error;

    // The machine removes the new printer at its end; the moved one goes here.
    struct DeleteAtEnd {
        HANDLE printer;
        ~DeleteAtEnd() { DeletePrinter(printer); }
    } deleteMoved{first.get()};
    ASSERT_EQ(name, machine.AddBarePrinter(L"Reused")) << "error " << machine.lastError;

    kv::unique_hprinter second = kvtest::OpenPrinterForUse(name);
    ASSERT_TRUE(second);
    EXPECT_EQ(name, NameOf(second.get()));
    DWORD type = 0, read = 0, needed = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              GetPrinterDataW(second.get(), const_cast<LPWSTR>(L"ReusedMark"), &type, reinterpret_cast<LPBYTE>(&read),
                              sizeof(read), &needed));
    // The renamed printer and its handle are as the rename left them.
    EXPECT_EQ(moved, NameOf(first.get()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetPrinterDataW(first.get(), const_cast<LPWSTR>(L"ReusedMark"), &type, reinterpret_cast<LPBYTE>(&read),
                              sizeof(read), &needed));
    EXPECT_EQ(mark, read);
}

}  // namespace
