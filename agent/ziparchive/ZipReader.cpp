#include "ZipReader.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr unsigned kDataBufferSize = 16384;
constexpr unsigned kEncryptionHeaderSize = 12;
// Names tried for the work file of an extraction before giving up.
constexpr unsigned kWorkNameTries = 100;
constexpr uLong kFlagEncrypted = 0x0001;
constexpr uLong kFlagDataDescriptor = 0x0008;
constexpr uLong kFlagUtf8 = 0x0800;
// Results of ZipSourceSeek besides 0 and the platform's error numbers.
constexpr int kSeekBadOrigin = 19;
constexpr int kSeekImpossible = 29;
constexpr DWORD kDosAttributeBits = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;

unzFile Archive(void* p) { return static_cast<unzFile>(p); }

// minizip's file functions over a ZipSource; the "file name" minizip passes is the source.
voidpf ZCALLBACK SourceOpen(voidpf, const void* filename, int) { return const_cast<void*>(filename); }
uLong ZCALLBACK SourceRead(voidpf, voidpf stream, void* buf, uLong size) {
  return uLong(ZipSourceRead(buf, 1, size, static_cast<ZipSource*>(stream)));
}
uLong ZCALLBACK SourceWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK SourceTell(voidpf, voidpf stream) { return ZipSourceTell(static_cast<ZipSource*>(stream)); }
long ZCALLBACK SourceSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  return ZipSourceSeek(static_cast<ZipSource*>(stream), int64_t(offset), origin);
}
int ZCALLBACK SourceClose(voidpf, voidpf stream) {
  ZipSourceClose(static_cast<ZipSource*>(stream));
  return 0;
}
int ZCALLBACK SourceError(voidpf, voidpf stream) { return static_cast<ZipSource*>(stream)->error ? 1 : 0; }

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return uint32_t(Le16(p)) | (uint32_t(Le16(p + 2)) << 16); }

