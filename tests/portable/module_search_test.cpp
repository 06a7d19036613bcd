// The loader's search for the modules that a module imports: a module loaded
// by its full path finds a DLL beside it only where its own folder is
// searched (LOAD_WITH_ALTERED_SEARCH_PATH, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR,
// or the folder on PATH), never merely because it lies there. Also the
// sample package's split configuration module, which loads through the
// dispatcher because the dispatcher puts the package folder on PATH.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/driver_fixture.h"
#include "support/machine.h"

namespace {

constexpr const wchar_t *kImporter = L"KvFixture_ImportsBeside.dll";
constexpr const wchar_t *kImported = L"KvFixture_BesideLibrary.dll";

// A built file in a folder of the build beside the programs' one
// ("<build>/<folder>/<file>").
bool CopyBuilt(const std::wstring &folder, const std::wstring &file, const std::wstring &target) {
    std::wstring separator = kvtest::BinSeparator();
    std::wstring relative = L".." + separator;
    for (wchar_t c : folder) relative += (c == L'\\') ? separator : std::wstring(1, c);
    return kvtest::CopyBinFile(relative + separator + file, target);
}

std::wstring ReadPath() {
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(size, L'\0');
    DWORD length = GetEnvironmentVariableW(L"PATH", path.data(), size);
    path.resize(length < size ? length : 0);
    return path;
}

// The process's PATH as it was, put back at the end of the test.
class SavedPath {
public:
    SavedPath() : path_(ReadPath()) {}
    ~SavedPath() { SetEnvironmentVariableW(L"PATH", path_.c_str()); }
    const std::wstring &Value() const { return path_; }

private:
    std::wstring path_;
};

using ValueFn = DWORD(WINAPI *)(void);

DWORD ImportedValue(HMODULE module) {
    auto value = reinterpret_cast<ValueFn>(reinterpret_cast<void *>(GetProcAddress(module, "KvFixtureImportedValue")));
    return value == nullptr ? 0 : value();
}

class ModuleImports : public testing::Test {
protected:
    void SetUp() override {
        // A folder of its own for each test run, so that no earlier run's
        // PATH entry or loaded copy answers for it.
        static std::atomic<int> runs{0};
        folder = L"C:\\KvModuleImports\\" + kvtest::CurrentTestTag() + L"_" + std::to_wstring(GetCurrentProcessId()) +
                 L"_" + std::to_wstring(++runs);
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
        ASSERT_TRUE(CopyBuilt(L"fixtures\\beside", kImporter, Importer()));
        ASSERT_TRUE(CopyBuilt(L"fixtures\\beside", kImported, folder + L"\\" + kImported));
        // Nothing else loads these two, and each test frees what it loads.
        ASSERT_EQ(GetModuleHandleW(kImported), nullptr);
    }
    std::wstring Importer() const { return folder + L"\\" + kImporter; }

    std::wstring folder;
};

TEST_F(ModuleImports, ADllBesideTheModuleIsNotFoundUnlessItsFolderIsSearched) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(Importer().c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // The search folders without the module's own: still not found.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(Importer().c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // A failed load leaves nothing of it loaded.
    EXPECT_EQ(GetModuleHandleW(kImporter), nullptr);
    EXPECT_EQ(GetModuleHandleW(kImported), nullptr);
}

TEST_F(ModuleImports, TheModulesOwnFolderIsSearchedWhenTheFlagsSaySo) {
    for (DWORD flags : {DWORD{LOAD_WITH_ALTERED_SEARCH_PATH},
                        DWORD{LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS},
                        DWORD{LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR}}) {
        SCOPED_TRACE(flags);
        HMODULE module = LoadLibraryExW(Importer().c_str(), nullptr, flags);
        ASSERT_NE(module, nullptr) << "error " << GetLastError();
        EXPECT_EQ(ImportedValue(module), 0x5EEDu);
        EXPECT_NE(GetModuleHandleW(kImported), nullptr);
        EXPECT_TRUE(FreeLibrary(module));
        // The DLL it imported goes with it.
        EXPECT_EQ(GetModuleHandleW(kImported), nullptr);
        EXPECT_EQ(GetModuleHandleW(kImporter), nullptr);
    }
}

TEST_F(ModuleImports, PathIsReadAtEachLoad) {
    SavedPath saved;
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (saved.Value() + L";" + folder + L"\\").c_str()));
    HMODULE module = LoadLibraryW(Importer().c_str());
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    EXPECT_EQ(ImportedValue(module), 0x5EEDu);
    EXPECT_TRUE(FreeLibrary(module));

    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", saved.Value().c_str()));
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(Importer().c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModuleImports, ALoadedModuleOfTheImportedNameServesWhereverItWasLoadedFrom) {
    // The imported DLL loaded first by its full path from elsewhere: the
    // import is bound to it, by name, without any search.
    std::wstring elsewhere = folder + L"\\Elsewhere";
    ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW((folder + L"\\" + kImported).c_str(), (elsewhere + L"\\" + kImported).c_str(), TRUE));
    ASSERT_TRUE(DeleteFileW((folder + L"\\" + kImported).c_str()));
    HMODULE imported = LoadLibraryW((elsewhere + L"\\" + kImported).c_str());
    ASSERT_NE(imported, nullptr) << "error " << GetLastError();
    HMODULE module = LoadLibraryW(Importer().c_str());
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    EXPECT_EQ(ImportedValue(module), 0x5EEDu);
    EXPECT_TRUE(FreeLibrary(module));
    // Still loaded: the test's own reference holds it.
    EXPECT_EQ(GetModuleHandleW(kImported), imported);
    EXPECT_TRUE(FreeLibrary(imported));
    EXPECT_EQ(GetModuleHandleW(kImported), nullptr);
}

