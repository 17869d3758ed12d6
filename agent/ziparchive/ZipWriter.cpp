#include "ZipWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr uint16_t kVersionMadeBy = 0x0B17;  // NTFS host, format 2.3
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr unsigned kEncryptionHeaderSize = 12;
constexpr DWORD kAttributeBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE;
// A regular file with owner read and write in the Unix mode, and the archive bit.
constexpr DWORD kPlainFileAttributes = 0x81800020u;
// A directory with owner read, write and execute.
constexpr DWORD kFolderAttributes = 0x41C00010u;

typedef unsigned (*ZipHeaderWriteCallback)(void* writer, const void* bytes, unsigned count);

// Little-endian record under construction; the largest is a central header with a name of
// MAX_PATH bytes and its extra field.
class RecordBytes {
 public:
  void U16(uint32_t v) {
    b_[n_++] = uint8_t(v);
    b_[n_++] = uint8_t(v >> 8);
  }
  void U32(uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
  }
  void Bytes(const void* p, size_t n) {
    n = std::min(n, sizeof b_ - n_);
    std::memcpy(b_ + n_, p, n);
    n_ += n;
  }
  // 0, or 10 when the write came back short.
  int WriteTo(ZipHeaderWriteCallback write, void* writer) const {
    return write(writer, b_, unsigned(n_)) == n_ ? 0 : 10;
  }

 private:
  uint8_t b_[46 + MAX_PATH + 64];
  size_t n_ = 0;
};

unsigned ZipHeaderWriteCallback_(void* writer, const void* bytes, unsigned count) {
  return static_cast<CZipWriter*>(writer)->Write(bytes, count);
}

int ZipCompressorReadCallback(void* writer, uint8_t* buf, unsigned size) {
  return static_cast<CZipWriter*>(writer)->ReadInput(buf, size);
}

unsigned ZipCompressorWriteCallback(void* writer, const uint8_t* buf, unsigned size) {
  return static_cast<CZipWriter*>(writer)->WriteCompressed(buf, size);
}

int WriteLocalHeader(const ZipHeaderRecord& r, ZipHeaderWriteCallback write, void* writer) {
  RecordBytes b;
  b.U32(0x04034B50);
  b.U16(r.versionNeeded);
  b.U16(r.flags);
  b.U16(r.method);
  b.U32(r.dosDateTime);
  b.U32(r.crc);
  b.U32(r.compressedSize);
  b.U32(r.uncompressedSize);
  b.U16(uint32_t(r.name.size()));
  b.U16(uint32_t(r.localExtra.size()));
  b.Bytes(r.name.data(), r.name.size());
  b.Bytes(r.localExtra.data(), r.localExtra.size());
  return b.WriteTo(write, writer);
}

int WriteDataDescriptor(const ZipHeaderRecord& r, ZipHeaderWriteCallback write, void* writer) {
  RecordBytes b;
  b.U32(0x08074B50);
  b.U32(r.crc);
  b.U32(r.compressedSize);
  b.U32(r.uncompressedSize);
  return b.WriteTo(write, writer);
}

int WriteCentralHeader(const ZipHeaderRecord& r, ZipHeaderWriteCallback write, void* writer) {
  RecordBytes b;
  b.U32(0x02014B50);
  b.U16(r.versionMadeBy);
  b.U16(r.versionNeeded);
  b.U16(r.flags);
  b.U16(r.method);
  b.U32(r.dosDateTime);
  b.U32(r.crc);
  b.U32(r.compressedSize);
  b.U32(r.uncompressedSize);
  b.U16(uint32_t(r.name.size()));
  b.U16(uint32_t(r.centralExtra.size()));
  b.U16(0);  // comment
  b.U16(r.diskNumber);
  b.U16(r.internalAttributes);
  b.U32(r.externalAttributes);
  b.U32(r.localHeaderOffset);
  b.Bytes(r.name.data(), r.name.size());
  b.Bytes(r.centralExtra.data(), r.centralExtra.size());
  return b.WriteTo(write, writer);
}

int WriteEndRecord(size_t entries, uint32_t dirSize, uint32_t dirOffset, ZipHeaderWriteCallback write,
                   void* writer) {
  RecordBytes b;
  b.U32(0x06054B50);
  b.U16(0);
  b.U16(0);
  b.U16(uint32_t(entries));
  b.U16(uint32_t(entries));
  b.U32(dirSize);
  b.U32(dirOffset);
  b.U16(0);
  return b.WriteTo(write, writer);
}

