// The print spooler as an installer or an application sees it, pinned to the
// Windows contracts: printers and their handles (own name and connection
// name, access), information levels with their size contracts and packing,
// printer data, and driver installation into the driver directory. Each test
// installs a driver of its own from files it writes, adds its printers, and
// removes them all again, so that a whole run may repeat in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_fixture.h"
#include "support/spooler_values.h"
#include "support/wine.h"

namespace {

constexpr const wchar_t *kPrintersKey = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
constexpr const wchar_t *kDriversKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows x64\\Drivers\\Version-3\\";

// The spooler's structures take writable strings.
LPWSTR W(const wchar_t *text) { return const_cast<LPWSTR>(text); }
LPWSTR W(const std::wstring &text) { return const_cast<LPWSTR>(text.c_str()); }

std::string Narrow(const std::wstring &text) { return kvtest::Narrow(text); }

// A text of the spooler's answer; "(null)" for none, so that a failed call
// fails the test's comparison rather than the process.
std::wstring Text(const wchar_t *text) { return text != nullptr ? std::wstring(text) : std::wstring(L"(null)"); }

std::wstring Upper(std::wstring text) {
    for (wchar_t &c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}
std::wstring Lower(std::wstring text) {
    for (wchar_t &c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}
std::wstring Lower(const wchar_t *text) { return Lower(Text(text)); }

std::wstring ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    EXPECT_TRUE(GetComputerNameW(name, &size)) << GetLastError();
    return std::wstring(name, size);
}

constexpr const char *kWineNoDeletePrinterData = "Wine has no DeletePrinterDataW (the process ends at the call)";
constexpr const char *kWineNoCopies =
    "Wine's AddPrinterDriverExW copies none of this driver's files (they are not modules) into the driver "
    "directory, and takes a file that does not exist";
constexpr const char *kWineRenames = "Wine's spooler does not rename a printer through SetPrinterW level 2";
constexpr const char *kWineAddChecks =
    "Wine's AddPrinterW adds a printer whose name is in use in other letter case and one without a driver, and "
    "reads through a null printer name";

constexpr const char *kWineConnectionNames =
    "Wine's spooler opens \"\\\\computer\\printer\" but answers GetPrinterW on that handle with "
    "ERROR_INVALID_PRINTER_NAME";

// Another name of the test's printer, for a second handle: its connection
// name, "\\computer\printer" in other letter case (under Wine, where such
// a handle answers nothing, its own name in other case).
std::wstring ConnectionName(const std::wstring &printer) {
    if (kvtest::RunningUnderWine()) return Lower(printer);
    return L"\\\\" + ComputerName() + L"\\" + Lower(printer);
}

std::string ReadFileBytes(const wchar_t *path) {
    if (path == nullptr) return "(no path)";
    std::string bytes;
    kv::unique_hfile file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return "(missing)";
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
    return bytes;
}

using kvtest::MultiSz;
using kvtest::PackedAfter;
using kvtest::QueryMachineValue;
using kvtest::RegText;
using kvtest::TextOf;

// The folder that the driver's files are copied into: the driver directory
// and its version folder.
std::wstring VersionFolder() {
    wchar_t folder[MAX_PATH] = {};
    DWORD needed = 0;
    EXPECT_TRUE(
        GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(folder), sizeof folder, &needed));
    return std::wstring(folder) + L"\\3";
}

// A driver of the test's own (files it wrote in a staging folder) and one
// printer that uses it; every printer and driver of the test is deleted at
// its end.
class SpoolerTest : public testing::Test {
protected:
    void SetUp() override {
        const std::wstring tag = kvtest::ShortTestTag();
        sources_ = L"C:\\KvSpoolerSources\\" + kvtest::RunFolderName();
        int made = SHCreateDirectoryExW(nullptr, sources_.c_str(), nullptr);
        ASSERT_TRUE(made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS) << made;
        driverName_ = L"Kv Driver " + tag;
        printerName_ = L"Kv Printer " + tag;
        // File names of the test's own: the version folder is shared by
        // every driver of the machine.
        prefix_ = L"kv" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++runs_) + L"_";
        WriteSource(L"driver.dll", "driver file");
        WriteSource(L"data.ini", "[Version]\r\nInstallFolder=Kovrane\r\n");
        WriteSource(L"config.dll", "configuration file");
        WriteSource(L"help.hlp", "help file");
        WriteSource(L"first.cab", "first dependent file");
        WriteSource(L"second.dat", "second dependent file");
        ASSERT_TRUE(InstallDriver(driverName_)) << GetLastError();
        printer_ = AddOwnPrinter(printerName_, PRINTER_ATTRIBUTE_QUEUED);
        ASSERT_TRUE(printer_) << GetLastError();
    }

    void TearDown() override {
        printer_.reset();
        PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
        for (const std::wstring &name : printers_) {
            kv::unique_hprinter printer;
            if (OpenPrinterW(W(name), printer.put(), &all)) DeletePrinter(printer.get());
        }
        for (const std::wstring &name : drivers_) {
            DeletePrinterDriverExW(nullptr, W(L"Windows x64"), W(name), DPD_DELETE_UNUSED_FILES, 0);
        }
    }

