// Hostile input: printer names and install folders that a command line can
// misread reach the package's programs as the very arguments they are;
// cabinets whose members are absolute, carry a drive, climb with ".." or are
// longer than the buffers write nothing outside the install folder; and a
// "DriverPackage" that is not a full path loads no module from anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "samples/record_file/record_file.h"
#include "support/driver_fixture.h"
#include "support/log_file_reader.h"
#include "support/machine.h"
#include "support/sample_driver.h"

namespace {

using Dispatcher = kvtest::SampleDispatcher;
using kvtest::SampleDriver;

std::wstring CommonFolder() { return kvtest::ProgramFilesFolder() + L"\\Kovrane\\Printer Drivers\\Common"; }

class HostileInput : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dispatcher.Loaded()) << "cannot load the dispatcher";
        if (dispatcher.DrvPrinterEvent == nullptr)
            GTEST_SKIP() << "the dispatcher does not export DrvPrinterEvent yet: the set-up is reached only through it";
        // Every channel on, and the log file, where the records are read
        // back (Wine keeps no event log); set before the dispatcher's logger
        // is made, which the first export call does.
        ASSERT_TRUE(kvtest::SetDispatcherMask(0xF0000000u | kvtest::kFileOutputSwitch));
        records = std::make_unique<kvtest::LogFileFollower>();
        // The logger reads the mask when it is made, at the process's first
        // export call, and again at most every 5 seconds when it writes. A
        // test process of its own (Linux) makes it here; the one process of
        // a Wine run may have made it in an earlier test without the file,
        // and then it takes the file on at its next re-read.
        ASSERT_TRUE(LogFileTakesRecords() || (Sleep(kMaskRefreshMilliseconds), LogFileTakesRecords()))
            << "the dispatcher's records do not reach its log file";
    }
    static constexpr DWORD kMaskRefreshMilliseconds = 5100;
    // An event the dispatcher answers FALSE without a printer, with a record.
    bool LogFileTakesRecords() {
        dispatcher.DrvPrinterEvent(nullptr, PRINTER_EVENT_CACHE_REFRESH, 0, 0);
        return !records->NextTexts().empty();
    }
    void TearDown() override { kvtest::RemoveDispatcherMask(); }
    BOOL Event(const std::wstring &printer, INT event) {
        return dispatcher.DrvPrinterEvent(const_cast<LPWSTR>(printer.c_str()), event, 0, 0);
    }

    Dispatcher dispatcher;
    std::unique_ptr<kvtest::LogFileFollower> records;
};

// ---- Program arguments -----------------------------------------------------

struct ArgumentCase {
    const char *what;
    const wchar_t *printerName;
    const wchar_t *installRelative;  // under Program Files
};

void PrintTo(const ArgumentCase &c, std::ostream *out) { *out << c.what; }

class ProgramArguments : public HostileInput, public testing::WithParamInterface<ArgumentCase> {};