// Byte-wise CRC step of the traditional encryption (no inversion).
uint32_t CryptCrcStep(uint32_t crc, uint8_t b) {
  static const auto table = [] {
    struct T {
      uint32_t v[256];
    } t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[n] = c;
    }
    return t;
  }();
  return table.v[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

void ZipCryptUpdateKeys(uint32_t keys[3], uint8_t c) {
  keys[0] = CryptCrcStep(keys[0], c);
  keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
  keys[2] = CryptCrcStep(keys[2], uint8_t(keys[1] >> 24));
}

uint8_t ZipCryptStreamByte(const uint32_t keys[3]) {
  const uint32_t t = (keys[2] & 0xFFFF) | 2;
  return uint8_t((t * (t ^ 1)) >> 8);
}

int32_t ClampToInt32(int64_t v) {
  return int32_t(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v)));
}

void PutLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

}  // namespace

uint32_t ZipCrc32Update(uint32_t crc, const uint8_t* data, size_t length) {
  while (length > 0) {
    const uInt n = uInt(std::min<size_t>(length, 0x40000000));
    crc = uint32_t(crc32(crc, data, n));
    data += n;
    length -= n;
  }
  return crc;
}

bool HasStoredSuffix(const std::wstring& name) {
  static const wchar_t* const suffixes[] = {L".Z", L".zip", L".zoo", L".arc", L".lzh", L".arj", L".gz", L".tgz"};
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) return false;
  const std::wstring suffix = name.substr(dot);
  for (const wchar_t* s : suffixes) {
    if (_wcsicmp(suffix.c_str(), s) == 0) return true;
  }
  return false;
}

uint32_t FileTimeToDosTime(const FILETIME& ft) {
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st) || st.wYear < 1980) return (uint32_t((1 << 5) | 1) << 16);  // 1980-01-01
  if (st.wYear > 2107) return (uint32_t((127 << 9) | (12 << 5) | 31) << 16) | ((23 << 11) | (59 << 5) | 29);
  const uint32_t date = uint32_t((st.wYear - 1980) * 512 + st.wMonth * 32 + st.wDay);
  const uint32_t time = uint32_t(st.wHour * 2048 + st.wMinute * 32 + st.wSecond / 2);
  return (date << 16) | time;
}

CZipWriter::CZipWriter(const char* password) {
  if (password) {
    password_ = password;
    hasPassword_ = true;
  }
}

CZipWriter::~CZipWriter() {
  CloseInput();
  if (ownsOutput_ && output_ != INVALID_HANDLE_VALUE) CloseHandle(output_);
}

DWORD CZipWriter::Create(void* output, DWORD length, DWORD kind) {
  if (hasOutput_ || pos_ != 0 || outputError_ != 0 || closed_) return ZR_NOTINITED;
  switch (kind) {
    case ZIP_FILENAME: {
      const WCHAR* path = static_cast<const WCHAR*>(output);
      if (!path) return ZR_ARGS;
      HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return ZR_NOFILE;
      output_ = h;
      ownsOutput_ = true;
      canSeek_ = true;
      outputStart_ = 0;
      break;
    }
    case ZIP_HANDLE: {
      HANDLE h = static_cast<HANDLE>(output);
      if (!h || h == INVALID_HANDLE_VALUE) return ZR_ARGS;
      output_ = h;
      ownsOutput_ = false;
      LARGE_INTEGER zero, here;
      zero.QuadPart = 0;
      canSeek_ = SetFilePointerEx(h, zero, &here, FILE_CURRENT) != FALSE;
      outputStart_ = canSeek_ ? uint64_t(here.QuadPart) : 0;
      break;
    }
    case ZIP_MEMORY: {
      if (length == 0) return ZR_MEMSIZE;
      if (output) {
        memBase_ = static_cast<uint8_t*>(output);
      } else {
        ownedMemory_.reset(new (std::nothrow) uint8_t[length]);
        if (!ownedMemory_) return ZR_NOALLOC;
        memBase_ = ownedMemory_.get();
      }
      memSize_ = length;
      canSeek_ = true;
      outputStart_ = 0;
      break;
    }
    default:
      return ZR_ARGS;
  }
  hasOutput_ = true;
  return ZR_OK;
}

