// The table of configuration modules, seen through the exports: one load
// per module path however many threads ask at once, the PATH edit made
// before each load, a failed load that is never retried, a module with a
// single entry point, and the freeing of every module at detach.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/driver_fixture.h"

namespace {

using kvtest::DriverMachine;
using kvtest::LoadedDispatcher;
using kvtest::SampleModuleView;

// PATH as the process sees it; "present" tells an empty value from none.
struct PathValue {
    bool present = false;
    std::wstring text;
};

PathValue ReadPath() {
    PathValue value;
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) return value;
    std::vector<WCHAR> buffer(size, L'\0');
    DWORD length = GetEnvironmentVariableW(L"PATH", buffer.data(), size);
    value.present = true;
    value.text.assign(buffer.data(), length);
    return value;
}

void WritePath(const PathValue &value) {
    SetEnvironmentVariableW(L"PATH", value.present ? value.text.c_str() : nullptr);
}

class ConfigInterfaceTable : public testing::Test {
protected:
    void SetUp() override {
        savedPath = ReadPath();
        ASSERT_TRUE(dispatcher.Loaded());
    }
    void TearDown() override { WritePath(savedPath); }

    // Asks for a capability count, which forwards to the printer's module.
    DWORD PaperCount(const std::wstring &printer) {
        std::wstring name = printer;
        return dispatcher.DrvDeviceCapabilities(nullptr, name.data(), DC_PAPERS, nullptr, nullptr);
    }

    PathValue savedPath;
    LoadedDispatcher dispatcher;
    DriverMachine machine;
};

