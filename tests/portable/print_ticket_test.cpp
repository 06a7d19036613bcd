// The print-ticket provider, reached as the print-ticket service reaches it:
// the dispatcher's DllGetClassObject, the class factory, then the provider's
// methods by vtable slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "support/driver_fixture.h"

namespace {

using kvtest::DriverMachine;
using kvtest::LoadedDispatcher;
using kvtest::SampleModuleView;

using PFN_DllGetClassObject = HRESULT(WINAPI *)(REFCLSID rclsid, REFIID riid, void **ppv);

// A class identifier that nothing here serves.
constexpr GUID kOtherClass = {0x12345678, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

// Print tickets are DOM documents the dispatcher only passes along; any
// distinct non-null pointer stands for one.
IXMLDOMDocument2 *FakeDocument(int &anchor) { return reinterpret_cast<IXMLDOMDocument2 *>(&anchor); }

// Keeps the log lines of one entry point, in logged order, and gives an empty vector when there
// are none. The bar added to the name makes the match end at the first field, so an entry point
// whose name merely starts the same way is not counted.
std::vector<std::wstring> CallsOf(const std::vector<std::wstring> &calls, const std::wstring &entryPoint) {
    std::vector<std::wstring> found;
    for (const auto &line : calls) {
        // Searching backwards from position 0 can only match at the start of the line, so this is
        // a prefix test.
        if (line.rfind(entryPoint + L"|", 0) == 0) found.push_back(line);
    }
    return found;
}

// The context value the module reported for a call line "<entry>|<name>|context=N...".
std::wstring ContextOf(const std::wstring &line) {
    // For "E|P|context=17 cb=4" the marker is at 4 and the next blank at 14, so the result is the
    // 14 - 4 - 8 = 2 characters from 12 on: "17". Without a blank after it the value runs to the
    // end of the line, and a line without the marker gives an empty string.
    size_t at = line.find(L"context=");
    if (at == std::wstring::npos) return L"";
    size_t end = line.find(L' ', at);
    return line.substr(at + 8, end == std::wstring::npos ? std::wstring::npos : end - at - 8);
}

// Loads the dispatcher for each test and offers the steps from class factory to provider to bound
// printer. Tests that need the module's call log run PreparePrinter first, because ModuleCalls
// finds the module through the folder set there. Interface pointers are raw: whoever gets one must
// release it, and the tests check the counts those releases return.
class PrintTicket : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dispatcher.Loaded());
        // The step through void* keeps compilers from warning about a cast between unlike function
        // pointer types.
        getClassObject = reinterpret_cast<PFN_DllGetClassObject>(
            reinterpret_cast<void *>(GetProcAddress(dispatcher.module, "DllGetClassObject")));
        ASSERT_NE(getClassObject, nullptr) << "the dispatcher does not export DllGetClassObject";
    }

    // The caller owns the one reference to the result. EXPECT is used because a fatal assertion
    // cannot return from a function with a result, so callers test for null themselves.
    IClassFactory *Factory() {
        void *object = nullptr;
        EXPECT_EQ(getClassObject(KV_CLSID_PTPROVIDER, KV_IID_IClassFactory, &object), S_OK);
        return static_cast<IClassFactory *>(object);
    }

    // Gives a provider that is not bound to a printer yet, with one reference for the caller. The
    // factory is released before the provider is used, so the provider has to work without the
    // caller keeping its factory.
    IPrintTicketProvider *NewProvider() {
        IClassFactory *factory = Factory();
        if (factory == nullptr) return nullptr;
        void *object = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, KV_IID_IPrintTicketProvider, &object), S_OK);
        factory->Release();
        return static_cast<IPrintTicketProvider *>(object);
    }

    // A printer with the sample module in its package, opened for use.
    void PreparePrinter() {
        // The call fills both the name and the package folder; ModuleCalls needs the latter.
        printerName = machine.AddPrinterWithPackage(L"Ticket", &folder);
        ASSERT_FALSE(printerName.empty()) << "cannot prepare the printer, error " << machine.lastError;
        printer = kvtest::OpenPrinterForUse(printerName);
        ASSERT_TRUE(printer);
    }

    // Binds with version 1, the one version that the sample module reports. The flags and the
    // namespace list go to locals, as the tests that use this helper look only at the result; the
    // pointers still have to be non-null, or the provider answers E_INVALIDARG.
    HRESULT Bind(IPrintTicketProvider *provider, HANDLE handle) {
        SHIMOPTS options = PTSHIM_NOSNAPSHOT;
        DWORD devModeFlags = 0;
        INT namespaces = 0;
        BSTR *namespaceList = nullptr;
        return provider->BindPrinter(handle, 1, &options, &devModeFlags, &namespaces, &namespaceList);
    }

    // Makes a new view of the module for each call, so a test calls this again after an action,
    // such as the last Release of a provider, to see the lines that the action added.
    std::vector<std::wstring> ModuleCalls() { return SampleModuleView(kvtest::ModulePathIn(folder)).Calls(); }

    // Members are destroyed in reverse order: the printer handle goes first, then the machine, and
    // the dispatcher last. Keep the handle declared after both.
    LoadedDispatcher dispatcher;
    DriverMachine machine;
    PFN_DllGetClassObject getClassObject = nullptr;
    std::wstring printerName;
    std::wstring folder;
    kv::unique_hprinter printer;
};