// The times of an extended-timestamp ("UT") block of the local extra field replace those it holds.
void ApplyExtendedTimestamp(const std::vector<uint8_t>& extra, ZipEntryInfo* e) {
  size_t pos = 0;
  while (pos + 5 <= extra.size()) {
    const uint16_t id = Le16(&extra[pos]);
    const size_t size = Le16(&extra[pos + 2]);
    if (id == 0x5455) {
      const size_t end = std::min(extra.size(), pos + 4 + size);
      const uint8_t flags = extra[pos + 4];
      size_t p = pos + 5;
      FILETIME* targets[3] = {&e->modificationTime, &e->accessTime, &e->creationTime};
      for (int bit = 0; bit < 3; ++bit) {
        if ((flags & (1 << bit)) == 0) continue;
        if (p + 4 > end) break;
        *targets[bit] = plat::UnixSecondsToFileTime(int32_t(Le32(&extra[p])));
        p += 4;
      }
      return;
    }
    pos += 4 + size;
  }
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsAbsolute(const std::wstring& path) {
  return (!path.empty() && IsSeparator(path[0])) || (path.size() >= 2 && path[1] == L':');
}

// An archive without entries is a bare end record (and its comment). minizip takes an end record
// at the very first byte for "none found" and refuses it, so it is recognised here.
bool IsBareEndRecord(ZipSource* src) {
  constexpr uint64_t kEndRecordSize = 22;
  bool bare = false;
  if (ZipSourceSeek(src, 0, 2) == 0) {
    const uint64_t size = ZipSourceTell(src);
    uint8_t r[kEndRecordSize];
    if (size >= kEndRecordSize && ZipSourceSeek(src, 0, 0) == 0 &&
        ZipSourceRead(r, 1, kEndRecordSize, src) == kEndRecordSize) {
      // Disks, entry counts, directory size and offset all 0; the comment reaches the end.
      bare = Le32(r) == 0x06054B50 && std::all_of(r + 4, r + 20, [](uint8_t b) { return b == 0; }) &&
             Le16(r + 20) == size - kEndRecordSize;
    }
  }
  ZipSourceSeek(src, 0, 0);
  return bare;
}

// Byte-wise CRC step of the traditional encryption (no inversion).
uint32_t CryptCrcStep(uint32_t crc, uint8_t b) {
  for (int k = 0; k < 8; ++k) {
    const uint32_t bit = (crc ^ b) & 1;
    crc = (crc >> 1) ^ (bit ? 0xEDB88320u : 0);
    b >>= 1;
  }
  return crc;
}

// The traditional PKWARE decryption.
class ZipCryptKeys {
 public:
  explicit ZipCryptKeys(const std::string& password) {
    for (unsigned char c : password) Update(c);
  }
  void Decrypt(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t t = (keys_[2] & 0xFFFF) | 2;
      p[i] = uint8_t(p[i] ^ uint8_t((t * (t ^ 1)) >> 8));
      Update(p[i]);
    }
  }

 private:
  void Update(uint8_t c) {
    keys_[0] = CryptCrcStep(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
    keys_[2] = CryptCrcStep(keys_[2], uint8_t(keys_[1] >> 24));
  }
  uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

// Names are UTF-8 when flagged or when they read as such; otherwise in the ANSI code page.
std::wstring DecodeEntryName(const char* raw, size_t length, uLong flag) {
  bool invalid = false;
  std::wstring wide = plat::Utf8ToWide(raw, length, &invalid);
  if (invalid && (flag & kFlagUtf8) == 0) wide = plat::AnsiToWide(std::string(raw, length));
  return wide;
}

}  // namespace

ZipSource* ZipSourceOpen(void* source, DWORD length, DWORD kind, DWORD* code) {
  *code = ZR_OK;
  auto* src = new (std::nothrow) ZipSource;
  if (!src) {
    *code = ZR_NOALLOC;
    return nullptr;
  }
  switch (kind) {
    case ZIP_HANDLE:
    case ZIP_FILENAME: {
      HANDLE h = static_cast<HANDLE>(source);
      if (kind == ZIP_FILENAME) {
        h = source ? CreateFileW(static_cast<const WCHAR*>(source), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                   : INVALID_HANDLE_VALUE;
        if (h == INVALID_HANDLE_VALUE) {
          delete src;
          *code = ZR_NOFILE;
          return nullptr;
        }
        src->ownsHandle = true;
      }
      src->isHandle = true;
      src->handle = h;
      LARGE_INTEGER zero, here;
      zero.QuadPart = 0;
      src->canSeek = SetFilePointerEx(h, zero, &here, FILE_CURRENT) != FALSE;
      src->start = src->canSeek ? uint64_t(here.QuadPart) : 0;
      return src;
    }
    case ZIP_MEMORY:
      src->memBase = static_cast<const uint8_t*>(source);
      src->memSize = source ? length : 0;
      src->memPos = 0;
      src->canSeek = true;
      return src;
    default:
      delete src;
      *code = ZR_ARGS;
      return nullptr;
  }
}

uint64_t ZipSourceTell(ZipSource* src) {
  if (!src->isHandle) return src->memPos;
  return src->canSeek ? src->pos : 0;
}

int ZipSourceSeek(ZipSource* src, int64_t offset, int origin) {
  if (src->isHandle) {
    if (!src->canSeek) return kSeekImpossible;
    int64_t base;
    switch (origin) {
      case 0: base = 0; break;
      case 1: base = int64_t(src->pos); break;
      case 2: {
        if (src->end < 0) {
          LARGE_INTEGER zero, here;
          zero.QuadPart = 0;
          if (!SetFilePointerEx(src->handle, zero, &here, FILE_END)) return int(GetLastError());
          src->end = int64_t(here.QuadPart) - int64_t(src->start);
          src->filePos = uint64_t(src->end);
        }
        base = src->end;
        break;
      }
      default: return kSeekBadOrigin;
    }
    // Positions before the start of the source lie before the archive.
    if (base + offset < 0) return ERROR_NEGATIVE_SEEK;
    src->pos = uint64_t(base + offset);
    return 0;
  }
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = int64_t(src->memPos); break;
    case 2: base = int64_t(src->memSize); break;
    default: return 0;
  }
  if (base + offset < 0) return ERROR_NEGATIVE_SEEK;
  src->memPos = uint64_t(base + offset);
  return 0;
}

namespace {

// One read of the file at the source's position `at`; false when the file refuses.
bool ReadFileAt(ZipSource* src, uint64_t at, uint8_t* buffer, size_t want, size_t& got) {
  got = 0;
  if (at != src->filePos) {
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(src->start + at);
    if (!SetFilePointerEx(src->handle, to, nullptr, FILE_BEGIN)) return false;
    src->filePos = at;
  }
  DWORD done = 0;
  if (!ReadFile(src->handle, buffer, DWORD(std::min<size_t>(want, 0x7FFFFFFF)), &done, nullptr)) return false;
  got = done;
  src->filePos += done;
  return true;
}

// Reads of a seekable handle, served from the source's buffers where they can.
size_t ReadBuffered(ZipSource* src, uint8_t* out, size_t want) {
  // Most reads are header fields of a few bytes from the window the last read came from.
  ZipSource::Window& last = src->windows[src->lastWindow];
  if (src->pos >= last.start && src->pos + want <= last.start + last.length) {
    const uint8_t* from = last.data.get() + (src->pos - last.start);
    if (want == 1)
      *out = *from;
    else
      std::memcpy(out, from, want);
    src->pos += want;
    return want;
  }
  size_t got = 0;
  while (got < want) {
    ZipSource::Window* hit = nullptr;
    for (ZipSource::Window& w : src->windows) {
      if (w.data && src->pos >= w.start && src->pos < w.start + w.length) hit = &w;
    }
    if (hit) {
      src->lastWindow = int(hit - src->windows);
      const size_t at = size_t(src->pos - hit->start);
      const size_t n = std::min(want - got, hit->length - at);
      std::memcpy(out + got, hit->data.get() + at, n);
      got += n;
      src->pos += n;
      hit->used = ++src->reads;
      continue;
    }
    // The buffer served least lately takes the bytes from here on.
    ZipSource::Window* w = &src->windows[0];
    if (src->windows[1].used < w->used) w = &src->windows[1];
    if (!w->data) w->data.reset(new (std::nothrow) uint8_t[ZipSource::kReadAhead]);
    size_t n = 0;
    if (want - got >= ZipSource::kReadAhead || !w->data) {
      // Large reads go straight to the caller's memory.
      if (!ReadFileAt(src, src->pos, out + got, want - got, n)) {
        src->error = true;
        return got;
      }
      got += n;
      src->pos += n;
      if (n == 0 || !w->data) return got;
      continue;
    }
    // A read that ends where the other buffer begins walks backwards (the search for the end
    // records does): the buffer then ends where this read does, to hold the steps before it too.
    uint64_t from = src->pos;
    const uint64_t need = src->pos + (want - got);
    for (const ZipSource::Window& o : src->windows) {
      if (&o != w && o.data && o.length && from < o.start && need >= o.start)
        from = need > ZipSource::kReadAhead ? need - ZipSource::kReadAhead : 0;
    }
    w->length = 0;
    w->start = from;
    if (!ReadFileAt(src, from, w->data.get(), ZipSource::kReadAhead, n)) {
      src->error = true;
      return got;
    }
    w->length = n;
    w->used = ++src->reads;
    if (src->pos >= from + n) return got;  // the end of the file
  }
  return got;
}

}  // namespace

size_t ZipSourceRead(void* buffer, size_t size, size_t count, ZipSource* src) {
  if (size == 0) return 0;
  const size_t want = size * count;
  size_t got = 0;
  if (src->isHandle && src->canSeek) {
    got = ReadBuffered(src, static_cast<uint8_t*>(buffer), want);
  } else if (src->isHandle) {
    DWORD done = 0;
    if (!ReadFile(src->handle, buffer, DWORD(std::min<size_t>(want, 0x7FFFFFFF)), &done, nullptr)) {
      src->error = true;
      return 0;
    }
    got = done;
  } else {
    // Past the end (or with no block at all) there is nothing to point at, let alone copy.
    if (src->memPos < src->memSize) {
      got = size_t(std::min<uint64_t>(want, src->memSize - src->memPos));
      std::memcpy(buffer, src->memBase + src->memPos, got);
      src->memPos += got;
    }
  }
  return size == 1 ? got : got / size;
}

void ZipSourceClose(ZipSource* src) {
  if (!src) return;
  if (src->ownsHandle && src->handle != INVALID_HANDLE_VALUE) CloseHandle(src->handle);
  delete src;
}

FILETIME ZipDosTimeToFileTime(WORD dosDate, WORD dosTime) {
  SYSTEMTIME st{};
  st.wYear = WORD((dosDate >> 9) + 1980);
  st.wMonth = WORD((dosDate >> 5) & 15);
  st.wDay = WORD(dosDate & 31);
  st.wHour = WORD(dosTime >> 11);
  st.wMinute = WORD((dosTime >> 5) & 63);
  st.wSecond = WORD((dosTime & 31) * 2);
  FILETIME local{}, utc{};
  if (!SystemTimeToFileTime(&st, &local) || !LocalFileTimeToFileTime(&local, &utc)) return FILETIME{0, 0};
  return utc;
}

std::wstring ZipCleanEntryName(const std::wstring& name) {
  static const wchar_t* const parents[] = {L"\\..\\", L"\\../", L"/../", L"/..\\"};
  size_t p = 0;
  for (bool changed = true; changed;) {
    changed = false;
    const size_t left = name.size() - p;
    if (left >= 2 && name[p + 1] == L':') {  // drive prefix
      p += 2;
      changed = true;
    } else if (left >= 1 && IsSeparator(name[p])) {
      p += 1;
      changed = true;
    } else if (left >= 3 && name[p] == L'.' && name[p + 1] == L'.' && IsSeparator(name[p + 2])) {
      p += 2;
      changed = true;
    } else {
      for (const wchar_t* parent : parents) {
        const size_t at = name.find(parent, p);
        if (at != std::wstring::npos) {
          p = at + 4;
          changed = true;
          break;
        }
      }
    }
  }
  std::wstring rest = name.substr(p);
  // A parent reference with nothing after it leaves nothing.
  const size_t n = rest.size();
  if (rest == L".." || (n >= 3 && rest.compare(n - 2, 2, L"..") == 0 && IsSeparator(rest[n - 3]))) rest.clear();
  return rest;
}

CZipReader::CZipReader(const char* password) {
  if (password) {
    password_ = password;
    hasPassword_ = true;
  }
}

CZipReader::~CZipReader() { Close(); }

DWORD CZipReader::Open(void* source, DWORD length, DWORD kind) {
  if (archive_ || empty_ || current_ != -1) return ZR_NOTINITED;
  root_ = L"\\";
  if (kind == ZIP_HANDLE) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(static_cast<HANDLE>(source), zero, nullptr, FILE_CURRENT)) return ZR_SEEK;
  }
  DWORD code;
  ZipSource* src = ZipSourceOpen(source, length, kind, &code);
  if (!src) return code;
  if (IsBareEndRecord(src)) {
    ZipSourceClose(src);
    empty_ = true;
    entryCount_ = 0;
    libIndex_ = 0;
    cachedIndex_ = -1;
    return ZR_OK;
  }
  zlib_filefunc64_def functions;
  functions.zopen64_file = SourceOpen;
  functions.zread_file = SourceRead;
  functions.zwrite_file = SourceWrite;
  functions.ztell64_file = SourceTell;
  functions.zseek64_file = SourceSeek;
  functions.zclose_file = SourceClose;
  functions.zerror_file = SourceError;
  functions.opaque = nullptr;
  // From here minizip owns the source: it closes it when the archive is closed or refused.
  archive_ = unzOpen2_64(src, &functions);
  if (!archive_) return ZR_NOFILE;
  unz_global_info64 info;
  if (unzGetGlobalInfo64(Archive(archive_), &info) != UNZ_OK || info.number_entry > 0x7FFFFFFF) {
    unzClose(Archive(archive_));
    archive_ = nullptr;
    return ZR_NOFILE;
  }
  entryCount_ = int64_t(info.number_entry);
  libIndex_ = 0;
  cachedIndex_ = -1;
  return ZR_OK;
}