TEST_P(ProgramArguments, ReachThePackageProgramsExactly) {
    const ArgumentCase &c = GetParam();
    SampleDriver driver(L"Kovrane Hostile " + kvtest::CurrentTestTag(), kvtest::CurrentTestTag() + L".GPD");
    ASSERT_TRUE(driver.Install(c.installRelative)) << driver.LastError();
    std::wstring printer = driver.AddPrinter(c.printerName);
    ASSERT_FALSE(printer.empty()) << "AddPrinterW failed with " << driver.LastError();
    const std::wstring install = kvtest::ProgramFilesFolder() + L"\\" + c.installRelative;

    ASSERT_TRUE(Event(printer, PRINTER_EVENT_INITIALIZE));
    std::vector<std::wstring> setupArguments = record_file::ReadLines(
        record_file::SetupRecordPath(CommonFolder(), printer));
    EXPECT_EQ(setupArguments,
              (std::vector<std::wstring>{install + L"\\DriverEnvironmentSetup.exe", CommonFolder(), install, printer}));
    EXPECT_EQ(kvtest::PrinterText(printer, L"DriverPackage"), install);
    // The records carry the name as it is, "%" and all.
    std::vector<std::wstring> texts = records->NextTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        L"Info EnvironmentSetup::SetupDriverEnvironment: Driver environment successfully initialized "
                        L"for " +
                            printer),
              texts.end());

    ASSERT_TRUE(Event(printer, PRINTER_EVENT_DELETE));
    EXPECT_EQ(record_file::ReadLines(record_file::CleanupRecordPath(CommonFolder())),
              (std::vector<std::wstring>{install + L"\\DriverEnvironmentCleanup.exe", CommonFolder(), install}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ProgramArguments,
    testing::Values(ArgumentCase{"Quotes", L"Kv \"Quoted\" Printer", L"Kovrane\\Hostile\\Quotes"},
                    ArgumentCase{"TrailingQuote", L"Kv Trailing Quote\"", L"Kovrane\\Hostile\\TrailingQuote"},
                    ArgumentCase{"OnlyQuotes", L"\"\"", L"Kovrane\\Hostile\\OnlyQuotes"},
                    ArgumentCase{"Percent", L"Kv 100% %s %d %n %%", L"Kovrane\\Hostile\\Percent 100%"},
                    ArgumentCase{"Spaces", L"  Kv  Two  Spaces  ", L"Kovrane\\Hostile\\With  Spaces"},
                    // A trailing backslash stands right before the closing quote
                    // of two fields: doubled there, it must come back single.
                    ArgumentCase{"TrailingBackslash", L"Kv Trailing \"Backslash\"", L"Kovrane\\Hostile\\Trailing\\"}),
    [](const testing::TestParamInfo<ArgumentCase> &info) { return info.param.what; });

// ---- Cabinets ----------------------------------------------------------------

// An uncompressed Microsoft cabinet with the given members, each holding its
// own name as its data: enough to hand the set-up any member name at all.
std::string MakeCabinet(const std::vector<std::string> &names) {
    auto u16 = [](std::string &out, uint16_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    };
    auto u32 = [&](std::string &out, uint32_t v) {
        u16(out, static_cast<uint16_t>(v & 0xFFFF));
        u16(out, static_cast<uint16_t>(v >> 16));
    };
    std::string data;
    std::string files;
    for (const std::string &name : names) {
        u32(files, static_cast<uint32_t>(name.size()));
        u32(files, static_cast<uint32_t>(data.size()));
        u16(files, 0);       // folder
        u16(files, 0x5A21);  // date
        u16(files, 0);       // time
        u16(files, 0x20);    // archive
        files += name;
        files += '\0';
        data += name;
    }
    const uint32_t header = 36, folder = 8;
    const uint32_t dataStart = header + folder + static_cast<uint32_t>(files.size());
    const uint32_t total = dataStart + 8 + static_cast<uint32_t>(data.size());
    std::string cab = "MSCF";
    u32(cab, 0);
    u32(cab, total);
    u32(cab, 0);
    u32(cab, header + folder);
    u32(cab, 0);
    cab += static_cast<char>(3);
    cab += static_cast<char>(1);
    u16(cab, 1);
    u16(cab, static_cast<uint16_t>(names.size()));
    u16(cab, 0);
    u16(cab, 0x4B56);
    u16(cab, 0);
    u32(cab, dataStart);  // the folder's first data block
    u16(cab, 1);
    u16(cab, 0);  // no compression
    cab += files;
    u32(cab, 0);  // no checksum
    u16(cab, static_cast<uint16_t>(data.size()));
    u16(cab, static_cast<uint16_t>(data.size()));
    cab += data;
    return cab;
}

using kvtest::FilesMarked;

struct CabinetCase {
    const char *what;
    const wchar_t *key;  // the data-file key that names the cabinet
    const wchar_t *cabinetName;
    std::vector<std::string> members;
    BOOL result;                      // what the set-up ends in
    std::vector<std::string> inside;  // names that must be in the install folder afterwards
};

void PrintTo(const CabinetCase &c, std::ostream *out) { *out << c.what; }

class HostileCabinets : public HostileInput, public testing::WithParamInterface<CabinetCase> {};

TEST_P(HostileCabinets, WriteNothingOutsideTheInstallFolder) {
    const CabinetCase &c = GetParam();
    const std::string marker = "KvEscaped";
    // Folders of this run's own: a run of the test before in this process
    // left its cabinet and its extracted members in its own.
    const std::wstring run = kvtest::RunFolderName();
    std::wstring work = L"C:\\KvReliability\\Cabinets\\" + run;
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, work.c_str(), nullptr), ERROR_SUCCESS);
    std::wstring cabinet = work + L"\\" + c.cabinetName;
    ASSERT_TRUE(kvtest::WriteBytes(cabinet, MakeCabinet(c.members)));
    std::vector<std::string> before = FilesMarked(marker);

    // Short names: Wine's spooler reads a driver name into 100 characters.
    SampleDriver driver(L"Kovrane Cabinet " + kvtest::ShortTestTag(), kvtest::ShortTestTag() + L".GPD");
    std::wstring relative = L"Kovrane\\Hostile\\Cab\\" + run;
    ASSERT_TRUE(driver.Install(relative, {{c.key, c.cabinetName}}, {cabinet})) << driver.LastError();
    std::wstring printer = driver.AddPrinter(L"Kv Cabinet " + kvtest::ShortTestTag());
    ASSERT_FALSE(printer.empty()) << driver.LastError();
    const std::wstring install = kvtest::ProgramFilesFolder() + L"\\" + relative;

    const BOOL result = Event(printer, PRINTER_EVENT_INITIALIZE);
    std::vector<std::wstring> texts = records->NextTexts();
    std::wstring shown;
    for (const std::wstring &text : texts) shown += text + L"\n";
    EXPECT_EQ(result, c.result) << "the records:\n" << kvtest::Narrow(shown);

    EXPECT_EQ(FilesMarked(marker), before) << "a member was written outside the install folder";
    for (const std::string &name : c.inside)
        EXPECT_NE(GetFileAttributesW((install + L"\\" + kvtest::Widen(name)).c_str()), INVALID_FILE_ATTRIBUTES) << name;
    // Every refused member is named in an Error record.
    size_t refusals = 0;
    for (const std::wstring &record : texts)
        if (record.rfind(L"Error Handle", 0) == 0) ++refusals;
    EXPECT_GE(refusals, c.members.size() - c.inside.size()) << "the records:\n" << kvtest::Narrow(shown);
}

