// kvspool ticket PRINTER [method]: the print-ticket provider of a printer's
// driver, reached as the print-ticket manager reaches it: the driver's
// configuration file loaded, its class object asked for the provider's
// class, the provider bound to the printer, and the method asked for.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/kvspool/commands.h"
#include "tools/kvspool/export_account.h"
#include "tools/kvspool/host_text.h"
#include "tools/kvspool/json_out.h"
#include "tools/kvspool/spooler_calls.h"
#include "tools/kvspool/win32_errors.h"

namespace kvspool {

namespace {

// The names the command line accepts, to which AddTicketCommand adds "all". RunTicketMethods
// compares against its own literals, so a new method has to go in here, in the list that decides
// on binding and in the table of bound methods.
const std::vector<std::string> kMethods = {"versions", "bind", "namespace", "capabilities", "validate", "devmode"};

// AddTicketCommand shows these initial values as the defaults in the help text, and they stay in
// force for whatever the user leaves out.
struct TicketOptions {
    std::string printerName;
    std::string method = "all";
    int version = 1;
    bool json = false;
};

// One COM reference, released when it goes.
template <typename Interface>
class ComRef {
public:
    // Starts empty. Copying is deleted below because two owners of one pointer would each call
    // Release for a single reference.
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(const ComRef &) = delete;
    ComRef &operator=(const ComRef &) = delete;
    void reset() {
        if (pointer_ != nullptr) pointer_->Release();
        pointer_ = nullptr;
    }
    Interface *get() const { return pointer_; }
    Interface *operator->() const { return pointer_; }
    // For COM calls that hand back an interface through a void **. The reference already held is
    // released first, so filling the same ComRef twice does not leak the earlier object.
    void **out() {
        reset();
        return reinterpret_cast<void **>(&pointer_);
    }

private:
    Interface *pointer_ = nullptr;
};

// The print-ticket and capabilities documents are DOM documents of the
// print-ticket manager, which the host does not build. Where the provider
// and the sample module only pass a ticket along, this stands for one; it
// is never a live object, so a module that read it would fail.
alignas(16) unsigned char g_placeholderTicket[64];
// Only an address to pass as an argument. It must never be put in a ComRef or released: the buffer
// is zero-filled static storage, so there is no vtable behind it to call through.
IXMLDOMDocument2 *PlaceholderTicket() { return reinterpret_cast<IXMLDOMDocument2 *>(g_placeholderTicket); }

// Eight digits with leading zeros, so 0x1F gives "0x0000001F". On Windows an unsigned long has 32
// bits, so the text takes 10 characters and its terminator, which fits the 16-byte buffer.
std::string Hex32(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", value);
    return text;
}

// Tells one provider call: "  BindPrinter version 1: S_OK (0x00000000)";
// with --json it keeps them, and Exit prints one object: the printer, the
// module, and each call with its result and details.
class Account {
public:
    explicit Account(bool json = false) : json_(json) {}

