// The dispatcher's attach and detach: the table of configuration modules
// lives exactly as long as the dispatcher is attached to the process.
#include "platform/win32.h"
#include "dispatch/config_interface_table.h"
#include "dispatch/export_guard.h"

extern "C" KV_EXPORT BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved) {
    return GuardExport<BOOL>(TRUE, [&] {
        switch (fdwReason) {
            case DLL_PROCESS_ATTACH:
                CreateConfigInterfaceTable();
                break;
            case DLL_PROCESS_DETACH:
                DestroyConfigInterfaceTable();
                break;
            default:
                break;
        }
        return TRUE;
    });
}
