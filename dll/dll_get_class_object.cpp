// The class object export: the print-ticket manager asks the configuration
// module for the provider's class through it.
#include <new>

#include "dispatch/dispatcher_logger.h"
#include "dispatch/export_guard.h"
#include "platform/win32.h"
#include "printticket/class_factory.h"

extern "C" KV_EXPORT HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void **ppv) {
    return GuardComMethod([&]() -> HRESULT {
        EnsureDispatcherLogger();
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualGUID(riid, KV_IID_IClassFactory)) return CLASS_E_CLASSNOTAVAILABLE;

        // The factory answers by class identifier: asking it for rclsid
        // accepts the provider class (and the two interfaces it has), and a
        // refused class destroys the factory again with the Release below.
        auto *factory = new (std::nothrow) CClassFactory();
        if (factory == nullptr) return E_OUTOFMEMORY;
        HRESULT hr = factory->QueryInterface(rclsid, ppv);
        factory->Release();
        return hr;
    });
}
