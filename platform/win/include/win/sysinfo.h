// The machine's profile as programs ask for it: screen metrics and the operating-system version.
// Both come from settings, so that every controller model can be simulated:
//   SCREEN_WIDTH, SCREEN_HEIGHT   screen size in pixels (default 1024 x 768)
//   OS_VERSION                    "major.minor[.build]" (default "7.0.0", Windows CE 7)
#pragma once

#include <string>

#include "win/types.h"

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
// The virtual screen is the one screen: origin 0,0 and the screen's size.
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79

// The metric, or 0 for an index the platform does not know (as Windows does).
int GetSystemMetrics(int nIndex);

#define VER_PLATFORM_WIN32_CE 3

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;
typedef OSVERSIONINFOW OSVERSIONINFO;
typedef LPOSVERSIONINFOW LPOSVERSIONINFO;

// FALSE with ERROR_INSUFFICIENT_BUFFER unless dwOSVersionInfoSize is sizeof(OSVERSIONINFOW);
// FALSE with ERROR_INVALID_PARAMETER for a null pointer.
BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
#define GetVersionEx GetVersionExW

// Memory figures as Windows CE reports them: 32-bit fields, so a figure above 4 GB reads as
// 0xFFFFFFFF (the load is computed from the true figures). Physical memory is the host's
// (total and available, as the kernel estimates it) unless the settings MEMORY_TOTAL and
// MEMORY_AVAILABLE (bytes) simulate a machine; there is no page file; the virtual space is the
// 2 GB of a Windows CE process, of which the process's resident set counts as used.
typedef struct _MEMORYSTATUS {
  DWORD dwLength;
  DWORD dwMemoryLoad;  // percent of physical memory in use, 0..100
  DWORD dwTotalPhys;
  DWORD dwAvailPhys;
  DWORD dwTotalPageFile;
  DWORD dwAvailPageFile;
  DWORD dwTotalVirtual;
  DWORD dwAvailVirtual;
} MEMORYSTATUS, *LPMEMORYSTATUS;

// Fills the record (dwLength too); a null pointer is ignored, as the call has no result.
void GlobalMemoryStatus(LPMEMORYSTATUS lpBuffer);

// Pages of the process's own, straight from the system: a block that VirtualFree releases goes
// back to the system at once, whatever the heap keeps. Only what the programs use: a new region
// (lpAddress null) reserved and committed read-write, and MEM_RELEASE (size 0) of an address that
// VirtualAlloc returned. Other requests fail with ERROR_INVALID_PARAMETER.
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_RELEASE 0x00008000
#define PAGE_READWRITE 0x04
LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);

namespace plat {
// The downloaded-update folder, the one place the agent (where it stores a delivered update) and
// the update program and its repository library (where they look for one) take it from: the
// setting UPDATE_DOWNLOAD_DIR (a Windows path), else the default for this machine's OS version.
std::wstring UpdateDownloadFolder();
// The default for an OS version text as "<platform name> <major>.<minor> ..." spells it:
// "\UPDATE\KV4810CE" when it begins "Windows CE 6", "\UPDATE7" for any other text, the empty
// one (an unreadable version) included.
std::wstring DefaultUpdateDownloadFolder(const std::wstring& osVersionText);
}  // namespace plat
