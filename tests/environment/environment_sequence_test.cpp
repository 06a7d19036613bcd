// The set-up and clean-up sequences step by step, on a machine with the
// sample package: each step's failure reached through the real call (a
// fault of the layer, a missing right, a missing or damaged file), the
// records it writes, and that the steps after it did not run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/dispatcher_logger.h"
#include "environment/environment_programs.h"
#include "environment/environment_setup.h"
#include "environment/file_deployment.h"
#include "environment/port_tls_setting.h"
#include "environment/setup_information.h"
#include "logging/capturing_sink.h"
#include "logging/log_storage.h"
#include "platform/kv_layer.h"
#include "support/environment_package.h"
#include "support/fault_scope.h"

namespace {

using envtest::PackageMachine;
using kvtest::FaultScope;

// The dispatcher's logger is made once per process; the capture is given to
// it through the thread's log storage before that. Every channel is switched
// on in the logger's registry value, so that DetailInfo records are seen too
// and the logger's periodic re-read of its mask (a slow test outlives it)
// finds the same mask again.
kvtest::CapturingSink &Capture() {
    static kvtest::CapturingSink *capture = [] {
        auto *sink = new kvtest::CapturingSink();
        kv::LogStorage::Instance().sinkFactories.push_back([sink](kv::Logger *) { return sink->Sink(); });
        kvtest::SetDispatcherMask(0xF0000000u);
        DispatcherLogger();
        return sink;
    }();
    return *capture;
}

const char *const kCountedCalls[] = {
    "OpenPrinterW",    "ClosePrinter",         "GetPrinterDriverW",          "GetPrivateProfileStringW",
    "SetPrinterDataW", "SHCreateDirectoryExW", "GetPrinterDriverDirectoryW", "SetupIterateCabinetW",
    "CopyFileW",       "CreateProcessW",       "WaitForSingleObject",        "GetPrinterW",
    "RegOpenKeyW",     "GetWindowsDirectoryW"};

class SetupSequence : public testing::Test {
protected:
    void SetUp() override {
        Capture();
        ASSERT_TRUE(machine.InstallDriver(Changes())) << "AddPrinterDriverExW failed with " << machine.lastError;
        PreparePort();
        printer = machine.AddPrinter(L"Sequence", Port());
        ASSERT_FALSE(printer.empty()) << "AddPrinterW failed with " << machine.lastError;
        Mark();
    }
    void TearDown() override { KvSetAdministrator(TRUE); }
    virtual std::map<std::wstring, std::wstring> Changes() { return {}; }
    virtual std::wstring Port() { return L"FILE:"; }
    // A printer is added only on a port that exists.
    virtual void PreparePort() {}

    // From here on, records and calls count for the test.
    void Mark() {
        firstRecord = Capture().Records().size();
        for (const char *call : kCountedCalls) counts[call] = KvCallCount(call);
    }
    LONG Calls(const char *call) { return KvCallCount(call) - counts[call]; }
    std::vector<std::wstring> Records() {
        std::vector<std::wstring> texts = Capture().Texts();
        return std::vector<std::wstring>(texts.begin() + static_cast<ptrdiff_t>(firstRecord), texts.end());
    }
    bool Run() { return EnvironmentSetup::SetupDriverEnvironment(printer.c_str()); }
    std::wstring Install() const { return machine.InstallFolder(); }
    std::wstring DataFile() {
        kv::unique_hprinter handle = envtest::OpenPrinterForAll(printer);
        DWORD needed = 0;
        GetPrinterDriverW(handle.get(), nullptr, 2, nullptr, 0, &needed);
        kv::unique_buffer buffer = kv::make_buffer(needed);
        GetPrinterDriverW(handle.get(), nullptr, 2, buffer.get(), needed, &needed);
        return reinterpret_cast<DRIVER_INFO_2W *>(buffer.get())->pDataFile;
    }

    PackageMachine machine;
    std::wstring printer;
    size_t firstRecord = 0;
    std::map<std::string, LONG> counts;
};

TEST_F(SetupSequence, SucceedsWithOneInfoRecordAndTwoOpens) {
    LONG handles = KvOpenHandleCount();
    ASSERT_TRUE(Run());

    EXPECT_EQ(Calls("OpenPrinterW"), 2);
    EXPECT_EQ(Calls("ClosePrinter"), 2);
    EXPECT_EQ(KvOpenHandleCount(), handles);
    std::vector<std::wstring> records = Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(),
              L"Info EnvironmentSetup::SetupDriverEnvironment: Driver environment successfully "
              L"initialized for " +
                  printer);
    // The first run already meets a member that trims to a deployed name.
    EXPECT_NE(std::find(records.begin(), records.end(),
                        L"DetailInfo HandleUniversalCabinetContent: " + Install() +
                            L"\\Label.lbl already exists.  The file will not replaced."),
              records.end());
    EXPECT_NE(std::find(records.begin(), records.end(),
                        L"DetailInfo SetupDriverRuntimeEnvironment: DriverEnvironmentSetup terminated normally."),
              records.end());
}

