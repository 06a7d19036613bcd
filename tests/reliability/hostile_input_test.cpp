// Hostile input: printer names and install folders that a command line can
// misread reach the package's programs as the very arguments they are;
// cabinets whose members are absolute, carry a drive, climb with ".." or are
// longer than the buffers write nothing outside the install folder; and a
// "DriverPackage" that is not a full path loads no module from anywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "reliability_machine.h"
#include "samples/programs/program_support.h"

namespace {

using reliability::Dispatcher;
using reliability::SampleDriver;

std::wstring CommonFolder() { return kvtest::ProgramFilesFolder() + L"\\Kovrane\\Printer Drivers\\Common"; }

class HostileInput : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dispatcher.Loaded()) << "cannot load the dispatcher";
        if (dispatcher.DrvPrinterEvent == nullptr)
            GTEST_SKIP() << "the dispatcher does not export DrvPrinterEvent yet: the set-up is reached only through it";
        ASSERT_TRUE(kvtest::SetDispatcherMask(0xF0000000u));
        ASSERT_TRUE(events.Open());
    }
    BOOL Event(const std::wstring &printer, INT event) {
        return dispatcher.DrvPrinterEvent(const_cast<LPWSTR>(printer.c_str()), event, 0, 0);
    }

    Dispatcher dispatcher;
    reliability::EventFollower events;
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
    std::vector<std::wstring> setupArguments = sample_program::ReadLines(
        sample_program::InstalledFolder(CommonFolder()) + L"\\" + sample_program::PrinterFileName(printer));
    EXPECT_EQ(setupArguments, (std::vector<std::wstring>{install + L"\\DriverEnvironmentSetup.exe", CommonFolder(),
                                                         install, printer}));
    EXPECT_EQ(reliability::PrinterText(printer, L"DriverPackage"), install);
    // The records carry the name as it is, "%" and all.
    std::vector<std::wstring> records = events.NextTexts();
    EXPECT_NE(std::find(records.begin(), records.end(),
                        L"Info EnvironmentSetup::SetupDriverEnvironment: Driver environment successfully initialized "
                        L"for " + printer),
              records.end());

    ASSERT_TRUE(Event(printer, PRINTER_EVENT_DELETE));
    EXPECT_EQ(sample_program::ReadLines(CommonFolder() + L"\\LastCleanup.txt"),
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

// Every file under the machine root (and the host folders a member could
// name outright) whose name carries the marker.
std::vector<std::string> FilesMarked(const std::string &marker) {
    std::vector<std::string> found;
    std::error_code error;
    for (const std::filesystem::path &root : {reliability::MachineRoot(), std::filesystem::path("/tmp")}) {
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (error) break;
            if (it->path().filename().string().find(marker) != std::string::npos) found.push_back(it->path().string());
            if (root == "/tmp" && it.depth() > 0) it.disable_recursion_pending();
        }
    }
    return found;
}

struct CabinetCase {
    const char *what;
    const wchar_t *key;  // the data-file key that names the cabinet
    const wchar_t *cabinetName;
    std::vector<std::string> members;
    BOOL result;                // what the set-up ends in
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

    SampleDriver driver(L"Kovrane Cabinet " + kvtest::CurrentTestTag(), kvtest::CurrentTestTag() + L".GPD");
    std::wstring relative = L"Kovrane\\Hostile\\Cab\\" + run;
    ASSERT_TRUE(driver.Install(relative, {{c.key, c.cabinetName}}, {cabinet}))
        << driver.LastError();
    std::wstring printer = driver.AddPrinter(L"Kv Cabinet " + kvtest::CurrentTestTag());
    ASSERT_FALSE(printer.empty()) << driver.LastError();
    const std::wstring install = kvtest::ProgramFilesFolder() + L"\\" + relative;

    EXPECT_EQ(Event(printer, PRINTER_EVENT_INITIALIZE), c.result);

    EXPECT_EQ(FilesMarked(marker), before) << "a member was written outside the install folder";
    for (const std::string &name : c.inside)
        EXPECT_NE(GetFileAttributesW((install + L"\\" + reliability::Widen(name)).c_str()), INVALID_FILE_ATTRIBUTES)
            << name;
    // Every refused member is named in an Error record.
    std::vector<std::wstring> records = events.NextTexts();
    size_t refusals = 0;
    for (const std::wstring &record : records)
        if (record.rfind(L"Error Handle", 0) == 0) ++refusals;
    EXPECT_GE(refusals, c.members.size() - c.inside.size());
}