void CZipReader::CloseCurrent() {
  if (current_ != -1) {
    decryptor_.reset();
    unzCloseCurrentFile(Archive(archive_));
  }
  current_ = -1;
}

DWORD CZipReader::GoToEntry(int index) {
  if (index < libIndex_) {
    if (unzGoToFirstFile(Archive(archive_)) != UNZ_OK) return ZR_CORRUPT;
    libIndex_ = 0;
  }
  while (libIndex_ < index) {
    if (unzGoToNextFile(Archive(archive_)) != UNZ_OK) {
      libIndex_ = INT32_MAX;  // position unknown: the next move starts from the first entry
      return ZR_CORRUPT;
    }
    libIndex_++;
  }
  return ZR_OK;
}

DWORD CZipReader::GetItem(int index, ZipEntryInfo* entry) {
  if (!archive_ && !empty_) return ZR_NOTINITED;
  if (!entry || index < -1 || index >= entryCount_) return ZR_ARGS;
  CloseCurrent();
  if (index == cachedIndex_ && index != -1) {
    *entry = cached_;
    return ZR_OK;
  }
  if (index == -1) {
    *entry = ZipEntryInfo{};
    entry->index = int32_t(entryCount_);
    return ZR_OK;
  }
  DWORD rc = GoToEntry(index);
  if (rc != ZR_OK) return rc;

  unzFile zf = Archive(archive_);
  unz_file_info64 fi;
  char rawName[MAX_PATH + 1] = {0};
  if (unzGetCurrentFileInfo64(zf, &fi, rawName, sizeof rawName, nullptr, 0, nullptr, 0) != UNZ_OK) return ZR_CORRUPT;
  // A name that does not fit the record whole is refused, as the writer refuses it: cut, it
  // would name another file, or a folder.
  const size_t rawLength = strnlen(rawName, MAX_PATH);
  if (fi.size_filename >= MAX_PATH || rawLength != fi.size_filename) return ZR_ARGS;

  // The local header must agree with the directory; its extra field holds the full timestamps.
  int method = 0;
  if (unzOpenCurrentFile3(zf, &method, nullptr, 1, nullptr) != UNZ_OK) return ZR_CORRUPT;
  std::vector<uint8_t> extra;
  const int extraSize = unzGetLocalExtrafield(zf, nullptr, 0);
  if (extraSize < 0) {
    unzCloseCurrentFile(zf);
    return ZR_READ;
  }
  extra.resize(size_t(extraSize));
  if (extraSize > 0 && unzGetLocalExtrafield(zf, extra.data(), unsigned(extraSize)) != extraSize) {
    unzCloseCurrentFile(zf);
    return ZR_READ;
  }
  unzCloseCurrentFile(zf);

  ZipEntryInfo e{};
  e.index = index;
  // Fewer than MAX_PATH bytes never decode to more characters than that.
  const std::wstring clean = ZipCleanEntryName(DecodeEntryName(rawName, rawLength, fi.flag).substr(0, MAX_PATH - 1));
  std::copy(clean.begin(), clean.end(), e.name);
  e.name[clean.size()] = 0;

  const unsigned host = unsigned(fi.version >> 8) & 0xFF;
  if (host == 0 || host == 7 || host == 11 || host == 14) {
    e.attributes = DWORD(fi.external_fa) & kDosAttributeBits;
  } else {
    // A Unix mode in the high half.
    e.attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (fi.external_fa & 0x40000000u) e.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((fi.external_fa & 0x00800000u) == 0) e.attributes |= FILE_ATTRIBUTE_READONLY;
  }
  // A name ending in a separator is a folder whatever its attributes say.
  if (rawLength > 0 && (rawName[rawLength - 1] == '/' || rawName[rawLength - 1] == '\\'))
    e.attributes |= FILE_ATTRIBUTE_DIRECTORY;

  e.compressedSize = int32_t(fi.compressed_size);
  e.uncompressedSize = int32_t(fi.uncompressed_size);
  const FILETIME dos = ZipDosTimeToFileTime(WORD(fi.dosDate >> 16), WORD(fi.dosDate & 0xFFFF));
  e.accessTime = e.creationTime = e.modificationTime = dos;
  ApplyExtendedTimestamp(extra, &e);

  cached_ = e;
  cachedIndex_ = index;
  cachedFacts_.method = fi.compression_method;
  cachedFacts_.flag = fi.flag;
  cachedFacts_.crc = fi.crc;
  cachedFacts_.dosDate = fi.dosDate;
  cachedFacts_.uncompressedSize = fi.uncompressed_size;
  *entry = e;
  return ZR_OK;
}

