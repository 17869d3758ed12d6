// Files, folders and devices, Win32-shaped. Every Windows path maps below the device root
// (win/path.h); results and last-error numbers are those of Windows.
//
// Sharing is enforced like Windows between all handles of all processes of one device root:
// each open of a file holds shared open-file-description locks on a few bytes far beyond any file
// data, one byte per "open for read/write" and per "denies read/write/delete", and an open checks
// the bytes that would conflict before taking its own (under one short cross-process gate).
// Descriptors are closed on exec, so started programs inherit no open files; a child forked
// without exec shares its parent's open files, and what they deny, until it ends.
//
// Attributes: READONLY follows the write permission bits of a file (for a folder, whose write bit
// Windows does not honour, it is kept with the others below); DIRECTORY follows the type.
// HIDDEN, SYSTEM and ARCHIVE are kept in the extended attribute "user.win.attributes" where the
// file system allows it; elsewhere HIDDEN and SYSTEM are ignored and files always report ARCHIVE.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "win/kobject.h"
#include "win/error.h"
#include "win/types.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u


// Sharing flags of _wfsopen.
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// The Windows CE layout: dwOID where the desktop has reserved words, no short name.
typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwOID;
  WCHAR cFileName[MAX_PATH];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
typedef WIN32_FIND_DATAW WIN32_FIND_DATA;
typedef LPWIN32_FIND_DATAW LPWIN32_FIND_DATA;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

// Opening and handle I/O. CreateFileW sets the last error to ERROR_ALREADY_EXISTS (183) when
// CREATE_ALWAYS or OPEN_ALWAYS found the file, to 0 otherwise. A name such as "COM1:" goes to the
// device opener registered for its prefix.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// lpOverlapped, when given, names the file offset of the transfer (no asynchronous I/O).
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod);
BOOL SetEndOfFile(HANDLE hFile);
BOOL FlushFileBuffers(HANDLE hFile);
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// Creation time is the birth time where the file system records one, else the last-write time;
// setting it is accepted and ignored.
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime, LPFILETIME lpLastWriteTime);
BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);

// Attributes.
DWORD GetFileAttributesW(LPCWSTR lpFileName);
BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation);
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// Enumeration. Entries come sorted by name, ignoring case; "." and ".." never appear, nor the
// platform's own state folder at the device root.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

// Folders and names.
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL RemoveDirectoryW(LPCWSTR lpPathName);
BOOL DeleteFileW(LPCWSTR lpFileName);
BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
// Space of the file system holding the folder (NULL: the device root).
BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes);

// The run-time's streams. Modes "r", "w", "a", "r+", "w+", "a+" with "b" or "t" (no newline
// conversion). _wfopen shares read and write, like the Windows run-time; errno is set on failure.
FILE* _wfopen(const wchar_t* filename, const wchar_t* mode);
FILE* _wfsopen(const wchar_t* filename, const wchar_t* mode, int shflag);
int _wremove(const wchar_t* path);
int _wrename(const wchar_t* oldname, const wchar_t* newname);

#define CreateFile CreateFileW
#define GetFileAttributes GetFileAttributesW
#define GetFileAttributesEx GetFileAttributesExW
#define SetFileAttributes SetFileAttributesW
#define FindFirstFile FindFirstFileW
#define FindNextFile FindNextFileW
#define CreateDirectory CreateDirectoryW
#define RemoveDirectory RemoveDirectoryW
#define DeleteFile DeleteFileW
#define MoveFile MoveFileW
#define MoveFileEx MoveFileExW
#define CopyFile CopyFileW
#define GetDiskFreeSpaceEx GetDiskFreeSpaceExW

namespace plat {

// A stream opened through the device root; the path is in the ANSI code page.
FILE* FOpenA(const char* winPath, const char* mode);

// A device behind a HANDLE ("COM1:", "SFO1:", ...). ReadFile, WriteFile, FlushFileBuffers and
// DeviceIoControl reach these; each returns FALSE with the last error set on failure.
class Device : public KObject {
 public:
  virtual BOOL Read(void* buffer, DWORD size, DWORD* done);
  virtual BOOL Write(const void* buffer, DWORD size, DWORD* done);
  virtual BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
  virtual BOOL Flush();
};

// Opens a device by its full name ("COM1:"); returns a handle (plat::HandleNew of a Device) or
// INVALID_HANDLE_VALUE with the last error set.
using DeviceOpener =
    std::function<HANDLE(const std::wstring& name, DWORD access, DWORD share, DWORD creation, DWORD flags)>;
// Routes device names starting with `prefix` (ignoring case; the longest prefix wins) to `opener`;
// an empty opener removes the route. Unrouted device names fail with ERROR_FILE_NOT_FOUND.
void RegisterDeviceOpener(const std::wstring& prefix, DeviceOpener opener);
// A device name: ends with ':', has no separator, and is more than a drive letter.
bool IsDeviceName(const std::wstring& path);

// Windows wildcard match of one name, ignoring case, as FindFirstFileW applies it ("*.*" matches
// names without a dot, "*." only those, '?' also matches nothing before a dot or at the end).
bool WildcardMatch(const std::wstring& pattern, const std::wstring& name);

// Attributes, times and size of the entry `name` of the open folder `folder`, as
// GetFileAttributesExW reports them; `hostPath` is its mapped path. A link is followed once, to a
// target checked as plat::OpenMappedParent does, never through the folder's path. `listed`: an
// entry of a listing, where a link out of the root is reported as it stands (its own status),
// nothing read through it. False with the last error set.
bool EntryFileAttributes(int folder, const std::string& name, const std::string& hostPath,
                         WIN32_FILE_ATTRIBUTE_DATA* data, bool listed = false);

// The host descriptor of a file handle (owned by the handle); -1 with the last error set for any
// other handle. For the host's own calls on the open file (fchmod).
int FileDescriptor(HANDLE file);
// Opens an existing file for a host library that takes a file name: `hostName` leads to this open
// file alone (its /proc entry), so no folder is looked up again when the library opens it. The
// handle asks no access, so no sharing mode of another handle stands in the way, as with the
// host's own open. Close the handle once the library is done.
HANDLE OpenForHostName(const std::wstring& winPath, std::string& hostName);

}  // namespace plat
