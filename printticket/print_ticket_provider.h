// The print-ticket provider: implements IPrintTicketProvider by forwarding
// every method to the "PT_" entry points of the bound printer's
// configuration module.
#pragma once

#include <atomic>

#include "platform/win32.h"

class CPrintTicketProvider : public IPrintTicketProvider {
public:
    CPrintTicketProvider() = default;
    CPrintTicketProvider(const CPrintTicketProvider &) = delete;
    CPrintTicketProvider &operator=(const CPrintTicketProvider &) = delete;

    // IUnknown: answers IUnknown and IPrintTicketProvider.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IPrintTicketProvider, in vtable order.
    HRESULT STDMETHODCALLTYPE GetSupportedVersions(HANDLE hPrinter, INT **ppVersions, INT *cVersions) override;
    HRESULT STDMETHODCALLTYPE BindPrinter(HANDLE hPrinter, INT version, SHIMOPTS *pOptions, DWORD *pDevModeFlags,
                                          INT *cNamespaces, BSTR **ppNamespaces) override;
    HRESULT STDMETHODCALLTYPE QueryDeviceNamespace(BSTR *pDefaultNamespace) override;
    HRESULT STDMETHODCALLTYPE ConvertPrintTicketToDevMode(IXMLDOMDocument2 *pPrintTicket, ULONG cbDevmodeIn,
                                                          DEVMODEW *pDevmodeIn, ULONG *pcbDevmodeOut,
                                                          DEVMODEW **ppDevmodeOut) override;
    HRESULT STDMETHODCALLTYPE ConvertDevModeToPrintTicket(ULONG cbDevmode, DEVMODEW *pDevmode,
                                                          IXMLDOMDocument2 *pPrintTicket) override;
    HRESULT STDMETHODCALLTYPE GetPrintCapabilities(IXMLDOMDocument2 *pPrintTicket,
                                                   IXMLDOMDocument2 **ppCapabilities) override;
    HRESULT STDMETHODCALLTYPE ValidatePrintTicket(IXMLDOMDocument2 *pBaseTicket) override;

    // Releases the module's context of a bound provider, once.
    virtual ~CPrintTicketProvider();

private:
    bool IsBound() const { return printerName != nullptr && context != 0; }

    std::atomic<LONG> refCount{0};
    // The bound printer's own name (heap copy), null until BindPrinter has
    // read the printer.
    wchar_t *printerName = nullptr;
    // The module's per-binding context, 0 until its PT_BindPrinter sets it.
    KV_PT_CONTEXT context = 0;
};