DWORD CZipReader::GetStoredName(int index, std::wstring* name) {
  if (!archive_ && !empty_) return ZR_NOTINITED;
  if (!name || index < 0 || index >= entryCount_) return ZR_ARGS;
  CloseCurrent();
  const DWORD rc = GoToEntry(index);
  if (rc != ZR_OK) return rc;
  unz_file_info64 fi;
  char rawName[MAX_PATH + 1] = {0};
  if (unzGetCurrentFileInfo64(Archive(archive_), &fi, rawName, sizeof rawName, nullptr, 0, nullptr, 0) != UNZ_OK)
    return ZR_CORRUPT;
  const size_t rawLength = strnlen(rawName, MAX_PATH);
  if (fi.size_filename >= MAX_PATH || rawLength != fi.size_filename) return ZR_ARGS;
  *name = DecodeEntryName(rawName, rawLength, fi.flag);
  return ZR_OK;
}

namespace {
// Makes folder `levels[i]`; when its parent is missing, the levels above it first. A folder that is
// there already ends the climb.
void MakeLevel(const std::vector<std::wstring>& levels, size_t i, std::set<std::wstring>* made) {
  bool ok = CreateDirectoryW(levels[i].c_str(), nullptr) != FALSE;
  if (!ok && GetLastError() == ERROR_PATH_NOT_FOUND && i > 0) {
    MakeLevel(levels, i - 1, made);
    ok = CreateDirectoryW(levels[i].c_str(), nullptr) != FALSE;
  }
  if (ok && made) made->insert(levels[i]);
}

// A path as names are compared (without regard to case), for the set of this reader's entries.
std::wstring FoldedPath(std::wstring path) {
  for (wchar_t& c : path) c = plat::FoldCase(c);
  return path;
}

// A folder path without trailing separators, and the folder holding it ("" when none).
std::wstring TrimSeparators(std::wstring path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  return path;
}
std::wstring ParentFolder(const std::wstring& folder) {
  const size_t k = folder.find_last_of(L"/\\");
  return k == std::wstring::npos || k == 0 ? std::wstring() : TrimSeparators(folder.substr(0, k));
}
}  // namespace

