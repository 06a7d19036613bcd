// A configuration module that throws from every entry point: each export of
// the dispatcher that forwards to it answers with its own failure value, each
// print-ticket provider method with its HRESULT, nothing reaches the caller as
// an exception, and the dispatcher keeps answering for a printer whose module
// behaves.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/sample_driver.h"

namespace {

using kvtest::DriverMachine;
using Dispatcher = kvtest::SampleDispatcher;

constexpr const wchar_t *kThrowingFile = L"KvFixture_ThrowingConfig.dll";

using PFN_KvThrowingCallCount = LONG(WINAPI *)(LPCSTR entryName);

// What a call gave back: its value, or the text of what escaped from it.
struct Outcome {
    long long value = 0;
    std::string escaped;
};

template <typename Call>
Outcome Observe(Call &&call) {
    Outcome outcome;
    try {
        outcome.value = static_cast<long long>(call());
    } catch (const std::exception &error) {
        outcome.escaped = error.what();
    } catch (...) {
        outcome.escaped = "an exception that is no std::exception";
    }
    return outcome;
}

// The throwing module the dispatcher loaded for a package folder: how often
// each of its entry points was called (each call threw).
class ThrowingModuleView {
public:
    explicit ThrowingModuleView(const std::wstring &folder)
        : module_(LoadLibraryW(kvtest::ModulePathIn(folder).c_str())) {
        if (module_ != nullptr)
            count_ = reinterpret_cast<PFN_KvThrowingCallCount>(
                reinterpret_cast<void *>(GetProcAddress(module_, "KvThrowingCallCount")));
    }
    ~ThrowingModuleView() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    ThrowingModuleView(const ThrowingModuleView &) = delete;
    ThrowingModuleView &operator=(const ThrowingModuleView &) = delete;

    bool Loaded() const { return count_ != nullptr; }
    LONG Calls(const char *entry) const { return count_ != nullptr ? count_(entry) : -1; }

private:
    HMODULE module_ = nullptr;
    PFN_KvThrowingCallCount count_ = nullptr;
};

// A printer the exports are called for: its name and a handle opened for use.
struct Target {
    std::wstring name;
    kv::unique_hprinter handle;
};

// Two printers of one driver: one whose package holds the throwing module,
// one with the sample module.
class ThrowingModule : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dispatcher.Loaded()) << "cannot load the dispatcher";
        ASSERT_NE(dispatcher.DllGetClassObject, nullptr);
        // Package folders of this run's own: a module file that an earlier run
        // of the test in this process loaded is never written over.
        static int runs = 0;
        const std::wstring run = std::to_wstring(++runs);
        throwing.name = machine.AddPrinterWithPackage(L"Throwing" + run, &throwingFolder, kThrowingFile);
        ASSERT_FALSE(throwing.name.empty()) << "cannot prepare the throwing printer, error " << machine.lastError;
        sample.name = machine.AddPrinterWithPackage(L"Sample" + run, &sampleFolder);
        ASSERT_FALSE(sample.name.empty()) << "cannot prepare the sample printer, error " << machine.lastError;
        throwing.handle = kvtest::OpenPrinterForUse(throwing.name);
        sample.handle = kvtest::OpenPrinterForUse(sample.name);
        ASSERT_TRUE(throwing.handle);
        ASSERT_TRUE(sample.handle);
        module = std::make_unique<ThrowingModuleView>(throwingFolder);
        ASSERT_TRUE(module->Loaded()) << "the throwing module was not built into the package folder";
    }

    IPrintTicketProvider *NewProvider() {
        void *object = nullptr;
        EXPECT_EQ(dispatcher.DllGetClassObject(KV_CLSID_PTPROVIDER, KV_IID_IClassFactory, &object), S_OK);
        auto *factory = static_cast<IClassFactory *>(object);
        if (factory == nullptr) return nullptr;
        object = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, KV_IID_IPrintTicketProvider, &object), S_OK);
        factory->Release();
        return static_cast<IPrintTicketProvider *>(object);
    }

    static HRESULT Bind(IPrintTicketProvider *provider, HANDLE printer) {
        SHIMOPTS options = PTSHIM_DEFAULT;
        DWORD devModeFlags = 0;
        INT namespaces = 0;
        BSTR *namespaceList = nullptr;
        return provider->BindPrinter(printer, 1, &options, &devModeFlags, &namespaces, &namespaceList);
    }

    Dispatcher dispatcher;
    DriverMachine machine;
    Target throwing;
    Target sample;
    std::wstring throwingFolder;
    std::wstring sampleFolder;
    std::unique_ptr<ThrowingModuleView> module;
};

struct ExportCase {
    const char *exportName;
    // The module's entry point the export forwards to; null for an export
    // that answers without asking the module.
    const char *moduleEntry;
    long long failureValue;
    // The sample module's answer to the same call.
    long long sampleAnswer;
    std::function<long long(Dispatcher &, Target &)> call;
};