unsigned CZipWriter::Write(const void* bytes, unsigned count) {
  if (count == 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (encrypting_) {
    if (cryptBuffer_.size() < count) cryptBuffer_.resize(size_t(count) * 2);
    for (unsigned i = 0; i < count; ++i) {
      cryptBuffer_[i] = p[i] ^ ZipCryptStreamByte(keys_);
      ZipCryptUpdateKeys(keys_, p[i]);
    }
    p = cryptBuffer_.data();
  }
  if (memBase_) {
    // The position after the write must stay below the block's end.
    if (pos_ + count >= memSize_) {
      if (!outputError_) outputError_ = ZR_MEMSIZE;
      return 0;
    }
    std::memcpy(memBase_ + pos_, p, count);
    pos_ += count;
    return count;
  }
  if (output_ != INVALID_HANDLE_VALUE) {
    DWORD done = 0;
    WriteFile(output_, p, count, &done, nullptr);
    pos_ += done;
    return done;
  }
  if (!outputError_) outputError_ = ZR_NOTINITED;
  return 0;
}

bool CZipWriter::Seek(uint64_t offset) {
  if (!canSeek_) {
    if (!outputError_) outputError_ = ZR_SEEK;
    return false;
  }
  if (memBase_) {
    if (offset > memSize_) {
      if (!outputError_) outputError_ = ZR_MEMSIZE;
      return false;
    }
    pos_ = offset;
    return true;
  }
  LARGE_INTEGER to;
  to.QuadPart = LONGLONG(outputStart_ + offset);
  if (!SetFilePointerEx(output_, to, nullptr, FILE_BEGIN)) {
    if (!outputError_) outputError_ = ZR_SEEK;
    return false;
  }
  pos_ = offset;
  return true;
}

unsigned CZipWriter::WriteCompressed(const uint8_t* buf, unsigned count) { return Write(buf, count); }

void CZipWriter::ResetInput() {
  inputAttributes_ = 0;
  inputAccessTime_ = inputModTime_ = inputCreationTime_ = 0;
  inputDosTime_ = 0;
  inputSizeKnown_ = false;
  announcedSize_ = -1;
  bytesRead_ = 0;
  crc_ = 0;
  inputTooLarge_ = false;
  inputError_ = false;
  input_ = INVALID_HANDLE_VALUE;
  ownsInput_ = false;
  memInput_ = nullptr;
  memInputSize_ = memInputPos_ = 0;
  dataWritten_ = 0;
}

void CZipWriter::SetInputTimesNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  inputAccessTime_ = inputModTime_ = inputCreationTime_ = plat::FileTimeToUnixSeconds(now);
  inputDosTime_ = FileTimeToDosTime(now);
}

void CZipWriter::GetInputFileInfo(HANDLE h, DWORD attributes) {
  inputAttributes_ = attributes & kAttributeBits;
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  DWORD mode = (directory ? 0x4000 : 0x8000) | 0x0100 | (readOnly ? 0 : 0x0080);
  inputAttributes_ |= mode << 16;
  FILETIME created{}, accessed{}, written{};
  GetFileTime(h, &created, &accessed, &written);
  inputAccessTime_ = plat::FileTimeToUnixSeconds(accessed);
  inputModTime_ = plat::FileTimeToUnixSeconds(written);
  inputCreationTime_ = plat::FileTimeToUnixSeconds(created);
  inputDosTime_ = FileTimeToDosTime(written);
}

DWORD CZipWriter::OpenInputFile(const WCHAR* path) {
  if (!path) return ZR_ARGS;
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ZR_NOFILE;
  const DWORD attributes = GetFileAttributesW(path);
  LARGE_INTEGER size;
  if (attributes == INVALID_FILE_ATTRIBUTES || !GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    return ZR_NOFILE;
  }
  GetInputFileInfo(h, attributes);
  // The size is announced, so that a header that cannot be completed afterwards is already
  // right for a stored entry.
  announcedSize_ = size.QuadPart;
  inputSizeKnown_ = true;
  input_ = h;
  ownsInput_ = true;
  return ZR_OK;
}

DWORD CZipWriter::OpenInputHandle(HANDLE h, DWORD length) {
  if (!h || h == INVALID_HANDLE_VALUE) return ZR_ARGS;
  LARGE_INTEGER zero, size;
  zero.QuadPart = 0;
  if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) {
    if (!GetFileSizeEx(h, &size)) return ZR_NOFILE;
    GetInputFileInfo(h, FILE_ATTRIBUTE_ARCHIVE);
    announcedSize_ = size.QuadPart;
    inputSizeKnown_ = true;
  } else {
    // A stream without a position: nothing to examine.
    inputAttributes_ = kPlainFileAttributes;
    SetInputTimesNow();
    announcedSize_ = length != 0 ? int64_t(length) : -1;
    inputSizeKnown_ = length != 0;
  }
  input_ = h;
  ownsInput_ = false;
  return ZR_OK;
}

