#include "support/driver_fixture.h"

#include <gtest/gtest.h>

#include <cwctype>

#include "support/machine.h"

namespace kvtest {

namespace {

constexpr const wchar_t *kDispatcherFile = L"Kovrane_V3_Dispatch.dll";
constexpr const wchar_t *kEnvironment = L"Windows x64";
constexpr const wchar_t *kTestPackagesRoot = L"C:\\Program Files\\Kovrane\\Test";

template <typename Entry>
Entry Resolve(HMODULE module, const char *name) {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Entry>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

std::wstring Widen(const char *text) {
    std::wstring wide;
    for (const char *c = text; c != nullptr && *c != '\0'; ++c) wide += static_cast<wchar_t>(*c);
    return wide;
}

bool WriteTextFile(const std::wstring &path, const char *text) {
    kv::unique_hfile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD length = 0;
    while (text[length] != '\0') ++length;
    DWORD written = 0;
    return WriteFile(file.get(), text, length, &written, nullptr) && written == length;
}

}  // namespace

std::wstring DispatcherPath() { return BinFile(kDispatcherFile); }
std::wstring SampleConfigPath() { return BinFile(kSampleConfigFile); }

std::wstring CurrentTestTag() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::wstring raw = info != nullptr ? Widen(info->test_suite_name()) + L"_" + Widen(info->name()) : L"NoTest";
    std::wstring tag;
    for (wchar_t c : raw) tag += (std::iswalnum(c) || c == L'_') ? c : L'_';
    return tag;
}

LoadedDispatcher::LoadedDispatcher() {
    module = LoadLibraryW(DispatcherPath().c_str());
    DevQueryPrintEx = Resolve<PFN_DevQueryPrintEx>(module, "DevQueryPrintEx");
    DrvDocumentEvent = Resolve<PFN_DrvDocumentEvent>(module, "DrvDocumentEvent");
    DrvConvertDevMode = Resolve<PFN_DrvConvertDevMode>(module, "DrvConvertDevMode");
    DrvDevicePropertySheets = Resolve<PFN_DrvDevicePropertySheets>(module, "DrvDevicePropertySheets");
    DrvDocumentPropertySheets = Resolve<PFN_DrvDocumentPropertySheets>(module, "DrvDocumentPropertySheets");
    DrvDeviceCapabilities = Resolve<PFN_DrvDeviceCapabilities>(module, "DrvDeviceCapabilities");
}

LoadedDispatcher::~LoadedDispatcher() { Unload(); }

void LoadedDispatcher::Unload() {
    if (module != nullptr) FreeLibrary(module);
    module = nullptr;
}

SampleModuleView::SampleModuleView(const std::wstring &path) : module(LoadLibraryW(path.c_str())) {}

SampleModuleView::~SampleModuleView() {
    if (module != nullptr) FreeLibrary(module);
}

std::vector<std::wstring> SampleModuleView::Calls() const {
    using CallLogFn = DWORD(WINAPI *)(LPWSTR, DWORD);
    auto callLog = Resolve<CallLogFn>(module, "KvSampleCallLog");
    std::vector<std::wstring> lines;
    if (callLog == nullptr) return lines;
    DWORD needed = callLog(nullptr, 0);
    std::wstring text(needed, L'\0');
    callLog(text.data(), needed);
    text.resize(needed - 1);
    size_t start = 0;
    for (size_t end = text.find(L'\n'); end != std::wstring::npos; end = text.find(L'\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

LONG SampleModuleView::AttachCount() const {
    using CountFn = LONG(WINAPI *)();
    auto count = Resolve<CountFn>(module, "KvSampleAttachCount");
    return count != nullptr ? count() : -1;
}

DriverMachine::DriverMachine()
    : driverName(L"Kovrane Test " + CurrentTestTag()),
      tag_(CurrentTestTag()),
      testRoot_(std::wstring(kTestPackagesRoot) + L"\\" + CurrentTestTag()) {}

DriverMachine::~DriverMachine() {
    PRINTER_DEFAULTSW all = {nullptr, nullptr, PRINTER_ALL_ACCESS};
    for (const std::wstring &name : printers_) {
        kv::unique_hprinter printer;
        if (OpenPrinterW(const_cast<LPWSTR>(name.c_str()), printer.put(), &all)) DeletePrinter(printer.get());
    }
    if (driverInstalled_)
        DeletePrinterDriverExW(nullptr, const_cast<LPWSTR>(kEnvironment), const_cast<LPWSTR>(driverName.c_str()), 0,
                               0);
}

bool DriverMachine::InstallDriver() {
    if (SHCreateDirectoryExW(nullptr, testRoot_.c_str(), nullptr) != ERROR_SUCCESS &&
        GetFileAttributesW(testRoot_.c_str()) == INVALID_FILE_ATTRIBUTES) {
        lastError = GetLastError();
        return false;
    }
    std::wstring dataFile = testRoot_ + L"\\KovraneTest.ini";
    if (!WriteTextFile(dataFile, "[Version]\r\nSignature=\"$Windows NT$\"\r\n")) {
        lastError = GetLastError();
        return false;
    }
    std::wstring dispatcher = DispatcherPath();
    DRIVER_INFO_3W info = {};
    info.cVersion = 3;
    info.pName = const_cast<LPWSTR>(driverName.c_str());
    info.pEnvironment = const_cast<LPWSTR>(kEnvironment);
    info.pDriverPath = const_cast<LPWSTR>(dispatcher.c_str());
    info.pDataFile = const_cast<LPWSTR>(dataFile.c_str());
    info.pConfigFile = const_cast<LPWSTR>(dispatcher.c_str());
    if (!AddPrinterDriverExW(nullptr, 3, reinterpret_cast<LPBYTE>(&info), APD_COPY_NEW_FILES)) {
        lastError = GetLastError();
        return false;
    }
    driverInstalled_ = true;
    return true;
}

std::wstring DriverMachine::AddTestPrinter(const std::wstring &suffix) {
    std::wstring name = L"KvTest " + tag_ + L" " + suffix;
    PRINTER_INFO_2W info = {};
    info.pPrinterName = const_cast<LPWSTR>(name.c_str());
    info.pPortName = const_cast<LPWSTR>(L"FILE:");
    info.pDriverName = const_cast<LPWSTR>(driverName.c_str());
    info.pPrintProcessor = const_cast<LPWSTR>(L"winprint");
    info.pDatatype = const_cast<LPWSTR>(L"RAW");
    info.Attributes = PRINTER_ATTRIBUTE_LOCAL;
    kv::unique_hprinter printer(AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info)));
    if (!printer) {
        lastError = GetLastError();
        return std::wstring();
    }
    printers_.push_back(name);
    return name;
}

std::wstring DriverMachine::MakePackageFolder(const std::wstring &suffix) {
    std::wstring folder = testRoot_ + L"\\" + suffix;
    int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS) {
        lastError = static_cast<DWORD>(made);
        return std::wstring();
    }
    return folder;
}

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
    DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR));
    DWORD status = SetPrinterDataW(printer.get(), const_cast<LPWSTR>(L"DriverPackage"), REG_SZ,
                                   reinterpret_cast<LPBYTE>(const_cast<wchar_t *>(value.c_str())), bytes);
    lastError = status;
    return status == ERROR_SUCCESS;
}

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

kv::unique_hprinter OpenPrinterForUse(const std::wstring &name) {
    PRINTER_DEFAULTSW use = {nullptr, nullptr, PRINTER_ACCESS_USE};
    kv::unique_hprinter printer;
    OpenPrinterW(const_cast<LPWSTR>(name.c_str()), printer.put(), &use);
    return printer;
}

}  // namespace kvtest
