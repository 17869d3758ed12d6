// Processes. A Windows program "...\X.exe" is stood in for by the host program X (matched
// ignoring case, ".exe" optional) in the program folder (setting PROCESS_DIR; default the folder
// of the running program). Only the file part of the image name counts.
#pragma once

#include "win/kobject.h"
#include "win/types.h"

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// The Windows CE form: pszImageName names the program; the arguments that CE requires to be NULL
// or FALSE are ignored. The program runs with posix_spawn (never a shell) and gets the command
// line, unchanged, as its one argument (argv[1]; none when pszCmdLine is NULL); it inherits the
// environment and no descriptor beyond 0-2. Both returned handles are signalled when the process
// ends (GetExitCodeProcess then gives its exit status, or 128 + the signal that ended it) and are
// closed with CloseHandle; a process is reaped whether or not anyone waits for it.
// No such program: ERROR_FILE_NOT_FOUND; a NULL name or pProcInfo: ERROR_INVALID_PARAMETER.
BOOL CreateProcessW(LPCWSTR pszImageName, LPWSTR pszCmdLine, LPSECURITY_ATTRIBUTES psaProcess,
                    LPSECURITY_ATTRIBUTES psaThread, BOOL fInheritHandles, DWORD fdwCreate, LPVOID pvEnvironment,
                    LPWSTR pszCurDir, LPSTARTUPINFOW psiStartInfo, LPPROCESS_INFORMATION pProcInfo);
// STILL_ACTIVE (259) while the process runs.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

#define STARTUPINFO STARTUPINFOW
#define LPSTARTUPINFO LPSTARTUPINFOW
#define CreateProcess CreateProcessW