TEST_F(ModuleImports, FlagsThatContradictOrNeedAFullPathAreRefused) {
    struct Case {
        const wchar_t *name;
        DWORD flags;
    };
    const std::wstring full = Importer();
    const Case cases[] = {
        {full.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_SEARCH_SYSTEM32},
        {kImporter, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(c.name, nullptr, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST_F(ModuleImports, AModuleMappedAsDataNeedsNoneOfItsImports) {
    for (DWORD flags : {DWORD{LOAD_LIBRARY_AS_DATAFILE}, DWORD{LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE},
                        DWORD{LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE}}) {
        SCOPED_TRACE(flags);
        HMODULE data = LoadLibraryExW(Importer().c_str(), nullptr, flags);
        ASSERT_NE(data, nullptr) << "error " << GetLastError();
        // Nothing of it runs: no entry point to find, no module of its name.
        EXPECT_EQ(GetProcAddress(data, "KvFixtureImportedValue"), nullptr);
        EXPECT_EQ(GetModuleHandleW(kImporter), nullptr);
        EXPECT_EQ(GetModuleHandleW(kImported), nullptr);
        EXPECT_TRUE(FreeLibrary(data));
    }
    // A missing data file is a missing file.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW((folder + L"\\Missing.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The sample package's split configuration module: "Kovrane_V3_Config.dll"
// importing "Kovrane_V3_LabelCore.dll" beside it. The dispatcher loads it by
// its full path after putting the package folder on PATH.
TEST(SplitConfigModule, LoadsThroughTheDispatchersPathEditAndNotWithoutIt) {
    SavedPath saved;
    kvtest::DriverMachine machine;
    ASSERT_TRUE(machine.InstallDriver()) << "error " << machine.lastError;
    std::wstring printerName = machine.AddBarePrinter(L"Split");
    ASSERT_FALSE(printerName.empty()) << "error " << machine.lastError;
    std::wstring package = machine.MakePackageFolder(L"Split");
    ASSERT_FALSE(package.empty());
    ASSERT_TRUE(CopyBuilt(L"package\\split", L"Kovrane_V3_Config.dll", kvtest::ModulePathIn(package)));
    ASSERT_TRUE(CopyBuilt(L"package\\split", L"Kovrane_V3_LabelCore.dll", package + L"\\Kovrane_V3_LabelCore.dll"));
    ASSERT_TRUE(machine.SetDriverPackage(printerName, package));

    // Without the folder on PATH the module's import is not found, unless a
    // module of that name is loaded already (the dispatcher of an earlier
    // test may hold one).
    if (GetModuleHandleW(L"Kovrane_V3_LabelCore.dll") == nullptr) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(kvtest::ModulePathIn(package).c_str()), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }

    kvtest::LoadedDispatcher dispatcher;
    ASSERT_TRUE(dispatcher.Loaded());
    kv::unique_hprinter printer = kvtest::OpenPrinterForUse(printerName);
    ASSERT_TRUE(printer);
    std::vector<WCHAR> names(3 * 64, L'x');
    ASSERT_EQ(dispatcher.DrvDeviceCapabilities(printer.get(), printerName.data(), DC_PAPERNAMES, names.data(), nullptr),
              3u);
    EXPECT_EQ(std::wstring(&names[0]), L"Core 4x6");
    EXPECT_EQ(std::wstring(&names[128]), L"Core 3x2");
    // The edit the load stood on: the package folder on PATH.
    EXPECT_NE(ReadPath().find(package + L"\\"), std::wstring::npos);
}

}  // namespace
