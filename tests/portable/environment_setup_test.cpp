// The driver environment of a printer, set up and cleaned up through the
// dispatcher's DrvPrinterEvent as the spooler calls it, on a machine with
// the sample package installed: what lands in the install folder, what the
// package's programs receive, and where a failing step ends the run.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/environment_package.h"

namespace {

using envtest::PackageMachine;
using record_file::ReadLines;

// The fixture drives the dispatcher from inside the test process: it calls the exported
// DrvPrinterEvent directly and then looks at files, printer data and the records the package's
// programs leave. The members are destroyed in reverse order, so the machine goes before the
// dispatcher object.
class EnvironmentSetup : public testing::Test {
protected:
    // A failed assertion or a skip here keeps the test body from running, so the bodies can call
    // printerEvent without testing it for null.
    void SetUp() override {
        ASSERT_TRUE(dispatcher.Loaded()) << "cannot load the dispatcher";
        // The step through void pointer keeps compilers from warning about a cast between
        // unrelated function types.
        printerEvent = reinterpret_cast<PFN_DrvPrinterEvent>(
            reinterpret_cast<void *>(GetProcAddress(dispatcher.module, "DrvPrinterEvent")));
        if (printerEvent == nullptr)
            GTEST_SKIP() << "the dispatcher does not export DrvPrinterEvent yet; the set-up sequence is reached "
                            "only through it";
    }

    // The event function takes a writable name, hence the const_cast. The result is handed back
    // unchecked, because some tests expect the set-up to fail.
    BOOL Initialize(const std::wstring &printer) {
        return printerEvent(const_cast<LPWSTR>(printer.c_str()), PRINTER_EVENT_INITIALIZE, 0, 0);
    }
    // Takes the same path as Initialize with the delete event. It relies on an earlier Initialize
    // of the same printer to have something to clean up.
    BOOL Delete(const std::wstring &printer) {
        return printerEvent(const_cast<LPWSTR>(printer.c_str()), PRINTER_EVENT_DELETE, 0, 0);
    }

    // A printer of a freshly installed sample package.
    std::wstring PrinterOfPackage(const std::wstring &suffix) {
        // ADD_FAILURE is used because the fatal assertions cannot return from a function that
        // yields a value. The empty name returned after a failure is the callers' signal, so each
        // caller must assert that it is not empty before going on.
        if (!machine.InstallDriver()) {
            ADD_FAILURE() << "AddPrinterDriverExW failed with " << machine.lastError;
            return std::wstring();
        }
        std::wstring printer = machine.AddPrinter(suffix);
        if (printer.empty()) ADD_FAILURE() << "AddPrinterW failed with " << machine.lastError;
        return printer;
    }

    // Reads the file as it lies in the driver folder, the side that a deployed copy is compared
    // with.
    std::string SourceBytes(const std::wstring &name) { return envtest::ReadBytes(envtest::DriverFile(name)); }