    // A name of the test's own: its printer's name and a suffix.
    std::wstring Name(const std::wstring &suffix) {
        std::wstring name = printerName_ + L" " + suffix;
        printers_.push_back(name);
        return name;
    }

    std::wstring File(const std::wstring &name) const { return prefix_ + name; }
    std::wstring Source(const std::wstring &name) const { return sources_ + L"\\" + File(name); }
    void WriteSource(const std::wstring &name, const std::string &content) {
        ASSERT_TRUE(kvtest::WriteBytes(Source(name), content)) << GetLastError();
    }

    BOOL InstallDriver(const std::wstring &name, const std::wstring &dataFile = std::wstring()) {
        drivers_.push_back(name);
        std::wstring driverPath = Source(L"driver.dll");
        std::wstring data = dataFile.empty() ? Source(L"data.ini") : dataFile;
        std::wstring config = Source(L"config.dll");
        std::wstring help = Source(L"help.hlp");
        std::wstring dependent = Source(L"first.cab") + L'\0' + Source(L"second.dat") + L'\0';
        DRIVER_INFO_3W info{};
        info.cVersion = 3;
        info.pName = W(name);
        info.pEnvironment = W(L"Windows x64");
        info.pDriverPath = W(driverPath);
        info.pDataFile = W(data);
        info.pConfigFile = W(config);
        info.pHelpFile = W(help);
        info.pDependentFiles = W(dependent);
        info.pDefaultDataType = W(L"RAW");
        return AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&info), APD_COPY_NEW_FILES);
    }

    // The structure points into `name`, so the name must outlive it.
    PRINTER_INFO_2W PrinterInfo(std::wstring &&name) const = delete;
    PRINTER_INFO_2W PrinterInfo(const std::wstring &name) const {
        PRINTER_INFO_2W info{};
        info.pPrinterName = W(name);
        info.pPortName = W(L"FILE:");
        info.pDriverName = W(driverName_);
        info.pPrintProcessor = W(L"winprint");
        info.pDatatype = W(L"RAW");
        info.pComment = W(L"Second floor");
        info.pLocation = W(L"Room 204");
        info.Priority = 1;
        return info;
    }

    kv::unique_hprinter AddOwnPrinter(const std::wstring &name, DWORD attributes) {
        printers_.push_back(name);
        PRINTER_INFO_2W info = PrinterInfo(name);
        info.Attributes = attributes;
        return kv::unique_hprinter(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
    }

    static kv::unique_hprinter Open(const std::wstring &name, ACCESS_MASK access) {
        return kvtest::OpenPrinterFor(name, access);
    }
    static std::vector<BYTE> PrinterLevel(HANDLE printer, DWORD level) { return kvtest::PrinterLevel(printer, level); }
    static std::vector<BYTE> DriverLevel(HANDLE printer, DWORD level) { return kvtest::DriverLevel(printer, level); }

    // The names of the local printers that are this test's, in the order
    // the spooler lists them.
    std::vector<std::wstring> OwnPrinters(DWORD level) {
        DWORD needed = 0;
        DWORD returned = 0;
        EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, level, nullptr, 0, &needed, &returned));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        std::vector<BYTE> buffer(needed);
        EXPECT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, level, buffer.data(), needed, &needed, &returned));
        std::vector<std::wstring> names;
        for (DWORD i = 0; i < returned; ++i) {
            std::wstring name = level == 2 ? reinterpret_cast<PRINTER_INFO_2W *>(buffer.data())[i].pPrinterName
                                           : reinterpret_cast<PRINTER_INFO_4W *>(buffer.data())[i].pPrinterName;
            if (name.compare(0, printerName_.size(), printerName_) == 0) names.push_back(name);
        }
        return names;
    }

    static int runs_;
    std::wstring sources_;
    std::wstring prefix_;
    std::wstring driverName_;
    std::wstring printerName_;
    std::vector<std::wstring> printers_;
    std::vector<std::wstring> drivers_;
    kv::unique_hprinter printer_;
};

int SpoolerTest::runs_ = 0;

