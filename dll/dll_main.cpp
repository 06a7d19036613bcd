// The dispatcher's attach and detach: the table of configuration modules
// lives exactly as long as the dispatcher is attached to the process, and so
// does every thread's log storage.
#include "platform/win32.h"
#include "dispatch/config_interface_table.h"
#include "dispatch/export_guard.h"
#include "logging/log_storage.h"

extern "C" KV_EXPORT BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved) {
    return GuardExport<BOOL>(TRUE, [&] {
        switch (fdwReason) {
            case DLL_PROCESS_ATTACH: CreateConfigInterfaceTable(); break;
            case DLL_PROCESS_DETACH:
                DestroyConfigInterfaceTable();
                // Unloaded by FreeLibrary while the process goes on: the
                // threads' log storage goes now, with the code that would
                // release it. At the process's end nothing is freed.
                if (lpvReserved == nullptr) kv::LogStorage::ReleaseAll();
                break;
            default: break;
        }
        return TRUE;
    });
}
