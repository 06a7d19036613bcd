/*
 * Sets up a machine for a test of the driver dispatcher and takes the printers and driver away
 * again. DriverMachine is the usual way in: it writes a data file of the test's own, stages the
 * sample package in the printer-driver directory, registers the driver, then adds printers and
 * points their "DriverPackage" data at package folders. LoadedDispatcher and SampleModuleView
 * reach the exports of the built modules directly. Names come from the running Google Test case,
 * so a machine has to be made while a test runs, and its driver must be installed before
 * AddTestPrinter or AddBarePrinter is called.
 */
#include "support/driver_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cwctype>
#include <map>

#include "support/machine.h"
#include "support/wine.h"

namespace kvtest {

namespace {

constexpr const wchar_t *kDispatcherFile = L"Kovrane_V3_Dispatch.dll";
// The directory lookup, the driver's registration and its deletion all pass this environment. They
// have to agree, or files would be staged for one environment and the driver registered or deleted
// under another.
constexpr const wchar_t *kEnvironment = L"Windows x64";
// Where Program Files is "C:\Program Files", this is the same folder that kTestInstallRoot names,
// so a run's "Installed" folder lies beside its package folders. A package suffix of "Installed"
// would then mix the two.
constexpr const wchar_t *kTestPackagesRoot = L"C:\\Program Files\\Kovrane\\Test";
// Where the set-up of a test's printers deploys the package, relative to
// Program Files as the data file's InstallFolder names it.
constexpr const wchar_t *kTestInstallRoot = L"Kovrane\\Test";

// Looks an export up by name and gives it the caller's function type, which nothing checks against
// the real signature. A null module or an unknown name gives null, so callers test the pointer and
// need not test the load first.
template <typename Entry>
Entry Resolve(HMODULE module, const char *name) {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Entry>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// Turns each char into one wchar_t without decoding, which suits the ASCII names of tests. Null
// gives an empty string.
std::wstring Widen(const char *text) {
    std::wstring wide;
    for (const char *c = text; c != nullptr && *c != '\0'; ++c) wide += static_cast<wchar_t>(*c);
    return wide;
}

}  // namespace

std::wstring DispatcherPath() { return BinFile(kDispatcherFile); }
std::wstring SampleConfigPath() { return BinFile(kSampleConfigFile); }

// Google Test puts "/" into the names of parameterised tests, which a file name cannot hold: suite
// "Cab/Open" with test "Reads/1" becomes "Cab_Open_Reads_1". Outside a running test the tag is
// "NoTest", which all such callers would share.
std::wstring CurrentTestTag() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::wstring raw = info != nullptr ? Widen(info->test_suite_name()) + L"_" + Widen(info->name()) : L"NoTest";
    std::wstring tag;
    for (wchar_t c : raw) tag += (std::iswalnum(c) || c == L'_') ? c : L'_';
    return tag;
}

std::wstring ShortTestTag() {
    constexpr size_t kLongest = 64;
    std::wstring tag = CurrentTestTag();
    if (tag.size() <= kLongest) return tag;
    // A plain cut would give two long tags with the same beginning the same name. Hashing the
    // whole tag keeps them apart even when they differ only in the part that is cut off.
    uint32_t hash = 2166136261u;  // FNV-1a over the whole tag
    for (wchar_t c : tag) hash = (hash ^ static_cast<uint32_t>(c)) * 16777619u;
    wchar_t digits[9] = {};
    // Fills the eight hex digits from the right, lowest four bits first; digits[8] stays zero and
    // ends the string. The result is 55 characters of the tag, "_" and 8 digits, which makes
    // exactly 64.
    for (int i = 7; i >= 0; --i, hash >>= 4) digits[i] = L"0123456789ABCDEF"[hash & 0xF];
    return tag.substr(0, kLongest - 9) + L"_" + digits;
}

std::wstring SamplePackageFile(const std::wstring &name) {
    std::wstring separator = BinSeparator();
    return BinDir() + separator + L".." + separator + L"package" + separator + name;
}

// The list is built on the first call and lives until the process ends, so callers may keep the
// reference. InstallSamplePackageDriver stages each entry under this same name, and one file that
// cannot be staged fails the whole installation.
const std::vector<std::wstring> &SamplePackageFiles() {
    static const std::vector<std::wstring> files = {L"KVBASE.CAB",
                                                    L"KVLABEL.CAB",
                                                    L"KvBase_x64.ddz",
                                                    L"kv#wzx_x64.cab",
                                                    L"Label_ENU.chm",
                                                    L"Label_ENU.sds",
                                                    L"ModelToDriverInfo.txt",
                                                    L"Kovrane_V3_Config.dll",
                                                    L"DriverEnvironmentSetup.exe",
                                                    L"DriverEnvironmentCleanup.exe"};
    return files;
}

// The values repeat the first six names of SamplePackageFiles(), so a file renamed there must be
// renamed here too. Each call returns a fresh map that the caller may change.
std::map<std::wstring, std::wstring> SampleDataFileKeys() {
    return {{L"BaseCab", L"KVBASE.CAB"},       {L"DriverCab", L"KVLABEL.CAB"},
            {L"BaseDdz", L"KvBase_x64.ddz"},   {L"DriverDdz", L"kv#wzx_x64.cab"},
            {L"DriverHelp", L"Label_ENU.chm"}, {L"DriverSettings", L"Label_ENU.sds"}};
}

std::string SampleDataFileText(const std::wstring &installFolder, const std::map<std::wstring, std::wstring> &changes) {
    std::map<std::wstring, std::wstring> keys = SampleDataFileKeys();
    keys[L"InstallFolder"] = installFolder;
    // Applied last, so a change replaces a sample key, InstallFolder included, or adds a new one.
    // It cannot take a key out. The map also sorts the lines by key: BaseCab comes first whatever
    // order the changes have.
    for (const auto &[key, value] : changes) keys[key] = value;
    std::string text = "; Data file of the test " + Narrow(CurrentTestTag()) + "\r\n[Version]\r\n";
    for (const auto &[key, value] : keys) text += Narrow(key) + "=" + Narrow(value) + "\r\n";
    return text;
}

namespace {

// The printer-driver directory, without the version folder.
std::wstring DriverDirectory() {
    WCHAR folder[MAX_PATH] = {};
    DWORD needed = 0;
    // The spooler takes the buffer's size in bytes, hence sizeof and not the count of characters.
    GetPrinterDriverDirectoryW(nullptr, const_cast<LPWSTR>(kEnvironment), 1, reinterpret_cast<LPBYTE>(folder),
                               sizeof(folder), &needed);
    return folder;
}

// A built file (relative to the folder of the built programs) copied into
// the printer-driver directory, as an installer stages a driver's files
// before AddPrinterDriverExW: Wine's spooler takes each file by its name
// from there. Empty on failure.
std::wstring StageBuiltFile(const std::wstring &relative, const std::wstring &name) {
    std::wstring staged = DriverDirectory() + L"\\" + name;
    return CopyBinFile(relative, staged) ? staged : std::wstring();
}

}  // namespace

bool InstallSamplePackageDriver(const std::wstring &driverName, const std::wstring &dataFile, DWORD *error) {
    const std::wstring separator = BinSeparator();
    std::wstring dispatcher = StageBuiltFile(kDispatcherFile, kDispatcherFile);
    // Keeps the last backslash along with the file name, so "C:\Dir\A.GPD" adds "\A.GPD" to the
    // directory. The path must therefore contain a backslash; without one, substr would throw.
    std::wstring stagedData = DriverDirectory() + dataFile.substr(dataFile.find_last_of(L"\\"));
    if (dispatcher.empty() || !CopyFileW(dataFile.c_str(), stagedData.c_str(), FALSE)) {
        *error = GetLastError();
        return false;
    }
    // The dependent files go to the spooler as one block of strings, each ended by a null, with
    // one more null after the last: "a\0b\0\0". The nulls are appended as characters because a
    // literal would stop at the first of them.
    std::wstring dependent;
    for (const std::wstring &file : SamplePackageFiles()) {
        std::wstring staged = StageBuiltFile(L".." + separator + L"package" + separator + file, file);
        if (staged.empty()) {
            *error = GetLastError();
            return false;
        }
        dependent += staged + L'\0';
    }
    dependent += L'\0';

    // The structure only borrows its strings. The driver name, the staged paths and the dependent
    // block must all stay alive and unchanged until AddPrinterDriverExW returns.
    DRIVER_INFO_3W info = {};
    info.cVersion = 3;
    info.pName = const_cast<LPWSTR>(driverName.c_str());
    info.pEnvironment = const_cast<LPWSTR>(kEnvironment);
    info.pDriverPath = dispatcher.data();
    info.pDataFile = stagedData.data();
    info.pConfigFile = dispatcher.data();
    info.pDependentFiles = dependent.data();
    if (!AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&info), APD_COPY_NEW_FILES)) {
        *error = GetLastError();
        return false;
    }
    return true;
}