// The computer's name, which connection names and event records carry:
// GetComputerNameW counts characters; a buffer too small fails with
// ERROR_BUFFER_OVERFLOW and the size needed, terminator included.
TEST(ComputerName, SizeContract) {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(name, &size)) << GetLastError();
    ASSERT_GT(size, 0u);
    EXPECT_EQ(size, std::wcslen(name));
    DWORD shortSize = size;  // no room for the terminator
    std::vector<wchar_t> shortBuffer(size, L'x');
    SetLastError(0);
    EXPECT_FALSE(GetComputerNameW(shortBuffer.data(), &shortSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(shortSize, size + 1);
    DWORD exact = size + 1;
    std::vector<wchar_t> exactBuffer(exact, L'x');
    EXPECT_TRUE(GetComputerNameW(exactBuffer.data(), &exact));
    EXPECT_EQ(exact, size);
    EXPECT_EQ(std::wstring(exactBuffer.data()), std::wstring(name));
}

// ---------------------------------------------------------------------------
// Opening printers: names, connection names.

TEST_F(SpoolerTest, OpenByOwnNameConnectionNameAndAnyLetterCaseReachesTheSamePrinter) {
    const std::wstring computer = ComputerName();
    for (const std::wstring &name : {printerName_, Upper(printerName_), L"\\\\" + computer + L"\\" + printerName_,
                                     L"\\\\" + Lower(computer) + L"\\" + Lower(printerName_)}) {
        SCOPED_TRACE(testing::Message() << "name: " << Narrow(name));
        if (name[0] == L'\\' && kvtest::RunningUnderWine()) continue;
        kv::unique_hprinter printer = Open(name, PRINTER_ACCESS_USE);
        ASSERT_TRUE(printer) << GetLastError();
        std::vector<BYTE> level4 = PrinterLevel(printer.get(), 4);
        auto *info = reinterpret_cast<PRINTER_INFO_4W *>(level4.data());
        EXPECT_EQ(printerName_, Text(info->pPrinterName));  // the own name, as added
        EXPECT_EQ(nullptr, info->pServerName);
        EXPECT_EQ(static_cast<DWORD>(PRINTER_ATTRIBUTE_QUEUED), info->Attributes);
    }
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << kWineConnectionNames;
}

TEST_F(SpoolerTest, OpenWithNameOfNoPrinterHereFailsWithInvalidPrinterName) {
    for (const std::wstring &name :
         {L"Kv No Such Printer " + kvtest::ShortTestTag(), printerName_ + L"\\PrinterDriverData"}) {
        SCOPED_TRACE(testing::Message() << "name: " << Narrow(name));
        HANDLE printer = reinterpret_cast<HANDLE>(0x1);
        SetLastError(0);
        EXPECT_FALSE(OpenPrinterW(W(name), &printer, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME), GetLastError());
        EXPECT_EQ(nullptr, printer);
    }
}

TEST_F(SpoolerTest, ClosePrinterClosesOnce) {
    HANDLE printer = nullptr;
    ASSERT_TRUE(OpenPrinterW(W(printerName_), &printer, nullptr));
    EXPECT_TRUE(ClosePrinter(printer));
    EXPECT_FALSE(ClosePrinter(printer));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(ClosePrinter(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

// A printer handle belongs to the process, not to the thread that opened it:
// handles opened on a thread that has ended, and handles a thread is still
// opening more of, are used and closed on another thread, each exactly once.
// Enough handles on each thread that their values run past any small batch a
// thread might be handed at once.
TEST_F(SpoolerTest, PrinterHandlesAreUsedAndClosedOnThreadsOtherThanTheirOpeners) {
    constexpr int kHandles = 150;
    auto openMany = [&](std::vector<HANDLE> *opened) {
        for (int i = 0; i < kHandles; ++i) {
            HANDLE printer = nullptr;
            if (!OpenPrinterW(W(printerName_), &printer, nullptr)) return;
            opened->push_back(printer);
        }
    };
    auto useAndClose = [&](const std::vector<HANDLE> &handles) {
        for (HANDLE printer : handles) {
            std::vector<BYTE> level4 = PrinterLevel(printer, 4);
            ASSERT_GE(level4.size(), sizeof(PRINTER_INFO_4W));
            EXPECT_EQ(printerName_, Text(reinterpret_cast<PRINTER_INFO_4W *>(level4.data())->pPrinterName));
            EXPECT_TRUE(ClosePrinter(printer)) << GetLastError();
        }
    };

    std::vector<HANDLE> ofEndedThread;
    std::thread(openMany, &ofEndedThread).join();
    ASSERT_EQ(static_cast<size_t>(kHandles), ofEndedThread.size());

    // This thread opens while another one uses and closes what it opened.
    std::vector<HANDLE> ofThisThread;
    openMany(&ofThisThread);
    ASSERT_EQ(static_cast<size_t>(kHandles), ofThisThread.size());
    std::vector<HANDLE> more;
    std::thread closer(useAndClose, ofThisThread);
    openMany(&more);
    closer.join();
    ASSERT_EQ(static_cast<size_t>(kHandles), more.size());

    useAndClose(ofEndedThread);
    useAndClose(more);
    for (const std::vector<HANDLE> *handles : {&ofEndedThread, &ofThisThread, &more}) {
        for (HANDLE printer : *handles) {
            SetLastError(0);
            EXPECT_FALSE(ClosePrinter(printer));
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
        }
    }
    // Handles open at the same time are distinct values (a closed one's
    // value may come back, as Windows' own do).
    for (const std::vector<HANDLE> *openBeside : {&ofThisThread, &more}) {
        std::vector<HANDLE> all = ofEndedThread;
        all.insert(all.end(), openBeside->begin(), openBeside->end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
    }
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
        EXPECT_EQ(printerName_, Text(name));
    }
}

TEST_F(SpoolerTest, GetPrinterLevel2GivesEveryFieldPackedInTheCallersBuffer) {
    std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.data());
    EXPECT_EQ(nullptr, info->pServerName);
    EXPECT_EQ(printerName_, Text(info->pPrinterName));
    EXPECT_STREQ(L"FILE:", info->pPortName);
    EXPECT_EQ(driverName_, Text(info->pDriverName));
    EXPECT_STREQ(L"Second floor", info->pComment);
    EXPECT_STREQ(L"Room 204", info->pLocation);
    EXPECT_STREQ(L"winprint", info->pPrintProcessor);
    EXPECT_STREQ(L"RAW", info->pDatatype);
    EXPECT_EQ(static_cast<DWORD>(PRINTER_ATTRIBUTE_QUEUED), info->Attributes & PRINTER_ATTRIBUTE_QUEUED);
    EXPECT_EQ(1u, info->Priority);
    for (LPWSTR text : {info->pPrinterName, info->pPortName, info->pDriverName, info->pComment, info->pLocation,
                        info->pPrintProcessor, info->pDatatype}) {
        EXPECT_TRUE(PackedAfter(text, buffer, sizeof(PRINTER_INFO_2W)));
    }
    // Fields the printer was added without: empty texts (Windows) or none.
    for (LPWSTR text : {info->pShareName, info->pSepFile, info->pParameters}) {
        if (text != nullptr) {
            EXPECT_STREQ(L"", text);
            EXPECT_TRUE(PackedAfter(text, buffer, sizeof(PRINTER_INFO_2W)));
        }
    }
}

TEST_F(SpoolerTest, GetPrinterRefusesAnUnknownLevelAndABadHandle) {
    DWORD needed = 0;
    for (DWORD level : {10u, 100u}) {
        EXPECT_FALSE(GetPrinterW(printer_.get(), level, nullptr, 0, &needed));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError()) << "level " << level;
    }
    EXPECT_FALSE(GetPrinterW(nullptr, 4, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(SpoolerTest, SetPrinterLevel2ChangesThePrinterForEveryHandle) {
    std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.data());
    const std::wstring share = L"KvShare" + std::to_wstring(GetCurrentProcessId() % 100000);
    info->Attributes = PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_SHARED;
    info->pComment = W(L"Moved");
    info->pLocation = W(L"Room 301");
    info->pPortName = W(L"LPT1:");
    info->pShareName = W(share);
    ASSERT_TRUE(SetPrinterW(printer_.get(), 2, buffer.data(), 0)) << GetLastError();

    kv::unique_hprinter other = Open(ConnectionName(printerName_), PRINTER_ACCESS_USE);
    ASSERT_TRUE(other);
    std::vector<BYTE> after = PrinterLevel(other.get(), 2);
    auto *changed = reinterpret_cast<PRINTER_INFO_2W *>(after.data());
    EXPECT_EQ(static_cast<DWORD>(PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_SHARED),
              changed->Attributes & (PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_SHARED));
    EXPECT_EQ(share, Text(changed->pShareName));
    EXPECT_STREQ(L"Moved", changed->pComment);
    EXPECT_STREQ(L"Room 301", changed->pLocation);
    EXPECT_STREQ(L"LPT1:", changed->pPortName);
    EXPECT_EQ(driverName_, Text(changed->pDriverName));
    EXPECT_EQ(std::wstring(L"LPT1:"), TextOf(QueryMachineValue(kPrintersKey + printerName_, L"Port")));
}

TEST_F(SpoolerTest, SetPrinterLevel2WithANewNameRenamesThePrinterAndKeepsItsHandles) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << kWineRenames;
    const std::wstring newName = Name(L"Dock 4");
    const std::wstring newKey = kPrintersKey + newName;
    BYTE bytes[] = {1, 2, 3};
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), SetPrinterDataW(printer_.get(), W(L"Tray"), REG_BINARY, bytes, 3));
    kv::unique_hprinter user = Open(printerName_, PRINTER_ACCESS_USE);
    ASSERT_TRUE(user);

    std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.data());
    info->pPrinterName = W(newName);
    ASSERT_TRUE(SetPrinterW(printer_.get(), 2, buffer.data(), 0)) << GetLastError();

    // The key moved with its data; the old name names no printer.
    EXPECT_EQ(newName, TextOf(QueryMachineValue(newKey, L"Name")));
    EXPECT_EQ(std::wstring(L"Room 204"), TextOf(QueryMachineValue(newKey, L"Location")));
    EXPECT_FALSE(Open(printerName_, PRINTER_ACCESS_USE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME), GetLastError());
    // Every handle open before goes on working, on the printer's new name.
    for (HANDLE handle : {printer_.get(), user.get()}) {
        std::vector<BYTE> after = PrinterLevel(handle, 2);
        EXPECT_EQ(newName, Text(reinterpret_cast<PRINTER_INFO_2W *>(after.data())->pPrinterName));
        BYTE read[3] = {};
        DWORD type = 0;
        DWORD needed = 0;
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetPrinterDataW(handle, W(L"Tray"), &type, read, 3, &needed));
        EXPECT_EQ(0, std::memcmp(bytes, read, 3));
    }
    kv::unique_hprinter reopened = Open(Lower(newName), PRINTER_ACCESS_USE);
    EXPECT_TRUE(reopened);
}