TEST_F(SetupSequence, SecondRunSkipsEveryCabinetMemberWithARecord) {
    ASSERT_TRUE(Run());
    Mark();
    ASSERT_TRUE(Run());

    std::vector<std::wstring> expected;
    for (const wchar_t *name : {L"Kovrane_V3_Config.dll", L"DriverEnvironmentSetup.exe",
                                L"DriverEnvironmentCleanup.exe", L"LabelLayouts_ENU.xml", L"LabelStrings_ENU.txt"})
        expected.push_back(L"DetailInfo HandleCabinetContent: " + Install() + L"\\" + name +
                           L" already exists.  The file will not replaced.");
    for (const wchar_t *name : {L"Label.lbl", L"Label.lbl", L"Shipping.lbl"})
        expected.push_back(L"DetailInfo HandleUniversalCabinetContent: " + Install() + L"\\" + name +
                           L" already exists.  The file will not replaced.");
    std::vector<std::wstring> records = Records();
    ASSERT_GE(records.size(), expected.size());
    EXPECT_EQ(std::vector<std::wstring>(records.begin(), records.begin() + static_cast<ptrdiff_t>(expected.size())),
              expected);
    EXPECT_EQ(Calls("CopyFileW"), 4) << "single files are always copied";
}

// A step of the set-up that fails through its call, each from a fault of
// the layer, ends the run: the records the run writes, and the calls after
// the step that it did not make.
struct StepFailureCase {
    const char *name;
    kvtest::FaultPoint point;
    DWORD error;
    LONG skip;  // calls of the function that pass first
    // Every record the run writes; or, where detail records come before the
    // failure, only the last one.
    std::vector<std::wstring> records = {};
    const wchar_t *lastRecord = nullptr;
    // Calls made by the run, by function.
    std::vector<std::pair<const char *, LONG>> calls = {};
    // Printer data that the run did not write.
    const wchar_t *dataNotWritten = nullptr;
    // Every handle the run opened is closed again.
    bool handlesClosed = false;
};

void PrintTo(const StepFailureCase &c, std::ostream *out) { *out << c.name; }

class SetupStepFailure : public SetupSequence, public testing::WithParamInterface<StepFailureCase> {};