    // Comes before the first Call, once the module is loaded. The names are stored in both modes
    // because Exit writes them into the JSON object; the heading is printed only in text mode.
    void Begin(const std::wstring &printerName, const std::wstring &module) {
        printer_ = Narrow(printerName);
        module_ = Narrow(module);
        if (json_) return;
        std::printf("Print-ticket provider of the printer %s\n", Quoted(printerName).c_str());
        std::printf("  LoadLibraryW %s (the driver's configuration file)\n", Quoted(module).c_str());
    }
    // Records the result and returns whether the call succeeded, so a caller can read the output
    // values only then. The test is SUCCEEDED, not equality with S_OK: S_FALSE counts as success.
    // One failure marks the whole run as failed, and later successes do not clear that.
    bool Call(const std::string &what, HRESULT hr) {
        if (FAILED(hr)) failed_ = true;
        Step(what, DescribeHresult(hr), FAILED(hr));
        return SUCCEEDED(hr);
    }
    // A step that is no provider call: "DrvConvertDevMode ...: the driver's default DEVMODE".
    void Step(const std::string &what, const std::string &result, bool failed = false) {
        if (json_) {
            ExportCall step;
            step.what = what;
            step.result = result;
            step.failed = failed;
            steps_.push_back(std::move(step));
            return;
        }
        std::printf("  %s: %s\n", what.c_str(), result.c_str());
    }
    // Belongs to the step reported last, so it has to follow its Call or Step directly. With
    // --json a detail that comes before any step is dropped, as there is nothing to attach it to.
    void Detail(const std::string &text) {
        if (json_) {
            if (!steps_.empty()) steps_.back().details.push_back(text);
            return;
        }
        std::printf("      %s\n", text.c_str());
    }
    // Counts as a failure for the exit code as well, so a method that was asked for but could not
    // run does not end in kExitOk.
    void NotCalled(const std::string &what, const std::string &why) {
        failed_ = true;
        Step(what, "not called: " + why, true);
    }
    // With --json this prints the collected object, so each path through a run must reach it at
    // most once. In text mode the steps are already out and only the exit code is left to work
    // out.
    int Exit() const {
        if (json_) {
            JsonWriter json;
            json.BeginObject().Member("printer", printer_).Member("configFile", module_).Key("calls").BeginArray();
            for (const ExportCall &step : steps_) PutExportCallJson(&json, step);
            json.EndArray().EndObject().Print();
        }
        return failed_ ? kExitExportFailed : kExitOk;
    }

private:
    bool json_ = false;
    std::string printer_;
    std::string module_;
    std::vector<ExportCall> steps_;
    bool failed_ = false;
};

// The length comes from SysStringLen rather than from a terminator, so characters after an
// embedded null are kept. A null BSTR is a valid empty string and gives an empty result.
std::wstring FromBstr(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// Reads members throughout the public structure, so the caller must pass a complete DEVMODEW. The
// byte count is given beside dmSize and dmDriverExtra so that a disagreement shows: 1220 bytes
// should go with 220 public + 1000 private. Paper, copies and resolution are printed whether or
// not dmFields marks them as set, so read them against the fields value.
void DescribeDevMode(Account &account, const DEVMODEW &devmode, ULONG bytes) {
    account.Detail("device " + Quoted(FromBuffer(devmode.dmDeviceName, CCHDEVICENAME)) + ", " + std::to_string(bytes) +
                   " bytes (" + std::to_string(devmode.dmSize) + " public + " + std::to_string(devmode.dmDriverExtra) +
                   " private), fields " + Hex32(devmode.dmFields));
    account.Detail("paper " + std::to_string(devmode.dmPaperSize) + " (" + std::to_string(devmode.dmPaperWidth) +
                   " x " + std::to_string(devmode.dmPaperLength) + " in 0.1 mm), form " +
                   Quoted(FromBuffer(devmode.dmFormName, CCHFORMNAME)) + ", orientation " +
                   std::to_string(devmode.dmOrientation) + ", copies " + std::to_string(devmode.dmCopies) + ", " +
                   std::to_string(devmode.dmPrintQuality) + " x " + std::to_string(devmode.dmYResolution) + " dpi");
}

// The provider of one printer, and what it was bound with.
struct Session {
    // Members are destroyed in reverse order: the provider and the factory are released first,
    // then the module is unloaded, and the printer handle is closed last. Moving module below the
    // ComRefs would make their Release calls run in unloaded code.
    kv::unique_hprinter printer;
    kv::unique_hmodule module;  // outlives the objects it made: declared first
    ComRef<IClassFactory> factory;
    ComRef<IPrintTicketProvider> provider;
    std::wstring printerName;
    // Set by Bind from the result of BindPrinter. RunTicketMethods checks it before it runs any
    // method that needs a bound provider.
    bool bound = false;
};

// OpenPrinterW, LoadLibraryW of the driver's configuration file,
// DllGetClassObject and CreateInstance. Returns an exit code; kExitOk when
// the provider is there.
int OpenProvider(const std::wstring &printerName, Session *session, Account &account) {
    const std::string what = "cannot reach the print-ticket provider of " + Quoted(printerName);
    // Failures up to the loading of the module go through ReportFailure, since the account has no
    // heading yet.
    if (Outcome opened = OpenPrinterByName(printerName, PRINTER_ACCESS_USE, &session->printer); !opened)
        return ReportFailure(what, opened);
    // Kept for DefaultDevMode, because DrvConvertDevMode takes the printer's name and not its
    // handle.
    session->printerName = printerName;
    DriverSummary driver;
    if (Outcome read = DescribePrinterDriver(session->printer.get(), &driver); !read) return ReportFailure(what, read);
    session->module.reset(LoadLibraryW(driver.configFile.c_str()));
    if (!session->module) return ReportFailure(what, Outcome::LastError("LoadLibraryW"));

    account.Begin(printerName, driver.configFile);
    using GetClassObject = HRESULT(WINAPI *)(REFCLSID, REFIID, void **);
    // The cast goes through void * because compilers may warn about a direct cast between
    // unrelated function pointer types.
    auto getClassObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void *>(GetProcAddress(session->module.get(), "DllGetClassObject")));
    if (getClassObject == nullptr) return ReportFailure(what, Outcome::LastError("GetProcAddress DllGetClassObject"));
    // Call has recorded the failure by the time Exit runs, so Exit gives the failure code, and
    // with --json it prints the steps so far. RunTicketMethods returns that code as it is and does
    // not call Exit again.
    if (!account.Call("DllGetClassObject(CLSID of the provider, IID_IClassFactory)",
                      getClassObject(KV_CLSID_PTPROVIDER, KV_IID_IClassFactory, session->factory.out())))
        return account.Exit();
    if (!account.Call("IClassFactory::CreateInstance(IID_IPrintTicketProvider)",
                      session->factory->CreateInstance(nullptr, KV_IID_IPrintTicketProvider, session->provider.out())))
        return account.Exit();
    return kExitOk;
}

// Needs no binding, so it can run before Bind or without it.
void Versions(Session &session, Account &account) {
    INT *versions = nullptr;
    INT count = 0;
    HRESULT hr = session.provider->GetSupportedVersions(session.printer.get(), &versions, &count);
    if (account.Call("GetSupportedVersions", hr)) {
        std::string list;
        // The separator goes before every entry but the first: 1 and 2 give "1, 2". A null array
        // is not read, whatever the count says.
        for (INT i = 0; versions != nullptr && i < count; ++i) list += (i ? ", " : "") + std::to_string(versions[i]);
        account.Detail("versions: " + (list.empty() ? std::string("(none)") : list));
    }
    // The provider allocates the array and the caller frees it. This stands outside the success
    // branch so that an array handed back with a failure is freed too; CoTaskMemFree accepts null.
    CoTaskMemFree(versions);
}

// Binds the provider to the printer at the given print-schema version and leaves the outcome in
// session.bound. What BindPrinter returns is reported only on success, apart from the namespaces,
// which are handled either way.
void Bind(Session &session, int version, Account &account) {
    SHIMOPTS options = PTSHIM_DEFAULT;
    DWORD devModeFlags = 0;
    INT namespaceCount = 0;
    BSTR *namespaces = nullptr;
    HRESULT hr = session.provider->BindPrinter(session.printer.get(), version, &options, &devModeFlags, &namespaceCount,
                                               &namespaces);
    session.bound = account.Call("BindPrinter version " + std::to_string(version), hr);
    if (session.bound) {
        const char *shim = options == PTSHIM_NOSNAPSHOT ? "PTSHIM_NOSNAPSHOT" : "PTSHIM_DEFAULT";
        account.Detail(std::string("options ") + shim + ", devmode flags " + Hex32(devModeFlags) + ", " +
                       std::to_string(namespaceCount) + " private namespace" + (namespaceCount == 1 ? "" : "s"));
    }
    // Each string is an allocation of its own, apart from the array that holds it, so the strings
    // are freed one by one here and the array after the loop. Freeing the array first would lose
    // the pointers to them.
    for (INT i = 0; namespaces != nullptr && i < namespaceCount; ++i) {
        account.Detail("namespace " + Quoted(FromBstr(namespaces[i])));
        SysFreeString(namespaces[i]);
    }
    CoTaskMemFree(namespaces);
}

void Namespace(Session &session, Account &account) {
    BSTR text = nullptr;
    if (account.Call("QueryDeviceNamespace", session.provider->QueryDeviceNamespace(&text)))
        account.Detail(Quoted(FromBstr(text)));
    // Runs on failure as well; SysFreeString does nothing for a null pointer.
    SysFreeString(text);
}

void Capabilities(Session &session, Account &account) {
    // No ticket: the capabilities of the printer's defaults.
    IXMLDOMDocument2 *capabilities = nullptr;
    account.Call("GetPrintCapabilities (no ticket)", session.provider->GetPrintCapabilities(nullptr, &capabilities));
    if (capabilities != nullptr) {
        account.Detail("a capabilities document came back (the host does not read DOM documents)");
        // Every COM interface begins with the methods of IUnknown, so Release can be reached
        // without using the DOM interface itself. The document is released whatever the HRESULT
        // was, as the reference belongs to the caller.
        reinterpret_cast<IUnknown *>(capabilities)->Release();
    }
}

void Validate(Session &session, Account &account) {
    account.Call("ValidatePrintTicket (placeholder ticket)",
                 session.provider->ValidatePrintTicket(PlaceholderTicket()));
}

// The driver's default DEVMODE, through the configuration file's
// DrvConvertDevMode as the print-ticket manager gets a printer's defaults.
bool DefaultDevMode(Session &session, Account &account, std::vector<BYTE> *devmode) {
    auto convert = reinterpret_cast<PFN_DrvConvertDevMode>(
        reinterpret_cast<void *>(GetProcAddress(session.module.get(), "DrvConvertDevMode")));
    if (convert == nullptr) {
        account.NotCalled("DrvConvertDevMode CDM_DRIVER_DEFAULT", "the configuration file does not export it");
        return false;
    }
    // A copy, because the driver's function takes the name as a non-const pointer.
    std::wstring printerName = session.printerName;
    LONG needed = 0;
    // The first call passes no output buffer and only asks for the size. Its return value is not
    // used; the size in needed decides whether to go on.
    convert(printerName.data(), nullptr, nullptr, &needed, CDM_DRIVER_DEFAULT);
    // The members before dmFields hold the device name, the versions and the two sizes, 72 bytes
    // in all. A smaller answer, including the untouched 0 or a negative number, cannot describe a
    // DEVMODE, and stopping here also keeps a negative size out of the cast below.
    if (needed < static_cast<LONG>(offsetof(DEVMODEW, dmFields))) {
        account.NotCalled("DrvConvertDevMode CDM_DRIVER_DEFAULT", "the size query gave " + std::to_string(needed) +
                                                                      " bytes, " + DescribeWin32Error(GetLastError()));
        return false;
    }
    devmode->assign(static_cast<size_t>(needed), 0);
    // The size is passed by pointer, so the driver gets a separate variable to write to. The
    // vector keeps the length from the size query.
    LONG size = needed;
    if (!convert(printerName.data(), nullptr, reinterpret_cast<DEVMODEW *>(devmode->data()), &size,
                 CDM_DRIVER_DEFAULT)) {
        account.NotCalled("DrvConvertDevMode CDM_DRIVER_DEFAULT", "it failed, " + DescribeWin32Error(GetLastError()));
        return false;
    }
    account.Step("DrvConvertDevMode CDM_DRIVER_DEFAULT", "the driver's default DEVMODE");
    // The driver's block may be shorter than DEVMODEW or, with private data, longer. Copying the
    // smaller of the two sizes into a zeroed structure lets DescribeDevMode read every member: of
    // a 1220-byte block the first 220 bytes are copied, and for a short one the missing members
    // read as 0.
    DEVMODEW header = {};
    std::memcpy(&header, devmode->data(), std::min(devmode->size(), sizeof header));
    DescribeDevMode(account, header, static_cast<ULONG>(devmode->size()));
    return true;
}

// Runs both conversions on the same default DEVMODE: first as the source for a ticket, then as the
// base for the way back. The second is tried even if the first failed, so the account shows a
// result for each.
void DevMode(Session &session, Account &account) {
    std::vector<BYTE> devmode;
    if (!DefaultDevMode(session, account, &devmode)) return;
    auto *input = reinterpret_cast<DEVMODEW *>(devmode.data());
    ULONG inputBytes = static_cast<ULONG>(devmode.size());
    account.Call("ConvertDevModeToPrintTicket (into a placeholder ticket)",
                 session.provider->ConvertDevModeToPrintTicket(inputBytes, input, PlaceholderTicket()));

    ULONG outputBytes = 0;
    DEVMODEW *output = nullptr;
    HRESULT hr = session.provider->ConvertPrintTicketToDevMode(PlaceholderTicket(), inputBytes, input, &outputBytes,
                                                               &output);
    if (account.Call("ConvertPrintTicketToDevMode (placeholder ticket, the default DEVMODE)", hr) && output != nullptr)
        DescribeDevMode(account, *output, outputBytes);
    // The provider allocates the returned DEVMODE, and it is freed here only after DescribeDevMode
    // has read it.
    CoTaskMemFree(output);
}

// Runs the methods named (in the order versions, bind, then the bound ones);
// "all" names every method.
int RunTicketMethods(const std::wstring &printerName, const std::vector<std::string> &methods, int version, bool json) {
    Account account(json);
    Session session;
    // A nonzero code means the failure has already been reported, so it goes straight back.
    if (int exit = OpenProvider(printerName, &session, account); exit != kExitOk) return exit;

    // The order and any repeats in methods do not matter: each step below asks once whether it is
    // wanted. A name that matches no step is passed over without a message.
    auto wanted = [&](const std::string &name) {
        for (const std::string &method : methods) {
            if (method == name || method == "all") return true;
        }
        return false;
    };
    if (wanted("versions")) Versions(session, account);
    bool needsBinding = false;
    // Asking for any of these means BindPrinter has to run, so "namespace" alone shows a
    // BindPrinter step before QueryDeviceNamespace. "versions" alone ends at the next line without
    // binding.
    for (const char *name : {"bind", "namespace", "capabilities", "validate", "devmode"}) needsBinding |= wanted(name);
    if (!needsBinding) return account.Exit();
    Bind(session, version, account);

    struct Bound {
        const char *name;
        void (*run)(Session &, Account &);
    };
    // The methods run in the order of this table, not in the order the caller named them.
    const Bound bound[] = {
        {"namespace", Namespace}, {"capabilities", Capabilities}, {"validate", Validate}, {"devmode", DevMode}};
    for (const Bound &entry : bound) {
        if (!wanted(entry.name)) continue;
        if (!session.bound) {
            // After a failed binding each method asked for still gets an entry, so the account
            // shows that it was skipped and why.
            account.NotCalled(entry.name, "the provider is not bound to the printer");
            continue;
        }
        entry.run(session, account);
    }
    return account.Exit();
}

int Ticket(const TicketOptions &options) {
    return RunTicketMethods(Widen(options.printerName), {options.method}, options.version, options.json);
}

}  // namespace

// The same run for callers inside the program, with a list of methods, always at version 1 and as
// text.
int CallPrintTicketProvider(const std::wstring &printerName, const std::vector<std::string> &methods) {
    return RunTicketMethods(printerName, methods, 1, false);
}

void AddTicketCommand(CLI::App &app, SelectedCommand *selected) {
    CLI::App *ticket = app.add_subcommand(
        "ticket",
        "Call the print-ticket provider of a printer's driver as the print-ticket manager does: LoadLibraryW of "
        "the configuration file, DllGetClassObject, CreateInstance, then GetSupportedVersions or BindPrinter and "
        "the method asked for, each HRESULT by name. Methods: versions, bind, namespace, capabilities, validate, "
        "devmode (both conversions, from the driver's default DEVMODE), or all (the default). The host builds no "
        "print-ticket DOM documents: validate and devmode pass a placeholder ticket that the provider and the "
        "sample module only pass along, and capabilities passes none; a module that reads the ticket would "
        "fail on it. Exit code 3 when a call failed.");
    // Shared because parsing happens after this function has returned: the options write into this
    // object then, and the callback's copy of the pointer keeps it alive until the command has
    // run.
    auto options = std::make_shared<TicketOptions>();
    ticket->add_option("printer", options->printerName, "The printer's name")->required();
    std::vector<std::string> methods = kMethods;
    methods.push_back("all");
    ticket->add_option("method", options->method, "What to call")->check(CLI::IsMember(methods))->capture_default_str();
    ticket->add_option("--version", options->version, "The print-schema version for BindPrinter")
        ->capture_default_str();
    ticket->add_flag("--json", options->json,
                     "Print one JSON object: printer, configFile, and each call with its result, failure and details");
    ticket->footer(Examples({"kvspool ticket \"Kovrane Label 1\"", "kvspool ticket \"Kovrane Label 1\" namespace",
                             "kvspool ticket \"Kovrane Label 1\" all --json",
                             "kvspool ticket \"Kovrane Label 1\" bind --version 2"}));
    // Parsing only stores what to run; the provider is not called until selected->run is invoked.
    // The callback holds selected as a plain pointer, so that object must outlive the parsing.
    ticket->callback([selected, options] { selected->run = [options] { return Ticket(*options); }; });
}

}  // namespace kvspool
