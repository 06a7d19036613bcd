#include "printticket/class_factory.h"

#include <new>

#include "printticket/print_ticket_provider.h"

namespace {
std::atomic<LONG> g_serverLocks{0};
}

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID riid, void **ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, KV_IID_IUnknown) || IsEqualGUID(riid, KV_IID_IClassFactory) ||
        IsEqualGUID(riid, KV_CLSID_PTPROVIDER)) {
        *ppv = static_cast<IClassFactory *>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() { return static_cast<ULONG>(++refCount); }

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    LONG remaining = --refCount;
    if (remaining == 0) delete this;
    return static_cast<ULONG>(remaining);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) {
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    // The provider starts without a reference: QueryInterface takes the
    // caller's, and a refused interface leaves nothing behind.
    auto *provider = new (std::nothrow) CPrintTicketProvider();
    if (provider == nullptr) {
        if (ppvObject != nullptr) *ppvObject = nullptr;
        return E_OUTOFMEMORY;
    }
    HRESULT hr = provider->QueryInterface(riid, ppvObject);
    if (FAILED(hr)) delete provider;
    return hr;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL fLock) {
    if (fLock) {
        ++g_serverLocks;
    } else {
        --g_serverLocks;
    }
    return S_OK;
}

LONG CClassFactory::ServerLocks() { return g_serverLocks.load(); }