namespace {
constexpr const wchar_t *kMaskKey = L"SOFTWARE\\Kovranex\\Drivers\\DebugLogMasks\\";
}  // namespace

bool SetDispatcherMask(DWORD mask) {
    kv::unique_hkey key;
    DWORD disposition = 0;
    // Opens the key when it exists and creates it otherwise, so a machine that never had a mask
    // needs no preparation.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMaskKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                        &disposition) != ERROR_SUCCESS)
        return false;
    return RegSetValueExW(key.get(), kDispatcherLoggerName, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&mask),
                          sizeof(mask)) == ERROR_SUCCESS;
}

// Takes away only the value and leaves the key, so masks of other loggers stay. With no key or no
// value there is nothing to undo, and neither case is reported.
void RemoveDispatcherMask() {
    kv::unique_hkey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMaskKey, 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS) return;
    RegDeleteValueW(key.get(), kDispatcherLoggerName);
}

std::wstring ProgramFilesFolder() {
    WCHAR folder[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, folder, CSIDL_PROGRAM_FILES, FALSE);
    return folder;
}

// Replaces a file that exists, but the parent folder must be there already. A write that stores
// fewer bytes than asked counts as a failure.
bool WriteBytes(const std::wstring &path, const std::string &bytes) {
    kv::unique_hfile file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

bool DeletePrinterValue(const std::wstring &printerName, const wchar_t *valueName) {
    PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    kv::unique_hprinter printer;
    if (!OpenPrinterW(const_cast<LPWSTR>(printerName.c_str()), printer.put(), &all)) return false;
    // The spooler's data calls answer with their status; it becomes the last
    // error of a failed deletion.
    auto failed = [](DWORD status) {
        SetLastError(status);
        return false;
    };
    DWORD type = 0;
    DWORD needed = 0;
    // Asks with no buffer, only to learn whether the value exists. ERROR_MORE_DATA is the normal
    // answer for a value that holds data, so it counts as found and not as a failure.
    DWORD status = GetPrinterDataW(printer.get(), const_cast<LPWSTR>(valueName), &type, nullptr, 0, &needed);
    if (status == ERROR_FILE_NOT_FOUND) return true;  // nothing to delete
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return failed(status);
    if (!RunningUnderWine()) {
        status = DeletePrinterDataW(printer.get(), const_cast<LPWSTR>(valueName));
        return status == ERROR_SUCCESS || failed(status);
    }
    // Wine's spooler has no DeletePrinterDataW (the call aborts the process);
    // it keeps printer data where Windows does, so the value goes from there.
    std::wstring keyPath = L"System\\CurrentControlSet\\Control\\Print\\Printers\\" + printerName +
                           L"\\PrinterDriverData";
    kv::unique_hkey key;
    status = static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_ALL_ACCESS, key.put()));
    // The query above has just found the value, so a key that cannot be opened here is a real
    // failure and not a sign that there is nothing to delete.
    if (status != ERROR_SUCCESS) return failed(status);
    status = static_cast<DWORD>(RegDeleteValueW(key.get(), valueName));
    return status == ERROR_SUCCESS || failed(status);
}

