// Stand-in for the maker's utility library "WFUtil30.dll", which callers import by ordinal:
//   ordinal 10  trace writer: trace level, area, module, category, function name, then a
//               printf-style format and its arguments
//   ordinal 13  error-code recorder: device code, two-character place code, then a printf-style
//               value text and its arguments
// Both return 0; callers rely on neither result. Texts are ANSI; formats follow the platform's
// Windows rule (%s narrow, %S wide).
//
// Where the lines go: "<folder>\trace.log" and "<folder>\errorcode.log" below the device root,
// one line a call, appended by one write, so lines of several processes never mix. The folder is
// the setting WFUTIL30_DIR (a Windows folder, default "\WFUtil30"; "none" writes nothing):
//   trace.log:      2024-05-01 12:00:00.123 [3] [SPR:ACTIVEX] [INFORMATION] CService::GetInfo: text
//   errorcode.log:  2024-05-01 12:00:00.123 21 87 0123:[-14]
#pragma once

#include <windows.h>

#define WFUTIL30_ORDINAL_TRACE 10
#define WFUTIL30_ORDINAL_ERRORCODE 13

typedef int (*PFN_WFUTIL30_TRACE)(int level, const char* area, const char* module, const char* category,
                                  const char* function, const char* format, ...);
typedef int (*PFN_WFUTIL30_ERRORCODE)(const char* device, const char* place, const char* format, ...);