TEST_F(SpoolerTest, RenameRefusesANameInUseAndAnInvalidNameAndChangesNothing) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << kWineRenames << ", and refuses no name there";
    const std::wstring secondName = Name(L"Second");
    kv::unique_hprinter second = AddOwnPrinter(secondName, 0);
    ASSERT_TRUE(second) << GetLastError();
    struct RenameCase {
        std::wstring name;
        DWORD error;
    };
    for (const RenameCase &c :
         {RenameCase{Lower(secondName), ERROR_PRINTER_ALREADY_EXISTS},
          RenameCase{L"Left\\Right", ERROR_INVALID_PRINTER_NAME}, RenameCase{L"One,Two", ERROR_INVALID_PRINTER_NAME}}) {
        SCOPED_TRACE(Narrow(c.name));
        std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
        auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.data());
        info->pPrinterName = W(c.name);
        info->pComment = W(L"not kept");
        SetLastError(0);
        EXPECT_FALSE(SetPrinterW(printer_.get(), 2, buffer.data(), 0));
        EXPECT_EQ(c.error, GetLastError());
        std::vector<BYTE> after = PrinterLevel(printer_.get(), 2);
        EXPECT_EQ(printerName_, Text(reinterpret_cast<PRINTER_INFO_2W *>(after.data())->pPrinterName));
        EXPECT_STREQ(L"Second floor", reinterpret_cast<PRINTER_INFO_2W *>(after.data())->pComment);
    }
    std::vector<BYTE> other = PrinterLevel(second.get(), 2);
    EXPECT_EQ(secondName, Text(reinterpret_cast<PRINTER_INFO_2W *>(other.data())->pPrinterName));
}