// When the load fails, every export pointer stays null and Loaded() is false. A single export that
// the module lacks is null as well, so a test should check the pointer it is about to call.
LoadedDispatcher::LoadedDispatcher() {
    module = LoadLibraryW(DispatcherPath().c_str());
    DevQueryPrintEx = Resolve<PFN_DevQueryPrintEx>(module, "DevQueryPrintEx");
    DrvDocumentEvent = Resolve<PFN_DrvDocumentEvent>(module, "DrvDocumentEvent");
    DrvConvertDevMode = Resolve<PFN_DrvConvertDevMode>(module, "DrvConvertDevMode");
    DrvDevicePropertySheets = Resolve<PFN_DrvDevicePropertySheets>(module, "DrvDevicePropertySheets");
    DrvDocumentPropertySheets = Resolve<PFN_DrvDocumentPropertySheets>(module, "DrvDocumentPropertySheets");
    DrvDeviceCapabilities = Resolve<PFN_DrvDeviceCapabilities>(module, "DrvDeviceCapabilities");
    DrvPrinterEvent = Resolve<PFN_DrvPrinterEvent>(module, "DrvPrinterEvent");
    DrvUpgradePrinter = Resolve<PFN_DrvUpgradePrinter>(module, "DrvUpgradePrinter");
}

