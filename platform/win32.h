// The one platform header of the system.
//
// On Windows it brings in the toolchain's own Windows headers; elsewhere it
// brings in our own declarations of the Win32 subset that the Linux platform
// layer implements. The printer-driver declarations that no toolchain ships
// (property-sheet headers, printer-event structures, the print-ticket provider
// interface) are ours on both targets, and so is the handle owner template.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winspool.h>
#include <compstui.h>
#include <setupapi.h>
#include <shlobj.h>
#include <shellapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <wchar.h>
#include <stdio.h>
// Exports are named in the module-definition file on Windows.
#define KV_EXPORT
#else
#include "kv_win32_linux.h"
#define KV_EXPORT __attribute__((visibility("default")))
#endif

#include "kv_driverkit.h"
#include "kv_handles.h"
