// The layer's print spooler, pinned to the Windows contracts: printers and
// their handles (own name and connection name, rights), information levels
// with their size contracts and packing, printer data, driver installation
// into the driver directory, and the fault points of every spooler call.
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

namespace {

using kvtest::HostPath;

namespace fs = std::filesystem;

constexpr const wchar_t *kDriverName = L"Kovrane Test Driver";
constexpr const wchar_t *kPrinterName = L"Kovrane Test Printer";
constexpr const wchar_t *kVersionFolder = L"C:\\Windows\\System32\\spool\\drivers\\x64\\3";
constexpr const wchar_t *kPrintersKey = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
constexpr const wchar_t *kDriversKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows x64\\Drivers\\Version-3\\";

using spoolertest::W;

std::string ReadHostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteHostFile(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::wstring Wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

// True when the pointer lies in the buffer, after the structures at its head.
bool PackedAfter(const void *pointer, const std::vector<BYTE> &buffer, size_t head) {
    auto *p = static_cast<const BYTE *>(pointer);
    return p >= buffer.data() + head && p < buffer.data() + buffer.size();
}

struct RegText {
    LONG status = ERROR_SUCCESS;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

RegText QueryMachineValue(const std::wstring &keyPath, const wchar_t *name) {
    RegText result;
    kv::unique_hkey key;
    result.status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, key.put());
    if (result.status != ERROR_SUCCESS) return result;
    DWORD size = 0;
    result.status = RegQueryValueExW(key.get(), name, nullptr, &result.type, nullptr, &size);
    if (result.status != ERROR_SUCCESS) return result;
    result.data.resize(size);
    result.status = RegQueryValueExW(key.get(), name, nullptr, &result.type, result.data.data(), &size);
    return result;
}

std::wstring TextOf(const RegText &value) {
    if (value.data.empty()) return std::wstring();
    return std::wstring(reinterpret_cast<const wchar_t *>(value.data.data()));
}

std::vector<std::wstring> MultiSz(const wchar_t *multi) {
    std::vector<std::wstring> entries;
    for (; *multi != L'\0'; multi += std::wcslen(multi) + 1) entries.emplace_back(multi);
    return entries;
}

// A machine with one installed driver (files made by the test in a host
// folder) and one printer that uses it.
class SpoolerTest : public testing::Test {
protected:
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

    void TearDown() override { KvSetAdministrator(TRUE); }

    void WriteSource(const std::string &name, const std::string &content) {
        WriteHostFile((sources_ / name).string(), content);
    }
    std::wstring Source(const std::string &name) const { return Wide((sources_ / name).string()); }

    BOOL InstallDriver(const wchar_t *name, const wchar_t *dataFile = nullptr) {
        return spoolertest::InstallTestDriver(
            name, {Source("kvdriver.dll"), dataFile != nullptr ? std::wstring(dataFile) : Source("kvdata.ini"),
                   Source("kvconfig.dll"), Source("kvhelp.hlp"),
                   Source("kvfirst.cab") + L'\0' + Source("kvsecond.dat") + L'\0', L""});
    }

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

    static kv::unique_hprinter AddPrinter(const wchar_t *name, DWORD attributes) {
        PRINTER_INFO_2W info = PrinterInfo(name);
        info.Attributes = attributes;
        return kv::unique_hprinter(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
    }

    static kv::unique_hprinter Open(const wchar_t *name, ACCESS_MASK access) {
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
        kv::unique_hprinter printer;
        OpenPrinterW(W(name), printer.put(), &defaults);
        return printer;
    }

    // GetPrinterW into a buffer of exactly the size the spooler reports.
    static std::vector<BYTE> PrinterLevel(HANDLE printer, DWORD level) {
        DWORD needed = 0;
        EXPECT_FALSE(GetPrinterW(printer, level, nullptr, 0, &needed));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        std::vector<BYTE> buffer(needed);
        EXPECT_TRUE(GetPrinterW(printer, level, buffer.data(), needed, &needed)) << GetLastError();
        return buffer;
    }

    static std::vector<BYTE> DriverLevel(HANDLE printer, DWORD level) {
        DWORD needed = 0;
        EXPECT_FALSE(GetPrinterDriverW(printer, nullptr, level, nullptr, 0, &needed));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        std::vector<BYTE> buffer(needed);
        EXPECT_TRUE(GetPrinterDriverW(printer, nullptr, level, buffer.data(), needed, &needed)) << GetLastError();
        return buffer;
    }

    fs::path sources_;
    kv::unique_hprinter printer_;
};

// ---------------------------------------------------------------------------
// Opening printers: names, connection names, rights.

TEST_F(SpoolerTest, OpenByOwnNameConnectionNameAndAnyLetterCaseReachesTheSamePrinter) {
    for (const wchar_t *name : {L"Kovrane Test Printer", L"KOVRANE test printer", L"\\\\KVMACHINE\\Kovrane Test Printer",
                                L"\\\\kvmachine\\kovrane test printer", L"\\\\localhost\\Kovrane Test Printer"}) {
        SCOPED_TRACE(testing::Message() << "name: " << std::string(name, name + std::wcslen(name)));
        kv::unique_hprinter printer = Open(name, PRINTER_ACCESS_USE);
        ASSERT_TRUE(printer) << GetLastError();
        std::vector<BYTE> level4 = PrinterLevel(printer.get(), 4);
        auto *info = reinterpret_cast<PRINTER_INFO_4W *>(level4.data());
        EXPECT_STREQ(kPrinterName, info->pPrinterName);  // the own name, as added
        EXPECT_EQ(nullptr, info->pServerName);
        EXPECT_EQ(static_cast<DWORD>(PRINTER_ATTRIBUTE_QUEUED), info->Attributes);
    }
}

TEST_F(SpoolerTest, OpenWithNameOfNoPrinterHereFailsWithInvalidPrinterName) {
    for (const wchar_t *name : {L"No Such Printer", L"\\\\OTHERHOST\\Kovrane Test Printer", L"\\\\KVMACHINE\\",
                                L"\\\\KVMACHINE", L"", L"Kovrane Test Printer\\PrinterDriverData"}) {
        SCOPED_TRACE(testing::Message() << "name: " << std::string(name, name + std::wcslen(name)));
        HANDLE printer = reinterpret_cast<HANDLE>(0x1);
        SetLastError(0);
        EXPECT_FALSE(OpenPrinterW(W(name), &printer, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME), GetLastError());
        EXPECT_EQ(nullptr, printer);
    }
}

TEST_F(SpoolerTest, OpenWithoutNameIsRefused) {
    HANDLE printer = nullptr;
    EXPECT_FALSE(OpenPrinterW(nullptr, &printer, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(SpoolerTest, NonAdministratorGetsUseAccessButNoAdministeringOrDeleting) {
    KvSetAdministrator(FALSE);
    struct Case {
        ACCESS_MASK access;
        bool granted;
    };
    for (const Case &c : {Case{PRINTER_ALL_ACCESS, false}, Case{PRINTER_ACCESS_ADMINISTER, false},
                          Case{DELETE, false}, Case{GENERIC_ALL, false}, Case{PRINTER_ACCESS_USE, true},
                          Case{GENERIC_READ, true}, Case{0, true}}) {
        SCOPED_TRACE(testing::Message() << "access: 0x" << std::hex << c.access);
        kv::unique_hprinter printer = Open(kPrinterName, c.access);
        EXPECT_EQ(c.granted, static_cast<bool>(printer));
        if (!c.granted) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        }
    }
    kv::unique_hprinter byDefault;
    EXPECT_TRUE(OpenPrinterW(W(kPrinterName), byDefault.put(), nullptr));
}

TEST_F(SpoolerTest, ClosePrinterClosesOnceAndOnlyPrinterHandles) {
    LONG before = KvOpenHandleCount();
    HANDLE printer = nullptr;
    ASSERT_TRUE(OpenPrinterW(W(kPrinterName), &printer, nullptr));
    EXPECT_EQ(before + 1, KvOpenHandleCount());
    EXPECT_TRUE(ClosePrinter(printer));
    EXPECT_EQ(before, KvOpenHandleCount());
    EXPECT_FALSE(ClosePrinter(printer));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(ClosePrinter(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

// ---------------------------------------------------------------------------
// Printer information.

TEST_F(SpoolerTest, GetPrinterSizeContractHoldsForBothLevels) {
    for (DWORD level : {2u, 4u}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        DWORD needed = 0;
        EXPECT_FALSE(GetPrinterW(printer_.get(), level, nullptr, 0, &needed));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        size_t head = level == 2 ? sizeof(PRINTER_INFO_2W) : sizeof(PRINTER_INFO_4W);
        ASSERT_GT(needed, head);

        std::vector<BYTE> shortBuffer(needed - 1);
        DWORD shortNeeded = 0;
        EXPECT_FALSE(GetPrinterW(printer_.get(), level, shortBuffer.data(), needed - 1, &shortNeeded));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        EXPECT_EQ(needed, shortNeeded);

        std::vector<BYTE> exact(needed);
        DWORD stored = 0;
        EXPECT_TRUE(GetPrinterW(printer_.get(), level, exact.data(), needed, &stored));
        EXPECT_EQ(needed, stored);
        auto *name = reinterpret_cast<LPWSTR *>(exact.data())[level == 2 ? 1 : 0];
        EXPECT_TRUE(PackedAfter(name, exact, head));
        EXPECT_STREQ(kPrinterName, name);
    }
}

TEST_F(SpoolerTest, GetPrinterLevel2GivesEveryFieldPackedInTheCallersBuffer) {
    std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.data());
    EXPECT_EQ(nullptr, info->pServerName);
    EXPECT_STREQ(kPrinterName, info->pPrinterName);
    EXPECT_STREQ(L"", info->pShareName);
    EXPECT_STREQ(L"FILE:", info->pPortName);
    EXPECT_STREQ(kDriverName, info->pDriverName);
    EXPECT_STREQ(L"Second floor", info->pComment);
    EXPECT_STREQ(L"Room 204", info->pLocation);
    EXPECT_STREQ(L"", info->pSepFile);
    EXPECT_STREQ(L"winprint", info->pPrintProcessor);
    EXPECT_STREQ(L"RAW", info->pDatatype);
    EXPECT_STREQ(L"", info->pParameters);
    EXPECT_EQ(static_cast<DWORD>(PRINTER_ATTRIBUTE_QUEUED), info->Attributes);
    EXPECT_EQ(1u, info->Priority);
    for (LPWSTR text : {info->pPrinterName, info->pShareName, info->pPortName, info->pDriverName, info->pComment,
                        info->pLocation, info->pSepFile, info->pPrintProcessor, info->pDatatype, info->pParameters}) {
        EXPECT_TRUE(PackedAfter(text, buffer, sizeof(PRINTER_INFO_2W)));
    }
}

TEST_F(SpoolerTest, GetPrinterRefusesOtherLevelsAndOtherHandles) {
    DWORD needed = 0;
    for (DWORD level : {0u, 1u, 3u, 5u, 9u}) {
        EXPECT_FALSE(GetPrinterW(printer_.get(), level, nullptr, 0, &needed));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError()) << "level " << level;
    }
    EXPECT_FALSE(GetPrinterW(nullptr, 4, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(SpoolerTest, SetPrinterLevel2ChangesThePrinterForEveryHandle) {
    std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.data());
    info->Attributes = PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_SHARED;
    info->pComment = W(L"Moved");
    info->pLocation = W(L"Room 301");
    info->pPortName = W(L"LPT1:");
    info->pShareName = W(L"KovraneShare");
    ASSERT_TRUE(SetPrinterW(printer_.get(), 2, buffer.data(), 0)) << GetLastError();

    kv::unique_hprinter other = Open(L"\\\\KVMACHINE\\Kovrane Test Printer", PRINTER_ACCESS_USE);
    ASSERT_TRUE(other);
    std::vector<BYTE> after = PrinterLevel(other.get(), 2);
    auto *changed = reinterpret_cast<PRINTER_INFO_2W *>(after.data());
    EXPECT_EQ(static_cast<DWORD>(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_SHARED), changed->Attributes);
    EXPECT_STREQ(L"Moved", changed->pComment);
    EXPECT_STREQ(L"Room 301", changed->pLocation);
    EXPECT_STREQ(L"LPT1:", changed->pPortName);
    EXPECT_STREQ(L"KovraneShare", changed->pShareName);
    EXPECT_STREQ(kDriverName, changed->pDriverName);
    EXPECT_EQ(std::wstring(L"LPT1:"), TextOf(QueryMachineValue(std::wstring(kPrintersKey) + kPrinterName, L"Port")));
}

TEST_F(SpoolerTest, SetPrinterLevel2WithANewNameRenamesThePrinterAndKeepsItsHandles) {
    const std::wstring oldKey = std::wstring(kPrintersKey) + kPrinterName;
    const std::wstring newKey = std::wstring(kPrintersKey) + L"Dock 4 Labels";
    BYTE bytes[] = {1, 2, 3};
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), SetPrinterDataW(printer_.get(), W(L"Tray"), REG_BINARY, bytes, 3));
    kv::unique_hprinter user = Open(kPrinterName, PRINTER_ACCESS_USE);
    ASSERT_TRUE(user);

    std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.data());
    info->pPrinterName = W(L"Dock 4 Labels");
    ASSERT_TRUE(SetPrinterW(printer_.get(), 2, buffer.data(), 0)) << GetLastError();

    // The key moved with its data; the old name names no printer.
    EXPECT_EQ(std::wstring(L"Dock 4 Labels"), TextOf(QueryMachineValue(newKey, L"Name")));
    EXPECT_EQ(std::wstring(L"Room 204"), TextOf(QueryMachineValue(newKey, L"Location")));
    EXPECT_FALSE(Open(kPrinterName, PRINTER_ACCESS_USE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME), GetLastError());
    // Every handle open before goes on working, on the printer's new name.
    for (HANDLE handle : {printer_.get(), user.get()}) {
        std::vector<BYTE> after = PrinterLevel(handle, 2);
        EXPECT_STREQ(L"Dock 4 Labels", reinterpret_cast<PRINTER_INFO_2W *>(after.data())->pPrinterName);
        BYTE read[3] = {};
        DWORD type = 0;
        DWORD needed = 0;
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetPrinterDataW(handle, W(L"Tray"), &type, read, 3, &needed));
        EXPECT_EQ(0, std::memcmp(bytes, read, 3));
    }
    kv::unique_hprinter reopened = Open(L"dock 4 labels", PRINTER_ACCESS_USE);
    EXPECT_TRUE(reopened);
}

TEST_F(SpoolerTest, RenameRefusesANameInUseAndAnInvalidNameAndChangesNothing) {
    kv::unique_hprinter second = AddPrinter(L"Second Printer", 0);
    ASSERT_TRUE(second);
    struct RenameCase {
        const wchar_t *name;
        DWORD error;
    };
    for (const RenameCase &c : {RenameCase{L"second printer", ERROR_PRINTER_ALREADY_EXISTS},
                                RenameCase{L"Left\\Right", ERROR_INVALID_PRINTER_NAME},
                                RenameCase{L"One,Two", ERROR_INVALID_PRINTER_NAME}}) {
        std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
        auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.data());
        info->pPrinterName = W(c.name);
        info->pComment = W(L"not kept");
        SetLastError(0);
        EXPECT_FALSE(SetPrinterW(printer_.get(), 2, buffer.data(), 0)) << testing::PrintToString(std::wstring(c.name));
        EXPECT_EQ(c.error, GetLastError());
        std::vector<BYTE> after = PrinterLevel(printer_.get(), 2);
        EXPECT_STREQ(kPrinterName, reinterpret_cast<PRINTER_INFO_2W *>(after.data())->pPrinterName);
        EXPECT_STREQ(L"Second floor", reinterpret_cast<PRINTER_INFO_2W *>(after.data())->pComment);
    }
    std::vector<BYTE> other = PrinterLevel(second.get(), 2);
    EXPECT_STREQ(L"Second Printer", reinterpret_cast<PRINTER_INFO_2W *>(other.data())->pPrinterName);
}

TEST_F(SpoolerTest, SetPrinterNeedsAdministerAccessAndAnInstalledDriver) {
    std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.data());

    kv::unique_hprinter user = Open(kPrinterName, PRINTER_ACCESS_USE);
    EXPECT_FALSE(SetPrinterW(user.get(), 2, buffer.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

    KvSetAdministrator(FALSE);
    EXPECT_FALSE(SetPrinterW(printer_.get(), 2, buffer.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    KvSetAdministrator(TRUE);

    info->pDriverName = W(L"No Such Driver");
    EXPECT_FALSE(SetPrinterW(printer_.get(), 2, buffer.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNKNOWN_PRINTER_DRIVER), GetLastError());
    EXPECT_FALSE(SetPrinterW(printer_.get(), 4, buffer.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
}

// ---------------------------------------------------------------------------
// Adding, listing and deleting printers.

TEST_F(SpoolerTest, AddPrinterKeepsThePrinterWhereWindowsKeepsIt) {
    std::wstring key = std::wstring(kPrintersKey) + kPrinterName;
    EXPECT_EQ(std::wstring(kPrinterName), TextOf(QueryMachineValue(key, L"Name")));
    EXPECT_EQ(std::wstring(kDriverName), TextOf(QueryMachineValue(key, L"Printer Driver")));
    EXPECT_EQ(std::wstring(L"FILE:"), TextOf(QueryMachineValue(key, L"Port")));
    EXPECT_EQ(std::wstring(L"winprint"), TextOf(QueryMachineValue(key, L"Print Processor")));
    EXPECT_EQ(std::wstring(L"Second floor"), TextOf(QueryMachineValue(key, L"Description")));
    RegText attributes = QueryMachineValue(key, L"Attributes");
    ASSERT_EQ(ERROR_SUCCESS, attributes.status);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), attributes.type);
    DWORD value = 0;
    std::memcpy(&value, attributes.data.data(), sizeof(value));
    EXPECT_EQ(static_cast<DWORD>(PRINTER_ATTRIBUTE_QUEUED), value);
}

TEST_F(SpoolerTest, AddPrinterRefusesIncompleteOrDuplicatePrinters) {
    struct Case {
        const char *what;
        std::function<void(PRINTER_INFO_2W &)> change;
        DWORD error;
    };
    const Case cases[] = {
        {"existing name in other case", [](PRINTER_INFO_2W &i) { i.pPrinterName = W(L"KOVRANE TEST PRINTER"); },
         ERROR_PRINTER_ALREADY_EXISTS},
        {"driver not installed", [](PRINTER_INFO_2W &i) { i.pDriverName = W(L"No Such Driver"); },
         ERROR_UNKNOWN_PRINTER_DRIVER},
        {"no driver", [](PRINTER_INFO_2W &i) { i.pDriverName = nullptr; }, ERROR_UNKNOWN_PRINTER_DRIVER},
        {"no port", [](PRINTER_INFO_2W &i) { i.pPortName = nullptr; }, ERROR_UNKNOWN_PORT},
        {"no print processor", [](PRINTER_INFO_2W &i) { i.pPrintProcessor = W(L""); }, ERROR_UNKNOWN_PRINTPROCESSOR},
        {"no name", [](PRINTER_INFO_2W &i) { i.pPrinterName = nullptr; }, ERROR_INVALID_PRINTER_NAME},
        {"backslash in name", [](PRINTER_INFO_2W &i) { i.pPrinterName = W(L"Kovrane\\Nested"); },
         ERROR_INVALID_PRINTER_NAME},
        {"comma in name", [](PRINTER_INFO_2W &i) { i.pPrinterName = W(L"Kovrane,Two"); }, ERROR_INVALID_PRINTER_NAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PRINTER_INFO_2W info = PrinterInfo(L"Kovrane Second Printer");
        c.change(info);
        kv::unique_hprinter added(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
        EXPECT_FALSE(added);
        EXPECT_EQ(c.error, GetLastError());
    }
    kv::unique_hprinter check = Open(L"Kovrane Second Printer", PRINTER_ACCESS_USE);
    EXPECT_FALSE(check);  // nothing half-added

    PRINTER_INFO_2W info = PrinterInfo(L"Kovrane Second Printer");
    EXPECT_EQ(nullptr, AddPrinterW(nullptr, 1, reinterpret_cast<LPBYTE>(&info)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
    KvSetAdministrator(FALSE);
    EXPECT_EQ(nullptr, AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST_F(SpoolerTest, AddPrinterHandleHasAllAccess) {
    kv::unique_hprinter added = AddPrinter(L"Kovrane Second Printer", 0);
    ASSERT_TRUE(added);
    DWORD value = 7;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              SetPrinterDataW(added.get(), W(L"Probe"), REG_DWORD, reinterpret_cast<LPBYTE>(&value), sizeof(value)));
    EXPECT_TRUE(DeletePrinter(added.get())) << GetLastError();
}

TEST_F(SpoolerTest, EnumPrintersListsEveryLocalPrinterInOrderOfAdding) {
    kv::unique_hprinter second = AddPrinter(L"Kovrane Second Printer", PRINTER_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(second);
    for (DWORD level : {2u, 4u}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        DWORD needed = 0;
        DWORD returned = 0;
        EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, level, nullptr, 0, &needed, &returned));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        std::vector<BYTE> buffer(needed);
        ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, level, buffer.data(), needed, &needed, &returned));
        ASSERT_EQ(2u, returned);
        std::vector<std::wstring> names;
        for (DWORD i = 0; i < returned; ++i) {
            names.push_back(level == 2 ? reinterpret_cast<PRINTER_INFO_2W *>(buffer.data())[i].pPrinterName
                                       : reinterpret_cast<PRINTER_INFO_4W *>(buffer.data())[i].pPrinterName);
        }
        EXPECT_EQ((std::vector<std::wstring>{kPrinterName, L"Kovrane Second Printer"}), names);
    }
    DWORD needed = 0;
    DWORD returned = 0;
    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 3, nullptr, 0, &needed, &returned));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
}

TEST_F(SpoolerTest, DeletePrinterRemovesItsKeyTreeAndLeavesOpenHandlesDead) {
    DWORD value = 1;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              SetPrinterDataW(printer_.get(), W(L"Kept"), REG_DWORD, reinterpret_cast<LPBYTE>(&value), sizeof(value)));
    kv::unique_hprinter reader = Open(kPrinterName, PRINTER_ACCESS_USE);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(DeletePrinter(reader.get()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

    ASSERT_TRUE(DeletePrinter(printer_.get())) << GetLastError();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryMachineValue(std::wstring(kPrintersKey) + kPrinterName, L"Name").status);
    kv::unique_hprinter again = Open(kPrinterName, PRINTER_ACCESS_USE);
    EXPECT_FALSE(again);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME), GetLastError());

    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(reader.get(), 4, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE),
              GetPrinterDataW(reader.get(), W(L"Kept"), nullptr, nullptr, 0, &needed));
    EXPECT_FALSE(GetPrinterDriverW(reader.get(), nullptr, 2, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_TRUE(ClosePrinter(reader.release()));  // a dead handle is still closed
}

// ---------------------------------------------------------------------------
// Printer data.

TEST_F(SpoolerTest, PrinterDataKeepsTypeSizeAndBytesOfEveryKind) {
    const wchar_t text[] = L"C:\\Program Files\\Kovrane";
    const wchar_t multi[] = L"one\0two\0";
    const DWORD number = 0x12345678;
    const BYTE binary[] = {0, 1, 2, 0xFF, 0};
    struct Case {
        const wchar_t *name;
        DWORD type;
        const void *data;
        DWORD size;
    };
    const Case cases[] = {
        {L"DriverPackage", REG_SZ, text, sizeof(text)},
        {L"Choices", REG_MULTI_SZ, multi, sizeof(multi)},
        {L"DisableTLSCert", REG_DWORD, &number, sizeof(number)},
        {L"Blob", REG_BINARY, binary, sizeof(binary)},
        {L"Empty", REG_BINARY, nullptr, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  SetPrinterDataW(printer_.get(), W(c.name), c.type, static_cast<LPBYTE>(const_cast<void *>(c.data)),
                                  c.size));
    }
    kv::unique_hprinter reader = Open(L"\\\\KVMACHINE\\kovrane test printer", PRINTER_ACCESS_USE);
    ASSERT_TRUE(reader);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
        DWORD type = REG_NONE;
        DWORD needed = 0;
        DWORD probe = GetPrinterDataW(reader.get(), W(c.name), &type, nullptr, 0, &needed);
        EXPECT_EQ(c.size == 0 ? static_cast<DWORD>(ERROR_SUCCESS) : static_cast<DWORD>(ERROR_MORE_DATA), probe);
        EXPECT_EQ(c.size, needed);
        EXPECT_EQ(c.type, type);
        if (c.size == 0) continue;

        std::vector<BYTE> shortBuffer(c.size - 1);
        EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA),
                  GetPrinterDataW(reader.get(), W(c.name), nullptr, shortBuffer.data(), c.size - 1, &needed));
        EXPECT_EQ(c.size, needed);

        std::vector<BYTE> exact(c.size);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  GetPrinterDataW(reader.get(), W(c.name), nullptr, exact.data(), c.size, &needed));
        EXPECT_EQ(0, std::memcmp(c.data, exact.data(), c.size));
    }
    DWORD needed = 0;
    std::vector<BYTE> folded(sizeof(text));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetPrinterDataW(reader.get(), W(L"DRIVERPACKAGE"), nullptr, folded.data(), sizeof(text), &needed));
    EXPECT_STREQ(text, reinterpret_cast<const wchar_t *>(folded.data()));
}