void CZipReader::EnsureDirectory(const std::wstring& root, const std::wstring& path, std::set<std::wstring>* made) {
  // Each level is made from the deepest up: a folder missing only its last level, the usual case,
  // costs one creation, and one already there one failed creation.
  std::vector<std::wstring> levels;
  if (!root.empty()) levels.push_back(root);
  size_t end = path.size();
  while (end > 1 && IsSeparator(path[end - 1])) --end;
  for (size_t i = 1; i < end; ++i) {
    if (IsSeparator(path[i]) && !IsSeparator(path[i - 1])) levels.push_back(root + path.substr(0, i));
  }
  if (end > 0) levels.push_back(root + path.substr(0, end));
  if (!levels.empty()) MakeLevel(levels, levels.size() - 1, made);
}

struct CZipReader::Decryptor {
  explicit Decryptor(const std::string& password) : keys(password) {}
  ~Decryptor() {
    if (inflating) inflateEnd(&z);
  }
  ZipCryptKeys keys;
  bool deflated = false;
  bool inflating = false;
  bool streamEnded = false;
  z_stream z{};
  uint64_t remaining = 0;  // decompressed bytes still to come
  uint32_t crc = 0;
  uint32_t expectedCrc = 0;
  uint8_t in[kDataBufferSize];
};

