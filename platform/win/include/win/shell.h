// The shell's file operation: copy or delete of files and whole folders, over the platform's own
// file calls (so the device-root mapping, case folding and link refusals hold).
//
// pFrom (and pTo) are lists of names, each ended by a NUL, the list by a second NUL; a name may
// end in a wildcard mask ("\dir\*.*"). No dialog is ever shown here: every question the shell
// would ask (replace a file, delete a read-only one, make the target folder) is answered yes.
//
// FO_COPY: a single source without a mask whose target is not an existing folder is copied as
// the target; otherwise every source (every match of a mask) goes into the target folder, which
// is made when missing. Folders are copied whole and merged with folders already there; files
// replace files of the same name (read-only ones too). The copy stops at the first failure.
// FO_DELETE: files (read-only ones too) and folders with their whole content go. A link found in
// a folder is removed itself, never the files it leads to. A failed entry does not stop the
// others. The device root itself is never deleted.
//
// Every path is at most MAX_PATH - 1 characters; a longer one fails its entry
// (ERROR_FILENAME_EXCED_RANGE), never cut. Links are followed only inside the device root; one
// leading out of it fails its entry (ERROR_ACCESS_DENIED).
//
// Returns 0 when everything was done, else a non-zero code: mostly a Win32 error, or DE_SAMEFILE
// (a file copied onto itself) or DE_DESTSUBTREE (a folder copied into itself). On return
// fAnyOperationsAborted is TRUE when some of the work was left undone.
#pragma once

#include "win/types.h"

#define FO_COPY 0x0002
#define FO_DELETE 0x0003

#define FOF_MULTIDESTFILES 0x0001
#define FOF_SILENT 0x0004
#define FOF_NOCONFIRMATION 0x0010
#define FOF_NOCONFIRMMKDIR 0x0200
#define FOF_NOERRORUI 0x0400

// The shell's own result codes that have no Win32 number.
#define DE_SAMEFILE 0x71
#define DE_DESTSUBTREE 0x76

typedef WORD FILEOP_FLAGS;

typedef struct _SHFILEOPSTRUCTW {
  HWND hwnd;
  UINT wFunc;
  LPCWSTR pFrom;
  LPCWSTR pTo;
  FILEOP_FLAGS fFlags;
  BOOL fAnyOperationsAborted;
  LPVOID hNameMappings;
  LPCWSTR lpszProgressTitle;
} SHFILEOPSTRUCTW, *LPSHFILEOPSTRUCTW;
typedef SHFILEOPSTRUCTW SHFILEOPSTRUCT;
typedef LPSHFILEOPSTRUCTW LPSHFILEOPSTRUCT;

// FO_MOVE, FO_RENAME and FOF_MULTIDESTFILES are not provided: ERROR_INVALID_PARAMETER.
int SHFileOperationW(LPSHFILEOPSTRUCTW lpFileOp);

#define SHFileOperation SHFileOperationW