DWORD CZipWriter::OpenInputMemory(const void* data, DWORD length) {
  if (!data || length == 0) return ZR_ARGS;
  memInput_ = static_cast<const uint8_t*>(data);
  memInputSize_ = length;
  memInputPos_ = 0;
  inputAttributes_ = kPlainFileAttributes;
  announcedSize_ = length;
  inputSizeKnown_ = true;
  SetInputTimesNow();
  return ZR_OK;
}

DWORD CZipWriter::OpenInputFolder() {
  inputAttributes_ = kFolderAttributes;
  announcedSize_ = 0;
  inputSizeKnown_ = true;
  SetInputTimesNow();
  return ZR_OK;
}

int CZipWriter::ReadInput(uint8_t* buf, unsigned length) {
  if (inputTooLarge_ || inputError_) return 0;
  uint64_t n = 0;
  if (memInput_) {
    n = std::min<uint64_t>(length, memInputSize_ - memInputPos_);
    std::memcpy(buf, memInput_ + memInputPos_, size_t(n));
    memInputPos_ += n;
  } else if (input_ != INVALID_HANDLE_VALUE) {
    DWORD got = 0;
    if (!ReadFile(input_, buf, length, &got, nullptr)) {
      inputError_ = true;
      return 0;
    }
    n = got;
  } else {
    if (!outputError_) outputError_ = ZR_NOTINITED;
    return 0;
  }
  if (bytesRead_ + n > sizeLimit_) {
    // Beyond what a plain zip entry can hold: stop here, the entry is refused.
    inputTooLarge_ = true;
    return 0;
  }
  crc_ = ZipCrc32Update(crc_, buf, size_t(n));
  bytesRead_ += n;
  return int(n);
}

void CZipWriter::CloseInput() {
  if (ownsInput_ && input_ != INVALID_HANDLE_VALUE) CloseHandle(input_);
  input_ = INVALID_HANDLE_VALUE;
  ownsInput_ = false;
  memInput_ = nullptr;
}

bool CZipWriter::StoreInput() {
  dataWritten_ = 0;
  for (;;) {
    const int n = ReadInput(data_, sizeof data_);
    if (n <= 0) return true;
    const unsigned w = Write(data_, unsigned(n));
    dataWritten_ += w;
    if (w != unsigned(n)) return false;
  }
}

DWORD CZipWriter::Deflate(ZipHeaderRecord& record) {
  if (!compressor_) {
    compressor_.reset(new (std::nothrow) DeflateState);
    if (!compressor_) return ZR_FLATE;
  }
  dataWritten_ = compressor_->Compress(this, ZipCompressorReadCallback, ZipCompressorWriteCallback, data_,
                                       sizeof data_, &record.flags);
  return compressor_->Error() ? ZR_FLATE : ZR_OK;
}

void CZipWriter::StartEncryption() {
  keys_[0] = 0x12345678u;
  keys_[1] = 0x23456789u;
  keys_[2] = 0x34567890u;
  for (unsigned char c : password_) ZipCryptUpdateKeys(keys_, c);
  encrypting_ = true;
}

DWORD CZipWriter::RefuseEntry(uint64_t entryStart) {
  if (canSeek_ && Seek(entryStart)) {
    if (!memBase_) SetEndOfFile(output_);
  } else if (!outputError_) {
    outputError_ = ZR_WRITE;
  }
  return ZR_WRITE;
}