std::vector<ExportCase> ExportCases() {
    return {
        {"DevQueryPrintEx", nullptr, TRUE, TRUE,
         [](Dispatcher &d, Target &t) -> long long {
             DEVQUERYPRINT_INFO info = {};
             info.cbSize = sizeof(info);
             info.Level = 1;
             info.hPrinter = t.handle.get();
             return d.DevQueryPrintEx(&info);
         }},
        {"DrvDocumentEvent", "DrvDocumentEvent", DOCUMENTEVENT_FAILURE, DOCUMENTEVENT_SUCCESS,
         [](Dispatcher &d, Target &t) -> long long {
             return d.DrvDocumentEvent(t.handle.get(), nullptr, DOCUMENTEVENT_STARTDOC, 0, nullptr, 0, nullptr);
         }},
        {"DrvConvertDevMode", "DrvConvertDevMode", FALSE, TRUE,
         [](Dispatcher &d, Target &t) -> long long {
             DEVMODEW devMode = {};
             LONG size = sizeof(devMode);
             return d.DrvConvertDevMode(t.name.data(), nullptr, &devMode, &size, CDM_DRIVER_DEFAULT);
         }},
        {"DrvDevicePropertySheets", "DrvDevicePropertySheets", -1, CPSUI_OK,
         [](Dispatcher &d, Target &t) -> long long {
             DEVICEPROPERTYHEADER header = {};
             header.cbSize = sizeof(header);
             header.hPrinter = t.handle.get();
             header.pszPrinterName = t.name.data();
             PROPSHEETUI_INFO sheets = {};
             sheets.cbSize = sizeof(sheets);
             sheets.lParamInit = reinterpret_cast<LPARAM>(&header);
             return d.DrvDevicePropertySheets(&sheets, 0);
         }},
        {"DrvDocumentPropertySheets", "DrvDocumentPropertySheets", -1, static_cast<long long>(sizeof(DEVMODEW)),
         [](Dispatcher &d, Target &t) -> long long {
             // A direct call without sheets asking for the size.
             DOCUMENTPROPERTYHEADER header = {};
             header.cbSize = sizeof(header);
             header.hPrinter = t.handle.get();
             header.pszPrinterName = t.name.data();
             return d.DrvDocumentPropertySheets(nullptr, reinterpret_cast<LPARAM>(&header));
         }},
        {"DrvDeviceCapabilities", "DrvDeviceCapabilities", static_cast<long long>(static_cast<DWORD>(GDI_ERROR)),
         static_cast<long long>(sizeof(DEVMODEW)),
         [](Dispatcher &d, Target &t) -> long long {
             return d.DrvDeviceCapabilities(t.handle.get(), t.name.data(), DC_SIZE, nullptr, nullptr);
         }},
        {"DrvPrinterEvent(PRINTER_EVENT_ADD_CONNECTION)", "DrvPrinterEvent", FALSE, TRUE,
         [](Dispatcher &d, Target &t) -> long long {
             return d.DrvPrinterEvent(t.name.data(), PRINTER_EVENT_ADD_CONNECTION, 0, 0);
         }},
    };
}

TEST_F(ThrowingModule, ExportsAnswerWithTheirFailureValueAndTheDispatcherStillServesOtherPrinters) {
    const std::vector<ExportCase> cases = ExportCases();
    for (const ExportCase &c : cases) {
        SCOPED_TRACE(c.exportName);
        LONG before = c.moduleEntry != nullptr ? module->Calls(c.moduleEntry) : 0;
        Outcome outcome = Observe([&] { return c.call(dispatcher, throwing); });
        EXPECT_EQ(outcome.escaped, "") << "an exception left the export";
        EXPECT_EQ(outcome.value, c.failureValue);
        // The failure value came from the throw, not from a module that was
        // never reached.
        if (c.moduleEntry != nullptr) {
            EXPECT_EQ(module->Calls(c.moduleEntry), before + 1);
        }
    }
    // The module is never asked whether a job is printable.
    EXPECT_EQ(module->Calls("DevQueryPrintEx"), 0);

    // Afterwards the same exports still reach the sample module of another
    // printer and bring its answers back.
    for (const ExportCase &c : cases) {
        SCOPED_TRACE(std::string(c.exportName) + " for the sample printer");
        Outcome outcome = Observe([&] { return c.call(dispatcher, sample); });
        EXPECT_EQ(outcome.escaped, "");
        EXPECT_EQ(outcome.value, c.sampleAnswer);
    }
}