TEST_F(SpoolerTest, SetPrinterNeedsAdministerAccessAndAnInstalledDriver) {
    if (kvtest::RunningUnderWine())
        GTEST_SKIP() << "Wine's spooler checks no access of a printer handle, and its SetPrinterW takes a driver "
                        "name that no driver has";
    std::vector<BYTE> buffer = PrinterLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<PRINTER_INFO_2W *>(buffer.data());

    kv::unique_hprinter user = Open(printerName_, PRINTER_ACCESS_USE);
    EXPECT_FALSE(SetPrinterW(user.get(), 2, buffer.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

    info->pDriverName = W(L"Kv No Such Driver");
    EXPECT_FALSE(SetPrinterW(printer_.get(), 2, buffer.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNKNOWN_PRINTER_DRIVER), GetLastError());
}

// ---------------------------------------------------------------------------
// Adding, listing and deleting printers.

TEST_F(SpoolerTest, AddPrinterKeepsThePrinterWhereWindowsKeepsIt) {
    std::wstring key = kPrintersKey + printerName_;
    EXPECT_EQ(printerName_, TextOf(QueryMachineValue(key, L"Name")));
    EXPECT_EQ(driverName_, TextOf(QueryMachineValue(key, L"Printer Driver")));
    EXPECT_EQ(std::wstring(L"FILE:"), TextOf(QueryMachineValue(key, L"Port")));
    EXPECT_EQ(std::wstring(L"winprint"), TextOf(QueryMachineValue(key, L"Print Processor")));
    EXPECT_EQ(std::wstring(L"Second floor"), TextOf(QueryMachineValue(key, L"Description")));
    RegText attributes = QueryMachineValue(key, L"Attributes");
    ASSERT_EQ(ERROR_SUCCESS, attributes.status);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), attributes.type);
    DWORD value = 0;
    std::memcpy(&value, attributes.data.data(), sizeof(value));
    EXPECT_EQ(static_cast<DWORD>(PRINTER_ATTRIBUTE_QUEUED), value & PRINTER_ATTRIBUTE_QUEUED);
}