TEST_P(SetupStepFailure, EndsTheRun) {
    const StepFailureCase &c = GetParam();
    const LONG handles = KvOpenHandleCount();
    FaultScope fault(c.point, c.error, 1, c.skip);
    EXPECT_FALSE(Run());
    if (c.lastRecord != nullptr) {
        ASSERT_FALSE(Records().empty());
        EXPECT_EQ(Records().back(), c.lastRecord);
    } else {
        EXPECT_EQ(Records(), c.records);
    }
    for (const auto &[call, count] : c.calls) EXPECT_EQ(Calls(call), count) << call;
    if (c.dataNotWritten != nullptr) {
        EXPECT_NE(envtest::ReadPrinterData(printer, c.dataNotWritten).status, static_cast<DWORD>(ERROR_SUCCESS));
    }
    if (c.handlesClosed) {
        EXPECT_EQ(KvOpenHandleCount(), handles) << "a handle stayed open";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupStepFailure,
    testing::Values(
        StepFailureCase{.name = "OpenPrinterGivesTheErrorCode",
                        .point = KV_FAULT(OpenPrinterW),
                        .error = ERROR_INVALID_PRINTER_NAME,
                        .skip = 0,
                        .records = {L"Error EnvironmentSetup::SetupDriverEnvironment: OpenPrinter failed with "
                                    L"GetLastError code = 1801"},
                        .calls = {{"GetPrinterDriverW", 0}}},
        StepFailureCase{.name = "DriverPackageWriteWritesNoRecordAndNoFolder",
                        .point = KV_FAULT(SetPrinterDataW),
                        .error = ERROR_ACCESS_DENIED,
                        .skip = 0,
                        .records = {},
                        .calls = {{"SHCreateDirectoryExW", 0}, {"ClosePrinter", 1}},
                        .dataNotWritten = L"DriverPackage"},
        StepFailureCase{.name = "ProgramFilesInSetupInformation",
                        .point = KV_FAULT(SHGetSpecialFolderPathW),
                        .error = ERROR_PATH_NOT_FOUND,
                        .skip = 0,
                        .records = {L"Error GetDriverSetupInformation: Could not retrieve the system's \"Program "
                                    L"Files\" folder name"},
                        .calls = {{"SetPrinterDataW", 0}}},
        // A missing Program Files folder while the folders are filled is
        // logged and passed over; the empty Common folder then cannot be
        // created.
        StepFailureCase{.name = "ProgramFilesForTheCommonFolderAtItsCreation",
                        .point = KV_FAULT(SHGetSpecialFolderPathW),
                        .error = ERROR_PATH_NOT_FOUND,
                        .skip = 1,
                        .records = {L"Error InitializeTargetDriverDirectories: SHGetSpecialFolderPath failed to get "
                                    L"the system's \"Program Files\" folder",
                                    L"Error EnvironmentSetup::SetupDriverEnvironment: Could not create directory "
                                    L"path "},
                        .calls = {{"GetPrinterDriverDirectoryW", 0}}},
        StepFailureCase{.name = "DriverDirectoryEndsDeployment",
                        .point = KV_FAULT(GetPrinterDriverDirectoryW),
                        .error = ERROR_INVALID_ENVIRONMENT,
                        .skip = 0,
                        .records = {L"Error CopyFilesToInstallLocation: GetPrinterDriverDirectory failed with "
                                    L"GetLastError code = 1805"},
                        .calls = {{"SetupIterateCabinetW", 0}, {"CreateProcessW", 0}}},
        // The one wait is the install folder's turn.
        StepFailureCase{.name = "ProgramStartBeforeTheTlsStep",
                        .point = KV_FAULT(CreateProcessW),
                        .error = ERROR_FILE_NOT_FOUND,
                        .skip = 0,
                        .lastRecord = L"Error SetupDriverRuntimeEnvironment: CreateProcess failed with GetLastError "
                                      L"code = 2",
                        .calls = {{"WaitForSingleObject", 1}, {"GetPrinterW", 0}}},
        // The first wait is the install folder's turn, the second the
        // program's.
        StepFailureCase{.name = "ProgramWaitGivesTheWaitResult",
                        .point = KV_FAULT(WaitForSingleObject),
                        .error = ERROR_INVALID_HANDLE,
                        .skip = 1,
                        .lastRecord = L"Error SetupDriverRuntimeEnvironment: WaitForSingleObject failed with event "
                                      L"code = 4294967295",
                        .calls = {{"GetPrinterW", 0}},
                        .handlesClosed = true}),
    [](const testing::TestParamInfo<StepFailureCase> &info) { return std::string(info.param.name); });

TEST_F(SetupSequence, WithoutAdministratorRightsThePrinterDoesNotOpen) {
    KvSetAdministrator(FALSE);
    EXPECT_FALSE(Run());
    EXPECT_EQ(Records(), std::vector<std::wstring>{L"Error EnvironmentSetup::SetupDriverEnvironment: OpenPrinter "
                                                   L"failed with GetLastError code = 5"});
    EXPECT_EQ(Calls("GetPrinterDriverW"), 0);
}

TEST_F(SetupSequence, NullPrinterNameDoesNothing) {
    EXPECT_FALSE(EnvironmentSetup::SetupDriverEnvironment(nullptr));
    EXPECT_EQ(Calls("OpenPrinterW"), 0);
    EXPECT_TRUE(Records().empty());
}

TEST_F(SetupSequence, DriverInformationFailureNamesTheDataFileStep) {
    for (LONG skip : {0, 1}) {
        SCOPED_TRACE(skip);
        Mark();
        FaultScope fault(KV_FAULT(GetPrinterDriverW), ERROR_NOT_ENOUGH_MEMORY, 1, skip);
        EXPECT_FALSE(Run());
        EXPECT_EQ(Records(), std::vector<std::wstring>{
                                 L"Error EnvironmentSetup::SetupDriverEnvironment: GetDriverDataFileName failed"});
        EXPECT_EQ(Calls("GetPrivateProfileStringW"), 0);
        EXPECT_EQ(Calls("ClosePrinter"), 1);
    }
}

TEST_F(SetupSequence, WindowsOrSystemFolderFailureWritesNoRecord) {
    for (kvtest::FaultPoint point : {KV_FAULT(GetWindowsDirectoryW), KV_FAULT(GetSystemDirectoryW)}) {
        SCOPED_TRACE(point.Name());
        Mark();
        FaultScope fault(point, ERROR_PATH_NOT_FOUND, 1, 0);
        EXPECT_FALSE(Run());
        EXPECT_TRUE(Records().empty());
        EXPECT_EQ(Calls("SHCreateDirectoryExW"), 0);
    }
}

TEST_F(SetupSequence, FolderCreationFailureNamesTheFolder) {
    const std::wstring common = envtest::CommonFolder();
    for (LONG skip : {0, 1}) {
        SCOPED_TRACE(skip);
        Mark();
        FaultScope fault(KV_FAULT(SHCreateDirectoryExW), ERROR_PATH_NOT_FOUND, 1, skip);
        EXPECT_FALSE(Run());
        EXPECT_EQ(Records(), std::vector<std::wstring>{L"Error EnvironmentSetup::SetupDriverEnvironment: Could not "
                                                       L"create directory path " +
                                                       (skip == 0 ? Install() : common)});
        EXPECT_EQ(Calls("GetPrinterDriverDirectoryW"), 0);
    }
}

TEST_F(SetupSequence, ExistingFoldersAndAFileInTheWayCountAsCreated) {
    int made = SHCreateDirectoryExW(nullptr, Install().c_str(), nullptr);
    ASSERT_TRUE(made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS) << made;
    EXPECT_TRUE(Run());

    // A file where the install folder should be passes for the folder; the
    // run then ends where files are put into it.
    for (const std::wstring &file : envtest::DeployedFiles()) DeleteFileW(machine.Deployed(file).c_str());
    ASSERT_TRUE(RemoveDirectoryW(Install().c_str()));
    ASSERT_TRUE(envtest::WriteBytes(Install(), "a file in the way"));
    Mark();
    EXPECT_FALSE(Run());
    std::vector<std::wstring> records = Records();
    EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](const std::wstring &r) {
        return r.find(L"Could not create directory path") != std::wstring::npos;
    }));
    EXPECT_NE(std::find(records.begin(), records.end(),
                        L"Error CopyFilesToInstallLocation: Failed extracting files from the cabinet file KVBASE.CAB"),
              records.end());
    DeleteFileW(Install().c_str());
}

struct CabinetFault {
    LONG skip;
    const wchar_t *record;
    LONG copiesBefore;
};