const std::string kLong(200, 'L');

INSTANTIATE_TEST_SUITE_P(
    Members, HostileCabinets,
    testing::Values(
        CabinetCase{"Climbing",
                    L"DriverCab",
                    L"CLIMB.CAB",
                    {"Inside.txt", "..\\KvEscaped1.txt", "..\\..\\..\\KvEscaped2.txt", "Sub\\..\\..\\KvEscaped3.txt",
                     "../KvEscaped4.txt"},
                    TRUE,
                    {"Inside.txt"}},
        CabinetCase{"AbsoluteAndDrives",
                    L"DriverCab",
                    L"ABSOLUTE.CAB",
                    {"Inside.txt", "\\KvEscaped5.txt", "\\Windows\\KvEscaped6.txt", "C:\\KvEscaped7.txt",
                     "C:KvEscaped8.txt", "/tmp/KvEscaped9.txt", "Inside.txt:KvEscaped10"},
                    TRUE,
                    {"Inside.txt"}},
        CabinetCase{"UniversalClimbing",
                    L"DriverDdz",
                    L"kv#wzx_evil.cab",
                    {"Label_A.lbl", "..\\KvEscaped11_x.txt", "..\\..\\KvEscaped12.txt", "C:\\KvEscaped13_a.txt"},
                    TRUE,
                    {"Label.lbl"}},
        CabinetCase{
            "LongerThanTheTargetBuffer", L"DriverCab", L"LONG.CAB", {"KvEscaped14" + kLong + ".txt"}, FALSE, {}},
        CabinetCase{
            "LongerThanTheNameBuffer", L"DriverDdz", L"kv#wzx_long.cab", {"KvEscaped15_" + kLong + ".txt"}, FALSE, {}}),
    [](const testing::TestParamInfo<CabinetCase> &info) { return info.param.what; });

// ---- Module paths -------------------------------------------------------------

// A "DriverPackage" that is not a full path must not make the loader search:
// a module is planted wherever such a search would look, and the export still
// ends in its failure value with none of them loaded.
TEST_F(HostileInput, ModulesAreOnlyLoadedByTheirFullPath) {
    SampleDriver driver(L"Kovrane Relative", L"RELATIVE.GPD");
    ASSERT_TRUE(driver.Install(L"Kovrane\\Relative\\Unused")) << driver.LastError();
    std::wstring printer = driver.AddPrinter(L"Kv Relative");
    ASSERT_FALSE(printer.empty());
    const std::vector<std::wstring> planted = {L"C:\\Windows\\System32", L"C:\\Windows", L"C:\\Pkg",
                                               L"C:\\Windows\\System32\\Pkg"};
    for (const std::wstring &folder : planted) {
        SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        ASSERT_TRUE(kvtest::CopyBinFile(kvtest::kSampleConfigFile, folder + L"\\" + kvtest::kSampleConfigFile));
    }
    auto plantedLoaded = [&] {
        std::string loaded;
        for (const std::wstring &folder : planted)
            if (GetModuleHandleW((folder + L"\\" + kvtest::kSampleConfigFile).c_str()) != nullptr)
                loaded += kvtest::Narrow(folder) + " ";
        return loaded;
    };
    SetEnvironmentVariableW(L"PATH", L"C:\\Pkg;C:\\Windows\\System32");

    auto capabilities = [&] {
        return dispatcher.DrvDeviceCapabilities(nullptr, const_cast<LPWSTR>(printer.c_str()), DC_PAPERS, nullptr,
                                                nullptr);
    };
    auto setPackage = [&](const std::wstring &value) {
        kv::unique_hprinter all = kvtest::OpenPrinterForAll(printer);
        std::wstring copy = value;
        return SetPrinterDataW(all.get(), const_cast<LPWSTR>(L"DriverPackage"), REG_SZ,
                               reinterpret_cast<LPBYTE>(copy.data()),
                               static_cast<DWORD>((copy.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    };
    for (const wchar_t *value :
         {L"Pkg", L".\\Pkg", L"..\\Pkg", L"C:Pkg", L"\\Pkg", L"Pkg\\", L"", L".", L"\\\\\\Pkg"}) {
        SCOPED_TRACE(kvtest::Narrow(value));
        ASSERT_TRUE(setPackage(value));
        EXPECT_EQ(capabilities(), GDI_ERROR);
        EXPECT_EQ(plantedLoaded(), "") << "a module was looked for by a relative path";
    }
    // The same module by its full path answers.
    ASSERT_TRUE(setPackage(L"C:\\Pkg"));
    EXPECT_NE(capabilities(), GDI_ERROR);
    EXPECT_EQ(plantedLoaded(), "C:\\Pkg ") << "the probe does not see a planted module that was loaded";
}

}  // namespace
