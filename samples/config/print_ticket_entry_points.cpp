// The print-ticket entry points of the sample module. A binding gets a
// context of its own; every later call must bring a context that is bound.
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/win32.h"
#include "call_log.h"
#include "label_printer.h"

namespace {

constexpr INT kSupportedVersion = 1;
constexpr const wchar_t *kDeviceNamespace = L"http://schemas.kovrane.example/printing/2024/labelprinter";

std::mutex g_contextLock;
std::set<KV_PT_CONTEXT> g_boundContexts;
KV_PT_CONTEXT g_lastContext = 0;

bool IsBound(KV_PT_CONTEXT context) {
    std::lock_guard<std::mutex> hold(g_contextLock);
    return g_boundContexts.count(context) != 0;
}

std::wstring ContextText(KV_PT_CONTEXT context) { return L"context=" + std::to_wstring(context); }

}  // namespace

extern "C" KV_EXPORT HRESULT WINAPI PT_GetSupportedVersions(HANDLE hPrinter, INT **ppVersions, INT *cVersions) {
    sample::RecordCall(L"PT_GetSupportedVersions", nullptr);
    if (ppVersions == nullptr || cVersions == nullptr) return E_POINTER;
    auto *versions = static_cast<INT *>(CoTaskMemAlloc(sizeof(INT)));
    if (versions == nullptr) return E_OUTOFMEMORY;
    versions[0] = kSupportedVersion;
    *ppVersions = versions;
    *cVersions = 1;
    return S_OK;
}

extern "C" KV_EXPORT HRESULT WINAPI PT_BindPrinter(HANDLE hPrinter, INT version, SHIMOPTS *pOptions,
                                                   DWORD *pDevModeFlags, INT *cNamespaces, BSTR **ppNamespaces,
                                                   KV_PT_CONTEXT *pContext) {
    sample::RecordCall(L"PT_BindPrinter", nullptr, [&] { return L"version=" + std::to_wstring(version); });
    if (version != kSupportedVersion) return E_VERSION_NOT_SUPPORTED;
    if (pContext == nullptr) return E_POINTER;
    if (pOptions != nullptr) *pOptions = PTSHIM_DEFAULT;
    if (pDevModeFlags != nullptr) *pDevModeFlags = 0;
    if (cNamespaces != nullptr) *cNamespaces = 0;
    if (ppNamespaces != nullptr) *ppNamespaces = nullptr;
    std::lock_guard<std::mutex> hold(g_contextLock);
    *pContext = ++g_lastContext;
    g_boundContexts.insert(*pContext);
    return S_OK;
}

extern "C" KV_EXPORT HRESULT WINAPI PT_QueryDeviceNamespace(LPCWSTR pPrinterName, BSTR *pDefaultNamespace) {
    sample::RecordCall(L"PT_QueryDeviceNamespace", pPrinterName);
    if (pDefaultNamespace == nullptr) return E_POINTER;
    *pDefaultNamespace = SysAllocString(kDeviceNamespace);
    return *pDefaultNamespace != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Capabilities documents are made by the print-ticket service's own DOM,
// which this module does not build on.
extern "C" KV_EXPORT HRESULT WINAPI PT_GetPrintCapabilities(LPCWSTR pPrinterName, KV_PT_CONTEXT context,
                                                            IXMLDOMDocument2 *pPrintTicket,
                                                            IXMLDOMDocument2 **ppCapabilities) {
    sample::RecordCall(L"PT_GetPrintCapabilities", pPrinterName, [&] { return ContextText(context); });
    if (!IsBound(context)) return E_INVALIDARG;
    if (ppCapabilities == nullptr) return E_POINTER;
    *ppCapabilities = nullptr;
    return E_NOTIMPL;
}

extern "C" KV_EXPORT HRESULT WINAPI PT_ConvertDevModeToPrintTicket(LPCWSTR pPrinterName, KV_PT_CONTEXT context,
                                                                   ULONG cbDevmode, DEVMODEW *pDevmode,
                                                                   IXMLDOMDocument2 *pPrintTicket) {
    sample::RecordCall(L"PT_ConvertDevModeToPrintTicket", pPrinterName,
                       [&] { return ContextText(context) + L" cbDevmode=" + std::to_wstring(cbDevmode); });
    if (!IsBound(context)) return E_INVALIDARG;
    if (pDevmode == nullptr || cbDevmode < pDevmode->dmSize) return E_INVALIDARG;
    return S_OK;
}

extern "C" KV_EXPORT HRESULT WINAPI PT_ConvertPrintTicketToDevMode(LPCWSTR pPrinterName, KV_PT_CONTEXT context,
                                                                   IXMLDOMDocument2 *pPrintTicket, ULONG cbDevmodeIn,
                                                                   DEVMODEW *pDevmodeIn, ULONG *pcbDevmodeOut,
                                                                   DEVMODEW **ppDevmodeOut) {
    sample::RecordCall(L"PT_ConvertPrintTicketToDevMode", pPrinterName,
                       [&] { return ContextText(context) + L" cbDevmodeIn=" + std::to_wstring(cbDevmodeIn); });
    if (!IsBound(context)) return E_INVALIDARG;
    if (pcbDevmodeOut == nullptr || ppDevmodeOut == nullptr) return E_POINTER;
    // The caller frees the result with CoTaskMemFree.
    auto *out = static_cast<DEVMODEW *>(CoTaskMemAlloc(sizeof(DEVMODEW)));
    if (out == nullptr) return E_OUTOFMEMORY;
    sample::WriteDefaultDevMode(pPrinterName, out);
    if (pDevmodeIn != nullptr && cbDevmodeIn >= sizeof(DEVMODEW)) std::memcpy(out, pDevmodeIn, sizeof(DEVMODEW));
    out->dmSize = sizeof(DEVMODEW);
    out->dmDriverExtra = 0;
    *ppDevmodeOut = out;
    *pcbDevmodeOut = sizeof(DEVMODEW);
    return S_OK;
}

extern "C" KV_EXPORT HRESULT WINAPI PT_ValidatePrintTicket(LPCWSTR pPrinterName, KV_PT_CONTEXT context,
                                                           IXMLDOMDocument2 *pBaseTicket) {
    sample::RecordCall(L"PT_ValidatePrintTicket", pPrinterName, [&] { return ContextText(context); });
    if (!IsBound(context)) return E_INVALIDARG;
    return S_NO_CONFLICT;
}

extern "C" KV_EXPORT HRESULT WINAPI PT_ReleaseContext(LPCWSTR pPrinterName, KV_PT_CONTEXT *pContext) {
    sample::RecordCall(L"PT_ReleaseContext", pPrinterName,
                       [&] { return pContext != nullptr ? ContextText(*pContext) : std::wstring(L"context=-"); });
    if (pContext == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> hold(g_contextLock);
    if (g_boundContexts.erase(*pContext) == 0) return E_INVALIDARG;
    *pContext = 0;
    return S_OK;
}
