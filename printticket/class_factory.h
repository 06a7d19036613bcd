// The class object that hands out print-ticket providers.
#pragma once

#include <atomic>

#include "platform/win32.h"

class CClassFactory final : public IClassFactory {
public:
    CClassFactory() = default;
    CClassFactory(const CClassFactory &) = delete;
    CClassFactory &operator=(const CClassFactory &) = delete;

    // IUnknown: answers IUnknown, IClassFactory and the provider's class
    // identifier (the print-ticket manager asks for the class by that id).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IClassFactory
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

    // LockServer calls of the whole process, counted and otherwise unused.
    static LONG ServerLocks();

private:
    ~CClassFactory() = default;

    std::atomic<LONG> refCount{1};
};
