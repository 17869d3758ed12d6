// The agent's zip API: reading archives that the host sends and writing the archives the agent
// uploads. Every call returns one of the result codes below (0 for success); nothing logs and
// nothing throws. A handle is used by one thread at a time.
//
// Paths are Windows paths of the device root. Archives are plain ZIP (no ZIP64): an entry of
// 4 GiB or more, or more than 65,535 entries, is refused rather than written. Entry names are in
// the ANSI code page, or UTF-8 (flag 0x0800) when the code page cannot hold them; a name of
// MAX_PATH bytes or more is refused with ZR_ARGS on both sides, never cut.
#pragma once

#include <windows.h>

#include <cstdint>

// Result codes of the reader and the writer.
#define ZR_OK 0x00000000u
#define ZR_NOFILE 0x00000200u     // archive, target or source file cannot be opened or created
#define ZR_NOALLOC 0x00000300u    // memory for a memory output cannot be had
#define ZR_WRITE 0x00000400u      // data could not be written completely, or not be produced
#define ZR_MORE 0x00000600u       // extraction to memory: more data of the entry remains
#define ZR_CORRUPT 0x00000700u    // an entry's local header disagrees with its directory record
#define ZR_READ 0x00000800u       // an entry's local extra field cannot be read
#define ZR_PASSWORD 0x00001000u   // the password does not fit the entry
#define ZR_ARGS 0x00010000u       // bad argument
#define ZR_MEMSIZE 0x00030000u    // memory output of size 0, or full
#define ZR_FAILED 0x00040000u     // an output error happened earlier; nothing more can be added
#define ZR_ENDED 0x00050000u      // the archive was already closed
#define ZR_ZMODE 0x00080000u      // a reader handle given to the writer, or the reverse
#define ZR_NOTINITED 0x01000000u  // already open, or no output
#define ZR_SEEK 0x02000000u       // the source or the output cannot seek
#define ZR_NOCHANGE 0x04000000u   // an entry's local header cannot be completed
#define ZR_FLATE 0x05000000u      // the entry's data cannot be inflated or deflated, or is damaged

// Kinds of sources and targets.
#define ZIP_HANDLE 1   // an open file handle
#define ZIP_FILENAME 2 // a file path
#define ZIP_MEMORY 3   // a memory block
#define ZIP_FOLDER 4   // a folder entry (writer sources only)

#define ZIP_KIND_READER 1
#define ZIP_KIND_WRITER 2

// The opaque handle of an open archive, shared by the reader and the writer.
struct ZipHandle {
  int32_t kind;  // ZIP_KIND_READER or ZIP_KIND_WRITER
  void* object;  // the CZipReader or CZipWriter
};

// One entry of an archive as GetZipItem reports it.
struct ZipEntryInfo {
  int32_t index;                // the entry's index; for a request with index -1, the entry count
  WCHAR name[MAX_PATH];         // cleaned entry name: it never climbs above the target folder
  DWORD attributes;             // FILE_ATTRIBUTE_* bits
  FILETIME accessTime;          // UTC
  FILETIME creationTime;        // UTC
  FILETIME modificationTime;    // UTC
  int32_t compressedSize;
  int32_t uncompressedSize;
};

// Reader.
ZipHandle* OpenZip(const WCHAR* path, const char* password);
// source kind ZIP_HANDLE (a HANDLE), ZIP_FILENAME (a WCHAR path) or ZIP_MEMORY (`length` bytes).
ZipHandle* OpenZipInternal(void* source, DWORD length, DWORD kind, const char* password);
DWORD GetZipItem(ZipHandle* handle, int index, ZipEntryInfo* entry);
DWORD UnzipItem(ZipHandle* handle, int index, const WCHAR* path);
// target kind ZIP_HANDLE, ZIP_FILENAME or ZIP_MEMORY (a buffer of `length` bytes; call again
// while the result is ZR_MORE).
DWORD UnzipItemInternal(ZipHandle* handle, int index, void* target, DWORD length, DWORD kind);
DWORD CloseZipReader(ZipHandle* handle);
BOOL IsZipReaderHandle(ZipHandle* handle);

// Writer.
ZipHandle* zCreateZip(const WCHAR* path, const char* password);
ZipHandle* CreateZipWriterFile(const WCHAR* path, const char* password);
// output kind ZIP_HANDLE, ZIP_FILENAME or ZIP_MEMORY (`length` bytes at `output`, or a block the
// writer allocates when `output` is null).
ZipHandle* CreateZipWriter(void* output, DWORD length, DWORD kind, const char* password);
DWORD zZipAdd(ZipHandle* handle, const WCHAR* name, const WCHAR* sourcePath);
DWORD ZipWriterAdd(ZipHandle* handle, const WCHAR* name, const WCHAR* sourcePath);
// source kind ZIP_HANDLE, ZIP_FILENAME, ZIP_MEMORY (`length` bytes) or ZIP_FOLDER (no source).
DWORD ZipWriterAddInternal(ZipHandle* handle, const WCHAR* name, void* source, DWORD length, DWORD kind);
// Writes the central directory and frees the handle; the result tells whether the archive is whole.
DWORD ZipWriterClose(ZipHandle* handle);

// Closes a handle of either kind; the result is that of CloseZipReader or ZipWriterClose, for the
// callers that want to know whether a written archive is whole.
DWORD zCloseZip(ZipHandle* handle);