    kvtest::LoadedDispatcher dispatcher;
    PFN_DrvPrinterEvent printerEvent = nullptr;
    PackageMachine machine;
};

// Checks the two results of a full run together: the DriverPackage value that points to the
// install folder, and the files under the names they get there.
TEST_F(EnvironmentSetup, InitializeDeploysThePackageUnderItsDeployedNames) {
    std::wstring printer = PrinterOfPackage(L"Deploy");
    ASSERT_FALSE(printer.empty());

    ASSERT_TRUE(Initialize(printer));

    envtest::PrinterData package = envtest::ReadPrinterData(printer, L"DriverPackage");
    ASSERT_EQ(package.status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(package.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(package.Text(), machine.InstallFolder());
    // The stored size counts the terminating null: a folder path of 20 characters takes (20 + 1) *
    // 2 = 42 bytes.
    EXPECT_EQ(package.bytes.size(), (machine.InstallFolder().size() + 1) * sizeof(WCHAR));

    for (const std::wstring &file : envtest::DeployedFiles())
        EXPECT_TRUE(envtest::IsFile(machine.Deployed(file))) << envtest::Narrow(file) << " was not deployed";
    // Cabinet members keep their names; single files and universal members
    // lose what follows the underscore; the settings file is renamed.
    for (const wchar_t *untrimmed : {L"Label_A.lbl", L"Label_B.lbl", L"Shipping_4x6.lbl", L"KvBase_x64.ddz",
                                     L"Label_ENU.chm", L"Label_ENU.sds", L"kv#wzx_x64.cab", L"LabelLayouts.xml"})
        EXPECT_FALSE(envtest::IsFile(machine.Deployed(untrimmed))) << envtest::Narrow(untrimmed);
    // These files change their name on the way, or could be mixed up with another, so their bytes
    // are compared with the source and not just their presence.
    EXPECT_EQ(envtest::ReadBytes(machine.Deployed(L"Defaults.sds")), SourceBytes(L"Label_ENU.sds"));
    EXPECT_EQ(envtest::ReadBytes(machine.Deployed(L"KvBase.ddz")), SourceBytes(L"KvBase_x64.ddz"));
    EXPECT_EQ(envtest::ReadBytes(machine.Deployed(L"ModelToDriverInfo.txt")), SourceBytes(L"ModelToDriverInfo.txt"));
    EXPECT_EQ(envtest::ReadBytes(machine.Deployed(L"Kovrane_V3_Config.dll")), SourceBytes(L"Kovrane_V3_Config.dll"));
    EXPECT_TRUE(envtest::IsFile(envtest::CommonFolder() + L"\\Printers.txt"));
}

// Label_A.lbl and Label_B.lbl both trim to Label.lbl: the first is
// extracted, the second finds it there and is skipped.
TEST_F(EnvironmentSetup, UniversalMembersThatTrimAlikeKeepTheFirst) {
    std::wstring printer = PrinterOfPackage(L"Universal");
    ASSERT_FALSE(printer.empty());
    ASSERT_TRUE(Initialize(printer));

    // Both members would land under this one name, so only the content tells which of them was
    // extracted.
    std::string label = envtest::ReadBytes(machine.Deployed(L"Label.lbl"));
    EXPECT_NE(label.find("layout A"), std::string::npos) << label;
    EXPECT_NE(envtest::ReadBytes(machine.Deployed(L"Shipping.lbl")).find("shipping"), std::string::npos);
}

// Cabinet members that already exist are left alone, while single files are copied over whatever
// is there. The test overwrites both kinds with a marker and sees which markers survive a second
// run.
TEST_F(EnvironmentSetup, SecondDeploymentKeepsCabinetFilesAndReplacesSingleFiles) {
    std::wstring printer = PrinterOfPackage(L"Twice");
    ASSERT_FALSE(printer.empty());
    ASSERT_TRUE(Initialize(printer));

    const std::string changed = "changed by the test";
    // DriverEnvironmentSetup.exe comes from a cabinet too but must stay out of this list: its
    // marker would be kept, and the second run would try to start a text file.
    const std::vector<std::wstring> fromCabinets = {L"LabelLayouts_ENU.xml", L"LabelStrings_ENU.txt", L"Label.lbl",
                                                    L"Shipping.lbl", L"DriverEnvironmentCleanup.exe"};
    const std::vector<std::wstring> singleFiles = {L"KvBase.ddz", L"ModelToDriverInfo.txt", L"Label.chm",
                                                   L"Defaults.sds"};
    for (const auto *files : {&fromCabinets, &singleFiles})
        for (const std::wstring &file : *files) ASSERT_TRUE(envtest::WriteBytes(machine.Deployed(file), changed));

    ASSERT_TRUE(Initialize(printer));

    for (const std::wstring &file : fromCabinets)
        EXPECT_EQ(envtest::ReadBytes(machine.Deployed(file)), changed) << envtest::Narrow(file) << " was replaced";
    for (const std::wstring &file : singleFiles)
        EXPECT_NE(envtest::ReadBytes(machine.Deployed(file)), changed) << envtest::Narrow(file) << " was kept";
}

// The set-up program receives exactly its three fields, whatever they hold.
TEST_F(EnvironmentSetup, SetupProgramReceivesExactlyItsFields) {
    // The package is installed once and the printers are added one by one, so PrinterOfPackage,
    // which installs each time, is not used here.
    ASSERT_TRUE(machine.InstallDriver());
    // Each suffix after the first upsets a careless command line: runs of spaces could be split or
    // merged, and quotes inside or at the end of a name could close the argument early.
    for (const wchar_t *suffix : {L"Plain", L"With  Two  Spaces", L"Front \"Desk\" Label", L"Ends With Quote\""}) {
        SCOPED_TRACE(envtest::Narrow(suffix));
        std::wstring printer = machine.AddPrinter(suffix);
        if (printer.empty()) {
            // Windows refuses no such name, but a spooler may: the case is then not reachable.
            ADD_FAILURE() << "AddPrinterW failed with " << machine.lastError;
            continue;
        }
        ASSERT_TRUE(Initialize(printer));

        // The program writes one line for each argument it received, its own path first, so
        // comparing the whole vector also catches an argument too many.
        std::vector<std::wstring> received = ReadLines(PackageMachine::RecordOf(printer));
        std::vector<std::wstring> expected = {machine.InstallFolder() + L"\\DriverEnvironmentSetup.exe",
                                              envtest::CommonFolder(), machine.InstallFolder(), printer};
        EXPECT_EQ(received, expected);
        // The list is shared by all printers, so the entry is searched for instead of comparing
        // the whole file.
        std::vector<std::wstring> listed = ReadLines(envtest::CommonFolder() + L"\\Printers.txt");
        EXPECT_NE(std::find(listed.begin(), listed.end(), record_file::PrinterEntry(printer, machine.InstallFolder())),
                  listed.end());
    }
}

// An install folder that ends in a backslash stays one argument that ends
// in a backslash, and does not swallow the quote after it.
TEST_F(EnvironmentSetup, InstallFolderEndingInBackslashReachesTheProgramWhole) {
    std::wstring relative = machine.installRelative + L"\\";
    std::wstring printer = PrinterOfPackage(L"Backslash");
    ASSERT_FALSE(printer.empty());
    // The data file is changed after the installation and before Initialize, which therefore works
    // with the new folder.
    ASSERT_TRUE(machine.RewriteDataFile({{L"InstallFolder", relative}}));
    ASSERT_TRUE(Initialize(printer));

    std::wstring folder = envtest::ProgramFilesFolder() + L"\\" + relative;
    std::vector<std::wstring> received = ReadLines(PackageMachine::RecordOf(printer));
    // Inside plain quotes the final backslash would escape the closing quote, and the folder and
    // the printer's name would merge into one argument. The record would then hold three lines,
    // not four.
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[1], envtest::CommonFolder());
    EXPECT_EQ(received[2], folder);
    EXPECT_EQ(received[3], printer);
}

// The program's exit code is never read: one that cannot do its work and
// exits with 2 still lets the set-up succeed.
TEST_F(EnvironmentSetup, SetupProgramThatExitsNonZeroStillSucceeds) {
    std::wstring printer = PrinterOfPackage(L"Exit Code");
    ASSERT_FALSE(printer.empty());
    // A folder where the program writes its record makes it fail.
    std::wstring record = PackageMachine::RecordOf(printer);
    // This call also creates missing parent folders, so it works when no earlier run has made
    // them.
    SHCreateDirectoryExW(nullptr, record.c_str(), nullptr);
    ASSERT_EQ(GetFileAttributesW(record.c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

    EXPECT_TRUE(Initialize(printer));

    // The missing entry proves that the program really failed; without this check a program that
    // succeeded would pass the test as well.
    std::vector<std::wstring> listed = ReadLines(envtest::CommonFolder() + L"\\Printers.txt");
    EXPECT_EQ(std::find(listed.begin(), listed.end(), record_file::PrinterEntry(printer, machine.InstallFolder())),
              listed.end())
        << "the program did its work after all";
    // The folder would otherwise block the record of a later run for a printer of the same name.
    RemoveDirectoryW(record.c_str());
}

// The files go out in a fixed order, and a failure stops the run where it stands. The help file
// comes after the cabinets and KvBase.ddz but before the settings file, which the checks below
// show from both sides.
TEST_F(EnvironmentSetup, MissingSingleFileEndsTheRunBeforeTheProgram) {
    std::wstring printer = PrinterOfPackage(L"Missing");
    ASSERT_FALSE(printer.empty());
    ASSERT_TRUE(machine.RewriteDataFile({{L"DriverHelp", L"Missing_ENU.chm"}}));

    EXPECT_FALSE(Initialize(printer));

    // Deployed up to the help file, and not undone.
    EXPECT_EQ(envtest::ReadPrinterData(printer, L"DriverPackage").Text(), machine.InstallFolder());
    EXPECT_TRUE(envtest::IsFile(machine.Deployed(L"Label.lbl")));
    EXPECT_TRUE(envtest::IsFile(machine.Deployed(L"KvBase.ddz")));
    EXPECT_FALSE(envtest::IsFile(machine.Deployed(L"Defaults.sds")));
    EXPECT_FALSE(envtest::IsFile(PackageMachine::RecordOf(printer))) << "the set-up program ran";
}

TEST_F(EnvironmentSetup, DamagedCabinetEndsTheRunAtThatCabinet) {
    std::wstring printer = PrinterOfPackage(L"Damaged");
    ASSERT_FALSE(printer.empty());
    // The tag keeps the name apart from the files of other tests in the driver folder.
    std::wstring damaged = L"Damaged_" + machine.tag_ + L".cab";
    // The text starts with the four signature bytes of a real cabinet, so a look at the signature
    // alone would not find the damage.
    ASSERT_TRUE(machine.PutDriverFile(damaged, "MSCF but not a cabinet"));
    ASSERT_TRUE(machine.RewriteDataFile({{L"DriverCab", damaged}}));

    EXPECT_FALSE(Initialize(printer));

    EXPECT_TRUE(envtest::IsFile(machine.Deployed(L"DriverEnvironmentSetup.exe"))) << "the base cabinet comes first";
    EXPECT_FALSE(envtest::IsFile(machine.Deployed(L"KvBase.ddz"))) << "deployment went on after the cabinet";
    EXPECT_FALSE(envtest::IsFile(PackageMachine::RecordOf(printer)));
}

TEST_F(EnvironmentSetup, DataFileWithoutVersionSectionSetsNothingUp) {
    std::wstring printer = PrinterOfPackage(L"No Version");
    ASSERT_FALSE(printer.empty());
    // This form replaces the whole text. InstallFolder is still given, so its absence cannot be
    // the reason for the refusal.
    ASSERT_TRUE(machine.RewriteDataFile(std::string("[Strings]\r\nInstallFolder=Kovrane\\Elsewhere\r\n")));

    EXPECT_FALSE(Initialize(printer));

    EXPECT_NE(envtest::ReadPrinterData(printer, L"DriverPackage").status, static_cast<DWORD>(ERROR_SUCCESS));
}

// The settings file is deployed late, yet an empty key for it leaves even DriverPackage unwritten.
// A bad key is thus noticed before any step, unlike a file that is missing on disk.
TEST_F(EnvironmentSetup, EmptyKeyCountsAsMissing) {
    std::wstring printer = PrinterOfPackage(L"Empty Key");
    ASSERT_FALSE(printer.empty());
    ASSERT_TRUE(machine.RewriteDataFile({{L"DriverSettings", L""}}));

    EXPECT_FALSE(Initialize(printer));
    EXPECT_NE(envtest::ReadPrinterData(printer, L"DriverPackage").status, static_cast<DWORD>(ERROR_SUCCESS));
}

// Only the exact universal name (after trimming) is the universal cabinet;
// another letter case is an ordinary single file.
TEST_F(EnvironmentSetup, UniversalNameInOtherCaseIsCopiedAsSingleFile) {
    std::wstring printer = PrinterOfPackage(L"Case");
    ASSERT_FALSE(printer.empty());
    std::wstring other = L"KV#WZX_" + machine.tag_ + L".cab";
    // The content is that of the genuine universal cabinet, so the name alone decides how it is
    // treated.
    ASSERT_TRUE(machine.PutDriverFile(other, SourceBytes(L"kv#wzx_x64.cab")));
    ASSERT_TRUE(machine.RewriteDataFile({{L"DriverDdz", other}}));

    ASSERT_TRUE(Initialize(printer));

    // The suffix is trimmed as for any single file, and the cabinet arrives unopened, so Label.lbl
    // does not appear.
    EXPECT_EQ(envtest::ReadBytes(machine.Deployed(L"KV#WZX.cab")), SourceBytes(L"kv#wzx_x64.cab"));
    EXPECT_FALSE(envtest::IsFile(machine.Deployed(L"Label.lbl")));
    EXPECT_FALSE(envtest::IsFile(machine.Deployed(L"ModelToDriverInfo.txt")));
}

TEST_F(EnvironmentSetup, PrinterOnAnotherMonitorsPortGetsNoTlsSetting) {
    std::wstring printer = PrinterOfPackage(L"File Port");
    ASSERT_FALSE(printer.empty());
    ASSERT_TRUE(Initialize(printer));
    // The exact code matters: it says that the value does not exist, where another error would
    // only say that it could not be read.
    EXPECT_EQ(envtest::ReadPrinterData(printer, L"DisableTLSCert").status, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(EnvironmentSetup, DeleteRunsTheCleanupProgramWithItsFields) {
    std::wstring printer = PrinterOfPackage(L"Cleanup");
    ASSERT_FALSE(printer.empty());
    ASSERT_TRUE(Initialize(printer));
    // The record has to exist now, or its absence after the clean-up would prove nothing.
    ASSERT_TRUE(envtest::IsFile(PackageMachine::RecordOf(printer)));

    Delete(printer);

    // The clean-up record is one file for the common folder, not one for each printer, and the
    // program is given no printer name.
    std::vector<std::wstring> received = ReadLines(record_file::CleanupRecordPath(envtest::CommonFolder()));
    std::vector<std::wstring> expected = {machine.InstallFolder() + L"\\DriverEnvironmentCleanup.exe",
                                          envtest::CommonFolder(), machine.InstallFolder()};
    EXPECT_EQ(received, expected);
    EXPECT_FALSE(envtest::IsFile(PackageMachine::RecordOf(printer))) << "the clean-up left the printer's record";
    std::vector<std::wstring> listed = ReadLines(envtest::CommonFolder() + L"\\Printers.txt");
    EXPECT_EQ(std::find(listed.begin(), listed.end(), record_file::PrinterEntry(printer, machine.InstallFolder())),
              listed.end());
}

TEST_F(EnvironmentSetup, DeleteOfPrinterNeverSetUpStartsNoProgram) {
    std::wstring printer = PrinterOfPackage(L"Never Set Up");
    ASSERT_FALSE(printer.empty());
    std::wstring last = record_file::CleanupRecordPath(envtest::CommonFolder());
    // No set-up has run in this test, so the folder may not exist yet and the marker could not be
    // written.
    SHCreateDirectoryExW(nullptr, envtest::CommonFolder().c_str(), nullptr);
    // A clean-up program would replace this line with its own arguments, so an unchanged marker
    // shows that none was started.
    ASSERT_TRUE(record_file::WriteLines(last, {L"marker of " + machine.tag_}));

    EXPECT_FALSE(Delete(printer));

    EXPECT_EQ(ReadLines(last), std::vector<std::wstring>{L"marker of " + machine.tag_});
}

}  // namespace
