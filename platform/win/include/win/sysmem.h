// The Windows CE division of the machine's RAM between the object store (the RAM file system) and
// program memory, counted in pages.
//
// The machine's division is the setting MEMORY_DIVISION, "storepages,rampages,pagesize" (default
// "8192,24576,4096": 32 MB of store and 96 MB of program memory); "none" makes
// GetSystemMemoryDivision fail with ERROR_NOT_SUPPORTED. A division that SetSystemMemoryDivision
// made is kept in "<device root>/.platform/sysmem/division" ("store,ram,pagesize") and takes
// effect at once; it is what later calls of every program of the root see.
#pragma once

#include "win/types.h"

// SetSystemMemoryDivision results.
#define SYSMEM_CHANGED 0
#define SYSMEM_MUSTREBOOT 1
#define SYSMEM_REBOOTPENDING 2
#define SYSMEM_FAILED 3

// FALSE with the last error set when the division cannot be read or a pointer is null.
BOOL GetSystemMemoryDivision(LPDWORD lpdwStorePages, LPDWORD lpdwRamPages, LPDWORD lpdwPageSize);
// SYSMEM_CHANGED, or SYSMEM_FAILED when the division cannot be read or the store would take
// no page or every page (program memory keeps at least one).
DWORD SetSystemMemoryDivision(DWORD dwStorePages);