TEST_F(ThrowingModule, ProviderOfAThrowingModuleAnswersOutOfMemoryAndUnexpected) {
    IPrintTicketProvider *provider = NewProvider();
    ASSERT_NE(provider, nullptr);

    // The module's PT_GetSupportedVersions throws std::bad_alloc.
    INT *versions = nullptr;
    INT count = 0;
    Outcome supported = Observe(
        [&] { return provider->GetSupportedVersions(throwing.handle.get(), &versions, &count); });
    EXPECT_EQ(supported.escaped, "");
    EXPECT_EQ(supported.value, static_cast<long long>(E_OUTOFMEMORY));
    EXPECT_EQ(module->Calls("PT_GetSupportedVersions"), 1);

    Outcome bind = Observe([&] { return Bind(provider, throwing.handle.get()); });
    EXPECT_EQ(bind.escaped, "");
    EXPECT_EQ(bind.value, static_cast<long long>(E_UNEXPECTED));
    EXPECT_EQ(module->Calls("PT_BindPrinter"), 1);

    // The throw came before any context was written: the provider is not
    // bound, and its end releases nothing.
    BSTR space = nullptr;
    EXPECT_EQ(provider->QueryDeviceNamespace(&space), E_FAIL);
    EXPECT_EQ(module->Calls("PT_QueryDeviceNamespace"), 0);
    EXPECT_EQ(provider->Release(), 0u);
    EXPECT_EQ(module->Calls("PT_ReleaseContext"), 0);

    // The same provider methods still work for the sample printer.
    provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(provider->GetSupportedVersions(sample.handle.get(), &versions, &count), S_OK);
    EXPECT_EQ(count, 1);
    CoTaskMemFree(versions);
    EXPECT_EQ(Bind(provider, sample.handle.get()), S_OK);
    EXPECT_EQ(provider->Release(), 0u);
}

struct MethodCase {
    const char *method;
    const char *moduleEntry;
    std::function<HRESULT(IPrintTicketProvider *)> call;
};

TEST_F(ThrowingModule, BoundProviderWhoseModuleThrowsAnswersUnexpectedAndIsReleased) {
    // Bound through the sample printer, then re-bound to the throwing one:
    // the sample's context stays and the name is now the throwing printer's,
    // so every later method reaches the throwing module.
    IPrintTicketProvider *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(Bind(provider, sample.handle.get()), S_OK);
    Outcome rebind = Observe([&] { return Bind(provider, throwing.handle.get()); });
    EXPECT_EQ(rebind.escaped, "");
    ASSERT_EQ(rebind.value, static_cast<long long>(E_UNEXPECTED));

    int ticket = 0;
    auto *document = reinterpret_cast<IXMLDOMDocument2 *>(&ticket);
    DEVMODEW devMode = {};
    devMode.dmSize = sizeof(devMode);
    const MethodCase cases[] = {
        {"QueryDeviceNamespace", "PT_QueryDeviceNamespace",
         [](IPrintTicketProvider *p) {
             BSTR space = nullptr;
             return p->QueryDeviceNamespace(&space);
         }},
        {"ConvertPrintTicketToDevMode", "PT_ConvertPrintTicketToDevMode",
         [&](IPrintTicketProvider *p) {
             ULONG size = 0;
             DEVMODEW *out = nullptr;
             return p->ConvertPrintTicketToDevMode(document, sizeof(devMode), &devMode, &size, &out);
         }},
        {"ConvertDevModeToPrintTicket", "PT_ConvertDevModeToPrintTicket",
         [&](IPrintTicketProvider *p) { return p->ConvertDevModeToPrintTicket(sizeof(devMode), &devMode, document); }},
        {"GetPrintCapabilities", "PT_GetPrintCapabilities",
         [&](IPrintTicketProvider *p) {
             IXMLDOMDocument2 *capabilities = nullptr;
             return p->GetPrintCapabilities(document, &capabilities);
         }},
        {"ValidatePrintTicket", "PT_ValidatePrintTicket",
         [&](IPrintTicketProvider *p) { return p->ValidatePrintTicket(document); }},
    };
    for (const MethodCase &c : cases) {
        SCOPED_TRACE(c.method);
        LONG before = module->Calls(c.moduleEntry);
        Outcome outcome = Observe([&] { return c.call(provider); });
        EXPECT_EQ(outcome.escaped, "") << "an exception left the method";
        EXPECT_EQ(outcome.value, static_cast<long long>(E_UNEXPECTED));
        EXPECT_EQ(module->Calls(c.moduleEntry), before + 1);
    }

    // The end of the provider calls the throwing PT_ReleaseContext; what it
    // throws stays inside the destructor, and the process lives on.
    EXPECT_EQ(provider->Release(), 0u);
    EXPECT_EQ(module->Calls("PT_ReleaseContext"), 1);

    // A new provider for the sample printer is served as before.
    provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(Bind(provider, sample.handle.get()), S_OK);
    BSTR space = nullptr;
    ASSERT_EQ(provider->QueryDeviceNamespace(&space), S_OK);
    ASSERT_NE(space, nullptr);
    SysFreeString(space);
    EXPECT_EQ(provider->Release(), 0u);
}

}  // namespace
