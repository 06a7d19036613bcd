// What only the layer shows of its print spooler: the caller's rights as
// the layer grants them, handle counts, host paths and links out of the
// machine, the levels and environments it does not have, and the fault
// points of every spooler call. What a Win32 program sees of the spooler is
// in the portable suite (tests/portable/spooler_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/kv_layer.h"
#include "test_driver.h"
#include "platform/win32.h"
#include "support/fault_scope.h"
#include "support/layer_paths.h"
#include "support/spooler_values.h"

namespace {

using kvtest::HostPath;

namespace fs = std::filesystem;

constexpr const wchar_t *kDriverName = L"Kovrane Test Driver";
constexpr const wchar_t *kPrinterName = L"Kovrane Test Printer";
// Has no trailing backslash, unlike the registry path of the drivers below, so a file name is
// joined with "\\" while a driver name is appended to the key directly.
constexpr const wchar_t *kVersionFolder = L"C:\\Windows\\System32\\spool\\drivers\\x64\\3";
constexpr const wchar_t *kPrintersKey = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
constexpr const wchar_t *kDriversKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows x64\\Drivers\\Version-3\\";

using spoolertest::W;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// in the caller's comparison and not as an error here.
std::string ReadHostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes missing parent folders first, because ofstream does not. An existing file is truncated,
// and the temporary stream closes at the end of its statement, so the content can be read back as
// soon as this returns.
void WriteHostFile(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Turns each char into one wchar_t with no decoding, which is right for ASCII only. A machine root
// with other characters in its path would give wrong source paths.
std::wstring Wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

using kvtest::MultiSz;
using kvtest::PackedAfter;
using kvtest::QueryMachineValue;
using kvtest::RegText;
using kvtest::TextOf;

// A machine with one installed driver (files made by the test in a host
// folder) and one printer that uses it.
class SpoolerTest : public testing::Test {
protected:
    // The order matters: the source files must exist before the driver is installed from them, and
    // the driver before the printer whose pDriverName names it. A failed ASSERT here skips the
    // test body, but TearDown still runs.
    void SetUp() override {
        char root[4096] = {};
        KvMachineRoot(root, sizeof(root));
        sources_ = fs::path(root) / "spooler-sources";
        WriteSource("kvdriver.dll", "driver file");
        WriteSource("kvdata.ini", "[Version]\r\nInstallFolder=Kovrane\r\n");
        WriteSource("kvconfig.dll", "configuration file");
        WriteSource("kvhelp.hlp", "help file");
        WriteSource("kvfirst.cab", "first dependent file");
        WriteSource("kvsecond.dat", "second dependent file");
        ASSERT_TRUE(InstallDriver(kDriverName)) << GetLastError();
        printer_ = AddPrinter(kPrinterName, PRINTER_ATTRIBUTE_QUEUED);
        ASSERT_TRUE(printer_) << GetLastError();
    }

    // Removes every printer and driver a test may have made, so that the
    // next test of the process starts on the same machine.
    void TearDown() override {
        // Comes first because tests may end, or stop at a failed ASSERT, with the administrator
        // right switched off, and the deletions below need it.
        KvSetAdministrator(TRUE);
        printer_.reset();
        // Printers go before drivers, since a driver that a printer still uses cannot be deleted.
        // A name that the test did not create gives an empty handle and is skipped. A test that
        // adds a printer under a new name must extend this list.
        for (const wchar_t *name : {kPrinterName, L"Kovrane Second Printer", L"Kovrane Fault Printer"}) {
            kv::unique_hprinter printer = Open(name, PRINTER_ALL_ACCESS);
            if (printer) DeletePrinter(printer.get());
        }
        // Results are ignored because few tests install the second and third driver. The flag also
        // removes driver files that no other driver needs, so copies in the version folder do not
        // reach the next test.
        for (const wchar_t *name : {kDriverName, L"Kovrane Staged Driver", L"Kovrane Fault Driver"}) {
            DeletePrinterDriverExW(nullptr, nullptr, W(name), DPD_DELETE_UNUSED_FILES, 0);
        }
    }

    void WriteSource(const std::string &name, const std::string &content) {
        WriteHostFile((sources_ / name).string(), content);
    }
    std::wstring Source(const std::string &name) const { return Wide((sources_ / name).string()); }

    // Only the data file can be replaced; null selects kvdata.ini. The dependent files form a
    // multi-string: first path, null, second path, null, with the wstring's own terminator
    // following as the null that ends the list.
    BOOL InstallDriver(const wchar_t *name, const wchar_t *dataFile = nullptr) {
        return spoolertest::InstallTestDriver(
            name, {Source("kvdriver.dll"), dataFile != nullptr ? std::wstring(dataFile) : Source("kvdata.ini"),
                   Source("kvconfig.dll"), Source("kvhelp.hlp"),
                   Source("kvfirst.cab") + L'\0' + Source("kvsecond.dat") + L'\0', L""});
    }

    // Attributes stays zero, as do the other members not set here, so a caller that wants
    // attributes sets them on the returned copy, as AddPrinter does.
    static PRINTER_INFO_2W PrinterInfo(const wchar_t *name) {
        PRINTER_INFO_2W info{};
        info.pPrinterName = W(name);
        info.pPortName = W(L"FILE:");
        info.pDriverName = W(kDriverName);
        info.pPrintProcessor = W(L"winprint");
        info.pDatatype = W(L"RAW");
        info.pComment = W(L"Second floor");
        info.pLocation = W(L"Room 204");
        info.Priority = 1;
        return info;
    }

    // The level passed, 2, must match the PRINTER_INFO_2W structure. AddPrinterW returns null on
    // failure, which becomes an empty wrapper, and callers then read GetLastError for the cause.
    static kv::unique_hprinter AddPrinter(const wchar_t *name, DWORD attributes) {
        PRINTER_INFO_2W info = PrinterInfo(name);
        info.Attributes = attributes;
        return kv::unique_hprinter(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
    }

    static kv::unique_hprinter Open(const std::wstring &name, ACCESS_MASK access) {
        return kvtest::OpenPrinterFor(name, access);
    }
    static std::vector<BYTE> PrinterLevel(HANDLE printer, DWORD level) { return kvtest::PrinterLevel(printer, level); }
    static std::vector<BYTE> DriverLevel(HANDLE printer, DWORD level) { return kvtest::DriverLevel(printer, level); }

    fs::path sources_;
    // Opened by SetUp before a test changes the caller's rights, so tests that use it after
    // KvSetAdministrator(FALSE) show that rights are judged at the call and not kept from the
    // open.
    kv::unique_hprinter printer_;
};

TEST_F(SpoolerTest, NonAdministratorGetsUseAccessButNoAdministeringOrDeleting) {
    KvSetAdministrator(FALSE);
    struct Case {
        ACCESS_MASK access;
        bool granted;
    };
    // PRINTER_ALL_ACCESS includes both PRINTER_ACCESS_ADMINISTER and DELETE, and one right that is
    // not granted must refuse the whole request; a handle with reduced rights would fail this
    // table. A request of 0 names no right and is granted.
    for (const Case &c :
         {Case{PRINTER_ALL_ACCESS, false}, Case{PRINTER_ACCESS_ADMINISTER, false}, Case{DELETE, false},
          Case{GENERIC_ALL, false}, Case{PRINTER_ACCESS_USE, true}, Case{GENERIC_READ, true}, Case{0, true}}) {
        SCOPED_TRACE(testing::Message() << "access: 0x" << std::hex << c.access);
        kv::unique_hprinter printer = Open(kPrinterName, c.access);
        EXPECT_EQ(c.granted, static_cast<bool>(printer));
        // The error is read only after a refusal, since a call that succeeds need not reset the
        // last error.
        if (!c.granted) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        }
    }
    // Null defaults ask for no particular access, so this form must also work for a caller who is
    // not an administrator.
    kv::unique_hprinter byDefault;
    EXPECT_TRUE(OpenPrinterW(W(kPrinterName), byDefault.put(), nullptr));
}

TEST_F(SpoolerTest, ClosePrinterCountsItsHandle) {
    // Taken after SetUp, so it already includes the fixture's open printer, and only the
    // difference counts. A raw HANDLE is used so that the close happens exactly where the count is
    // checked.
    LONG before = KvOpenHandleCount();
    HANDLE printer = nullptr;
    ASSERT_TRUE(OpenPrinterW(W(kPrinterName), &printer, nullptr));
    EXPECT_EQ(before + 1, KvOpenHandleCount());
    EXPECT_TRUE(ClosePrinter(printer));
    EXPECT_EQ(before, KvOpenHandleCount());
}

// The layer's spooler has levels 2 and 4 of printer information; Windows
// has 1 to 9 (and 0), so these refusals are the layer's own.
TEST_F(SpoolerTest, LevelsTheLayerDoesNotHaveAreRefused) {
    DWORD needed = 0;
    for (DWORD level : {0u, 1u, 3u, 5u, 9u}) {
        // The null buffer of size 0 is deliberate: the level has to be judged before the size, or
        // the answer would be ERROR_INSUFFICIENT_BUFFER.
        EXPECT_FALSE(GetPrinterW(printer_.get(), level, nullptr, 0, &needed));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError()) << "level " << level;
    }
    // A genuine level 2 result, so the refusals below cannot be blamed on a bad pointer or a short
    // buffer. Level 4 is one that GetPrinterW answers but SetPrinterW does not take.
    std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
    EXPECT_FALSE(SetPrinterW(printer_.get(), 4, buffer.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
    EXPECT_FALSE(
        GetPrinterDriverW(printer_.get(), nullptr, 4, buffer.data(), static_cast<DWORD>(buffer.size()), &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
    PRINTER_INFO_2W info = PrinterInfo(L"Kovrane Second Printer");
    EXPECT_EQ(nullptr, AddPrinterW(nullptr, 1, reinterpret_cast<LPBYTE>(&info)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
    // Filled as for a level 3 install, so the level argument of 4 is what the call must object to.
    DRIVER_INFO_3W driver{};
    driver.cVersion = 3;
    driver.pName = W(L"Kovrane Other Driver");
    driver.pEnvironment = W(L"Windows x64");
    driver.pDriverPath = driver.pDataFile = driver.pConfigFile = W(L"kvdriver.dll");
    EXPECT_FALSE(AddPrinterDriverExW(nullptr, 4, reinterpret_cast<LPBYTE>(&driver), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
}

// The layer's spooler knows one environment, "Windows x64"; Windows also
// knows the others and answers for a driver not installed there.
TEST_F(SpoolerTest, EnvironmentsOtherThanX64AreRefused) {
    // Large enough for the answers, so a size error cannot take the place of the environment
    // error.
    std::vector<BYTE> buffer(4096);
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterDriverW(printer_.get(), W(L"Windows NT x86"), 2, buffer.data(), 4096, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ENVIRONMENT), GetLastError());
    EXPECT_FALSE(GetPrinterDriverDirectoryW(nullptr, W(L"Windows IA64"), 1, buffer.data(), 4096, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ENVIRONMENT), GetLastError());
    DRIVER_INFO_3W info{};
    info.cVersion = 3;
    info.pName = W(L"Kovrane Other Driver");
    info.pEnvironment = W(L"Windows NT x86");
    info.pDriverPath = info.pDataFile = info.pConfigFile = W(L"kvdriver.dll");
    EXPECT_FALSE(AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&info), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ENVIRONMENT), GetLastError());
}

// Names the layer refuses where Windows' answer is a print server's handle
// ("\\server", and, under Wine, "\\server\") or undocumented (an empty
// name), and a printer on another computer, which the layer has none of.
TEST_F(SpoolerTest, ServerFormsAndOtherComputersNameNoPrinterHere) {
    for (const wchar_t *name : {L"\\\\OTHERHOST\\Kovrane Test Printer", L"\\\\KVMACHINE\\", L"\\\\KVMACHINE", L""}) {
        SCOPED_TRACE(testing::Message() << "name: " << std::string(name, name + std::wcslen(name)));
        // A non-null marker, so the last check proves that a failed open writes null to the handle
        // and does not merely leave it alone.
        HANDLE printer = reinterpret_cast<HANDLE>(0x1);
        // Clears the code left by the previous name, which would be the same one and could hide a
        // call that fails without setting an error.
        SetLastError(0);
        EXPECT_FALSE(OpenPrinterW(W(name), &printer, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME), GetLastError());
        EXPECT_EQ(nullptr, printer);
    }
}

// Windows opens the local print server for a null name; the layer has no
// server handle and refuses.
TEST_F(SpoolerTest, OpenWithoutNameIsRefused) {
    HANDLE printer = nullptr;
    // A null name is a bad parameter, whereas the empty name in the test above is a bad printer
    // name; the two errors must stay distinct.
    EXPECT_FALSE(OpenPrinterW(nullptr, &printer, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(SpoolerTest, SetPrinterNeedsAnAdministrator) {
    std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
    KvSetAdministrator(FALSE);
    EXPECT_FALSE(SetPrinterW(printer_.get(), 2, buffer.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST_F(SpoolerTest, AddPrinterNeedsAnAdministrator) {
    PRINTER_INFO_2W info = PrinterInfo(L"Kovrane Second Printer");
    KvSetAdministrator(FALSE);
    EXPECT_EQ(nullptr, AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    KvSetAdministrator(TRUE);
    // PRINTER_ACCESS_USE is granted even to users, so a failed open here means that the refused
    // call left no printer behind.
    EXPECT_FALSE(Open(L"Kovrane Second Printer", PRINTER_ACCESS_USE));
}

TEST_F(SpoolerTest, PrinterDataChangesNeedAnAdministrator) {
    DWORD value = 1;
    auto set = [&](HANDLE printer) {
        return SetPrinterDataW(printer, W(L"Value"), REG_DWORD, reinterpret_cast<LPBYTE>(&value), sizeof(value));
    };
    kv::unique_hprinter admin = Open(kPrinterName, PRINTER_ALL_ACCESS);
    ASSERT_TRUE(admin);
    // Proves that the handle and the arguments work, so the refusals below come from the changed
    // right alone. It also stores the value that the later delete and read refer to.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), set(admin.get()));
    KvSetAdministrator(FALSE);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), set(admin.get()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), DeletePrinterDataW(admin.get(), W(L"Value")));
    DWORD needed = 0;
    // Succeeds only if the refused delete left the value in place.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetPrinterDataW(admin.get(), W(L"Value"), nullptr, reinterpret_cast<LPBYTE>(&value), sizeof(value),
                              &needed));  // reading stays open to users
}

TEST_F(SpoolerTest, DriverInstallTakesMachinePathsNotLinksOutOfItAndNeedsAnAdministrator) {
    std::string hostData = HostPath(L"C:\\Staging\\kvstaged.ini");
    WriteHostFile(hostData, "[Version]\r\n");
    ASSERT_TRUE(InstallDriver(L"Kovrane Staged Driver", L"C:\\Staging\\kvstaged.ini")) << GetLastError();
    EXPECT_EQ("[Version]\r\n", ReadHostFile(HostPath(std::wstring(kVersionFolder) + L"\\kvstaged.ini")));

    // Links that lead out of the machine: a source is not read through one, a
    // link left at the staging copy's name is not written through.
    kvtest::OutsideFolder outside;
    ASSERT_FALSE(outside.Path().empty());
    WriteHostFile((outside.Path() / "host.ini").string(), "host data");
    std::filesystem::create_symlink(outside.Path() / "host.ini", HostPath(L"C:\\Staging\\kvlinked.ini"));
    EXPECT_FALSE(InstallDriver(L"Kovrane Linked Driver", L"C:\\Staging\\kvlinked.ini"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    std::filesystem::create_symlink(outside.Path() / "host.ini",
                                    HostPath(std::wstring(kVersionFolder) + L"\\kvstaged.ini.kvcopy"));
    // Installing the same driver again copies kvstaged.ini once more, now with the link waiting at
    // the copy's temporary name. The install must succeed, and host.ini must still hold its old
    // text.
    ASSERT_TRUE(InstallDriver(L"Kovrane Staged Driver", L"C:\\Staging\\kvstaged.ini")) << GetLastError();
    EXPECT_EQ("host data", ReadHostFile((outside.Path() / "host.ini").string()));
    // TearDown removes printers and drivers but not staging files, and create_symlink throws if
    // the name already exists, so a link left here would break a repeated run.
    std::filesystem::remove(HostPath(L"C:\\Staging\\kvlinked.ini"));

    EXPECT_FALSE(InstallDriver(L"Kovrane Missing Driver", L"/no/such/folder/kvdata.ini"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // A failed install must not leave a registry entry for a driver whose files were not copied.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              QueryMachineValue(std::wstring(kDriversKey) + L"Kovrane Missing Driver", L"Driver").status);

    KvSetAdministrator(FALSE);
    EXPECT_FALSE(InstallDriver(L"Kovrane User Driver"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    KvSetAdministrator(TRUE);
}

TEST_F(SpoolerTest, DeleteDriverNeedsAnAdministrator) {
    std::wstring name = kDriverName;
    // With its printer gone the driver is no longer in use, so the missing right is the only
    // reason left for the refusal.
    ASSERT_TRUE(DeletePrinter(printer_.get()));
    KvSetAdministrator(FALSE);
    EXPECT_FALSE(DeletePrinterDriverExW(nullptr, nullptr, W(name), 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    KvSetAdministrator(TRUE);
    EXPECT_EQ(std::wstring(L"kvdriver.dll"),
              TextOf(QueryMachineValue(std::wstring(kDriversKey) + kDriverName, L"Driver")));
}

TEST_F(SpoolerTest, EveryCallHasAFaultPoint) {
    constexpr DWORD kInjected = 1450;
    HANDLE printer = printer_.get();
    std::vector<BYTE> buffer(4096);
    DWORD needed = 0;
    DWORD returned = 0;
    DWORD number = 1;
    // Each call returns the error it reported, ERROR_SUCCESS when it worked.
    auto lastError = [](BOOL ok) { return ok ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(); };
    struct Case {
        kvtest::FaultPoint point;
        std::function<DWORD()> call;
    };
    // The order is part of the test, because the second, successful call of each case leaves state
    // for later ones. SetPrinterDataW stores "Fault", which is then read, enumerated and deleted;
    // the fault driver and fault printer are likewise made before the cases that delete them.
    const Case cases[] = {
        {KV_FAULT(OpenPrinterW),
         [&] {
             kv::unique_hprinter opened;
             // The error is read while the wrapper is still alive, so closing the handle on the
             // way out cannot overwrite it.
             return lastError(OpenPrinterW(W(kPrinterName), opened.put(), nullptr));
         }},
        {KV_FAULT(GetPrinterW), [&] { return lastError(GetPrinterW(printer, 4, buffer.data(), 4096, &needed)); }},
        {KV_FAULT(SetPrinterW),
         [&] {
             std::vector<BYTE> info(4096);
             // Only SetPrinterW is armed in this case, so this read should work; 0xFFFF matches
             // neither expected result and marks a failure of the preparation.
             if (!GetPrinterW(printer, 2, info.data(), 4096, &needed)) return static_cast<DWORD>(0xFFFF);
             return lastError(SetPrinterW(printer, 2, info.data(), 0));
         }},
        {KV_FAULT(GetPrinterDriverW),
         [&] { return lastError(GetPrinterDriverW(printer, nullptr, 2, buffer.data(), 4096, &needed)); }},
        {KV_FAULT(GetPrinterDriverDirectoryW),
         [&] { return lastError(GetPrinterDriverDirectoryW(nullptr, nullptr, 1, buffer.data(), 4096, &needed)); }},
        {KV_FAULT(EnumPrintersW),
         [&] {
             return lastError(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 4, buffer.data(), 4096, &needed, &returned));
         }},
        {KV_FAULT(EnumPrinterDriversW),
         [&] { return lastError(EnumPrinterDriversW(nullptr, nullptr, 2, buffer.data(), 4096, &needed, &returned)); }},
        {KV_FAULT(AddPrinterDriverExW), [&] { return lastError(InstallDriver(L"Kovrane Fault Driver")); }},
        {KV_FAULT(SetPrinterDataW),
         [&] {
             return SetPrinterDataW(printer, W(L"Fault"), REG_DWORD, reinterpret_cast<LPBYTE>(&number), sizeof(number));
         }},
        {KV_FAULT(GetPrinterDataW),
         [&] { return GetPrinterDataW(printer, W(L"Fault"), nullptr, buffer.data(), 4096, &needed); }},
        {KV_FAULT(EnumPrinterDataW),
         [&] {
             // Splits the 4096-byte buffer in two: bytes 0 to 2047 take the value's name and 2048
             // to 4095 its data. Both sizes are given in bytes.
             return EnumPrinterDataW(printer, 0, reinterpret_cast<LPWSTR>(buffer.data()), 2048, &needed, nullptr,
                                     buffer.data() + 2048, 2048, &returned);
         }},
        {KV_FAULT(DeletePrinterDataW), [&] { return DeletePrinterDataW(printer, W(L"Fault")); }},
        {KV_FAULT(AddPrinterW),
         [&] {
             kv::unique_hprinter added = AddPrinter(L"Kovrane Fault Printer", 0);
             return lastError(added ? TRUE : FALSE);
         }},
        {KV_FAULT(DeletePrinter),
         [&] {
             kv::unique_hprinter doomed = Open(L"Kovrane Fault Printer", PRINTER_ALL_ACCESS);
             return lastError(DeletePrinter(doomed.get()));
         }},
        {KV_FAULT(DeletePrinterDriverExW),
         [&] { return lastError(DeletePrinterDriverExW(nullptr, nullptr, W(L"Kovrane Fault Driver"), 0, 0)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.point.Name());
        kvtest::FaultScope fault(c.point, kInjected, 1, 0);
        EXPECT_EQ(kInjected, c.call());
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), c.call());  // armed for one call only
    }
    // Tested apart from the table because one handle must be carried through both calls: the close
    // that fails has to leave it open, so that the second close can succeed. No other ClosePrinter
    // may run in between, as it would use up the single armed fault.
    kvtest::FaultScope fault(KV_FAULT(ClosePrinter), kInjected, 1, 0);
    HANDLE closing = nullptr;
    ASSERT_TRUE(OpenPrinterW(W(kPrinterName), &closing, nullptr));
    EXPECT_FALSE(ClosePrinter(closing));
    EXPECT_EQ(kInjected, GetLastError());
    EXPECT_TRUE(ClosePrinter(closing));
}

}  // namespace
