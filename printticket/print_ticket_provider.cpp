#include "printticket/print_ticket_provider.h"

#include <cwchar>
#include <new>

#include "dispatch/config_interface_table.h"
#include "dispatch/export_guard.h"
#include "dispatch/printer_info.h"

namespace {

wchar_t *CopyName(const wchar_t *name) {
    size_t length = std::wcslen(name);
    auto *copy = new (std::nothrow) wchar_t[length + 1];
    if (copy != nullptr) std::wmemcpy(copy, name, length + 1);
    return copy;
}

// The entry point of the printer's module, or null when the module is not
// found or does not export it.
template <typename Entry>
Entry FindEntry(const wchar_t *printerName, Entry ConfigInterface::*field) {
    ConfigInterface *config = GetConfigInterface(printerName);
    return config != nullptr ? config->*field : nullptr;
}

}  // namespace

CPrintTicketProvider::~CPrintTicketProvider() {
    // A destructor must not throw: a module that cannot be looked up (no
    // memory) keeps its context.
    if (IsBound()) {
        GuardComMethod([&]() -> HRESULT {
            auto release = FindEntry(printerName, &ConfigInterface::PT_ReleaseContext);
            return release != nullptr ? release(printerName, &context) : S_OK;
        });
    }
    delete[] printerName;
}

HRESULT STDMETHODCALLTYPE CPrintTicketProvider::QueryInterface(REFIID riid, void **ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, KV_IID_IUnknown) || IsEqualGUID(riid, KV_IID_IPrintTicketProvider)) {
        *ppv = static_cast<IPrintTicketProvider *>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CPrintTicketProvider::AddRef() { return static_cast<ULONG>(++refCount); }

ULONG STDMETHODCALLTYPE CPrintTicketProvider::Release() {
    LONG remaining = --refCount;
    if (remaining == 0) delete this;
    return static_cast<ULONG>(remaining);
}

// The methods run under GuardComMethod: the print-ticket service calls them
// through the interface, and no exception may reach it.
HRESULT STDMETHODCALLTYPE CPrintTicketProvider::GetSupportedVersions(HANDLE hPrinter, INT **ppVersions,
                                                                     INT *cVersions) {
    return GuardComMethod([&]() -> HRESULT {
        if (hPrinter == INVALID_HANDLE_VALUE || ppVersions == nullptr || cVersions == nullptr) return E_INVALIDARG;
        if (hPrinter == nullptr) return E_FAIL;
        kv::unique_buffer info = GetPrinterInfoByHandle(hPrinter);
        if (!info) return E_FAIL;
        auto entry = FindEntry(AsPrinterInfo4(info)->pPrinterName, &ConfigInterface::PT_GetSupportedVersions);
        if (entry == nullptr) return E_UNEXPECTED;
        return entry(hPrinter, ppVersions, cVersions);
    });
}

HRESULT STDMETHODCALLTYPE CPrintTicketProvider::BindPrinter(HANDLE hPrinter, INT version, SHIMOPTS *pOptions,
                                                            DWORD *pDevModeFlags, INT *cNamespaces,
                                                            BSTR **ppNamespaces) {
    return GuardComMethod([&]() -> HRESULT {
        if (hPrinter == INVALID_HANDLE_VALUE || pOptions == nullptr || pDevModeFlags == nullptr ||
            cNamespaces == nullptr || ppNamespaces == nullptr) {
            return E_INVALIDARG;
        }
        if (hPrinter == nullptr) return E_FAIL;
        kv::unique_buffer info = GetPrinterInfoByHandle(hPrinter);
        if (!info) return E_FAIL;

        // The name is kept even when the module turns out to be missing; the
        // provider stays unbound then, since the context is still 0.
        wchar_t *name = CopyName(AsPrinterInfo4(info)->pPrinterName);
        if (name == nullptr) return E_OUTOFMEMORY;
        delete[] printerName;
        printerName = name;

        auto entry = FindEntry(printerName, &ConfigInterface::PT_BindPrinter);
        if (entry == nullptr) return E_UNEXPECTED;
        return entry(hPrinter, version, pOptions, pDevModeFlags, cNamespaces, ppNamespaces, &context);
    });
}

HRESULT STDMETHODCALLTYPE CPrintTicketProvider::QueryDeviceNamespace(BSTR *pDefaultNamespace) {
    return GuardComMethod([&]() -> HRESULT {
        if (pDefaultNamespace == nullptr) return E_INVALIDARG;
        if (!IsBound()) return E_FAIL;
        auto entry = FindEntry(printerName, &ConfigInterface::PT_QueryDeviceNamespace);
        if (entry == nullptr) return E_UNEXPECTED;
        return entry(printerName, pDefaultNamespace);
    });
}

HRESULT STDMETHODCALLTYPE CPrintTicketProvider::ConvertPrintTicketToDevMode(IXMLDOMDocument2 *pPrintTicket,
                                                                            ULONG cbDevmodeIn, DEVMODEW *pDevmodeIn,
                                                                            ULONG *pcbDevmodeOut,
                                                                            DEVMODEW **ppDevmodeOut) {
    return GuardComMethod([&]() -> HRESULT {
        if (pPrintTicket == nullptr || cbDevmodeIn == 0 || pDevmodeIn == nullptr || pcbDevmodeOut == nullptr ||
            ppDevmodeOut == nullptr) {
            return E_INVALIDARG;
        }
        if (!IsBound()) return E_FAIL;
        auto entry = FindEntry(printerName, &ConfigInterface::PT_ConvertPrintTicketToDevMode);
        if (entry == nullptr) return E_UNEXPECTED;
        return entry(printerName, context, pPrintTicket, cbDevmodeIn, pDevmodeIn, pcbDevmodeOut, ppDevmodeOut);
    });
}

HRESULT STDMETHODCALLTYPE CPrintTicketProvider::ConvertDevModeToPrintTicket(ULONG cbDevmode, DEVMODEW *pDevmode,
                                                                            IXMLDOMDocument2 *pPrintTicket) {
    return GuardComMethod([&]() -> HRESULT {
        if (cbDevmode == 0 || pDevmode == nullptr || pPrintTicket == nullptr) return E_INVALIDARG;
        if (!IsBound()) return E_FAIL;
        auto entry = FindEntry(printerName, &ConfigInterface::PT_ConvertDevModeToPrintTicket);
        if (entry == nullptr) return E_UNEXPECTED;
        return entry(printerName, context, cbDevmode, pDevmode, pPrintTicket);
    });
}

HRESULT STDMETHODCALLTYPE CPrintTicketProvider::GetPrintCapabilities(IXMLDOMDocument2 *pPrintTicket,
                                                                     IXMLDOMDocument2 **ppCapabilities) {
    return GuardComMethod([&]() -> HRESULT {
        // Null arguments are the module's to judge.
        if (!IsBound()) return E_FAIL;
        auto entry = FindEntry(printerName, &ConfigInterface::PT_GetPrintCapabilities);
        if (entry == nullptr) return E_UNEXPECTED;
        return entry(printerName, context, pPrintTicket, ppCapabilities);
    });
}

HRESULT STDMETHODCALLTYPE CPrintTicketProvider::ValidatePrintTicket(IXMLDOMDocument2 *pBaseTicket) {
    return GuardComMethod([&]() -> HRESULT {
        if (pBaseTicket == nullptr) return E_INVALIDARG;
        if (!IsBound()) return E_FAIL;
        auto entry = FindEntry(printerName, &ConfigInterface::PT_ValidatePrintTicket);
        if (entry == nullptr) return E_UNEXPECTED;
        return entry(printerName, context, pBaseTicket);
    });
}
