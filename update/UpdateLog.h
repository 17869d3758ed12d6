// The update program's log entries: Tobrel's time stamp, the header "[<level>] <function> >> " on
// the kernel debug output, then the message through Tobrel's KVDebugPrintf. Formats follow the
// Windows rule (%s wide, %S narrow).
#pragma once

#include <windows.h>

// level "ERR" or "DEBUG"; func the qualified name ("CFileMgr::CopyFileInDirectory").
void UpdateLog(LPCWSTR level, LPCWSTR func, LPCWSTR format, ...);

#define UPD_ERR(func, ...) UpdateLog(L"ERR", func, __VA_ARGS__)
#define UPD_DEBUG(func, ...) UpdateLog(L"DEBUG", func, __VA_ARGS__)