TEST_F(ConfigInterfaceTable, ConcurrentFirstCallsLoadTheModuleOnce) {
    std::wstring folder;
    std::wstring first = machine.AddPrinterWithPackage(L"One", &folder);
    ASSERT_FALSE(first.empty()) << "error " << machine.lastError;
    // A second printer of the same package shares its module.
    std::wstring second = machine.AddTestPrinter(L"Two");
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(machine.SetDriverPackage(second, folder));

    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<DWORD> answers(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            answers[i] = PaperCount(i % 2 == 0 ? first : second);
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (DWORD answer : answers) EXPECT_EQ(answer, 3u);

    SampleModuleView sample(kvtest::ModulePathIn(folder));
    ASSERT_TRUE(sample.module);
    EXPECT_EQ(sample.AttachCount(), 1);
}

TEST_F(ConfigInterfaceTable, PackageFolderIsAppendedToPathWithTrailingBackslash) {
    std::wstring folder;
    std::wstring printer = machine.AddPrinterWithPackage(L"Path", &folder);
    ASSERT_FALSE(printer.empty());
    // Set after the printer's addition: a spooler that initialised it ran
    // the dispatcher in this process, which loaded the install folder's module.
    WritePath({true, L"C:\\Windows"});
    ASSERT_EQ(PaperCount(printer), 3u);
    EXPECT_EQ(ReadPath().text, L"C:\\Windows;" + folder + L"\\");
    // Later calls find the loaded module: PATH grows no further.
    ASSERT_EQ(PaperCount(printer), 3u);
    EXPECT_EQ(ReadPath().text, L"C:\\Windows;" + folder + L"\\");
}

// PATH is a list split at ";": a package value holding one must not put
// folders of its writer's choosing on the search path of every later load.
TEST_F(ConfigInterfaceTable, PackageWithAPathListSeparatorAddsNothingToPath) {
    std::wstring folder;
    std::wstring printer = machine.AddPrinterWithPackage(L"Split", &folder);
    ASSERT_FALSE(printer.empty()) << "error " << machine.lastError;
    ASSERT_TRUE(machine.SetDriverPackage(printer, folder + L";C:\\Elsewhere"));
    WritePath({true, L"C:\\Windows"});
    EXPECT_EQ(PaperCount(printer), GDI_ERROR);  // no module lies in a folder of that name
    EXPECT_EQ(ReadPath().text, L"C:\\Windows");
}

// Windows takes "/" for "\\" in a full path; so does the module's lookup.
TEST_F(ConfigInterfaceTable, PackageWrittenWithForwardSlashesIsLoaded) {
    std::wstring folder;
    std::wstring printer = machine.AddPrinterWithPackage(L"Slashes", &folder);
    ASSERT_FALSE(printer.empty()) << "error " << machine.lastError;
    std::wstring slashed = folder;
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    ASSERT_TRUE(machine.SetDriverPackage(printer, slashed));
    EXPECT_EQ(PaperCount(printer), 3u);
}

TEST_F(ConfigInterfaceTable, FolderAlreadyInPathLeavesItUnchanged) {
    std::wstring folder;
    std::wstring printer = machine.AddPrinterWithPackage(L"Contained", &folder);
    ASSERT_FALSE(printer.empty());
    // Contained as the start of a longer entry still counts.
    std::wstring path = L"C:\\Windows;" + folder + L"\\bin;C:\\Tools";
    WritePath({true, path});
    ASSERT_EQ(PaperCount(printer), 3u);
    EXPECT_EQ(ReadPath().text, path);
}

TEST_F(ConfigInterfaceTable, WithoutPathTheModuleStillLoads) {
    std::wstring printer = machine.AddPrinterWithPackage(L"NoPath", nullptr);
    ASSERT_FALSE(printer.empty());
    WritePath({false, L""});
    EXPECT_EQ(PaperCount(printer), 3u);
    EXPECT_FALSE(ReadPath().present);
}

TEST_F(ConfigInterfaceTable, DriverPackageEndingInBackslash) {
    std::wstring folder;
    std::wstring printer = machine.AddPrinterWithPackage(L"Slash", &folder);
    ASSERT_FALSE(printer.empty());
    ASSERT_TRUE(machine.SetDriverPackage(printer, folder + L"\\"));
    WritePath({true, L"C:\\Windows"});
    EXPECT_EQ(PaperCount(printer), 3u);
    EXPECT_EQ(ReadPath().text, L"C:\\Windows;" + folder + L"\\");
}

// A package folder written without its terminator still names the folder
// exactly, also right after a longer one was read on the same thread.
TEST_F(ConfigInterfaceTable, DriverPackageWithoutTerminatorEndsWithItsData) {
    std::wstring longFolder;
    std::wstring longer = machine.AddPrinterWithPackage(L"Package Read First With A Much Longer Name", &longFolder);
    ASSERT_FALSE(longer.empty());
    std::wstring folder;
    std::wstring printer = machine.AddPrinterWithPackage(L"Bare", &folder);
    ASSERT_FALSE(printer.empty());
    ASSERT_LT(folder.size(), longFolder.size());
    {
        kv::unique_hprinter all = kvtest::OpenPrinterForAll(printer);
        ASSERT_TRUE(all);
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  SetPrinterDataW(all.get(), const_cast<LPWSTR>(L"DriverPackage"), REG_SZ,
                                  reinterpret_cast<LPBYTE>(folder.data()),
                                  static_cast<DWORD>(folder.size() * sizeof(WCHAR))));
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(PaperCount(longer), 3u);
        EXPECT_EQ(PaperCount(printer), 3u);
    }
}

TEST_F(ConfigInterfaceTable, FailedLoadIsNeverRetried) {
    ASSERT_TRUE(machine.InstallDriver());
    std::wstring printer = machine.AddTestPrinter(L"Empty");
    ASSERT_FALSE(printer.empty());
    std::wstring folder = machine.MakePackageFolder(L"Empty");
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(machine.SetDriverPackage(printer, folder));

    EXPECT_EQ(PaperCount(printer), GDI_ERROR);
    // The module arrives later; this process keeps its failed record.
    ASSERT_TRUE(machine.CopyModuleInto(folder));
    EXPECT_EQ(PaperCount(printer), GDI_ERROR);
    std::wstring name = printer;
    DEVMODEW devMode = {};
    LONG size = sizeof(devMode);
    EXPECT_EQ(dispatcher.DrvConvertDevMode(name.data(), nullptr, &devMode, &size, CDM_DRIVER_DEFAULT), FALSE);
    EXPECT_EQ(GetModuleHandleW(kvtest::ModulePathIn(folder).c_str()), nullptr);
}