TEST_F(SetupSequence, CabinetFailuresGiveTwoRecordsAndStopDeployment) {
    const CabinetFault faults[] = {
        {0, L"Error CopyFilesToInstallLocation: Failed extracting files from the cabinet file KVBASE.CAB", 0},
        {1, L"Error CopyFilesToInstallLocation: Failed extracting files from the cabinet file KVLABEL.CAB", 0},
        {2, nullptr, 1},
    };
    for (const CabinetFault &fault : faults) {
        SCOPED_TRACE(fault.skip);
        Mark();
        FaultScope armed(KV_FAULT(SetupIterateCabinetW), ERROR_INVALID_DATA, 1, fault.skip);
        EXPECT_FALSE(Run());
        std::wstring second = fault.record != nullptr
                                  ? std::wstring(fault.record)
                                  : L"Error CopyFilesToInstallLocation: Could not copy kv#wzx_x64.cab to " + Install();
        std::vector<std::wstring> errors = Records();
        errors.erase(std::remove_if(errors.begin(), errors.end(),
                                    [](const std::wstring &r) { return r.rfind(L"DetailInfo ", 0) == 0; }),
                     errors.end());
        EXPECT_EQ(errors,
                  (std::vector<std::wstring>{
                      L"Error ExtractCabinetFiles: SetupIterateCabinet failed with GetLastError code = 13", second}));
        EXPECT_EQ(Calls("CopyFileW"), fault.copiesBefore);
        EXPECT_EQ(Calls("CreateProcessW"), 0);
    }
}

TEST_F(SetupSequence, CopyFailuresNameTheFileAndStopDeployment) {
    const std::vector<std::wstring> failures = {
        L"Could not copy KvBase_x64.ddz to ", L"Could not copy ModelToDriverInfo.txt to ",
        L"Could not copy Label_ENU.chm to ", L"Could not copy Label_ENU.sds to "};
    for (LONG skip = 0; skip < static_cast<LONG>(failures.size()); ++skip) {
        SCOPED_TRACE(skip);
        Mark();
        FaultScope fault(KV_FAULT(CopyFileW), ERROR_DISK_FULL, 1, skip);
        EXPECT_FALSE(Run());
        EXPECT_EQ(Records().back(), L"Error CopyFilesToInstallLocation: " + failures[skip] + Install());
        EXPECT_EQ(Calls("CopyFileW"), skip + 1);
        EXPECT_EQ(Calls("CreateProcessW"), 0);
    }
}

// A damaged program in the install folder stays there (cabinet members never
// replace a file) and cannot be started.
TEST_F(SetupSequence, DamagedSetupProgramFailsToStart) {
    ASSERT_TRUE(Run());
    ASSERT_TRUE(envtest::WriteBytes(machine.Deployed(L"DriverEnvironmentSetup.exe"), "not a program"));
    Mark();
    EXPECT_FALSE(Run());
    std::vector<std::wstring> records = Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(),
              L"Error SetupDriverRuntimeEnvironment: CreateProcess failed with GetLastError code = 193");
    EXPECT_EQ(Calls("WaitForSingleObject"), 1);
    // The next printer of the package (in this test run again) gets a whole one.
    EXPECT_TRUE(DeleteFileW(machine.Deployed(L"DriverEnvironmentSetup.exe").c_str()));
}

// Without the install folder's turn nothing is copied or started: a failed
// mutex or a failed wait for it ends the run with its own record.
TEST_F(SetupSequence, RunWithoutTheInstallFoldersTurnCopiesAndStartsNothing) {
    struct Row {
        kvtest::FaultPoint point;
        const wchar_t *record;
    };
    const Row rows[] = {
        {KV_FAULT(CreateMutexW),
         L"Error EnvironmentSetup::SetupDriverEnvironment: CreateMutex failed with GetLastError code = 5"},
        {KV_FAULT(WaitForSingleObject),
         L"Error EnvironmentSetup::SetupDriverEnvironment: WaitForSingleObject failed with GetLastError code = 5"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.point.Name());
        Mark();
        {
            FaultScope fault(row.point, ERROR_ACCESS_DENIED, 1, 0);
            EXPECT_FALSE(Run());
        }
        ASSERT_FALSE(Records().empty());
        EXPECT_EQ(Records().back(), row.record);
        EXPECT_EQ(Calls("CopyFileW"), 0);
        EXPECT_EQ(Calls("SetupIterateCabinetW"), 0);
        EXPECT_EQ(Calls("CreateProcessW"), 0);
    }
    // The turn is given back: the next run goes through.
    EXPECT_TRUE(Run());
}

TEST_F(SetupSequence, LongPrinterNameStartsNoProgram) {
    std::wstring longName(480, L'p');
    TargetDriverDirectories directories;
    std::wcscpy(directories.InstallFolder, Install().c_str());
    std::wcscpy(directories.CommonFolder, envtest::CommonFolder().c_str());
    EXPECT_FALSE(SetupDriverRuntimeEnvironment(directories, longName.c_str()));
    EXPECT_EQ(Calls("CreateProcessW"), 0);
    EXPECT_EQ(Records(), std::vector<std::wstring>{L"Error SetupDriverRuntimeEnvironment: The command line of "
                                                   L"DriverEnvironmentSetup does not fit in 511 characters.  The "
                                                   L"program is not started."});
}

// A folder with a double quote is reported as what it is, not as a command
// line that does not fit.
TEST_F(SetupSequence, InstallFolderWithADoubleQuoteStartsNoProgram) {
    TargetDriverDirectories directories;
    const std::wstring folder = Install() + L"\\Quoted\"Model";
    std::wcscpy(directories.InstallFolder, folder.c_str());
    std::wcscpy(directories.CommonFolder, envtest::CommonFolder().c_str());
    EXPECT_FALSE(SetupDriverRuntimeEnvironment(directories, printer.c_str()));
    EXPECT_EQ(Calls("CreateProcessW"), 0);
    EXPECT_EQ(Records(),
              std::vector<std::wstring>{L"Error SetupDriverRuntimeEnvironment: The install folder " + folder +
                                        L" holds a double quote, which a program path cannot.  "
                                        L"DriverEnvironmentSetup is not started."});
}

