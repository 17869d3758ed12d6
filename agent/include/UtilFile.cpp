// CRC-32, file and path helpers, and the ini reader.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <new>
#include <string>

#include "AgentLogger.h"
#include "Util.h"
#include "UtilDetail.h"

namespace {

// Used when crc32_update meets a calculator whose table is not built yet, so a caller that never
// calls crc32_make_table gets the zip CRC-32.
constexpr uint32_t kZipPolynomial = 0xEDB88320u;

// Closes a run-time stream on every way out.
struct StreamCloser {
  // May be null; the destructor then does nothing, so the closer can be set up before the open is
  // checked.
  FILE* f;
  ~StreamCloser() {
    if (f) std::fclose(f);
  }
};

// The run-time error number goes through plat::ErrnoToWin32, so run-time failures are logged with
// the same system texts as Win32 ones.
std::wstring ErrnoText(int err) {
  std::wstring text;
  GetLastErrorText(plat::ErrnoToWin32(err), text);
  return text;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsBlankA(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only ASCII letters are lowered; other bytes of the ANSI code page pass unchanged.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// An all-blank or empty text gives an empty result.
std::string TrimmedA(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlankA(s[b])) ++b;
  while (e > b && IsBlankA(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Copies at most size - 1 characters and a terminator; nothing for a size below 1.
void CopyCut(wchar_t* out, int size, const wchar_t* text) {
  if (!out || size < 1) return;
  size_t n = text ? std::wcslen(text) : 0;
  // size is at least 1 here, so size - 1 cannot wrap.
  if (n > size_t(size - 1)) n = size_t(size - 1);
  if (n) std::wmemcpy(out, text, n);
  out[n] = L'\0';
}

// One line without its line feed; false at the end of the file.
bool ReadLine(FILE* f, std::string& line) {
  line.clear();
  int ch;
  while ((ch = std::fgetc(f)) != EOF && ch != '\n') line += char(ch);
  // A last line without a line feed is still returned, but the empty rest after a final line feed
  // is not: "a\nb" gives "a" and "b", while "a\n" gives only "a". A '\r' stays in the line; the
  // ini reader trims it later.
  return ch != EOF || !line.empty();
}

bool CreateOneFolder(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  // A folder that already exists counts as created, which lets CreateDirectoryTree walk over
  // existing parents.
  return GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

// ---- CRC-32 -------------------------------------------------------------------------------

crc32_ctx* crc32_create() {
  // calloc leaves polynomial at 0, so the first crc32_update builds the table.
  auto* crc = static_cast<crc32_ctx*>(std::calloc(1, sizeof(crc32_ctx)));
  if (!crc) return nullptr;
  crc->table = static_cast<uint32_t*>(std::calloc(256, sizeof(uint32_t)));
  if (!crc->table) {
    std::free(crc);
    return nullptr;
  }
  return crc;
}

void crc32_destroy(crc32_ctx* crc) {
  if (!crc) return;
  std::free(crc->table);
  std::free(crc);
}

int crc32_make_table(crc32_ctx* crc, uint32_t polynomial) {
  if (!crc || !crc->table) return 0;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    // Eight shifts, each xoring the polynomial in when the low bit falls out. For i = 128, seven
    // shifts give 1 and the eighth gives exactly the polynomial, so table[128] = 0xEDB88320.
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ polynomial : r >> 1;
    crc->table[i] = r;
  }
  // A polynomial of 0 would keep the calculator looking unbuilt, and the next update would rebuild
  // the table with the zip polynomial.
  crc->polynomial = polynomial;
  return 1;
}

uint32_t crc32_update(crc32_ctx* crc, const void* data, size_t length, uint32_t start) {
  if (!crc || !crc->table) return 0;
  if (crc->polynomial == 0) crc32_make_table(crc, kZipPolynomial);
  // Null data returns `start` too, but only after the table has been built.
  if (length == 0 || !data) return start;
  const auto* p = static_cast<const unsigned char*>(data);
  // Complementing `start` restores the register that the previous call complemented, which is what
  // makes chaining work; a start of 0 gives the all-ones preset.
  uint32_t r = ~start;
  for (size_t i = 0; i < length; ++i) r = crc->table[(p[i] ^ r) & 0xFFu] ^ (r >> 8);
  return ~r;
}

// ---- files and paths ----------------------------------------------------------------------

std::wstring GetModulePath(std::wstring& out) {
  wchar_t buf[MAX_PATH];
  // When the path does not fit, the call returns MAX_PATH, so n == MAX_PATH also means a cut path.
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  // A cut path would name another file.
  if (n == 0 || n >= MAX_PATH)
    out.clear();
  else
    out.assign(buf, n);
  return out;
}

namespace util_detail {

bool StreamCrc32(FILE* f, crc32_ctx* crc, uint32_t& value) {
  value = 0;
  unsigned char block[4096];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) value = crc32_update(crc, block, n, value);
  // A read that failed part-way would give the checksum of only the bytes before it.
  if (std::ferror(f)) {
    value = 0;
    return false;
  }
  return true;
}

}  // namespace util_detail

void GetFileCRC32(const wchar_t* path, wchar_t* out, size_t outSize) {
  if (!out || outSize == 0) return;
  uint32_t value = 0;
  // With no path or no stream, `value` stays 0 and the text is "00000000"; the same happens,
  // without a log line, when the calculator cannot be created.
  FILE* f = path ? _wfopen(path, L"rb") : nullptr;
  StreamCloser closer{f};
  crc32_ctx* crc = f ? crc32_create() : nullptr;
  if (crc) {
    if (!util_detail::StreamCrc32(f, crc, value)) {
      // errno is copied before anything else runs that could change it.
      const int err = errno;
      AGENT_LOG(L"EROR", L"GetFileCRC32", L"[GetFileCRC32] READ FAIL [%s] [%s]", path, ErrnoText(err).c_str());
    }
    crc32_destroy(crc);
  }
  wchar_t text[16];
  _snwprintf(text, 16, L"%08X", value);
  // Capped at the size of `text`; the default outSize of 9 takes the 8 digits and a terminator.
  CopyCut(out, int(outSize < 16 ? outSize : 16), text);
}

std::wstring GetPathDirectory(std::wstring& out, const std::wstring& path) {
  size_t pos = path.rfind(L'/');
  // '/' wins over '\': "a\b/c" splits into "a\b/" and "c", while "a/b\c" splits into "a/" and
  // "b\c".
  if (pos == std::wstring::npos) pos = path.rfind(L'\\');
  out = pos == std::wstring::npos ? std::wstring() : path.substr(0, pos + 1);
  return out;
}

std::wstring GetPathFileName(std::wstring& out, const std::wstring& path) {
  size_t pos = path.rfind(L'/');
  if (pos == std::wstring::npos) pos = path.rfind(L'\\');
  out = pos == std::wstring::npos ? path : path.substr(pos + 1);
  return out;
}

std::wstring& CutAtLastChar(std::wstring& text, wchar_t c) {
  size_t pos = text.rfind(c);
  // The character itself is dropped too: "a/b/c" cut at '/' gives "a/b".
  if (pos != std::wstring::npos) text.resize(pos);
  return text;
}

wchar_t* CutAtLastChar(wchar_t* text, wchar_t c) {
  if (!text || !*text) return text;
  if (wchar_t* p = std::wcsrchr(text, c)) *p = L'\0';
  return text;
}

int CreateDirectoryTree(const wchar_t* path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring p(path);
  // Both separators: host-given folders arrive with either, and the file system takes both.
  for (size_t i = 1; i < p.size(); ++i) {
    if (IsSeparator(p[i]) && !CreateOneFolder(p.substr(0, i))) return 0;
  }
  return CreateOneFolder(p) ? 1 : 0;
}

int GetDirORFile(const wchar_t* path) {
  const DWORD attrs = GetFileAttributesW(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    std::wstring text;
    GetErrorMessage(err, text);
    AGENT_LOG(L"INFO", L"GetDirORFile", L"[GetDirORFile] INVALID_FILE_ATTRIBUTES dwFileAttr [%s] (0x%08X) (%d)[%s]",
              path, attrs, int(err), text.c_str());
    return 0;
  }
  // The folder bit is tested first, so a folder is never reported as a file.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return 1;
  if (attrs & 0x71A7u) return 2;
  return 0;
}

ULONGLONG GetFileSize(const wchar_t* path) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    std::wstring text;
    GetLastErrorText(err, text);
    AGENT_LOG(L"INFO", L"GetFileSize", L"[GetFileSize] failed to open [%s] (%d)[%s]", path, int(err), text.c_str());
    return 0;
  }
  LARGE_INTEGER size;
  size.QuadPart = 0;
  // An empty file also gives 0, so a 0 alone does not tell failure from an empty file.
  if (!GetFileSizeEx(h, &size)) {
    const DWORD err = GetLastError();
    std::wstring text;
    GetLastErrorText(err, text);
    AGENT_LOG(L"EROR", L"GetFileSize", L"failed to get file size [%s] (%d)[%s]", path, int(err), text.c_str());
    CloseHandle(h);
    return 0;
  }
  CloseHandle(h);
  return ULONGLONG(size.QuadPart);
}

bool ReadWholeFile(const wchar_t* path, size_t limit, std::string& bytes) {
  bytes.clear();
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  char chunk[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    // The check comes before the append, so `bytes` never grows past `limit`. With a limit of
    // 20000 and a file of 20001 bytes, the second read of 3617 bytes fails the check and 16384
    // bytes remain.
    if (bytes.size() + got > limit) {
      ok = false;
      break;
    }
    bytes.append(chunk, got);
  }
  CloseHandle(h);
  return ok;
}

int GetBinaryFromFile(const wchar_t* path, void* buffer, LONG offset, LONG count) {
  if (count <= 0) {
    AGENT_LOG(L"EROR", L"GetBinaryFromFile", L"[GetBinaryFromFile] lfileReadSize is zero(%d)", int(count));
    return 0;
  }
  try {
    FILE* f = (path && buffer) ? _wfopen(path, L"rb") : nullptr;
    if (!f) {
      // EINVAL stands in for a missing path or buffer, so the log line still gets an error text.
      const int err = (path && buffer) ? errno : EINVAL;
      AGENT_LOG(L"EROR", L"GetBinaryFromFile", L"[GetBinaryFromFile] OPEN FAIL [%s] [%s]", path,
                ErrnoText(err).c_str());
      return -1;
    }
    StreamCloser closer{f};
    if (std::fseek(f, long(offset), SEEK_SET) != 0) {
      AGENT_LOG(L"EROR", L"GetBinaryFromFile", L"[GetBinaryFromFile] SEEK FAIL [%s] [%s]", path,
                ErrnoText(errno).c_str());
      return -1;
    }
    // A short read at the end of the file is not an error: fewer bytes are returned, and 0 when
    // the offset lies past the end.
    const size_t n = std::fread(buffer, 1, size_t(count), f);
    if (std::ferror(f)) {
      AGENT_LOG(L"EROR", L"GetBinaryFromFile", L"[GetBinaryFromFile] READ FAIL [%s] [%s]", path,
                ErrnoText(errno).c_str());
      return -1;
    }
    return int(n);
  } catch (const std::exception& e) {
    const std::wstring what = plat::AnsiToWide(e.what());
    AGENT_LOG(L"EROR", L"GetBinaryFromFile", L"[GetBinaryFromFile] Exception [%.*s]", 255, what.c_str());
    return -1;
  }
}

int GetFileLastWriteTime(const wchar_t* path, char* localText, char* utcText) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(path, &fd);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    std::wstring text;
    GetLastErrorText(err, text);
    AGENT_LOG(L"EROR", L"GetFileLastWriteTime", L"[GetFileLastWriteTime] FindFirstFile error [%s](%d)[%s]", path,
              int(err), text.c_str());
    return 0;
  }
  // Only the first match is used; the search is closed before formatting.
  FindClose(h);
  FormatFileTimeUtcLocal(&fd.ftLastWriteTime, localText, utcText);
  return 1;
}