LoadedDispatcher::~LoadedDispatcher() { Unload(); }

// Clearing the handle lets the destructor call this again without freeing the library twice. The
// export pointers keep their old values, so none of them may be called afterwards.
void LoadedDispatcher::Unload() {
    if (module != nullptr) FreeLibrary(module);
    module = nullptr;
}

// Windows gives a path that is already loaded in the process the same module instance. A view of
// the module that the dispatcher loaded thus reads that instance's own log and count, and its
// reference keeps the module loaded after the dispatcher lets go.
SampleModuleView::SampleModuleView(const std::wstring &path) : module(LoadLibraryW(path.c_str())) {}

SampleModuleView::~SampleModuleView() {
    if (module != nullptr) FreeLibrary(module);
}

std::vector<std::wstring> SampleModuleView::Calls() const {
    using CallLogFn = DWORD(WINAPI *)(LPWSTR, DWORD);
    auto callLog = Resolve<CallLogFn>(module, "KvSampleCallLog");
    std::vector<std::wstring> lines;
    if (callLog == nullptr) return lines;
    // The first call asks only for the size, in characters and with the terminating null, which
    // the resize below drops. For the log "a\nb\n" that is 5, cut to 4.
    DWORD needed = callLog(nullptr, 0);
    std::wstring text(needed, L'\0');
    callLog(text.data(), needed);
    text.resize(needed - 1);
    size_t start = 0;
    // Every entry has to end in a newline; text after the last one is not returned. "a\nb\n" gives
    // "a" and "b", and the search from position 4 then finds nothing and ends the loop.
    for (size_t end = text.find(L'\n'); end != std::wstring::npos; end = text.find(L'\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void SampleModuleView::ClearCalls() const {
    using ClearFn = void(WINAPI *)();
    if (auto clear = Resolve<ClearFn>(module, "KvSampleClearCallLog")) clear();
}

// Returns -1 when the module did not load or has no such export, which a test can tell from a real
// count of 0.
LONG SampleModuleView::AttachCount() const {
    using CountFn = LONG(WINAPI *)();
    auto count = Resolve<CountFn>(module, "KvSampleAttachCount");
    return count != nullptr ? count() : -1;
}

// The counter belongs to the process and not to one test, so the numbers of a test need not start
// at 1 or follow each other. If the first machine is made in Suite.Test, its folder is
// "Suite_Test_1".
std::wstring RunFolderName() {
    static int runs = 0;
    return CurrentTestTag() + L"_" + std::to_wstring(++runs);
}

// Members are initialised in the order the class declares them, and testRoot_ is built from
// runFolder_. runFolder_ must therefore stay declared before testRoot_.
DriverMachine::DriverMachine()
    : driverName(L"Kovrane Test " + ShortTestTag()),
      tag_(CurrentTestTag()),
      runFolder_(RunFolderName()),
      testRoot_(std::wstring(kTestPackagesRoot) + L"\\" + runFolder_) {}

// Printers go first because the spooler refuses to delete a driver that a printer still uses. Each
// handle closes at the end of its turn in the loop, which matters because a printer marked for
// deletion lasts until its last handle is closed. Failures are passed over, as a destructor has
// nobody to report them to.
DriverMachine::~DriverMachine() {
    PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    for (const std::wstring &name : printers_) {
        kv::unique_hprinter printer;
        if (OpenPrinterW(const_cast<LPWSTR>(name.c_str()), printer.put(), &all)) DeletePrinter(printer.get());
    }
    if (driverInstalled_)
        DeletePrinterDriverExW(nullptr, const_cast<LPWSTR>(kEnvironment), const_cast<LPWSTR>(driverName.c_str()), 0, 0);
}

bool DriverMachine::InstallDriver() {
    // A failed creation is accepted when the path is there anyway, since the folder may exist
    // already.
    if (SHCreateDirectoryExW(nullptr, testRoot_.c_str(), nullptr) != ERROR_SUCCESS &&
        GetFileAttributesW(testRoot_.c_str()) == INVALID_FILE_ATTRIBUTES) {
        lastError = GetLastError();
        return false;
    }
    // A data file of the test's own: its name and its install folder keep
    // the test's printers apart from every other test's on a shared machine.
    std::wstring dataFile = testRoot_ + L"\\" + tag_ + L".GPD";
    if (!WriteBytes(dataFile, SampleDataFileText(InstallRelative()))) {
        lastError = GetLastError();
        return false;
    }
    if (!InstallSamplePackageDriver(driverName, dataFile, &lastError)) return false;
    // Set only after the spooler has accepted the driver, so the destructor does not try to delete
    // one that was never added.
    driverInstalled_ = true;
    return true;
}

// Below the run's own folder: a test repeated in the process deploys into an
// empty folder, and the module it loaded from the earlier run's install
// folder is not taken for the one its new set-up deploys.
std::wstring DriverMachine::InstallRelative() const {
    return std::wstring(kTestInstallRoot) + L"\\" + runFolder_ + L"\\Installed";
}

std::wstring DriverMachine::InstallFolder() const { return ProgramFilesFolder() + L"\\" + InstallRelative(); }

// The name holds the tag and the suffix but not the run number, so each printer of a test needs a
// suffix of its own. It is recorded only once the printer exists, and the destructor deletes just
// the recorded ones. The handle closes on return; the printer stays.
std::wstring DriverMachine::AddTestPrinter(const std::wstring &suffix) {
    std::wstring name = L"KvTest " + tag_ + L" " + suffix;
    kv::unique_hprinter printer = AddLocalPrinter(name, driverName);
    if (!printer) {
        lastError = GetLastError();
        return std::wstring();
    }
    printers_.push_back(name);
    return name;
}

std::wstring DriverMachine::AddBarePrinter(const std::wstring &suffix) {
    std::wstring name = AddTestPrinter(suffix);
    if (name.empty()) return name;
    // A spooler that did not initialise the printer wrote no value to delete.
    // A value that stays would give the printer a module after all, and the
    // test would blame the dispatcher for what its machine did.
    if (!DeletePrinterValue(name, L"DriverPackage")) {
        lastError = GetLastError();
        return std::wstring();
    }
    return name;
}

std::wstring DriverMachine::MakePackageFolder(const std::wstring &suffix) {
    std::wstring folder = testRoot_ + L"\\" + suffix;
    // The call creates the parent folders too and returns its error code directly, which is why
    // lastError comes from the result. A folder that exists counts as made: a second call with the
    // same suffix returns the same folder with its contents.
    int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS) {
        lastError = static_cast<DWORD>(made);
        return std::wstring();
    }
    return folder;
}

// The copy takes the name that the dispatcher loads, whatever the built file is called:
// "KvFixture_DocumentSheetsOnly.dll" also arrives as "Kovrane_V3_Config.dll".
bool DriverMachine::CopyModuleInto(const std::wstring &folder, const std::wstring &builtFile) {
    return CopyBinFile(builtFile, ModulePathIn(folder));
}

bool DriverMachine::SetDriverPackage(const std::wstring &printerName, const std::wstring &value) {
    PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    kv::unique_hprinter printer;
    if (!OpenPrinterW(const_cast<LPWSTR>(printerName.c_str()), printer.put(), &all)) {
        lastError = GetLastError();
        return false;
    }
    // The size is in bytes and includes the terminating null: "AB" takes (2 + 1) * 2 = 6.
    DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR));
    DWORD status = SetPrinterDataW(printer.get(), const_cast<LPWSTR>(L"DriverPackage"), REG_SZ,
                                   reinterpret_cast<LPBYTE>(const_cast<wchar_t *>(value.c_str())), bytes);
    // The spooler's data calls return their status, so lastError takes it directly and becomes
    // zero on success.
    lastError = status;
    return status == ERROR_SUCCESS;
}