TEST_F(SetupSequence, PortSettingWriteFailureFailsTheRun) {
    // FILE: is no port of the monitor: nothing to write, the run succeeds.
    ASSERT_TRUE(Run());
    EXPECT_EQ(envtest::ReadPrinterData(printer, L"DisableTLSCert").status, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The setup information's records, each from the data file itself.
class SetupInformation : public SetupSequence {};

TEST_F(SetupInformation, EmptyKeyNamesItselfAndStopsReading) {
    ASSERT_TRUE(machine.RewriteDataFile({{L"DriverHelp", L" "}}));
    std::wstring dataFile = DataFile();
    Mark();
    DriverSetupInformation info;
    EXPECT_FALSE(GetDriverSetupInformation(dataFile.c_str(), info));
    EXPECT_EQ(Records(), std::vector<std::wstring>{L"Error GetDriverSetupInformation: Could not retrieve "
                                                   L"\"DriverHelp\" file name from " +
                                                   dataFile});
    EXPECT_EQ(Calls("GetPrivateProfileStringW"), 6) << "DriverSettings was read";
}

TEST_F(SetupInformation, ReadsAllSevenKeys) {
    DriverSetupInformation info;
    ASSERT_TRUE(GetDriverSetupInformation(DataFile().c_str(), info));
    EXPECT_EQ(std::wstring(info.InstallFolder), Install());
    EXPECT_STREQ(info.BaseCab, L"KVBASE.CAB");
    EXPECT_STREQ(info.DriverCab, L"KVLABEL.CAB");
    EXPECT_STREQ(info.BaseDdz, L"KvBase_x64.ddz");
    EXPECT_STREQ(info.DriverDdz, L"kv#wzx_x64.cab");
    EXPECT_STREQ(info.DriverHelp, L"Label_ENU.chm");
    EXPECT_STREQ(info.DriverSettings, L"Label_ENU.sds");
}

TEST_F(SetupInformation, MissingDataFileFailsAtTheInstallFolder) {
    std::wstring missing = L"C:\\KvEnvTest\\no such file.GPD";
    DriverSetupInformation info;
    EXPECT_FALSE(GetDriverSetupInformation(missing.c_str(), info));
    EXPECT_FALSE(GetDriverSetupInformation(nullptr, info));
    EXPECT_EQ(Records(),
              std::vector<std::wstring>{
                  L"Error GetDriverSetupInformation: Could not retrieve the install folder name from " + missing});
}

TEST_F(SetupInformation, InstallFolderBeyondMaxPathIsRefused) {
    std::wstring relative(MAX_PATH - envtest::ProgramFilesFolder().size() - 1, L'i');
    ASSERT_TRUE(machine.RewriteDataFile({{L"InstallFolder", relative}}));
    std::wstring dataFile = DataFile();
    Mark();
    DriverSetupInformation info;
    EXPECT_FALSE(GetDriverSetupInformation(dataFile.c_str(), info));
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].rfind(L"Error GetDriverSetupInformation: The install folder ", 0), 0u);
    EXPECT_EQ(Calls("GetPrivateProfileStringW"), 1);

    // One character less fits.
    relative.pop_back();
    ASSERT_TRUE(machine.RewriteDataFile({{L"InstallFolder", relative}}));
    EXPECT_TRUE(GetDriverSetupInformation(DataFile().c_str(), info));
}

// Values of the data file that would lead the deployment out of its
// folders: an install folder that is absolute, climbs out of Program Files
// or is Program Files itself, a file name that leads out of the driver
// directory. Each is refused before anything is deployed, with a record
// that names the value.
struct OutsideValueCase {
    const char *name;
    const wchar_t *key;
    const wchar_t *value;
    const wchar_t *recordStart;
};

void PrintTo(const OutsideValueCase &c, std::ostream *out) { *out << c.name; }

class SetupInformationOutside : public SetupSequence, public testing::WithParamInterface<OutsideValueCase> {};

TEST_P(SetupInformationOutside, IsRefusedWithARecordNamingIt) {
    const OutsideValueCase &c = GetParam();
    ASSERT_TRUE(machine.RewriteDataFile({{c.key, c.value}}));
    std::wstring dataFile = DataFile();
    Mark();
    DriverSetupInformation info;
    EXPECT_FALSE(GetDriverSetupInformation(dataFile.c_str(), info));
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].rfind(c.recordStart, 0), 0u) << kvtest::Narrow(Records()[0]);
    EXPECT_NE(Records()[0].find(std::wstring(c.value) + L" from " + dataFile), std::wstring::npos)
        << kvtest::Narrow(Records()[0]);
}

constexpr const wchar_t *kFolderRefused = L"Error GetDriverSetupInformation: The install folder name ";