DWORD CZipWriter::Add(const WCHAR* name, void* source, DWORD length, DWORD kind) {
  if (outputError_) return ZR_FAILED;
  if (closed_) return ZR_ENDED;
  if (!hasOutput_) return ZR_NOTINITED;
  if (!name || !*name) return ZR_ARGS;
  if (entries_.size() >= kMaxEntries) return ZR_ARGS;

  std::wstring wideName(name);
  std::replace(wideName.begin(), wideName.end(), L'\\', L'/');
  const bool folder = kind == ZIP_FOLDER;
  const uint16_t method = (folder || HasStoredSuffix(wideName)) ? kMethodStored : kMethodDeflated;

  ResetInput();
  DWORD rc;
  switch (kind) {
    case ZIP_FILENAME: rc = OpenInputFile(static_cast<const WCHAR*>(source)); break;
    case ZIP_HANDLE: rc = OpenInputHandle(static_cast<HANDLE>(source), length); break;
    case ZIP_MEMORY: rc = OpenInputMemory(source, length); break;
    case ZIP_FOLDER: rc = OpenInputFolder(); break;
    default: rc = ZR_ARGS; break;
  }
  if (rc != ZR_OK) return rc;

  // Names go in the ANSI code page; one that the code page cannot hold goes as UTF-8, flagged so.
  std::string entryName = plat::WideToAnsi(wideName);
  const bool utf8 = plat::AnsiToWide(entryName) != wideName;
  if (utf8) entryName = plat::WideToUtf8(wideName);
  if (folder && entryName.back() != '/') entryName += '/';
  if (entryName.size() >= MAX_PATH) {
    CloseInput();
    return ZR_ARGS;
  }

  const bool encrypt = hasPassword_ && !folder;
  const uint32_t cryptSize = encrypt ? kEncryptionHeaderSize : 0;
  const bool announced = inputSizeKnown_ && announcedSize_ >= 0 && uint64_t(announcedSize_) + cryptSize <= sizeLimit_;
  const uint64_t entryStart = pos_;
  if (outputStart_ + entryStart > sizeLimit_) {
    CloseInput();
    return RefuseEntry(entryStart);
  }

  ZipHeaderRecord rec;
  rec.versionMadeBy = kVersionMadeBy;
  rec.versionNeeded = kVersionNeeded;
  rec.flags = uint16_t(kFlagDataDescriptor | (encrypt ? kFlagEncrypted : 0) | (utf8 ? kFlagUtf8 : 0));
  rec.method = method;
  rec.dosDateTime = inputDosTime_;
  rec.crc = 0;
  rec.compressedSize = (method == kMethodStored && announced) ? uint32_t(announcedSize_ + cryptSize) : 0;
  rec.uncompressedSize = announced ? uint32_t(announcedSize_) : 0;
  rec.externalAttributes = inputAttributes_;
  rec.localHeaderOffset = uint32_t(outputStart_ + entryStart);
  rec.name = entryName;
  rec.localExtra = {'U', 'T', 13, 0, 7};
  PutLe32(rec.localExtra, uint32_t(ClampToInt32(inputModTime_)));
  PutLe32(rec.localExtra, uint32_t(ClampToInt32(inputAccessTime_)));
  PutLe32(rec.localExtra, uint32_t(ClampToInt32(inputCreationTime_)));
  rec.centralExtra = {'U', 'T', 5, 0, 7};
  PutLe32(rec.centralExtra, uint32_t(ClampToInt32(inputModTime_)));
  const uint32_t headerCompressedSize = rec.compressedSize;
  const uint16_t headerFlags = rec.flags;

  if (WriteLocalHeader(rec, ZipHeaderWriteCallback_, this) != 0) {
    CloseInput();
    return ZR_WRITE;
  }
  if (outputError_) {
    CloseInput();
    return outputError_;
  }

  if (encrypt) {
    StartEncryption();
    uint8_t header[kEncryptionHeaderSize];
    uint32_t seed = GetTickCount() ^ uint32_t(uintptr_t(this));
    for (unsigned i = 0; i + 1 < kEncryptionHeaderSize; ++i) {
      seed = seed * 1103515245u + 12345u;
      header[i] = uint8_t(seed >> 16);
    }
    // The last byte lets a reader check the password: the high byte of the DOS time, since
    // the CRC is not known before the data.
    header[kEncryptionHeaderSize - 1] = uint8_t(rec.dosDateTime >> 8);
    if (Write(header, kEncryptionHeaderSize) != kEncryptionHeaderSize) {
      encrypting_ = false;
      CloseInput();
      return outputError_ ? outputError_ : ZR_WRITE;
    }
  }

  bool dataOk = true;
  if (method == kMethodDeflated)
    dataOk = Deflate(rec) == ZR_OK;
  else if (!folder)
    dataOk = StoreInput();
  encrypting_ = false;
  CloseInput();
  if (outputError_) return outputError_;
  if (inputTooLarge_ || dataWritten_ + cryptSize > sizeLimit_ || outputStart_ + pos_ > sizeLimit_)
    return RefuseEntry(entryStart);
  if (!dataOk || inputError_) return ZR_WRITE;

  rec.crc = crc_;
  rec.compressedSize = uint32_t(dataWritten_ + cryptSize);
  rec.uncompressedSize = uint32_t(bytesRead_);

  if (canSeek_ && !encrypt) {
    rec.flags &= uint16_t(~kFlagDataDescriptor);
    const uint64_t end = pos_;
    if (!Seek(entryStart)) return ZR_SEEK;
    const int shortWrite = WriteLocalHeader(rec, ZipHeaderWriteCallback_, this);
    if (!Seek(end)) return ZR_SEEK;
    if (shortWrite) return ZR_WRITE;
  } else {
    if (rec.method != method || (method == kMethodStored && rec.compressedSize != headerCompressedSize))
      return ZR_NOCHANGE;
    // The local header stays as written, so the directory must not claim the compressor's level
    // bit that it lacks.
    rec.flags = headerFlags;
    if (WriteDataDescriptor(rec, ZipHeaderWriteCallback_, this) != 0) return ZR_WRITE;
  }
  entries_.push_back(std::move(rec));
  return ZR_OK;
}

