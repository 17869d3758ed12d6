// The steps of Quellit's program entry: the "SERVICE:" command line, the XFS registration, the
// choice of the device class from `TicketDevice`, and the hand-over to the framework's run entry.
// The program passes the framework's run entry; tests pass their own.
#pragma once

#include <windows.h>

#include "WFPtr30.h"
#include "WFPrinter.h"

#define QUELLIT_PROVIDER_NAME "Quellit"
#define QUELLIT_CMDLINE_SIZE 256  // bytes of the ANSI command line, terminator included
// Exit code when the device object cannot be built; the framework is not called then.
#define QUELLIT_EXIT_NO_DEVICE ERROR_NOT_ENOUGH_MEMORY

// The device object the entry built; never deleted by the program (it lives until the process ends).
extern CWFPrinter* g_pQuellitDevice;

// The command line in the ANSI code page, cut to QUELLIT_CMDLINE_SIZE - 1 bytes. TRUE when it holds
// "SERVICE:", with the rest after it, unchanged, in `serviceName` (QUELLIT_CMDLINE_SIZE bytes).
BOOL QuellitServiceName(LPCWSTR commandLine, char* serviceName);
// Writes the XFS registration and the default settings, in table order; failures are not reported.
void QuellitRegister();
// Whether a `TicketDevice` value names the EPIC printer: "EPIC" ignoring case and surrounding blanks.
BOOL QuellitIsEpic(const char* ticketDevice);
// Reads `TicketDevice` (default "GEN5"), traces it and builds the device; null when that fails.
CWFPrinter* QuellitCreateDevice(char* serviceName);
// Hands the device to the run entry and returns its result; without a device, ends at once with
// QUELLIT_EXIT_NO_DEVICE.
int QuellitRun(HINSTANCE instance, char* serviceName, CWFPrinter* device, PFN_WFPTR30_RUN run);
// The whole of WinMain.
int QuellitWinMain(HINSTANCE instance, LPCWSTR commandLine, PFN_WFPTR30_RUN run);