// One request to DllGetClassObject. The expected result also picks the checks that follow:
// reference counts after a success, a cleared pointer after a failure.
struct ClassCase {
    const char *what;
    GUID rclsid;
    GUID riid;
    HRESULT expected;
};

// The two error codes tell which argument was refused: an unknown class gives E_NOINTERFACE, while
// a known class asked for anything but IClassFactory gives CLASS_E_CLASSNOTAVAILABLE.
TEST_F(PrintTicket, ClassObjectIsHandedOutOnlyAsAClassFactoryOfKnownClasses) {
    const ClassCase cases[] = {
        {"provider class as a class factory", KV_CLSID_PTPROVIDER, KV_IID_IClassFactory, S_OK},
        {"IClassFactory as the class", KV_IID_IClassFactory, KV_IID_IClassFactory, S_OK},
        {"IUnknown as the class", KV_IID_IUnknown, KV_IID_IClassFactory, S_OK},
        {"an unknown class", kOtherClass, KV_IID_IClassFactory, E_NOINTERFACE},
        {"asked for IUnknown", KV_CLSID_PTPROVIDER, KV_IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
        {"asked for the provider interface", KV_CLSID_PTPROVIDER, KV_IID_IPrintTicketProvider,
         CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const ClassCase &c : cases) {
        SCOPED_TRACE(c.what);
        int garbage = 0;
        // Starts non-null, so that a null afterwards proves the dispatcher cleared it rather than
        // left it alone.
        void *object = &garbage;
        EXPECT_EQ(getClassObject(c.rclsid, c.riid, &object), c.expected);
        if (SUCCEEDED(c.expected)) {
            ASSERT_NE(object, nullptr);
            auto *factory = static_cast<IClassFactory *>(object);
            // One reference, the caller's.
            EXPECT_EQ(factory->AddRef(), 2u);
            EXPECT_EQ(factory->Release(), 1u);
            // The count reaches 0 here, so the factory must not be touched afterwards.
            EXPECT_EQ(factory->Release(), 0u);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
}

// The reference count runs through the whole test: the final Release returns 0 only if the failed
// queries and the LockServer pair left no reference behind.
TEST_F(PrintTicket, ClassFactoryAnswersItsInterfacesAndCountsReferences) {
    IClassFactory *factory = Factory();
    ASSERT_NE(factory, nullptr);

    void *object = nullptr;
    EXPECT_EQ(factory->QueryInterface(KV_IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<void *>(factory));
    // The factory also answers to the provider's class identifier when it is given as an
    // interface.
    EXPECT_EQ(factory->QueryInterface(KV_CLSID_PTPROVIDER, &object), S_OK);
    // One reference from Factory and one from each of the two successful queries make 3, so the
    // releases return 2 and then 1.
    EXPECT_EQ(factory->Release(), 2u);
    EXPECT_EQ(factory->Release(), 1u);

    // A non-null start value shows that the refused query sets the pointer to null.
    object = factory;
    EXPECT_EQ(factory->QueryInterface(KV_IID_IPrintTicketProvider, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory->QueryInterface(KV_IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(PrintTicket, CreateInstanceRefusesAggregationAndOtherInterfaces) {
    IClassFactory *factory = Factory();
    ASSERT_NE(factory, nullptr);

    int outer = 0;
    void *object = &outer;
    // The outer object is only the address of an int, so the factory has to refuse on seeing a
    // non-null pointer and must not call through it.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown *>(&outer), KV_IID_IPrintTicketProvider, &object),
              CLASS_E_NOAGGREGATION);

    // A refused interface leaves no provider behind (the sanitizer suites
    // would report the leak) and no pointer in the caller's hands.
    object = &outer;
    EXPECT_EQ(factory->CreateInstance(nullptr, KV_IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, KV_IID_IPrintTicketProvider, nullptr), E_POINTER);

    // The same factory still creates a provider after the three refusals.
    ASSERT_EQ(factory->CreateInstance(nullptr, KV_IID_IPrintTicketProvider, &object), S_OK);
    auto *provider = static_cast<IPrintTicketProvider *>(object);
    EXPECT_EQ(provider->AddRef(), 2u);
    EXPECT_EQ(provider->Release(), 1u);

    void *unknown = nullptr;
    EXPECT_EQ(provider->QueryInterface(KV_IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<void *>(provider));
    // The successful query had raised the count to 2. The refused one below must add nothing, or
    // the provider's last Release would not return 0.
    EXPECT_EQ(provider->Release(), 1u);
    EXPECT_EQ(provider->QueryInterface(KV_IID_IClassFactory, &unknown), E_NOINTERFACE);
    EXPECT_EQ(unknown, nullptr);

    EXPECT_EQ(provider->Release(), 0u);
    EXPECT_EQ(factory->Release(), 0u);
}

// Pins the order of the checks: a bad argument gives E_INVALIDARG even without a binding, and only
// good arguments get as far as the E_FAIL for an unbound provider. GetPrintCapabilities differs,
// as it answers E_FAIL for null arguments too.
TEST_F(PrintTicket, MethodsCheckTheirArgumentsThenRefuseAnUnboundProvider) {
    IPrintTicketProvider *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    int ticket = 0;
    IXMLDOMDocument2 *doc = FakeDocument(ticket);
    DEVMODEW devMode = {};
    ULONG size = 0;
    DEVMODEW *out = nullptr;
    BSTR name = nullptr;
    IXMLDOMDocument2 *capabilities = nullptr;

    struct Case {
        const char *what;
        HRESULT result;
        HRESULT expected;
    };
    // The calls run here, from top to bottom, while the table is filled; the loop below only
    // compares. Each refused conversion differs in one argument from the "unbound" row of its
    // method, so its E_INVALIDARG can be put down to that argument.
    const Case cases[] = {
        {"QueryDeviceNamespace(null)", provider->QueryDeviceNamespace(nullptr), E_INVALIDARG},
        {"QueryDeviceNamespace unbound", provider->QueryDeviceNamespace(&name), E_FAIL},
        {"ConvertPrintTicketToDevMode(null ticket)",
         provider->ConvertPrintTicketToDevMode(nullptr, sizeof(devMode), &devMode, &size, &out), E_INVALIDARG},
        {"ConvertPrintTicketToDevMode(cb 0)", provider->ConvertPrintTicketToDevMode(doc, 0, &devMode, &size, &out),
         E_INVALIDARG},
        {"ConvertPrintTicketToDevMode(null devmode)",
         provider->ConvertPrintTicketToDevMode(doc, sizeof(devMode), nullptr, &size, &out), E_INVALIDARG},
        {"ConvertPrintTicketToDevMode(null size)",
         provider->ConvertPrintTicketToDevMode(doc, sizeof(devMode), &devMode, nullptr, &out), E_INVALIDARG},
        {"ConvertPrintTicketToDevMode(null out)",
         provider->ConvertPrintTicketToDevMode(doc, sizeof(devMode), &devMode, &size, nullptr), E_INVALIDARG},
        {"ConvertPrintTicketToDevMode unbound",
         provider->ConvertPrintTicketToDevMode(doc, sizeof(devMode), &devMode, &size, &out), E_FAIL},
        {"ConvertDevModeToPrintTicket(cb 0)", provider->ConvertDevModeToPrintTicket(0, &devMode, doc), E_INVALIDARG},
        {"ConvertDevModeToPrintTicket(null devmode)",
         provider->ConvertDevModeToPrintTicket(sizeof(devMode), nullptr, doc), E_INVALIDARG},
        {"ConvertDevModeToPrintTicket(null ticket)",
         provider->ConvertDevModeToPrintTicket(sizeof(devMode), &devMode, nullptr), E_INVALIDARG},
        {"ConvertDevModeToPrintTicket unbound", provider->ConvertDevModeToPrintTicket(sizeof(devMode), &devMode, doc),
         E_FAIL},
        {"GetPrintCapabilities unbound, null arguments", provider->GetPrintCapabilities(nullptr, nullptr), E_FAIL},
        {"GetPrintCapabilities unbound", provider->GetPrintCapabilities(doc, &capabilities), E_FAIL},
        {"ValidatePrintTicket(null)", provider->ValidatePrintTicket(nullptr), E_INVALIDARG},
        {"ValidatePrintTicket unbound", provider->ValidatePrintTicket(doc), E_FAIL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    EXPECT_EQ(provider->Release(), 0u);
}

// The two bad handles are told apart: INVALID_HANDLE_VALUE is refused as an argument, while a null
// handle passes that check and fails later with E_FAIL.
TEST_F(PrintTicket, PrinterHandleMethodsCheckTheHandleAndTheirPointers) {
    PreparePrinter();
    IPrintTicketProvider *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    INT *versions = nullptr;
    INT count = 0;
    SHIMOPTS options = PTSHIM_DEFAULT;
    DWORD flags = 0;
    INT namespaces = 0;
    BSTR *namespaceList = nullptr;
    HANDLE handle = printer.get();

    struct Case {
        const char *what;
        HRESULT result;
        HRESULT expected;
    };
    // As the initializers make the calls, all of them are over before the module's log is read
    // below.
    const Case cases[] = {
        {"GetSupportedVersions(INVALID_HANDLE_VALUE)",
         provider->GetSupportedVersions(INVALID_HANDLE_VALUE, &versions, &count), E_INVALIDARG},
        {"GetSupportedVersions(null versions)", provider->GetSupportedVersions(handle, nullptr, &count), E_INVALIDARG},
        {"GetSupportedVersions(null count)", provider->GetSupportedVersions(handle, &versions, nullptr), E_INVALIDARG},
        {"GetSupportedVersions(null handle)", provider->GetSupportedVersions(nullptr, &versions, &count), E_FAIL},
        {"BindPrinter(INVALID_HANDLE_VALUE)",
         provider->BindPrinter(INVALID_HANDLE_VALUE, 1, &options, &flags, &namespaces, &namespaceList), E_INVALIDARG},
        {"BindPrinter(null options)", provider->BindPrinter(handle, 1, nullptr, &flags, &namespaces, &namespaceList),
         E_INVALIDARG},
        {"BindPrinter(null flags)", provider->BindPrinter(handle, 1, &options, nullptr, &namespaces, &namespaceList),
         E_INVALIDARG},
        {"BindPrinter(null count)", provider->BindPrinter(handle, 1, &options, &flags, nullptr, &namespaceList),
         E_INVALIDARG},
        {"BindPrinter(null list)", provider->BindPrinter(handle, 1, &options, &flags, &namespaces, nullptr),
         E_INVALIDARG},
        {"BindPrinter(null handle)", provider->BindPrinter(nullptr, 1, &options, &flags, &namespaces, &namespaceList),
         E_FAIL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    // None of these reached the module.
    EXPECT_TRUE(CallsOf(ModuleCalls(), L"PT_GetSupportedVersions").empty());
    EXPECT_TRUE(CallsOf(ModuleCalls(), L"PT_BindPrinter").empty());

    // The valid call has to follow the checks for an empty log, since it is meant to reach the
    // module.
    ASSERT_EQ(provider->GetSupportedVersions(handle, &versions, &count), S_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(versions[0], 1);
    // The caller owns the version array and frees it with the COM task allocator.
    CoTaskMemFree(versions);
    EXPECT_EQ(provider->Release(), 0u);
}

// Calls each forwarding method once on a bound provider, then reads from the module's log which
// name and context arrived. The calls must stay single, because the log is checked for exactly one
// line per entry point.
TEST_F(PrintTicket, BoundProviderForwardsWithThePrintersOwnNameAndItsContext) {
    PreparePrinter();
    // Opened under another spelling: the module still hears the printer's own name.
    std::wstring otherSpelling = printerName;
    // std::towupper works on wint_t, hence the cast back to wchar_t.
    std::transform(otherSpelling.begin(), otherSpelling.end(), otherSpelling.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    kv::unique_hprinter upper = kvtest::OpenPrinterForUse(otherSpelling);
    ASSERT_TRUE(upper);

    IPrintTicketProvider *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(Bind(provider, upper.get()), S_OK);

    int ticket = 0;
    IXMLDOMDocument2 *doc = FakeDocument(ticket);
    BSTR space = nullptr;
    ASSERT_EQ(provider->QueryDeviceNamespace(&space), S_OK);
    ASSERT_NE(space, nullptr);
    EXPECT_NE(std::wstring(space).find(L"labelprinter"), std::wstring::npos);
    SysFreeString(space);

    DEVMODEW devMode = {};
    // A DEVMODEW states its own size in dmSize; the zeroed structure would claim to have none.
    devMode.dmSize = sizeof(devMode);
    EXPECT_EQ(provider->ConvertDevModeToPrintTicket(sizeof(devMode), &devMode, doc), S_OK);
    ULONG outSize = 0;
    DEVMODEW *out = nullptr;
    EXPECT_EQ(provider->ConvertPrintTicketToDevMode(doc, sizeof(devMode), &devMode, &outSize, &out), S_OK);
    EXPECT_EQ(outSize, static_cast<ULONG>(sizeof(DEVMODEW)));
    CoTaskMemFree(out);
    EXPECT_EQ(provider->ValidatePrintTicket(doc), S_NO_CONFLICT);
    // No argument check of its own: the module judges null arguments.
    EXPECT_EQ(provider->GetPrintCapabilities(nullptr, nullptr), E_POINTER);

    // Taken while the provider is alive, so the release of the context is not in this copy; the
    // log is read again after the last Release.
    std::vector<std::wstring> calls = ModuleCalls();
    const wchar_t *byName[] = {L"PT_QueryDeviceNamespace", L"PT_ConvertDevModeToPrintTicket",
                               L"PT_ConvertPrintTicketToDevMode", L"PT_ValidatePrintTicket",
                               L"PT_GetPrintCapabilities"};
    ASSERT_EQ(CallsOf(calls, L"PT_BindPrinter").size(), 1u);
    std::wstring context;
    // The name is the second field of a line and must be the printer's own spelling, not the
    // upper-case one the handle was opened with. The first context found becomes the reference for
    // the lines after it.
    for (const wchar_t *entry : byName) {
        std::vector<std::wstring> lines = CallsOf(calls, entry);
        ASSERT_EQ(lines.size(), 1u) << entry;
        EXPECT_EQ(lines[0].rfind(std::wstring(entry) + L"|" + printerName + L"|", 0), 0u) << lines[0];
        if (std::wstring(entry) == L"PT_QueryDeviceNamespace") continue;  // takes no context
        if (context.empty()) context = ContextOf(lines[0]);
        EXPECT_EQ(ContextOf(lines[0]), context) << lines[0];
    }
    // Equal contexts alone would not prove a binding, as they could all be missing or all be 0,
    // the value of an unbound provider.
    EXPECT_FALSE(context.empty());
    EXPECT_NE(context, L"0");
    EXPECT_NE(
        CallsOf(calls, L"PT_ConvertDevModeToPrintTicket")[0].find(L"cbDevmode=" + std::to_wstring(sizeof(DEVMODEW))),
        std::wstring::npos);

    // Destruction releases the context once, with the bound name.
    EXPECT_EQ(provider->Release(), 0u);
    std::vector<std::wstring> releases = CallsOf(ModuleCalls(), L"PT_ReleaseContext");
    ASSERT_EQ(releases.size(), 1u);
    // The whole line is compared, so the release must carry the same name and context that the
    // forwarded calls had.
    EXPECT_EQ(releases[0], L"PT_ReleaseContext|" + printerName + L"|context=" + context);
}

// GetSupportedVersions succeeds without a binding and creates no context, so the provider has
// nothing to give back when it is destroyed.
TEST_F(PrintTicket, UnboundProviderReleasesNothing) {
    PreparePrinter();
    IPrintTicketProvider *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    INT *versions = nullptr;
    INT count = 0;
    ASSERT_EQ(provider->GetSupportedVersions(printer.get(), &versions, &count), S_OK);
    CoTaskMemFree(versions);
    EXPECT_EQ(provider->Release(), 0u);
    EXPECT_TRUE(CallsOf(ModuleCalls(), L"PT_ReleaseContext").empty());
}

// Two providers meet the bare printer: one that was never bound, and one already bound to the
// printer with the module. The different errors of QueryDeviceNamespace show what state each is
// left in.
TEST_F(PrintTicket, BindingAPrinterWithoutAModuleKeepsItsNameButStaysUnbound) {
    PreparePrinter();
    std::wstring bare = machine.AddBarePrinter(L"NoPackage");
    ASSERT_FALSE(bare.empty()) << "error " << machine.lastError;
    kv::unique_hprinter barePrinter = kvtest::OpenPrinterForUse(bare);
    ASSERT_TRUE(barePrinter);

    IPrintTicketProvider *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    // The printer handle is valid, but no module is found for it, which gives E_UNEXPECTED rather
    // than E_INVALIDARG or E_FAIL.
    EXPECT_EQ(Bind(provider, barePrinter.get()), E_UNEXPECTED);
    BSTR space = nullptr;
    EXPECT_EQ(provider->QueryDeviceNamespace(&space), E_FAIL);  // context is still 0
    EXPECT_EQ(provider->Release(), 0u);

    // Bound to a printer with a module, then re-bound to the bare one: the
    // module's context stays, but the stored name is now the bare printer's,
    // whose module is not found.
    provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(Bind(provider, printer.get()), S_OK);
    EXPECT_EQ(Bind(provider, barePrinter.get()), E_UNEXPECTED);
    // E_UNEXPECTED instead of E_FAIL shows that the provider still counts as bound: it got past
    // the context check and failed at finding the module.
    EXPECT_EQ(provider->QueryDeviceNamespace(&space), E_UNEXPECTED);
    EXPECT_TRUE(CallsOf(ModuleCalls(), L"PT_QueryDeviceNamespace").empty());
    EXPECT_EQ(provider->Release(), 0u);
    // The context was bound under the first printer's name and is released
    // through the name the provider holds at its end: the bare printer has no
    // module, so nothing is released.
    EXPECT_TRUE(CallsOf(ModuleCalls(), L"PT_ReleaseContext").empty());
}

}  // namespace