TEST_F(ConfigInterfaceTable, RelativeDriverPackageIsNeverSearchedFor) {
    // A module of that name lies beside the test program (and is the current
    // folder's under Wine): a relative package value must not reach it.
    ASSERT_TRUE(machine.InstallDriver());
    std::wstring printer = machine.AddTestPrinter(L"Relative");
    ASSERT_FALSE(printer.empty());
    PathValue before = ReadPath();
    for (const wchar_t *value : {L".", L"Kovrane", L"..\\bin"}) {
        ASSERT_TRUE(machine.SetDriverPackage(printer, value));
        EXPECT_EQ(PaperCount(printer), GDI_ERROR) << "DriverPackage " << testing::PrintToString(std::wstring(value));
    }
    // Nothing was loaded, so nothing was added to PATH either.
    EXPECT_EQ(ReadPath().text, before.text);
}

TEST_F(ConfigInterfaceTable, ModuleWithOnlyDocumentPropertySheets) {
    std::wstring folder;
    std::wstring printer = machine.AddPrinterWithPackage(L"Partial", &folder, kvtest::kDocumentSheetsOnlyFile);
    ASSERT_FALSE(printer.empty()) << "error " << machine.lastError;
    kv::unique_hprinter handle = kvtest::OpenPrinterForUse(printer);
    ASSERT_TRUE(handle);

    DOCUMENTPROPERTYHEADER document = {};
    document.cbSize = sizeof(document);
    document.hPrinter = handle.get();
    EXPECT_EQ(dispatcher.DrvDocumentPropertySheets(nullptr, reinterpret_cast<LPARAM>(&document)), 4242);

    DEVICEPROPERTYHEADER device = {};
    device.cbSize = sizeof(device);
    device.hPrinter = handle.get();
    PROPSHEETUI_INFO sheets = {};
    sheets.cbSize = sizeof(sheets);
    sheets.lParamInit = reinterpret_cast<LPARAM>(&device);
    EXPECT_EQ(dispatcher.DrvDevicePropertySheets(&sheets, 0), -1);
    EXPECT_EQ(PaperCount(printer), GDI_ERROR);
    EXPECT_EQ(dispatcher.DrvDocumentEvent(handle.get(), nullptr, DOCUMENTEVENT_STARTDOC, 0, nullptr, 0, nullptr),
              DOCUMENTEVENT_FAILURE);
    DEVMODEW devMode = {};
    LONG size = sizeof(devMode);
    EXPECT_EQ(dispatcher.DrvConvertDevMode(printer.data(), nullptr, &devMode, &size, CDM_DRIVER_DEFAULT), FALSE);
}

// Our own reference keeps the module loaded across the dispatcher's detach:
// had the dispatcher freed it twice, it would be gone; had it not freed it,
// it would stay after our reference goes.
TEST_F(ConfigInterfaceTable, DetachFreesEveryModuleExactlyOnce) {
    std::wstring folder;
    std::wstring printer = machine.AddPrinterWithPackage(L"Detach", &folder);
    ASSERT_FALSE(printer.empty());
    std::wstring failing = machine.AddTestPrinter(L"DetachEmpty");
    std::wstring emptyFolder = machine.MakePackageFolder(L"DetachEmpty");
    ASSERT_TRUE(machine.SetDriverPackage(failing, emptyFolder));

    ASSERT_EQ(PaperCount(printer), 3u);
    ASSERT_EQ(PaperCount(failing), GDI_ERROR);
    std::wstring modulePath = kvtest::ModulePathIn(folder);
    HMODULE ours = LoadLibraryW(modulePath.c_str());
    ASSERT_NE(ours, nullptr);

    dispatcher.Unload();
    if (GetModuleHandleW(kvtest::DispatcherPath().c_str()) != nullptr) {
        FreeLibrary(ours);
        GTEST_SKIP() << "another holder in this process (the spooler's own load of the driver's configuration "
                        "file) keeps the dispatcher attached, so its detach cannot be observed here";
    }
    EXPECT_NE(GetModuleHandleW(modulePath.c_str()), nullptr);
    FreeLibrary(ours);
    EXPECT_EQ(GetModuleHandleW(modulePath.c_str()), nullptr);
}

}  // namespace
