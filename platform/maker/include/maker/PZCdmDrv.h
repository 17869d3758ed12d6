// Stand-in for the cash-dispenser driver "PZCdmDrv.dll" (libPZCdmDrv.so), which programs load by
// name. Only its diagnostic calls are provided. Each call writes a line "[PZCdmDrv] <call>" on
// the debug output, so tests see which calls were made. The dispenser is described by settings:
//   CDM_OPEN            1 (default): CDM_OpenDevice succeeds; 0: it fails
//   CDM_VERSION         the firmware version text (default "U100"); the first four characters
//                       are given, terminated only when fewer than four
//   CDM_VERSION_RESULT  the result of CDM_GetVersion (default 0, success)
#pragma once

#include <windows.h>

// The version text's buffer holds this many characters (8 bytes on the machine).
#define CDM_VERSION_CHARS 4

extern "C" {
typedef int (*PFN_CDM_OpenDevice)();
typedef DWORD (*PFN_CDM_GetVersion)(WORD* hwType, BYTE* info16, WCHAR* version, WORD* swType);
typedef void (*PFN_CDM_CloseDevice)();
}
