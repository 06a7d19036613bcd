// The port monitor's per-port "DisableTLSCert" setting, copied into the
// printer's own data as 0 or 1 when the printer prints through one of the
// monitor's ports.
#pragma once

#include "platform/win32.h"

// printer is the set-up's handle, opened with PRINTER_ALL_ACCESS. False only
// for an unusable handle or a failed write; a printer on another monitor's
// port is left alone and gives true.
bool CopyPortTlsSetting(HANDLE printer);
