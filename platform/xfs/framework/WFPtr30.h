// The printer service-provider framework's run entry (libWFPtr30.so, also ordinal 1).
//
// WFPtr30_Run serves the logical service `serviceName` with `device` until the process is asked to
// stop (SIGTERM, SIGINT or SIGHUP), then closes the device and returns 0. It returns non-zero at
// once, without touching the device, when another process already serves that service (1), when
// `device` or `serviceName` is missing (2), or when the service cannot be offered (3).
// docs/architecture.md ("The XFS manager and the printer framework") describes what it does.
#pragma once

#include <windows.h>

#include "WFPrinter.h"

extern "C" int WFPtr30_Run(HINSTANCE instance, const char* providerName, char* serviceName, CWFPrinter* device);

// The ordinal-1 form, for GetProcAddress(module, MAKEINTRESOURCEA(1)).
typedef int (*PFN_WFPTR30_RUN)(HINSTANCE instance, const char* providerName, char* serviceName, CWFPrinter* device);