// Installs the driver on first use. The printer has to come before SetDriverPackage: a spooler
// that initialises it writes "DriverPackage" itself, and the test's folder must replace that
// value. *folder is written only on success and may be null when the caller does not need it.
std::wstring DriverMachine::AddPrinterWithPackage(const std::wstring &suffix, std::wstring *folder,
                                                  const std::wstring &builtFile) {
    if (!driverInstalled_ && !InstallDriver()) return std::wstring();
    std::wstring name = AddTestPrinter(suffix);
    if (name.empty()) return std::wstring();
    std::wstring package = MakePackageFolder(suffix);
    if (package.empty() || !CopyModuleInto(package, builtFile) || !SetDriverPackage(name, package))
        return std::wstring();
    if (folder != nullptr) *folder = package;
    return name;
}

std::string Narrow(const std::wstring &text) {
    std::string narrow;
    for (wchar_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

kv::unique_hprinter OpenPrinterForAll(const std::wstring &name) {
    PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    kv::unique_hprinter printer;
    if (!OpenPrinterW(const_cast<LPWSTR>(name.c_str()), printer.put(), &all)) printer.release();
    return printer;
}

kv::unique_hprinter AddLocalPrinter(const std::wstring &printerName, const std::wstring &driverName,
                                    const std::wstring &port) {
    // Fields not set here stay null or zero. The casts only satisfy the structure's non-const
    // members, and the strings must outlive the call.
    PRINTER_INFO_2W info = {};
    info.pPrinterName = const_cast<LPWSTR>(printerName.c_str());
    info.pPortName = const_cast<LPWSTR>(port.c_str());
    info.pDriverName = const_cast<LPWSTR>(driverName.c_str());
    info.pPrintProcessor = const_cast<LPWSTR>(L"winprint");
    info.pDatatype = const_cast<LPWSTR>(L"RAW");
    info.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    return kv::unique_hprinter(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
}

kv::unique_hprinter OpenPrinterForUse(const std::wstring &name) {
    PRINTER_DEFAULTSW use = {nullptr, nullptr, PRINTER_ACCESS_USE};
    kv::unique_hprinter printer;
    OpenPrinterW(const_cast<LPWSTR>(name.c_str()), printer.put(), &use);
    return printer;
}

std::wstring ConnectionNameOf(const std::wstring &printerName) {
    kv::unique_hprinter printer = OpenPrinterForUse(printerName);
    if (!printer) return std::wstring();
    DWORD needed = 0;
    // This call is expected to fail for lack of a buffer and only reports the size. A size of 0
    // means that it failed for some other reason.
    GetPrinterW(printer.get(), 2, nullptr, 0, &needed);
    if (needed == 0) return std::wstring();
    kv::unique_buffer info = kv::make_buffer(needed);
    if (!info || !GetPrinterW(printer.get(), 2, info.get(), needed, &needed)) return std::wstring();
    // The structure's strings lie in the same buffer, so the server name is copied out while info
    // is still alive.
    const auto *level2 = reinterpret_cast<const PRINTER_INFO_2W *>(info.get());
    std::wstring server = level2->pServerName != nullptr && level2->pServerName[0] != L'\0'
                              ? std::wstring(level2->pServerName)
                              : std::wstring(L"KVMACHINE");
    // Searching backwards from position 0 tests only whether the name starts with two backslashes,
    // so a server that already has them is not given them twice. "KVMACHINE" becomes
    // "\\KVMACHINE", and printer "P" then gives "\\KVMACHINE\P".
    if (server.rfind(L"\\\\", 0) != 0) server = L"\\\\" + server;
    return server + L"\\" + printerName;
}

}  // namespace kvtest
