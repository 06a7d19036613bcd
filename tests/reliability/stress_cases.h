// The stress run, written once for both targets: 32 threads make mixed calls
// each (forwarding exports, print-ticket binds, printer events) on 8 printers
// of 4 packages at once. Afterwards every call has had its module's answer,
// each package's module was loaded once, no handle stayed open, and every
// printer event's record is there, whole. KV_STRESS_CALLS sets the calls per
// thread.
//
// The file that includes this one defines, before it, `StressBackend`:
//   static DWORD Mask()                the logger mask the run sets
//   static int DefaultCalls()          calls per thread without KV_STRESS_CALLS
//   void Start()                       after the logger is made, before counting
//   LONG Loads()                       LoadLibraryW calls so far
//   LONG OpenHandles()
//   void CheckRecords(const StressRun &run)   the records of the run
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "support/driver_fixture.h"
#include "support/machine.h"
#include "support/sample_driver.h"
#include "stress_run.h"

namespace {

using kvtest::SampleDriver;
using stress::Call;
using stress::kThreads;
using stress::StressRun;

constexpr int kPackages = 4;
constexpr int kPrintersPerPackage = 2;

int CallsPerThread() {
    const char *value = std::getenv("KV_STRESS_CALLS");
    int calls = value != nullptr ? std::atoi(value) : 0;
    return calls > 0 ? calls : StressBackend::DefaultCalls();
}

struct StressPrinter {
    std::wstring name;
    std::wstring package;
    kv::unique_hprinter handle;
};

class Stress : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dispatcher.Loaded()) << "cannot load the dispatcher";
        ASSERT_NE(dispatcher.DllGetClassObject, nullptr);
        if (dispatcher.DrvPrinterEvent == nullptr) GTEST_SKIP() << "the dispatcher does not export DrvPrinterEvent yet";
        // Every channel on: each printer event then leaves one record, which
        // the run counts afterwards.
        ASSERT_TRUE(kvtest::SetDispatcherMask(StressBackend::Mask()));
        // Package folders of this run's own: a run repeated in the process
        // finds them empty, and its modules are not the ones loaded before.
        const std::wstring runFolder = kvtest::ProgramFilesFolder() + L"\\Kovrane\\Stress\\" + kvtest::RunFolderName();
        ASSERT_TRUE(driver.Install(L"Kovrane\\Stress\\Unused")) << driver.LastError();
        for (int p = 0; p < kPackages; ++p) {
            std::wstring folder = runFolder + L"\\Package" + std::to_wstring(p);
            ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
            ASSERT_TRUE(kvtest::CopyBinFile(kvtest::kSampleConfigFile, folder + L"\\" + kvtest::kSampleConfigFile));
            packages.push_back(folder);
            for (int i = 0; i < kPrintersPerPackage; ++i) {
                StressPrinter printer;
                printer.name = driver.AddPrinter(L"Stress " + std::to_wstring(p) + L"." + std::to_wstring(i));
                ASSERT_FALSE(printer.name.empty()) << driver.LastError();
                printer.package = folder;
                kv::unique_hprinter all = kvtest::OpenPrinterForAll(printer.name);
                ASSERT_EQ(SetPrinterDataW(all.get(), const_cast<LPWSTR>(L"DriverPackage"), REG_SZ,
                                          reinterpret_cast<LPBYTE>(folder.data()),
                                          static_cast<DWORD>((folder.size() + 1) * sizeof(WCHAR))),
                          static_cast<DWORD>(ERROR_SUCCESS));
                printer.handle = kvtest::OpenPrinterForUse(printer.name);
                ASSERT_TRUE(printer.handle);
                printers.push_back(std::move(printer));
            }
        }
    }

    // One call of the mix; true when it got the module's answer.
    bool MakeCall(Call call, StressPrinter &printer) {
        LPWSTR name = const_cast<LPWSTR>(printer.name.c_str());
        switch (call) {
            case Call::DeviceCapabilities:
                return dispatcher.DrvDeviceCapabilities(printer.handle.get(), name, DC_PAPERS, nullptr, nullptr) !=
                       GDI_ERROR;
            case Call::ConvertDevMode: {
                DEVMODEW devMode = {};
                LONG size = sizeof(devMode);
                return dispatcher.DrvConvertDevMode(name, nullptr, &devMode, &size, CDM_DRIVER_DEFAULT) != FALSE;
            }
            case Call::DocumentEvent:
                return dispatcher.DrvDocumentEvent(printer.handle.get(), nullptr, DOCUMENTEVENT_STARTDOCPRE, 0, nullptr,
                                                   0, nullptr) == DOCUMENTEVENT_SUCCESS;
            case Call::PrintTicketBind: return Bind(printer);
            case Call::AddConnection:
                return dispatcher.DrvPrinterEvent(name, PRINTER_EVENT_ADD_CONNECTION, 0, 0) != FALSE;
            case Call::CacheRefresh:
                // Not handled: answered FALSE without the module.
                return dispatcher.DrvPrinterEvent(name, PRINTER_EVENT_CACHE_REFRESH, 0, 0) == FALSE;
            case Call::Count: break;
        }
        return false;
    }

    // The print-ticket service's bind: class object, provider, BindPrinter.
    bool Bind(StressPrinter &printer) {
        void *object = nullptr;
        if (dispatcher.DllGetClassObject(KV_CLSID_PTPROVIDER, KV_IID_IClassFactory, &object) != S_OK) return false;
        auto *factory = static_cast<IClassFactory *>(object);
        void *created = nullptr;
        HRESULT made = factory->CreateInstance(nullptr, KV_IID_IPrintTicketProvider, &created);
        factory->Release();
        if (made != S_OK) return false;
        auto *provider = static_cast<IPrintTicketProvider *>(created);
        SHIMOPTS options = PTSHIM_NOSNAPSHOT;
        DWORD devModeFlags = 0;
        INT namespaces = 0;
        BSTR *namespaceList = nullptr;
        HRESULT bound = provider->BindPrinter(printer.handle.get(), 1, &options, &devModeFlags, &namespaces,
                                              &namespaceList);
        provider->Release();
        return bound == S_OK;
    }

    kvtest::SampleDispatcher dispatcher;
    StressBackend backend;
    SampleDriver driver{L"Kovrane Stress", L"STRESS.GPD"};
    std::vector<std::wstring> packages;
    std::vector<StressPrinter> printers;
};