DWORD CZipReader::OpenCurrent() {
  unzFile zf = Archive(archive_);
  decryptor_.reset();
  EntryFacts fi;
  if (cachedIndex_ != -1 && cachedIndex_ == libIndex_) {
    fi = cachedFacts_;
  } else {
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return ZR_CORRUPT;
    fi.method = info.compression_method;
    fi.flag = info.flag;
    fi.crc = info.crc;
    fi.dosDate = info.dosDate;
    fi.uncompressedSize = info.uncompressed_size;
  }
  // minizip hands out other methods' data raw: refuse them before a byte reaches the caller.
  if (fi.method != 0 && fi.method != Z_DEFLATED) return ZR_FLATE;
  if ((fi.flag & kFlagEncrypted) == 0) {
    const int rc = unzOpenCurrentFile(zf);
    if (rc == UNZ_BADZIPFILE) return ZR_CORRUPT;
    return rc == UNZ_OK ? ZR_OK : ZR_FLATE;
  }
  if (!hasPassword_) return ZR_PASSWORD;
  // The library hands over the raw bytes; they are decrypted and inflated here.
  int method = 0;
  if (unzOpenCurrentFile3(zf, &method, nullptr, 1, nullptr) != UNZ_OK) return ZR_CORRUPT;
  std::unique_ptr<Decryptor> d(new (std::nothrow) Decryptor(password_));
  uint8_t header[kEncryptionHeaderSize];
  if (!d || unzReadCurrentFile(zf, header, kEncryptionHeaderSize) != int(kEncryptionHeaderSize)) {
    unzCloseCurrentFile(zf);
    return ZR_FLATE;
  }
  // The header's last byte is the CRC's high byte, or the time's when the CRC followed the data.
  d->keys.Decrypt(header, kEncryptionHeaderSize);
  const uint8_t expected = (fi.flag & kFlagDataDescriptor) ? uint8_t(fi.dosDate >> 8) : uint8_t(fi.crc >> 24);
  if (header[kEncryptionHeaderSize - 1] != expected) {
    unzCloseCurrentFile(zf);
    return ZR_PASSWORD;
  }
  d->deflated = method == Z_DEFLATED;
  if (d->deflated) {
    if (inflateInit2(&d->z, -MAX_WBITS) != Z_OK) {
      unzCloseCurrentFile(zf);
      return ZR_FLATE;
    }
    d->inflating = true;
  }
  d->remaining = fi.uncompressedSize;
  d->expectedCrc = uint32_t(fi.crc);
  decryptor_ = std::move(d);
  return ZR_OK;
}

int CZipReader::ReadCurrent(void* buf, unsigned len) {
  unzFile zf = Archive(archive_);
  if (!decryptor_) return unzReadCurrentFile(zf, buf, len);
  Decryptor& d = *decryptor_;
  len = unsigned(std::min<uint64_t>(len, d.remaining));
  if (len == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buf);
  unsigned produced = 0;
  if (!d.deflated) {
    const int n = unzReadCurrentFile(zf, out, len);
    if (n <= 0) return n;
    d.keys.Decrypt(out, size_t(n));
    produced = unsigned(n);
  } else {
    d.z.next_out = out;
    d.z.avail_out = len;
    // Inflate can still hold output (the rest of a match) after the last input is taken, so it
    // runs once more when the input is used up; only a call without progress ends the read.
    bool inputEnded = false;
    while (d.z.avail_out > 0 && !d.streamEnded) {
      if (d.z.avail_in == 0 && !inputEnded) {
        const int n = unzReadCurrentFile(zf, d.in, sizeof d.in);
        if (n < 0) return n;
        if (n == 0) {
          inputEnded = true;
        } else {
          d.keys.Decrypt(d.in, size_t(n));
          d.z.next_in = d.in;
          d.z.avail_in = unsigned(n);
        }
      }
      const int rc = inflate(&d.z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END)
        d.streamEnded = true;
      else if (rc == Z_BUF_ERROR && inputEnded)
        break;
      else if (rc != Z_OK)
        return Z_DATA_ERROR;
    }
    produced = len - d.z.avail_out;
  }
  d.crc = uint32_t(crc32(d.crc, out, produced));
  d.remaining -= produced;
  return int(produced);
}

bool CZipReader::CurrentAtEnd() {
  if (decryptor_) return decryptor_->remaining == 0;
  return unzeof(Archive(archive_)) == 1;
}