BOOL DeleteFileVG(const wchar_t* path) {
  if (!path || !*path) {
    AGENT_LOG(L"EROR", L"DeleteFileVG", L"[DeleteFileVG] fail to DeleteFile 1 [%s]", path ? path : L"");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Cleared so that, on failure, the last error is DeleteFileW's own.
  SetLastError(0);
  return DeleteFileW(path);
}

char MoveFileVG(const wchar_t* source, const wchar_t* target, const wchar_t* targetFolder) {
  // The folder's result is ignored; a failure shows up as a failed move and copy.
  if (targetFolder && *targetFolder) CreateDirectoryTree(targetFolder);
  if (source && target && MoveFileW(source, target)) return '1';
  // FALSE lets the copy overwrite an existing target.
  if (!source || !target || !CopyFileW(source, target, FALSE)) {
    const DWORD err = (source && target) ? GetLastError() : DWORD(ERROR_INVALID_PARAMETER);
    std::wstring text;
    GetLastErrorText(err, text);
    AGENT_LOG(L"EROR", L"MoveFileVG", L"failed to CopyFile [%s][%s] (%d)[%s]", source, target, int(err),
              text.c_str());
    return 'D';
  }
  // The delete's result is ignored: once the copy is made, '1' is returned even if the source
  // remains.
  DeleteFileVG(source);
  return '1';
}

// ---- ini ----------------------------------------------------------------------------------

int ReadIniValue(const wchar_t* section, const wchar_t* key, const wchar_t* def, wchar_t* out, int size,
                 const wchar_t* iniPath) {
  if (!iniPath) return 0;
  FILE* f = _wfopen(iniPath, L"r");
  if (!f) return 0;
  StreamCloser closer{f};

  // The section name is found anywhere in a line, so "  [NET] ; note" opens section "net"; that
  // line itself is never read as a key.
  const std::string sectionPattern = LowerAscii("[" + plat::WideToAnsi(section ? section : L"") + "]");
  const std::string keyName = LowerAscii(TrimmedA(plat::WideToAnsi(key ? key : L"")));

  bool inSection = false;
  std::string line;
  while (ReadLine(f, line)) {
    // The whole line is lowered, which is why values come back in lower case.
    line = LowerAscii(line);
    // Only a ';' in the first column marks a comment line.
    if (!line.empty() && line[0] == ';') continue;
    if (!inSection) {
      inSection = line.find(sectionPattern) != std::string::npos;
      continue;
    }
    // A '[' in the first column starts the next section, and the default is returned.
    if (!line.empty() && line[0] == '[') break;
    const size_t eq = line.find('=');
    // The whole name before '=' must be the key: "IP" is not found in "SVR_IP=...".
    if (eq == std::string::npos || TrimmedA(line.substr(0, eq)) != keyName) continue;
    // Everything after the first '=' is the value, so "a=b=c" gives "b=c".
    std::wstring value = plat::AnsiToWide(line.substr(eq + 1));
    TrimCString(value);
    CopyCut(out, size, value.c_str());
    // Trimmed again because the cut may leave a trailing blank: "a bc" with size 3 becomes "a "
    // and then "a".
    if (out && size > 0) TrimW(out);
    return 1;
  }
  // A missing default writes an empty text.
  CopyCut(out, size, def);
  return 0;
}