TEST_F(SpoolerTest, PrinterDataMissingValueAndReplacement) {
    DWORD needed = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              GetPrinterDataW(printer_.get(), W(L"DriverPackage"), nullptr, nullptr, 0, &needed));
    DWORD first = 1;
    const wchar_t second[] = L"replaced";
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              SetPrinterDataW(printer_.get(), W(L"Value"), REG_DWORD, reinterpret_cast<LPBYTE>(&first), sizeof(first)));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              SetPrinterDataW(printer_.get(), W(L"VALUE"), REG_SZ, reinterpret_cast<LPBYTE>(const_cast<wchar_t *>(second)),
                              sizeof(second)));
    DWORD type = REG_NONE;
    std::vector<BYTE> buffer(64);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetPrinterDataW(printer_.get(), W(L"Value"), &type, buffer.data(), 64, &needed));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(sizeof(second), needed);
    EXPECT_STREQ(second, reinterpret_cast<const wchar_t *>(buffer.data()));

    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), DeletePrinterDataW(printer_.get(), W(L"value")));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              GetPrinterDataW(printer_.get(), W(L"Value"), nullptr, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), DeletePrinterDataW(printer_.get(), W(L"Value")));
}

TEST_F(SpoolerTest, PrinterDataChangesNeedAdministerAccessAndAnAdministrator) {
    DWORD value = 1;
    auto set = [&](HANDLE printer) {
        return SetPrinterDataW(printer, W(L"Value"), REG_DWORD, reinterpret_cast<LPBYTE>(&value), sizeof(value));
    };
    kv::unique_hprinter user = Open(kPrinterName, PRINTER_ACCESS_USE);
    ASSERT_TRUE(user);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), set(user.get()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), DeletePrinterDataW(user.get(), W(L"Value")));

    kv::unique_hprinter admin = Open(kPrinterName, PRINTER_ALL_ACCESS);
    ASSERT_TRUE(admin);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), set(admin.get()));

    KvSetAdministrator(FALSE);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), set(admin.get()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), DeletePrinterDataW(admin.get(), W(L"Value")));
    DWORD needed = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetPrinterDataW(user.get(), W(L"Value"), nullptr, reinterpret_cast<LPBYTE>(&value), sizeof(value),
                              &needed));  // reading stays open to users
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), set(nullptr));
}