bool CZipReader::CloseCurrentChecked() {
  bool ok;
  if (decryptor_) {
    ok = decryptor_->remaining != 0 || decryptor_->crc == decryptor_->expectedCrc;
    decryptor_.reset();
    unzCloseCurrentFile(Archive(archive_));
  } else {
    ok = unzCloseCurrentFile(Archive(archive_)) == UNZ_OK;
  }
  return ok;
}

DWORD CZipReader::ExtractToHandle(HANDLE h, const ZipEntryInfo& entry) {
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) uint8_t[kDataBufferSize]);
    if (!buffer_) return ZR_NOALLOC;
  }
  DWORD rc = OpenCurrent();
  if (rc != ZR_OK) return rc;
  for (;;) {
    const int n = ReadCurrent(buffer_.get(), kDataBufferSize);
    if (n < 0) {
      rc = ZR_FLATE;
      break;
    }
    if (n > 0) {
      DWORD done = 0;
      if (!WriteFile(h, buffer_.get(), DWORD(n), &done, nullptr) || done != DWORD(n)) {
        rc = ZR_WRITE;
        break;
      }
    }
    if (CurrentAtEnd()) {
      // All bytes are out: the CRC tells whether they are the right ones.
      if (!CloseCurrentChecked()) return ZR_FLATE;
      const FILETIME* c = plat::FileTimeToInt64(entry.creationTime) ? &entry.creationTime : nullptr;
      const FILETIME* a = plat::FileTimeToInt64(entry.accessTime) ? &entry.accessTime : nullptr;
      const FILETIME* m = plat::FileTimeToInt64(entry.modificationTime) ? &entry.modificationTime : nullptr;
      SetFileTime(h, c, a, m);
      return ZR_OK;
    }
    if (n == 0) {
      rc = ZR_FLATE;  // the data ended before the entry's size was reached
      break;
    }
  }
  decryptor_.reset();
  unzCloseCurrentFile(Archive(archive_));
  return rc;
}

DWORD CZipReader::UnzipItem(int index, void* target, DWORD length, DWORD kind) {
  if (!archive_ && !empty_) return ZR_NOTINITED;
  if (kind == ZIP_HANDLE || kind == ZIP_FILENAME) {
    CloseCurrent();
    if (index < 0 || index >= entryCount_ || !target) return ZR_ARGS;
    DWORD rc = GoToEntry(index);
    if (rc != ZR_OK) return rc;
    ZipEntryInfo entry;
    rc = GetItem(index, &entry);
    if (rc != ZR_OK) return rc;

    if (kind == ZIP_HANDLE) {
      if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) return ZR_OK;
      return ExtractToHandle(static_cast<HANDLE>(target), entry);
    }
    const std::wstring path(static_cast<const WCHAR*>(target));
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (IsAbsolute(path))
        EnsureDirectory(L"", path, &madeFolders_);
      else
        EnsureDirectory(root_, path, &madeFolders_);
      return ZR_OK;
    }
    size_t sep = path.find_last_of(L"/\\");
    const std::wstring folder = sep == std::wstring::npos ? L"" : path.substr(0, sep + 1);
    const std::wstring name = sep == std::wstring::npos ? path : path.substr(sep + 1);
    if (name.empty()) return ZR_NOFILE;
    const bool absolute = IsAbsolute(folder);
    const std::wstring dir = absolute ? folder : root_ + folder;
    const std::wstring full = dir + name;
    const DWORD attributes = entry.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    // A target that is not there yet is written in place: there is nothing to keep. One that
    // exists gets the data in a work file beside it, which replaces it only once the CRC passed,
    // so that a damaged entry leaves it as it was. The file stays writable until then, so that a
    // failure can remove it.
    DWORD workAttributes = attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
    if (workAttributes == 0) workAttributes = FILE_ATTRIBUTE_NORMAL;
    auto createNew = [workAttributes](const std::wstring& p) {
      return CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, workAttributes, nullptr);
    };
    auto existed = [] { return GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS; };
    std::wstring work = full;
    // Archives hold many files per folder: the folders are made when the file cannot be made
    // without them, not asked for before every file. Only a folder inside one this reader made
    // is new for certain, and is made before its first file.
    const std::wstring here = TrimSeparators(dir);
    if (!folder.empty() && !madeFolders_.count(here) && madeFolders_.count(ParentFolder(here)))
      EnsureDirectory(absolute ? L"" : root_, folder, &madeFolders_);
    HANDLE h = createNew(full);
    if (h == INVALID_HANDLE_VALUE && !existed()) {
      EnsureDirectory(absolute ? L"" : root_, folder, &madeFolders_);
      h = createNew(full);
    }
    if (h == INVALID_HANDLE_VALUE && existed()) {
      for (unsigned n = 0; n < kWorkNameTries; ++n) {
        work = dir + plat::FormatW(L"~zip%u.tmp", n);
        h = createNew(work);
        if (h != INVALID_HANDLE_VALUE || !existed()) break;
        // A work file that an extraction cut short left behind is taken over, or such leftovers
        // would use up the names for good. One a running extraction writes is open without
        // delete sharing and stays; so does an entry of this archive that bears such a name.
        if (!ownWorkNamed_.count(FoldedPath(work)) && DeleteFileW(work.c_str())) {
          h = createNew(work);
          if (h != INVALID_HANDLE_VALUE) break;
        }
      }
    }
    if (h == INVALID_HANDLE_VALUE) return ZR_NOFILE;
    rc = ExtractToHandle(h, entry);
    if (!CloseHandle(h) && rc == ZR_OK) rc = ZR_WRITE;
    if (rc == ZR_OK && work != full && !MoveFileExW(work.c_str(), full.c_str(), MOVEFILE_REPLACE_EXISTING))
      rc = ZR_NOFILE;
    if (rc != ZR_OK) {
      DeleteFileW(work.c_str());
      return rc;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(full.c_str(), attributes);
    if (plat::EqualIgnoringCase(name.substr(0, 4), L"~zip")) ownWorkNamed_.insert(FoldedPath(full));
    return ZR_OK;
  }
  if (kind != ZIP_MEMORY) return ZR_ARGS;

  // Memory: the entry stays open between calls so that it can be read in pieces.
  if (!target || length == 0) return ZR_ARGS;
  if (index != current_) {
    CloseCurrent();
    if (index < 0 || index >= entryCount_) return ZR_ARGS;
    DWORD rc = GoToEntry(index);
    if (rc != ZR_OK) return rc;
    rc = OpenCurrent();
    if (rc != ZR_OK) return rc;
    current_ = index;
  }
  const int n = ReadCurrent(target, unsigned(std::min<DWORD>(length, 0x7FFFFFFF)));
  if (n > 0 && !CurrentAtEnd()) return ZR_MORE;
  const bool atEnd = n >= 0 && CurrentAtEnd();
  current_ = -1;
  const bool checked = CloseCurrentChecked();
  return atEnd && checked ? ZR_OK : ZR_FLATE;
}

