// The reader side of the zip API, over minizip and zlib: entry records with cleaned names,
// attributes and times, and extraction to a file, a handle or memory with the CRC checked.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "ZipArchive.h"

// The input minizip reads through: an open file handle or a memory block. Positions count from
// where the handle stood when the source was opened.
//
// minizip reads headers a few bytes at a time, so a seekable handle is read through buffers of
// its own: the source keeps its position itself and goes to the file only when no buffer holds
// the bytes asked for. There are two, as extraction goes back and forth between the central
// directory and the entries' data. The archive does not change while it is open, so its end is
// asked for once.
struct ZipSource {
  static constexpr size_t kReadAhead = 65536;
  struct Window {
    std::unique_ptr<uint8_t[]> data;
    uint64_t start = 0;  // source position of data[0]
    size_t length = 0;
    uint64_t used = 0;   // when it last served a read
  };

  bool isHandle = false;
  bool canSeek = false;
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool error = false;
  uint64_t start = 0;
  bool ownsHandle = false;
  const uint8_t* memBase = nullptr;
  uint64_t memSize = 0;
  uint64_t memPos = 0;
  // Seekable handle: the position the caller sees, where the file stands (both relative to
  // start), the end once known, and the buffers.
  uint64_t pos = 0;
  uint64_t filePos = 0;
  int64_t end = -1;
  Window windows[2];
  uint64_t reads = 0;
  int lastWindow = 0;  // the one that served the last read
};

// kind ZIP_HANDLE, ZIP_FILENAME or ZIP_MEMORY; null with *code set on failure.
ZipSource* ZipSourceOpen(void* source, DWORD length, DWORD kind, DWORD* code);
uint64_t ZipSourceTell(ZipSource* src);
// origin 0 from the start, 1 from the current position, 2 from the end; 0 or an error number.
int ZipSourceSeek(ZipSource* src, int64_t offset, int origin);
// Whole items read.
size_t ZipSourceRead(void* buffer, size_t size, size_t count, ZipSource* src);
// Closes a handle the source opened itself and frees the record.
void ZipSourceClose(ZipSource* src);

// A DOS date and time (local time) as a UTC FILETIME; zero when the fields are no valid time.
FILETIME ZipDosTimeToFileTime(WORD dosDate, WORD dosTime);
// An entry name made safe to append to a folder: no drive, no leading separator, and no ".."
// component that could climb above the folder.
std::wstring ZipCleanEntryName(const std::wstring& name);

class CZipReader {
 public:
  explicit CZipReader(const char* password);
  ~CZipReader();
  CZipReader(const CZipReader&) = delete;
  CZipReader& operator=(const CZipReader&) = delete;

  DWORD Open(void* source, DWORD length, DWORD kind);
  DWORD GetItem(int index, ZipEntryInfo* entry);
  // The entry's name as the archive stores it (decoded, not cleaned).
  DWORD GetStoredName(int index, std::wstring* name);
  DWORD UnzipItem(int index, void* target, DWORD length, DWORD kind);
  DWORD Close();

  // Creates root (when given) and every folder of `path` below it that is missing. `made`, when
  // given, collects the folders this call made.
  static void EnsureDirectory(const std::wstring& root, const std::wstring& path,
                              std::set<std::wstring>* made = nullptr);

 private:
  struct Decryptor;

  DWORD GoToEntry(int index);
  // Opens the library's current entry for decompressed reading, the password checked first.
  DWORD OpenCurrent();
  // Reading the open entry: bytes read, 0 at its end, negative on damage.
  int ReadCurrent(void* buf, unsigned len);
  bool CurrentAtEnd();
  // Closes the open entry; false when all of it was read and its CRC is wrong.
  bool CloseCurrentChecked();
  void CloseCurrent();
  DWORD ExtractToHandle(HANDLE h, const ZipEntryInfo& entry);

  void* archive_ = nullptr;  // minizip's unzFile
  bool empty_ = false;       // open on an archive without entries, which minizip does not open
  int current_ = -1;         // entry open for extraction to memory
  ZipEntryInfo cached_{};
  int cachedIndex_ = -1;
  // What opening the cached entry needs of its directory record, kept so that it is not parsed
  // again.
  struct EntryFacts {
    unsigned long method = 0, flag = 0, crc = 0, dosDate = 0;
    uint64_t uncompressedSize = 0;
  } cachedFacts_;
  std::string password_;
  bool hasPassword_ = false;
  std::unique_ptr<uint8_t[]> buffer_;
  // Encrypted entries: the library reads them raw, this decrypts and inflates them.
  std::unique_ptr<Decryptor> decryptor_;
  std::wstring root_;
  // Folders this reader made for the files it extracted, as their targets spell them.
  std::set<std::wstring> madeFolders_;
  // Entries this reader wrote under a name of the work-file pattern ("~zip..."): never taken for
  // a leftover work file.
  std::set<std::wstring> ownWorkNamed_;
  int libIndex_ = 0;         // the library's current entry
  int64_t entryCount_ = 0;
};

// The name of a reader handle's entry as the archive stores it, before the cleaning that
// GetZipItem applies: what a caller checks when a name that had to be cleaned is itself a fault.
DWORD GetZipItemStoredName(ZipHandle* handle, int index, std::wstring* name);