TEST_F(SpoolerTest, EnumPrinterDataWalksEveryValueWithItsSizes) {
    const wchar_t text[] = L"a longer text value";
    DWORD number = 5;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              SetPrinterDataW(printer_.get(), W(L"A"), REG_DWORD, reinterpret_cast<LPBYTE>(&number), sizeof(number)));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              SetPrinterDataW(printer_.get(), W(L"LongerName"), REG_SZ,
                              reinterpret_cast<LPBYTE>(const_cast<wchar_t *>(text)), sizeof(text)));

    DWORD nameBytes = 0;
    DWORD dataBytes = 0;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              EnumPrinterDataW(printer_.get(), 0, nullptr, 0, &nameBytes, nullptr, nullptr, 0, &dataBytes));
    EXPECT_EQ(sizeof(L"LongerName"), nameBytes);
    EXPECT_EQ(sizeof(text), dataBytes);

    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        std::vector<wchar_t> name(nameBytes / sizeof(wchar_t));
        std::vector<BYTE> data(dataBytes);
        DWORD type = REG_NONE;
        DWORD gotName = 0;
        DWORD gotData = 0;
        DWORD result = EnumPrinterDataW(printer_.get(), index, name.data(), nameBytes, &gotName, &type, data.data(),
                                        dataBytes, &gotData);
        if (result == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), result);
        names.emplace_back(name.data());
        EXPECT_EQ((names.back().size() + 1) * sizeof(wchar_t), gotName);
        EXPECT_EQ(names.back() == L"A" ? static_cast<DWORD>(REG_DWORD) : static_cast<DWORD>(REG_SZ), type);
        EXPECT_EQ(names.back() == L"A" ? sizeof(number) : sizeof(text), gotData);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"LongerName"}), names);

    wchar_t tooShort[4];
    DWORD gotName = 0;
    DWORD gotData = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA),
              EnumPrinterDataW(printer_.get(), 1, tooShort, sizeof(tooShort), &gotName, nullptr, nullptr, 0, &gotData));
    EXPECT_EQ(sizeof(L"LongerName"), gotName);
}