INSTANTIATE_TEST_SUITE_P(
    Values, SetupInformationOutside,
    testing::Values(OutsideValueCase{"FolderClimbingOut", L"InstallFolder", L"..\\Windows\\System32", kFolderRefused},
                    OutsideValueCase{"FolderClimbingOutInside", L"InstallFolder", L"Kovrane\\..\\..\\Windows",
                                     kFolderRefused},
                    OutsideValueCase{"FolderFromTwoRoots", L"InstallFolder", L"\\\\server\\share", kFolderRefused},
                    OutsideValueCase{"FolderThatIsProgramFiles", L"InstallFolder", L".", kFolderRefused},
                    OutsideValueCase{"FolderThatIsProgramFilesFromItsRoot", L"InstallFolder", L"\\.", kFolderRefused},
                    OutsideValueCase{"FolderOfDotsOnly", L"InstallFolder", L"Kovrane\\...", kFolderRefused},
                    OutsideValueCase{"FolderOnADrive", L"InstallFolder", L"D:\\Packages", kFolderRefused},
                    OutsideValueCase{"FileClimbingOut", L"BaseDdz", L"..\\..\\Windows\\victim.ini",
                                     L"Error GetDriverSetupInformation: The \"BaseDdz\" file name "},
                    OutsideValueCase{"FileWithAFolderThatClimbsOut", L"DriverCab", L"Sub/../../KVLABEL.CAB",
                                     L"Error GetDriverSetupInformation: The \"DriverCab\" file name "},
                    OutsideValueCase{"FileWithAStream", L"DriverHelp", L"Label_ENU.chm:hidden",
                                     L"Error GetDriverSetupInformation: The \"DriverHelp\" file name "},
                    OutsideValueCase{"FileThatIsTheDriverDirectory", L"BaseDdz", L".",
                                     L"Error GetDriverSetupInformation: The \"BaseDdz\" file name "},
                    OutsideValueCase{"FileOnADrive", L"DriverHelp", L"C:\\Label_ENU.chm",
                                     L"Error GetDriverSetupInformation: The \"DriverHelp\" file name "},
                    OutsideValueCase{"FileThatIsTheFolderAbove", L"DriverSettings", L"..",
                                     L"Error GetDriverSetupInformation: The \"DriverSettings\" file name "}),
    [](const testing::TestParamInfo<OutsideValueCase> &info) { return std::string(info.param.name); });

// What stays inside is used as the data file says: an install folder from
// Program Files' own root, a data file in a folder of the driver directory.
TEST_F(SetupSequence, FolderFromProgramFilesRootAndFileInADriverDirectoryFolderAreUsed) {
    const std::wstring relative = L"Kovrane\\Test\\" + kvtest::CurrentTestTag() + L"\\FromRoot";
    ASSERT_TRUE(CreateDirectoryW(envtest::DriverFile(L"Sub").c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(
        CopyFileW(envtest::DriverFile(L"KVLABEL.CAB").c_str(), envtest::DriverFile(L"Sub\\KVLABEL.CAB").c_str(), FALSE))
        << GetLastError();
    ASSERT_TRUE(machine.RewriteDataFile({{L"InstallFolder", L"\\" + relative}, {L"DriverCab", L"Sub\\KVLABEL.CAB"}}));
    DriverSetupInformation info;
    ASSERT_TRUE(GetDriverSetupInformation(DataFile().c_str(), info));
    const std::wstring install = envtest::ProgramFilesFolder() + L"\\" + relative;
    EXPECT_EQ(std::wstring(info.InstallFolder), install);
    EXPECT_EQ(std::wstring(info.DriverCab), L"Sub\\KVLABEL.CAB");

    ASSERT_TRUE(Run());
    EXPECT_EQ(envtest::ReadPrinterData(printer, L"DriverPackage").Text(), install);
    EXPECT_TRUE(envtest::IsFile(install + L"\\Label.lbl")) << "the cabinet in the folder was extracted";
}

// The port's TLS setting, for printers on ports of the monitor.
class PortTlsSetting : public testing::Test {
protected:
    void SetUp() override {
        Capture();
        ASSERT_TRUE(machine.InstallDriver());
        // The monitor's port, without a setting yet: a printer is added only
        // on a port that exists.
        MakePort(nullptr, 0, 0);
    }
    void TearDown() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, PortKey().c_str()); }
    std::wstring PortKey() const {
        return L"System\\CurrentControlSet\\Control\\Print\\Monitors\\Kovranex Port\\Ports\\" + port;
    }
    void MakePort(const BYTE *value, DWORD size, DWORD type) {
        kv::unique_hkey key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, PortKey().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  key.put(), nullptr),
                  ERROR_SUCCESS);
        if (value != nullptr) {
            ASSERT_EQ(RegSetValueExW(key.get(), L"DisableTLSCert", 0, type, value, size), ERROR_SUCCESS);
        }
    }
    envtest::PrinterData Copied() {
        kv::unique_hprinter handle = envtest::OpenPrinterForAll(printer);
        EXPECT_TRUE(CopyPortTlsSetting(handle.get()));
        return envtest::ReadPrinterData(printer, L"DisableTLSCert");
    }
    PackageMachine machine;
    std::wstring port = L"KVX_" + kvtest::CurrentTestTag();
    std::wstring printer;
};

struct PortValueCase {
    const char *what;
    std::vector<BYTE> bytes;
    DWORD type;
    DWORD copied;
};