const std::string kLong(200, 'L');

INSTANTIATE_TEST_SUITE_P(
    Members, HostileCabinets,
    testing::Values(
        CabinetCase{"Climbing", L"DriverCab", L"CLIMB.CAB",
                    {"Inside.txt", "..\\KvEscaped1.txt", "..\\..\\..\\KvEscaped2.txt", "Sub\\..\\..\\KvEscaped3.txt",
                     "../KvEscaped4.txt"},
                    TRUE,
                    {"Inside.txt"}},
        CabinetCase{"AbsoluteAndDrives", L"DriverCab", L"ABSOLUTE.CAB",
                    {"Inside.txt", "\\KvEscaped5.txt", "\\Windows\\KvEscaped6.txt", "C:\\KvEscaped7.txt",
                     "C:KvEscaped8.txt", "/tmp/KvEscaped9.txt", "Inside.txt:KvEscaped10"},
                    TRUE,
                    {"Inside.txt"}},
        CabinetCase{"UniversalClimbing", L"DriverDdz", L"kv#wzx_evil.cab",
                    {"Label_A.lbl", "..\\KvEscaped11_x.txt", "..\\..\\KvEscaped12.txt", "C:\\KvEscaped13_a.txt"},
                    TRUE,
                    {"Label.lbl"}},
        CabinetCase{"LongerThanTheTargetBuffer", L"DriverCab", L"LONG.CAB",
                    {"KvEscaped14" + kLong + ".txt"}, FALSE, {}},
        CabinetCase{"LongerThanTheNameBuffer", L"DriverDdz", L"kv#wzx_long.cab",
                    {"KvEscaped15_" + kLong + ".txt"}, FALSE, {}}),
    [](const testing::TestParamInfo<CabinetCase> &info) { return info.param.what; });

// ---- Module paths -------------------------------------------------------------

// A "DriverPackage" that is not a full path must not make the loader search:
// a module is planted wherever such a search would look, and the export still
// ends in its failure value without a load.
TEST_F(HostileInput, ModulesAreOnlyLoadedByTheirFullPath) {
    SampleDriver driver(L"Kovrane Relative", L"RELATIVE.GPD");
    ASSERT_TRUE(driver.Install(L"Kovrane\\Relative\\Unused")) << driver.LastError();
    std::wstring printer = driver.AddPrinter(L"Kv Relative");
    ASSERT_FALSE(printer.empty());
    for (const wchar_t *folder : {L"C:\\Windows\\System32", L"C:\\Windows", L"C:\\Pkg", L"C:\\Windows\\System32\\Pkg"}) {
        SHCreateDirectoryExW(nullptr, folder, nullptr);
        ASSERT_TRUE(kvtest::CopyBinFile(kvtest::kSampleConfigFile, std::wstring(folder) + L"\\" + kvtest::kSampleConfigFile));
    }
    SetEnvironmentVariableW(L"PATH", L"C:\\Pkg;C:\\Windows\\System32");

    auto capabilities = [&] {
        return dispatcher.DrvDeviceCapabilities(nullptr, const_cast<LPWSTR>(printer.c_str()), DC_PAPERS, nullptr, nullptr);
    };
    auto setPackage = [&](const std::wstring &value) {
        kv::unique_hprinter all = reliability::OpenPrinterForAll(printer);
        std::wstring copy = value;
        return SetPrinterDataW(all.get(), const_cast<LPWSTR>(L"DriverPackage"), REG_SZ,
                               reinterpret_cast<LPBYTE>(copy.data()),
                               static_cast<DWORD>((copy.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    };
    for (const wchar_t *value : {L"Pkg", L".\\Pkg", L"..\\Pkg", L"C:Pkg", L"\\Pkg", L"Pkg\\", L"", L".", L"\\\\\\Pkg"}) {
        SCOPED_TRACE(reliability::Narrow(value));
        ASSERT_TRUE(setPackage(value));
        LONG loads = KvCallCount("LoadLibraryW");
        EXPECT_EQ(capabilities(), GDI_ERROR);
        EXPECT_EQ(KvCallCount("LoadLibraryW"), loads) << "a module was looked for by a relative path";
    }
    // The same module by its full path answers.
    ASSERT_TRUE(setPackage(L"C:\\Pkg"));
    EXPECT_NE(capabilities(), GDI_ERROR);
}

}  // namespace