// ---------------------------------------------------------------------------
// Drivers.

TEST_F(SpoolerTest, DriverInstallCopiesEveryFileIntoTheVersion3Folder) {
    for (const char *file : {"kvdriver.dll", "kvdata.ini", "kvconfig.dll", "kvhelp.hlp", "kvfirst.cab", "kvsecond.dat"}) {
        SCOPED_TRACE(file);
        std::string installed = HostPath(std::wstring(kVersionFolder) + L"\\" + Wide(file));
        ASSERT_FALSE(installed.empty());
        EXPECT_EQ(ReadHostFile((sources_ / file).string()), ReadHostFile(installed));
    }
    std::wstring key = std::wstring(kDriversKey) + kDriverName;
    EXPECT_EQ(std::wstring(L"kvdriver.dll"), TextOf(QueryMachineValue(key, L"Driver")));
    EXPECT_EQ(std::wstring(L"kvdata.ini"), TextOf(QueryMachineValue(key, L"Data File")));
    EXPECT_EQ(std::wstring(L"kvconfig.dll"), TextOf(QueryMachineValue(key, L"Configuration File")));
    EXPECT_EQ(std::wstring(L"kvhelp.hlp"), TextOf(QueryMachineValue(key, L"Help File")));
    RegText dependent = QueryMachineValue(key, L"Dependent Files");
    ASSERT_EQ(ERROR_SUCCESS, dependent.status);
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), dependent.type);
    EXPECT_EQ((std::vector<std::wstring>{L"kvfirst.cab", L"kvsecond.dat"}),
              MultiSz(reinterpret_cast<const wchar_t *>(dependent.data.data())));
    RegText version = QueryMachineValue(key, L"Version");
    ASSERT_EQ(ERROR_SUCCESS, version.status);
    DWORD number = 0;
    std::memcpy(&number, version.data.data(), sizeof(number));
    EXPECT_EQ(3u, number);
}