DWORD CZipReader::Close() {
  if (archive_) {
    CloseCurrent();
    unzClose(Archive(archive_));
    archive_ = nullptr;
  }
  empty_ = false;
  current_ = -1;
  cachedIndex_ = -1;
  madeFolders_.clear();
  return ZR_OK;
}

ZipHandle* OpenZipInternal(void* source, DWORD length, DWORD kind, const char* password) {
  CZipReader* reader = new (std::nothrow) CZipReader(password);
  if (!reader) return nullptr;
  if (reader->Open(source, length, kind) != ZR_OK) {
    delete reader;
    return nullptr;
  }
  ZipHandle* handle = new (std::nothrow) ZipHandle{ZIP_KIND_READER, reader};
  if (!handle) delete reader;
  return handle;
}

ZipHandle* OpenZip(const WCHAR* path, const char* password) {
  return OpenZipInternal(const_cast<WCHAR*>(path), 0, ZIP_FILENAME, password);
}

DWORD GetZipItem(ZipHandle* handle, int index, ZipEntryInfo* entry) {
  if (entry) {
    entry->index = 0;
    entry->name[0] = 0;
    entry->uncompressedSize = 0;
  }
  if (!handle) return ZR_ARGS;
  if (handle->kind != ZIP_KIND_READER) return ZR_ZMODE;
  return static_cast<CZipReader*>(handle->object)->GetItem(index, entry);
}

DWORD UnzipItemInternal(ZipHandle* handle, int index, void* target, DWORD length, DWORD kind) {
  if (!handle) return ZR_ARGS;
  if (handle->kind != ZIP_KIND_READER) return ZR_ZMODE;
  return static_cast<CZipReader*>(handle->object)->UnzipItem(index, target, length, kind);
}

DWORD UnzipItem(ZipHandle* handle, int index, const WCHAR* path) {
  return UnzipItemInternal(handle, index, const_cast<WCHAR*>(path), 0, ZIP_FILENAME);
}

DWORD CloseZipReader(ZipHandle* handle) {
  if (!handle) return ZR_ARGS;
  if (handle->kind != ZIP_KIND_READER) return ZR_ZMODE;
  CZipReader* reader = static_cast<CZipReader*>(handle->object);
  const DWORD rc = reader->Close();
  delete reader;
  delete handle;
  return rc;
}

BOOL IsZipReaderHandle(ZipHandle* handle) { return handle && handle->kind == ZIP_KIND_READER; }

DWORD GetZipItemStoredName(ZipHandle* handle, int index, std::wstring* name) {
  if (!handle) return ZR_ARGS;
  if (handle->kind != ZIP_KIND_READER) return ZR_ZMODE;
  return static_cast<CZipReader*>(handle->object)->GetStoredName(index, name);
}