TEST_F(SpoolerTest, AddPrinterRefusesIncompleteOrDuplicatePrinters) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << kWineAddChecks;
    const std::wstring name = Name(L"Refused");
    const std::wstring upper = Upper(printerName_);
    struct Case {
        const char *what;
        std::function<void(PRINTER_INFO_2W &)> change;
        DWORD error;
    };
    const Case cases[] = {
        {"existing name in other case", [&](PRINTER_INFO_2W &i) { i.pPrinterName = W(upper); },
         ERROR_PRINTER_ALREADY_EXISTS},
        {"driver not installed", [](PRINTER_INFO_2W &i) { i.pDriverName = W(L"Kv No Such Driver"); },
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
        PRINTER_INFO_2W info = PrinterInfo(name);
        c.change(info);
        kv::unique_hprinter added(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
        EXPECT_FALSE(added);
        EXPECT_EQ(c.error, GetLastError());
    }
    kv::unique_hprinter check = Open(name, PRINTER_ACCESS_USE);
    EXPECT_FALSE(check);  // nothing half-added

    PRINTER_INFO_2W info = PrinterInfo(name);
    EXPECT_EQ(nullptr, AddPrinterW(nullptr, 3, reinterpret_cast<LPBYTE>(&info)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
}

TEST_F(SpoolerTest, AddPrinterHandleHasAllAccess) {
    kv::unique_hprinter added = AddOwnPrinter(Name(L"Second"), 0);
    ASSERT_TRUE(added) << GetLastError();
    DWORD value = 7;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              SetPrinterDataW(added.get(), W(L"Probe"), REG_DWORD, reinterpret_cast<LPBYTE>(&value), sizeof(value)));
    EXPECT_TRUE(DeletePrinter(added.get())) << GetLastError();
}

TEST_F(SpoolerTest, EnumPrintersListsEveryLocalPrinterInOrderOfAdding) {
    const std::wstring secondName = Name(L"Second");
    kv::unique_hprinter second = AddOwnPrinter(secondName, PRINTER_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(second) << GetLastError();
    for (DWORD level : {2u, 4u}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        EXPECT_EQ((std::vector<std::wstring>{printerName_, secondName}), OwnPrinters(level));
    }
    DWORD needed = 0;
    DWORD returned = 0;
    EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 3, nullptr, 0, &needed, &returned));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
}

TEST_F(SpoolerTest, DeletePrinterRemovesItsKeyTreeAndLeavesOpenHandlesDead) {
    if (kvtest::RunningUnderWine())
        GTEST_SKIP() << "Wine's DeletePrinter leaves the printer openable, and a handle open before answers "
                        "ERROR_INVALID_PRINTER_NAME rather than ERROR_INVALID_HANDLE";
    DWORD value = 1;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              SetPrinterDataW(printer_.get(), W(L"Kept"), REG_DWORD, reinterpret_cast<LPBYTE>(&value), sizeof(value)));
    kv::unique_hprinter reader = Open(printerName_, PRINTER_ACCESS_USE);
    ASSERT_TRUE(reader);
    if (!kvtest::RunningUnderWine()) {
        EXPECT_FALSE(DeletePrinter(reader.get()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    }

    ASSERT_TRUE(DeletePrinter(printer_.get())) << GetLastError();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryMachineValue(kPrintersKey + printerName_, L"Name").status);
    kv::unique_hprinter again = Open(printerName_, PRINTER_ACCESS_USE);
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
    kv::unique_hprinter reader = Open(ConnectionName(printerName_), PRINTER_ACCESS_USE);
    ASSERT_TRUE(reader);
    for (const Case &c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        // A value of no bytes fits a buffer of none, as RegQueryValueExW has
        // it; Wine's GetPrinterDataW answers ERROR_MORE_DATA for it.
        if (c.size == 0 && kvtest::RunningUnderWine()) continue;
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
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << kWineNoDeletePrinterData;
    DWORD needed = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              GetPrinterDataW(printer_.get(), W(L"DriverPackage"), nullptr, nullptr, 0, &needed));
    DWORD first = 1;
    const wchar_t second[] = L"replaced";
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              SetPrinterDataW(printer_.get(), W(L"Value"), REG_DWORD, reinterpret_cast<LPBYTE>(&first), sizeof(first)));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              SetPrinterDataW(printer_.get(), W(L"VALUE"), REG_SZ,
                              reinterpret_cast<LPBYTE>(const_cast<wchar_t *>(second)), sizeof(second)));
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

TEST_F(SpoolerTest, PrinterDataChangesNeedAdministerAccess) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << "Wine's spooler checks no access of a printer handle";
    DWORD value = 1;
    auto set = [&](HANDLE printer) {
        return SetPrinterDataW(printer, W(L"Value"), REG_DWORD, reinterpret_cast<LPBYTE>(&value), sizeof(value));
    };
    kv::unique_hprinter user = Open(printerName_, PRINTER_ACCESS_USE);
    ASSERT_TRUE(user);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), set(user.get()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), DeletePrinterDataW(user.get(), W(L"Value")));

    kv::unique_hprinter admin = Open(printerName_, PRINTER_ALL_ACCESS);
    ASSERT_TRUE(admin);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), set(admin.get()));
    DWORD needed = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetPrinterDataW(user.get(), W(L"Value"), nullptr, reinterpret_cast<LPBYTE>(&value), sizeof(value),
                              &needed));  // reading stays open to users
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), set(nullptr));
}