TEST_F(SpoolerTest, GetPrinterDriverLevel2GivesFullPathsUnderTheVersion3Folder) {
    std::vector<BYTE> buffer = DriverLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<DRIVER_INFO_2W *>(buffer.data());
    std::wstring folder = std::wstring(kVersionFolder) + L"\\";
    EXPECT_EQ(3u, info->cVersion);
    EXPECT_STREQ(kDriverName, info->pName);
    EXPECT_STREQ(L"Windows x64", info->pEnvironment);
    EXPECT_EQ(folder + L"kvdriver.dll", info->pDriverPath);
    EXPECT_EQ(folder + L"kvdata.ini", info->pDataFile);
    EXPECT_EQ(folder + L"kvconfig.dll", info->pConfigFile);
    for (LPWSTR text : {info->pName, info->pEnvironment, info->pDriverPath, info->pDataFile, info->pConfigFile}) {
        EXPECT_TRUE(PackedAfter(text, buffer, sizeof(DRIVER_INFO_2W)));
    }
    // The full path names the installed file.
    EXPECT_EQ(ReadHostFile((sources_ / "kvdata.ini").string()), ReadHostFile(HostPath(info->pDataFile)));
}

TEST_F(SpoolerTest, GetPrinterDriverLevel3AddsHelpDependentFilesAndDatatype) {
    std::vector<BYTE> buffer = DriverLevel(printer_.get(), 3);
    auto *info = reinterpret_cast<DRIVER_INFO_3W *>(buffer.data());
    std::wstring folder = std::wstring(kVersionFolder) + L"\\";
    EXPECT_EQ(folder + L"kvhelp.hlp", info->pHelpFile);
    EXPECT_EQ((std::vector<std::wstring>{folder + L"kvfirst.cab", folder + L"kvsecond.dat"}),
              MultiSz(info->pDependentFiles));
    EXPECT_STREQ(L"RAW", info->pDefaultDataType);
    EXPECT_STREQ(L"", info->pMonitorName);
}