TEST_F(PortTlsSetting, CopiesOneOnlyForTheNumberOne) {
    printer = machine.AddPrinter(L"Tls", port);
    ASSERT_FALSE(printer.empty());
    const PortValueCase cases[] = {
        {"REG_DWORD 1", {1, 0, 0, 0}, REG_DWORD, 1},
        {"REG_DWORD 0", {0, 0, 0, 0}, REG_DWORD, 0},
        {"REG_DWORD 2", {2, 0, 0, 0}, REG_DWORD, 0},
        {"one byte 1 of REG_BINARY", {1}, REG_BINARY, 1},
        {"two bytes of REG_SZ reading as 1", {1, 0}, REG_SZ, 1},
        {"eight bytes", {1, 0, 0, 0, 0, 0, 0, 0}, REG_QWORD, 0},
        {"REG_DWORD 0x100", {0, 1, 0, 0}, REG_DWORD, 0},
    };
    for (const PortValueCase &c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, PortKey().c_str());
        MakePort(c.bytes.data(), static_cast<DWORD>(c.bytes.size()), c.type);
        envtest::PrinterData data = Copied();
        ASSERT_EQ(data.status, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(data.type, static_cast<DWORD>(REG_DWORD));
        EXPECT_EQ(data.bytes.size(), 4u);
        EXPECT_EQ(data.Number(), c.copied);
    }
}

TEST_F(PortTlsSetting, PortKeyWithoutValueGivesZero) {
    printer = machine.AddPrinter(L"Tls", port);
    ASSERT_FALSE(printer.empty());
    MakePort(nullptr, 0, 0);
    envtest::PrinterData data = Copied();
    ASSERT_EQ(data.status, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(data.Number(), 0u);
}

TEST_F(PortTlsSetting, PortThatLeftTheMonitorKeepsTheOldValue) {
    printer = machine.AddPrinter(L"Tls", port);
    ASSERT_FALSE(printer.empty());
    const BYTE one[4] = {1, 0, 0, 0};
    MakePort(one, 4, REG_DWORD);
    ASSERT_EQ(Copied().Number(), 1u);
    const BYTE zero[4] = {0, 0, 0, 0};
    MakePort(zero, 4, REG_DWORD);
    ASSERT_EQ(Copied().Number(), 0u);
    MakePort(one, 4, REG_DWORD);
    ASSERT_EQ(Copied().Number(), 1u);
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, PortKey().c_str()), ERROR_SUCCESS);
    EXPECT_EQ(Copied().Number(), 1u);
}

TEST_F(PortTlsSetting, PortListIsAppendedWholeAndFindsNoKey) {
    std::wstring list = port + L",LPT1:";
    printer = machine.AddPrinter(L"Tls", list);
    ASSERT_FALSE(printer.empty());
    const BYTE one[4] = {1, 0, 0, 0};
    MakePort(one, 4, REG_DWORD);
    EXPECT_EQ(Copied().status, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(PortTlsSetting, UnusableHandleAndFailedWriteFail) {
    EXPECT_FALSE(CopyPortTlsSetting(nullptr));
    EXPECT_FALSE(CopyPortTlsSetting(INVALID_HANDLE_VALUE));
    printer = machine.AddPrinter(L"Tls", port);
    ASSERT_FALSE(printer.empty());
    const BYTE one[4] = {1, 0, 0, 0};
    MakePort(one, 4, REG_DWORD);
    kv::unique_hprinter handle = envtest::OpenPrinterForAll(printer);
    {
        FaultScope fault(KV_FAULT(SetPrinterDataW), ERROR_ACCESS_DENIED, 1, 0);
        EXPECT_FALSE(CopyPortTlsSetting(handle.get()));
    }
    {
        // No printer information: nothing written, and no failure.
        FaultScope fault(KV_FAULT(GetPrinterW), ERROR_NOT_ENOUGH_MEMORY, 1, 0);
        EXPECT_TRUE(CopyPortTlsSetting(handle.get()));
    }
    EXPECT_EQ(envtest::ReadPrinterData(printer, L"DisableTLSCert").status, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The whole sequence on a monitor's port writes the setting last.
class SetupOnMonitorPort : public SetupSequence {
protected:
    std::wstring Port() override { return L"KVX_" + kvtest::CurrentTestTag(); }
    void PreparePort() override {
        kv::unique_hkey made;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, PortKey().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  made.put(), nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        SetupSequence::TearDown();
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, PortKey().c_str());
    }
    std::wstring PortKey() {
        return L"System\\CurrentControlSet\\Control\\Print\\Monitors\\Kovranex Port\\Ports\\" + Port();
    }
};

TEST_F(SetupOnMonitorPort, TlsWriteFailureFailsTheRunWithoutRecord) {
    // The first write is "DriverPackage", the second "DisableTLSCert".
    {
        FaultScope fault(KV_FAULT(SetPrinterDataW), ERROR_ACCESS_DENIED, 1, 1);
        EXPECT_FALSE(Run());
    }
    std::vector<std::wstring> records = Records();
    EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](const std::wstring &r) {
        return r.rfind(L"Error", 0) == 0 || r.rfind(L"Info", 0) == 0;
    }));
    EXPECT_TRUE(Run());
    EXPECT_EQ(envtest::ReadPrinterData(printer, L"DisableTLSCert").Number(), 0u);
}

