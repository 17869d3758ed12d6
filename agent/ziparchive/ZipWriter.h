// The writer side of the zip API: local headers with extended timestamps, deflated or stored
// data, completed headers, and the central directory at close.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZipArchive.h"
#include "ZipDeflate.h"

// One entry's header fields, kept until the central directory is written.
struct ZipHeaderRecord {
  uint16_t versionMadeBy = 0;
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t dosDateTime = 0;  // time in the low half, date in the high half
  uint32_t crc = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  uint16_t diskNumber = 0;
  uint16_t internalAttributes = 0;
  uint32_t externalAttributes = 0;
  uint32_t localHeaderOffset = 0;
  std::vector<uint8_t> localExtra;
  std::vector<uint8_t> centralExtra;
  std::string name;  // ANSI code page, or UTF-8 with flag 0x0800; '/' separators
};

class CZipWriter {
 public:
  explicit CZipWriter(const char* password);
  ~CZipWriter();
  CZipWriter(const CZipWriter&) = delete;
  CZipWriter& operator=(const CZipWriter&) = delete;

  DWORD Create(void* output, DWORD length, DWORD kind);
  DWORD Add(const WCHAR* name, void* source, DWORD length, DWORD kind);
  DWORD Close();

  // Passes the bytes to the output (encrypting them first while an entry is encrypted); returns
  // the count written.
  unsigned Write(const void* bytes, unsigned count);
  // Gives the compressor its input.
  int ReadInput(uint8_t* buf, unsigned length);
  // Takes the compressor's output.
  unsigned WriteCompressed(const uint8_t* buf, unsigned count);

  // Largest size or offset that a plain ZIP record holds; 0xFFFFFFFF would announce ZIP64.
  static constexpr uint64_t kMaxZipSize = 0xFFFFFFFEu;
  static constexpr size_t kMaxEntries = 0xFFFF;

 private:
  friend struct ZipWriterProbe;  // tests lower the size limit through it

  bool Seek(uint64_t offset);
  DWORD OpenInputFile(const WCHAR* path);
  DWORD OpenInputHandle(HANDLE h, DWORD length);
  DWORD OpenInputMemory(const void* data, DWORD length);
  DWORD OpenInputFolder();
  void GetInputFileInfo(HANDLE h, DWORD attributes);
  void SetInputTimesNow();
  void CloseInput();
  bool StoreInput();
  DWORD Deflate(ZipHeaderRecord& record);
  DWORD WriteCentralDirectory();
  void StartEncryption();
  void ResetInput();
  // Drops a refused entry: the output goes back to its local header when it can.
  DWORD RefuseEntry(uint64_t entryStart);

  // Password and the traditional PKWARE encryption.
  std::string password_;
  bool hasPassword_ = false;
  bool encrypting_ = false;
  uint32_t keys_[3] = {0, 0, 0};
  std::vector<uint8_t> cryptBuffer_;

  // Output.
  HANDLE output_ = INVALID_HANDLE_VALUE;
  bool ownsOutput_ = false;
  bool hasOutput_ = false;
  uint64_t outputStart_ = 0;
  DWORD outputError_ = 0;
  uint64_t pos_ = 0;  // output position, from the start; the end of the data except while a header is rewritten
  bool canSeek_ = false;
  uint8_t* memBase_ = nullptr;
  uint64_t memSize_ = 0;
  std::unique_ptr<uint8_t[]> ownedMemory_;
  bool closed_ = false;

  std::vector<ZipHeaderRecord> entries_;
  std::unique_ptr<DeflateState> compressor_;
  uint64_t sizeLimit_ = kMaxZipSize;

  // The entry being added.
  DWORD inputAttributes_ = 0;
  int64_t inputAccessTime_ = 0;
  int64_t inputModTime_ = 0;
  int64_t inputCreationTime_ = 0;
  uint32_t inputDosTime_ = 0;
  bool inputSizeKnown_ = false;
  int64_t announcedSize_ = -1;
  uint64_t bytesRead_ = 0;
  uint32_t crc_ = 0;
  bool inputTooLarge_ = false;
  bool inputError_ = false;
  HANDLE input_ = INVALID_HANDLE_VALUE;
  bool ownsInput_ = false;
  const uint8_t* memInput_ = nullptr;
  uint64_t memInputSize_ = 0;
  uint64_t memInputPos_ = 0;
  uint64_t dataWritten_ = 0;
  uint8_t data_[16384];
};

// Standard CRC-32 of zip, chainable from 0.
uint32_t ZipCrc32Update(uint32_t crc, const uint8_t* data, size_t length);
// True when the text from the name's last '.' is one of the suffixes of already-compressed
// formats, which are stored rather than deflated (letter case ignored).
bool HasStoredSuffix(const std::wstring& name);
// The DOS date (high half) and time (low half) of a UTC FILETIME; times outside the DOS range
// are clamped to its ends.
uint32_t FileTimeToDosTime(const FILETIME& ft);