TEST_F(SpoolerTest, EnumPrinterDataWalksEveryValueWithItsSizes) {
    if (kvtest::RunningUnderWine())
        GTEST_SKIP() << "Wine's EnumPrinterDataW lists none of the values SetPrinterDataW set";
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
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << kWineNoCopies;
    const std::wstring folder = VersionFolder();
    for (const wchar_t *file : {L"driver.dll", L"data.ini", L"config.dll", L"help.hlp", L"first.cab", L"second.dat"}) {
        SCOPED_TRACE(Narrow(file));
        EXPECT_EQ(ReadFileBytes(Source(file).c_str()), ReadFileBytes((folder + L"\\" + File(file)).c_str()));
    }
    std::wstring key = kDriversKey + driverName_;
    EXPECT_EQ(File(L"driver.dll"), TextOf(QueryMachineValue(key, L"Driver")));
    EXPECT_EQ(File(L"data.ini"), TextOf(QueryMachineValue(key, L"Data File")));
    EXPECT_EQ(File(L"config.dll"), TextOf(QueryMachineValue(key, L"Configuration File")));
    EXPECT_EQ(File(L"help.hlp"), TextOf(QueryMachineValue(key, L"Help File")));
    RegText dependent = QueryMachineValue(key, L"Dependent Files");
    ASSERT_EQ(ERROR_SUCCESS, dependent.status);
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), dependent.type);
    EXPECT_EQ((std::vector<std::wstring>{File(L"first.cab"), File(L"second.dat")}),
              MultiSz(reinterpret_cast<const wchar_t *>(dependent.data.data())));
    RegText version = QueryMachineValue(key, L"Version");
    ASSERT_EQ(ERROR_SUCCESS, version.status);
    DWORD number = 0;
    std::memcpy(&number, version.data.data(), sizeof(number));
    EXPECT_EQ(3u, number);
}

TEST_F(SpoolerTest, GetPrinterDriverLevel2GivesFullPathsUnderTheVersion3Folder) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << kWineNoCopies;
    std::vector<BYTE> buffer = DriverLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<DRIVER_INFO_2W *>(buffer.data());
    std::wstring folder = VersionFolder() + L"\\";
    EXPECT_EQ(3u, info->cVersion);
    EXPECT_EQ(driverName_, Text(info->pName));
    EXPECT_STREQ(L"Windows x64", info->pEnvironment);
    EXPECT_EQ(Lower(folder + File(L"driver.dll")), Lower(info->pDriverPath));
    EXPECT_EQ(Lower(folder + File(L"data.ini")), Lower(info->pDataFile));
    EXPECT_EQ(Lower(folder + File(L"config.dll")), Lower(info->pConfigFile));
    for (LPWSTR text : {info->pName, info->pEnvironment, info->pDriverPath, info->pDataFile, info->pConfigFile}) {
        EXPECT_TRUE(PackedAfter(text, buffer, sizeof(DRIVER_INFO_2W)));
    }
    // The full path names the installed file.
    EXPECT_EQ(ReadFileBytes(Source(L"data.ini").c_str()), ReadFileBytes(info->pDataFile));
}

TEST_F(SpoolerTest, GetPrinterDriverLevel3AddsHelpDependentFilesAndDatatype) {
    std::vector<BYTE> buffer = DriverLevel(printer_.get(), 3);
    auto *info = reinterpret_cast<DRIVER_INFO_3W *>(buffer.data());
    std::wstring folder = Lower(VersionFolder() + L"\\");
    EXPECT_EQ(folder + File(L"help.hlp"), Lower(info->pHelpFile));
    std::vector<std::wstring> dependent;
    for (const std::wstring &file : MultiSz(info->pDependentFiles)) dependent.push_back(Lower(file));
    EXPECT_EQ((std::vector<std::wstring>{folder + File(L"first.cab"), folder + File(L"second.dat")}), dependent);
    EXPECT_STREQ(L"RAW", info->pDefaultDataType);
    // No monitor: an empty text (Windows) or none.
    if (info->pMonitorName != nullptr) {
        EXPECT_STREQ(L"", info->pMonitorName);
    }
}