// Clean-up: the package folder from the printer's data, one program.
class CleanupSequence : public SetupSequence {
protected:
    // Writes the printer's "DriverPackage" as anyone who manages the printer
    // can; ERROR_SUCCESS when it was written.
    DWORD SetDriverPackage(const std::wstring &folder) {
        kv::unique_hprinter handle = kvtest::OpenPrinterForAll(printer);
        if (!handle) return ERROR_INVALID_HANDLE;
        return SetPrinterDataW(handle.get(), const_cast<LPWSTR>(L"DriverPackage"), REG_SZ,
                               reinterpret_cast<LPBYTE>(const_cast<wchar_t *>(folder.c_str())),
                               static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    }
};

TEST_F(CleanupSequence, RunsTheProgramOfThePackageFolder) {
    ASSERT_TRUE(Run());
    Mark();
    EXPECT_TRUE(EnvironmentSetup::CleanupDriverEnvironment(printer.c_str()));
    EXPECT_EQ(Calls("CreateProcessW"), 1);
    EXPECT_EQ(Records(), std::vector<std::wstring>{L"DetailInfo EnvironmentSetup::CleanupDriverEnvironment: "
                                                   L"DriverEnvironmentCleanup terminated normally."});
}

TEST_F(CleanupSequence, WithoutDriverPackageStartsNothing) {
    EXPECT_FALSE(EnvironmentSetup::CleanupDriverEnvironment(printer.c_str()));
    EXPECT_FALSE(EnvironmentSetup::CleanupDriverEnvironment(nullptr));
    EXPECT_FALSE(EnvironmentSetup::CleanupDriverEnvironment(L"KvEnv no such printer"));
    EXPECT_EQ(Calls("CreateProcessW"), 0);
    EXPECT_TRUE(Records().empty());
}

TEST_F(CleanupSequence, StartAndWaitFailuresAreRecorded) {
    ASSERT_TRUE(Run());
    Mark();
    FaultScope start(KV_FAULT(CreateProcessW), ERROR_ACCESS_DENIED, 1, 0);
    EXPECT_FALSE(EnvironmentSetup::CleanupDriverEnvironment(printer.c_str()));
    // The program's wait comes after the install folder's turn.
    FaultScope wait(KV_FAULT(WaitForSingleObject), ERROR_INVALID_HANDLE, 1, 1);
    EXPECT_FALSE(EnvironmentSetup::CleanupDriverEnvironment(printer.c_str()));
    EXPECT_EQ(Records(), (std::vector<std::wstring>{
                             L"Error EnvironmentSetup::CleanupDriverEnvironment: CreateProcess failed with "
                             L"GetLastError code = 5",
                             L"Error EnvironmentSetup::CleanupDriverEnvironment: WaitForSingleObject failed with "
                             L"event code = 4294967295"}));
}

// The folder comes from printer data that anyone who manages the printer
// can write: a relative one would have Windows search for the program.
TEST_F(CleanupSequence, RelativePackageFolderStartsNothing) {
    const std::wstring relative = L"Kovrane\\Relative";
    ASSERT_EQ(SetDriverPackage(relative), static_cast<DWORD>(ERROR_SUCCESS));
    Mark();
    EXPECT_FALSE(EnvironmentSetup::CleanupDriverEnvironment(printer.c_str()));
    EXPECT_EQ(Calls("CreateProcessW"), 0);
    EXPECT_EQ(Records(), std::vector<std::wstring>{L"Error EnvironmentSetup::CleanupDriverEnvironment: The package "
                                                   L"folder Kovrane\\Relative is not a full path.  "
                                                   L"DriverEnvironmentCleanup is not started."});
}

TEST_F(CleanupSequence, PackageFolderWithADoubleQuoteStartsNothing) {
    const std::wstring quoted = L"C:\\Program Files\\Quoted\"Model";
    ASSERT_EQ(SetDriverPackage(quoted), static_cast<DWORD>(ERROR_SUCCESS));
    Mark();
    EXPECT_FALSE(EnvironmentSetup::CleanupDriverEnvironment(printer.c_str()));
    EXPECT_EQ(Calls("CreateProcessW"), 0);
    EXPECT_EQ(Records(), std::vector<std::wstring>{L"Error EnvironmentSetup::CleanupDriverEnvironment: The package "
                                                   L"folder " +
                                                   quoted +
                                                   L" holds a double quote, which a program path cannot.  "
                                                   L"DriverEnvironmentCleanup is not started."});
}

// A package folder long enough that the clean-up's command line passes its
// 1023 characters: refused before the folder's turn is taken.
TEST_F(CleanupSequence, CommandLineBeyondItsBufferStartsNothing) {
    const std::wstring folder = L"C:\\Program Files\\" + std::wstring(480, L'p');
    ASSERT_EQ(SetDriverPackage(folder), static_cast<DWORD>(ERROR_SUCCESS));
    Mark();
    const LONG mutexes = KvCallCount("CreateMutexW");
    EXPECT_FALSE(EnvironmentSetup::CleanupDriverEnvironment(printer.c_str()));
    EXPECT_EQ(Calls("CreateProcessW"), 0);
    EXPECT_EQ(KvCallCount("CreateMutexW"), mutexes);
    EXPECT_EQ(Records(), std::vector<std::wstring>{L"Error EnvironmentSetup::CleanupDriverEnvironment: The command "
                                                   L"line of DriverEnvironmentCleanup does not fit in 1023 "
                                                   L"characters.  The program is not started."});
}

TEST_F(CleanupSequence, CommonFolderFailureStartsNothing) {
    ASSERT_TRUE(Run());
    Mark();
    FaultScope fault(KV_FAULT(SHGetSpecialFolderPathW), ERROR_PATH_NOT_FOUND, 1, 0);
    EXPECT_FALSE(EnvironmentSetup::CleanupDriverEnvironment(printer.c_str()));
    EXPECT_EQ(Calls("CreateProcessW"), 0);
    EXPECT_TRUE(Records().empty());
}

}  // namespace