TEST_F(Stress, ThirtyTwoThreadsOfMixedCallsOnEightPrinters) {
    const int callsPerThread = CallsPerThread();
    std::printf("[ stress   ] %d threads x %d calls on %zu printers of %zu packages\n", kThreads, callsPerThread,
                printers.size(), packages.size());
    // The dispatcher's logger, with its event source and mask key kept open
    // for its life, is made before the handles are counted.
    dispatcher.DevQueryPrintEx(nullptr);
    backend.Start();
    LONG loadsBefore = backend.Loads();
    LONG handlesBefore = backend.OpenHandles();

    std::atomic<bool> go{false};
    StressRun run;
    std::vector<std::map<Call, long>> &made = run.made;
    std::vector<DWORD> &threadIds = run.threadIds;
    std::vector<long> unanswered(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            threadIds[t] = GetCurrentThreadId();
            while (!go.load()) std::this_thread::yield();
            unsigned sequence = 2654435761u * static_cast<unsigned>(t + 1);
            for (int i = 0; i < callsPerThread; ++i) {
                sequence = sequence * 1103515245u + 12345u;
                Call call = static_cast<Call>((sequence >> 16) % static_cast<unsigned>(Call::Count));
                StressPrinter &printer = printers[(sequence >> 8) % printers.size()];
                ++made[t][call];
                if (!MakeCall(call, printer)) ++unanswered[t];
            }
        });
    }
    go.store(true);
    for (std::thread &thread : threads) thread.join();

    long total = 0;
    long printerEvents = 0;  // each leaves one record
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(unanswered[t], 0) << "thread " << t << " had calls without the module's answer";
        for (const auto &[call, count] : made[t]) {
            total += count;
            if (call == Call::AddConnection || call == Call::CacheRefresh) printerEvents += count;
        }
    }
    EXPECT_EQ(total, static_cast<long>(kThreads) * callsPerThread);

    // Each package's module was loaded once, by the first call for it, and
    // attached once.
    EXPECT_EQ(backend.Loads() - loadsBefore, kPackages);
    for (const std::wstring &package : packages) {
        kvtest::SampleModuleView module(kvtest::ModulePathIn(package));
        EXPECT_EQ(module.AttachCount(), 1) << kvtest::Narrow(package);
    }
    EXPECT_EQ(backend.OpenHandles(), handlesBefore);

    run.printerEvents = printerEvents;
    run.total = total;
    backend.CheckRecords(run);
}

}  // namespace