TEST_F(SpoolerTest, GetPrinterDriverSizeContractAndRefusals) {
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterDriverW(printer_.get(), nullptr, 2, nullptr, 0, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    ASSERT_GT(needed, sizeof(DRIVER_INFO_2W));
    std::vector<BYTE> shortBuffer(needed - 1);
    DWORD shortNeeded = 0;
    EXPECT_FALSE(GetPrinterDriverW(printer_.get(), nullptr, 2, shortBuffer.data(), needed - 1, &shortNeeded));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(needed, shortNeeded);
    std::vector<BYTE> exact(needed);
    EXPECT_TRUE(GetPrinterDriverW(printer_.get(), W(L"windows X64"), 2, exact.data(), needed, &needed));

    EXPECT_FALSE(GetPrinterDriverW(printer_.get(), W(L"Windows NT x86"), 2, exact.data(), needed, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNKNOWN_PRINTER_DRIVER) == GetLastError() ||
                  static_cast<DWORD>(ERROR_INVALID_ENVIRONMENT) == GetLastError(),
              true)
        << GetLastError();
}

TEST_F(SpoolerTest, DriverDirectoryIsTheX64FolderWithoutTheVersion) {
    wchar_t windows[MAX_PATH] = {};
    ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::wstring expected = Lower(std::wstring(windows) + L"\\System32\\spool\\drivers\\x64");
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
    EXPECT_EQ(expected, Lower(reinterpret_cast<const wchar_t *>(exact.data())));
    EXPECT_EQ(expected + L"\\3", Lower(VersionFolder()));

    EXPECT_FALSE(GetPrinterDriverDirectoryW(nullptr, nullptr, 2, exact.data(), bytes, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
    EXPECT_FALSE(GetPrinterDriverDirectoryW(nullptr, W(L"Windows IA64x"), 1, exact.data(), bytes, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ENVIRONMENT), GetLastError());
}

TEST_F(SpoolerTest, ReinstallingADriverReplacesItsFilesAndEntry) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << kWineNoCopies;
    WriteSource(L"data2.ini", "[Version]\r\nInstallFolder=Kovrane2\r\n");
    ASSERT_TRUE(InstallDriver(Upper(driverName_), Source(L"data2.ini"))) << GetLastError();
    std::vector<BYTE> buffer = DriverLevel(printer_.get(), 2);
    auto *info = reinterpret_cast<DRIVER_INFO_2W *>(buffer.data());
    EXPECT_EQ(Lower(driverName_), Lower(info->pName));
    EXPECT_EQ(Lower(VersionFolder() + L"\\" + File(L"data2.ini")), Lower(info->pDataFile));
    EXPECT_EQ("[Version]\r\nInstallFolder=Kovrane2\r\n", ReadFileBytes(info->pDataFile));

    DWORD needed = 0;
    DWORD returned = 0;
    EXPECT_FALSE(EnumPrinterDriversW(nullptr, nullptr, 2, nullptr, 0, &needed, &returned));
    std::vector<BYTE> drivers(needed);
    ASSERT_TRUE(EnumPrinterDriversW(nullptr, nullptr, 2, drivers.data(), needed, &needed, &returned));
    int ours = 0;
    for (DWORD i = 0; i < returned; ++i) {
        if (Lower(reinterpret_cast<DRIVER_INFO_2W *>(drivers.data())[i].pName) == Lower(driverName_)) ++ours;
    }
    EXPECT_EQ(1, ours);
}

TEST_F(SpoolerTest, DriverInstallTakesWindowsPathsAndRefusesBadRequests) {
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << kWineNoCopies;
    EXPECT_FALSE(InstallDriver(driverName_ + L" Missing", sources_ + L"\\no such folder\\data.ini"));
    EXPECT_TRUE(GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) << GetLastError();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryMachineValue(kDriversKey + driverName_ + L" Missing", L"Driver").status);

    std::wstring name = driverName_ + L" Other";
    DRIVER_INFO_3W info{};
    info.cVersion = 3;
    info.pName = W(name);
    info.pEnvironment = W(L"Windows IA64x");
    std::wstring file = Source(L"driver.dll");
    info.pDriverPath = info.pDataFile = info.pConfigFile = W(file);
    EXPECT_FALSE(AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&info), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ENVIRONMENT), GetLastError());
    info.pEnvironment = W(L"Windows x64");
    EXPECT_FALSE(AddPrinterDriverExW(nullptr, 99, reinterpret_cast<LPBYTE>(&info), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_LEVEL), GetLastError());
}

TEST_F(SpoolerTest, DeleteDriverOnlyWhenNoPrinterUsesIt) {
    if (kvtest::RunningUnderWine())
        GTEST_SKIP() << "Wine's DeletePrinterDriverExW answers ERROR_INVALID_PARAMETER for a driver in use, and "
                     << kWineNoCopies;
    EXPECT_FALSE(DeletePrinterDriverExW(nullptr, nullptr, W(driverName_), DPD_DELETE_UNUSED_FILES, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PRINTER_DRIVER_IN_USE), GetLastError());
    EXPECT_FALSE(DeletePrinterDriverExW(nullptr, nullptr, W(L"Kv No Such Driver"), 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNKNOWN_PRINTER_DRIVER), GetLastError());

    ASSERT_TRUE(DeletePrinter(printer_.get()));
    const std::wstring configFile = VersionFolder() + L"\\" + File(L"config.dll");
    ASSERT_NE(GetFileAttributesW(configFile.c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(DeletePrinterDriverExW(nullptr, W(L"Windows x64"), W(driverName_), DPD_DELETE_UNUSED_FILES, 0))
        << GetLastError();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QueryMachineValue(kDriversKey + driverName_, L"Driver").status);
    const std::wstring orphan = Name(L"Orphan");
    PRINTER_INFO_2W info = PrinterInfo(orphan);
    EXPECT_EQ(nullptr, AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNKNOWN_PRINTER_DRIVER), GetLastError());
    if (kvtest::RunningUnderWine()) GTEST_SKIP() << "Wine's DeletePrinterDriverExW keeps the driver's files";
    EXPECT_EQ(GetFileAttributesW(configFile.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