TEST_F(SpoolerTest, GetPrinterDriverSizeContractAndRefusals) {
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterDriverW(printer_.get(), nullptr, 2, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    std::vector<BYTE> shortBuffer(needed - 1);
    DWORD shortNeeded = 0;
    EXPECT_FALSE(GetPrinterDriverW(printer_.get(), nullptr, 2, shortBuffer.data(), needed - 1, &shortNeeded));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(needed, shortNeeded);
    std::vector<BYTE> exact(needed);
    EXPECT_TRUE(GetPrinterDriverW(printer_.get(), W(L"windows X64"), 2, exact.data(), needed, &needed));

    EXPECT_FALSE(GetPrinterDriverW(printer_.get(), W(L"Windows NT x86"), 2, exact.data(), needed, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ENVIRONMENT), GetLastError());
    EXPECT_FALSE(GetPrinterDriverW(printer_.get(), nullptr, 4, exact.data(), needed, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
}

TEST_F(SpoolerTest, DriverDirectoryIsTheX64FolderWithoutTheVersion) {
    const std::wstring expected = L"C:\\Windows\\System32\\spool\\drivers\\x64";
    const DWORD bytes = static_cast<DWORD>((expected.size() + 1) * sizeof(WCHAR));
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterDriverDirectoryW(nullptr, nullptr, 1, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(bytes, needed);
    std::vector<BYTE> shortBuffer(bytes - 1);
    EXPECT_FALSE(GetPrinterDriverDirectoryW(nullptr, nullptr, 1, shortBuffer.data(), bytes - 1, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    std::vector<BYTE> exact(bytes);
    ASSERT_TRUE(GetPrinterDriverDirectoryW(nullptr, W(L"Windows x64"), 1, exact.data(), bytes, &needed));
    EXPECT_EQ(expected, reinterpret_cast<const wchar_t *>(exact.data()));

    EXPECT_FALSE(GetPrinterDriverDirectoryW(nullptr, nullptr, 2, exact.data(), bytes, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
    EXPECT_FALSE(GetPrinterDriverDirectoryW(nullptr, W(L"Windows IA64"), 1, exact.data(), bytes, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ENVIRONMENT), GetLastError());
}

TEST_F(SpoolerTest, ReinstallingADriverReplacesItsFilesAndEntry) {
    WriteSource("kvdata2.ini", "[Version]\r\nInstallFolder=Kovrane2\r\n");
    ASSERT_TRUE(InstallDriver(L"KOVRANE TEST DRIVER", Source("kvdata2.ini").c_str())) << GetLastError();
    std::vector<BYTE> buffer = DriverLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<DRIVER_INFO_2W *>(buffer.data());
    EXPECT_STREQ(kDriverName, info->pName);  // the name keeps its first spelling
    EXPECT_EQ(std::wstring(kVersionFolder) + L"\\kvdata2.ini", info->pDataFile);
    EXPECT_EQ("[Version]\r\nInstallFolder=Kovrane2\r\n", ReadHostFile(HostPath(info->pDataFile)));

    DWORD needed = 0;
    DWORD returned = 0;
    EXPECT_FALSE(EnumPrinterDriversW(nullptr, nullptr, 2, nullptr, 0, &needed, &returned));
    std::vector<BYTE> drivers(needed);
    ASSERT_TRUE(EnumPrinterDriversW(nullptr, nullptr, 2, drivers.data(), needed, &needed, &returned));
    EXPECT_EQ(1u, returned);
}

TEST_F(SpoolerTest, DriverInstallTakesWindowsPathsAndRefusesBadRequests) {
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
    ASSERT_TRUE(InstallDriver(L"Kovrane Staged Driver", L"C:\\Staging\\kvstaged.ini")) << GetLastError();
    EXPECT_EQ("host data", ReadHostFile((outside.Path() / "host.ini").string()));
    std::filesystem::remove(HostPath(L"C:\\Staging\\kvlinked.ini"));

    EXPECT_FALSE(InstallDriver(L"Kovrane Missing Driver", L"/no/such/folder/kvdata.ini"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryMachineValue(std::wstring(kDriversKey) + L"Kovrane Missing Driver",
                                                      L"Driver")
                                        .status);

    KvSetAdministrator(FALSE);
    EXPECT_FALSE(InstallDriver(L"Kovrane User Driver"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    KvSetAdministrator(TRUE);

    DRIVER_INFO_3W info{};
    info.cVersion = 3;
    info.pName = W(L"Kovrane Other Driver");
    info.pEnvironment = W(L"Windows NT x86");
    info.pDriverPath = info.pDataFile = info.pConfigFile = W(L"kvdriver.dll");
    EXPECT_FALSE(AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&info), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ENVIRONMENT), GetLastError());
    EXPECT_FALSE(AddPrinterDriverExW(nullptr, 4, reinterpret_cast<LPBYTE>(&info), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
}

TEST_F(SpoolerTest, DeleteDriverOnlyWhenNoPrinterUsesIt) {
    std::wstring name = kDriverName;
    EXPECT_FALSE(DeletePrinterDriverExW(nullptr, nullptr, W(name), DPD_DELETE_UNUSED_FILES, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PRINTER_DRIVER_IN_USE), GetLastError());
    EXPECT_FALSE(DeletePrinterDriverExW(nullptr, nullptr, W(L"No Such Driver"), 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNKNOWN_PRINTER_DRIVER), GetLastError());

    ASSERT_TRUE(DeletePrinter(printer_.get()));
    std::string configFile = HostPath(std::wstring(kVersionFolder) + L"\\kvconfig.dll");
    ASSERT_TRUE(fs::exists(configFile));
    KvSetAdministrator(FALSE);
    EXPECT_FALSE(DeletePrinterDriverExW(nullptr, nullptr, W(name), 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    KvSetAdministrator(TRUE);
    ASSERT_TRUE(DeletePrinterDriverExW(nullptr, W(L"Windows x64"), W(name), DPD_DELETE_UNUSED_FILES, 0))
        << GetLastError();
    EXPECT_FALSE(fs::exists(configFile));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryMachineValue(std::wstring(kDriversKey) + kDriverName, L"Driver").status);

    PRINTER_INFO_2W info = PrinterInfo(L"Kovrane Orphan");
    EXPECT_EQ(nullptr, AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNKNOWN_PRINTER_DRIVER), GetLastError());
}

// ---------------------------------------------------------------------------
// Fault points: every spooler call fails on demand with the armed error, once.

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
    const Case cases[] = {
        {KV_FAULT(OpenPrinterW),
         [&] {
             kv::unique_hprinter opened;
             return lastError(OpenPrinterW(W(kPrinterName), opened.put(), nullptr));
         }},
        {KV_FAULT(GetPrinterW), [&] { return lastError(GetPrinterW(printer, 4, buffer.data(), 4096, &needed)); }},
        {KV_FAULT(SetPrinterW),
         [&] {
             std::vector<BYTE> info(4096);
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
    kvtest::FaultScope fault(KV_FAULT(ClosePrinter), kInjected, 1, 0);
    HANDLE closing = nullptr;
    ASSERT_TRUE(OpenPrinterW(W(kPrinterName), &closing, nullptr));
    EXPECT_FALSE(ClosePrinter(closing));
    EXPECT_EQ(kInjected, GetLastError());
    EXPECT_TRUE(ClosePrinter(closing));
}

}  // namespace