DWORD CZipWriter::WriteCentralDirectory() {
  const uint64_t dirStart = pos_;
  bool shortWrite = false;
  for (const ZipHeaderRecord& rec : entries_) {
    if (!shortWrite && WriteCentralHeader(rec, ZipHeaderWriteCallback_, this) != 0) shortWrite = true;
  }
  const size_t count = entries_.size();
  entries_.clear();
  const uint64_t dirSize = pos_ - dirStart;
  const uint64_t dirOffset = outputStart_ + dirStart;
  if (shortWrite || dirSize > sizeLimit_ || dirOffset > sizeLimit_) return ZR_WRITE;
  if (WriteEndRecord(count, uint32_t(dirSize), uint32_t(dirOffset), ZipHeaderWriteCallback_, this) != 0)
    return ZR_WRITE;
  return ZR_OK;
}

DWORD CZipWriter::Close() {
  DWORD rc = ZR_OK;
  if (!closed_) rc = WriteCentralDirectory();
  closed_ = true;
  ownedMemory_.reset();
  memBase_ = nullptr;
  if (ownsOutput_ && output_ != INVALID_HANDLE_VALUE) {
    if (!CloseHandle(output_) && rc == ZR_OK) rc = ZR_WRITE;
  }
  output_ = INVALID_HANDLE_VALUE;
  ownsOutput_ = false;
  return rc;
}

ZipHandle* CreateZipWriter(void* output, DWORD length, DWORD kind, const char* password) {
  CZipWriter* writer = new (std::nothrow) CZipWriter(password);
  if (!writer) return nullptr;
  if (writer->Create(output, length, kind) != ZR_OK) {
    delete writer;
    return nullptr;
  }
  ZipHandle* handle = new (std::nothrow) ZipHandle{ZIP_KIND_WRITER, writer};
  if (!handle) delete writer;
  return handle;
}

ZipHandle* CreateZipWriterFile(const WCHAR* path, const char* password) {
  return CreateZipWriter(const_cast<WCHAR*>(path), 0, ZIP_FILENAME, password);
}

ZipHandle* zCreateZip(const WCHAR* path, const char* password) { return CreateZipWriterFile(path, password); }

DWORD ZipWriterAddInternal(ZipHandle* handle, const WCHAR* name, void* source, DWORD length, DWORD kind) {
  if (!handle) return ZR_ARGS;
  if (handle->kind != ZIP_KIND_WRITER) return ZR_ZMODE;
  return static_cast<CZipWriter*>(handle->object)->Add(name, source, length, kind);
}

DWORD ZipWriterAdd(ZipHandle* handle, const WCHAR* name, const WCHAR* sourcePath) {
  return ZipWriterAddInternal(handle, name, const_cast<WCHAR*>(sourcePath), 0, ZIP_FILENAME);
}

DWORD zZipAdd(ZipHandle* handle, const WCHAR* name, const WCHAR* sourcePath) {
  return ZipWriterAdd(handle, name, sourcePath);
}

DWORD ZipWriterClose(ZipHandle* handle) {
  if (!handle) return ZR_ARGS;
  if (handle->kind != ZIP_KIND_WRITER) return ZR_ZMODE;
  CZipWriter* writer = static_cast<CZipWriter*>(handle->object);
  const DWORD rc = writer->Close();
  delete writer;
  delete handle;
  return rc;
}

DWORD zCloseZip(ZipHandle* handle) {
  if (IsZipReaderHandle(handle)) return CloseZipReader(handle);
  return ZipWriterClose(handle);
}
