// File transfers on the remote-command and journal-pull links: the upload jobs (files collected
// into a zip, a screenshot, the setup JSON) with the block transfer that every upload uses, the
// journal pull's included, and the download jobs (an update file, a setup archive).
//
// Everything here runs on the socket thread of the link that received the job. Data from the
// host is read within the frame: lengths the host states are checked against what arrived, and
// file names it chooses must be bare names, so nothing lands outside the root folder.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AgentLogger.h"
#include "AgentState.h"
#include "Screenshot.h"
#include "UnzipAll.h"
#include "UpdatePackages.h"
#include "ZipArchive.h"
#include "ZipReader.h"
#include "hostlink/AgentProc.h"
#include "win/path.h"
#include "win/text.h"

namespace {

constexpr int kJobTextMax = 127;        // characters of a job's data text
constexpr int kResumeDataMax = 1024;    // bytes of the host's resume data
constexpr int kResumeKeyMax = 20;
constexpr int kResumeOffsetMax = 20;
constexpr int kCrcTextLen = 8;
constexpr DWORD kTurnPauseMs = 10;      // each block step lets window messages through first
constexpr DWORD kZipRetryMs = 100;
constexpr int kZipAttempts = 3;
constexpr int kCrcPiece = 4096;
constexpr int kShotNameMax = 259;
constexpr int kDownloadSizeLen = 10;
constexpr int kDownloadNameAt = 298;
constexpr int kDownloadNameLen = 32;
constexpr int kDownloadAltNameAt = 340;
constexpr int kUpdateFormat = 5;
constexpr int kMailboxUpdate = 3;
constexpr int kCollectRecursive = 4;
const wchar_t kSetupJsonName[] = L"readsetup.json";

// Text of at most `max` bytes, ending at the first zero byte.
std::string BoundedText(const char* p, int len, int max) {
  if (!p || len <= 0) return std::string();
  const size_t limit = size_t(len < max ? len : max);
  return std::string(p, strnlen(p, limit));
}

// The '|'-separated fields of a text; empty fields are kept.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  std::vector<std::string> out;
  int pos = 0;
  while (const char* tok = GetNextToken(buf.data(), "|", nullptr, &pos)) out.push_back(tok);
  return out;
}

std::string Trimmed(std::string s) {
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  return TrimA(buf.data());
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A name the host may give a file: one component, no drive, no parent, nothing Windows forbids.
bool IsBareName(const std::wstring& name) {
  if (name.empty() || name.size() >= MAX_PATH) return false;
  if (name.find_first_not_of(L'.') == std::wstring::npos) return false;  // ".", "..", ...
  for (wchar_t c : name) {
    if (c < 0x20 || wcschr(L"\\/:*?\"<>|", c)) return false;
  }
  return true;
}

// The last component of a path (after its last separator of either kind).
std::wstring LastComponent(const std::wstring& path) {
  const size_t at = path.find_last_of(L"\\/");
  return at == std::wstring::npos ? path : path.substr(at + 1);
}

bool EndsWithSeparator(const std::wstring& s) { return !s.empty() && IsSeparator(s.back()); }

std::string CrcText(const wchar_t* path) {
  wchar_t crc[kCrcTextLen + 1] = {0};
  GetFileCRC32(path, crc, sizeof crc / sizeof crc[0]);
  return plat::WideToAnsi(crc);
}

bool FileExists(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Reads up to `count` bytes from byte `offset` into `buffer`. The bytes read, or -1 when the file
// cannot be opened, positioned or read.
int64_t ReadFileAt(const std::wstring& path, int64_t offset, void* buffer, int64_t count) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER to;
  to.QuadPart = offset;
  int64_t got = 0;
  bool ok = SetFilePointerEx(f, to, nullptr, FILE_BEGIN) != FALSE;
  while (ok && got < count) {
    const DWORD want = DWORD(std::min<int64_t>(count - got, 1 << 20));
    DWORD n = 0;
    ok = ReadFile(f, static_cast<char*>(buffer) + got, want, &n, nullptr) != FALSE;
    if (!ok || n == 0) break;
    got += n;
  }
  const DWORD err = GetLastError();
  CloseHandle(f);
  SetLastError(err);
  return ok ? got : -1;
}

// Names for successive screenshots: a number that never repeats within the run.
unsigned NextShotNumber() {
  static std::atomic<unsigned> next{GetTickCount()};
  return next.fetch_add(1);
}

}  // namespace

// ---- job entries ----------------------------------------------------------------------------

int CAgentProc::FileUploadJob() {
  switch (m_nFilePhase.load()) {
    case 1: SendFile_1_Info(); break;
    case 2: SendFile_2_File(); break;
    default: break;
  }
  return 1;
}

int CAgentProc::ScreenshotJob() {
  switch (m_nFilePhase.load()) {
    case 1: SendScreenshot_1_Info(); break;
    case 2: SendFile_2_File(); break;
    default: break;
  }
  return 1;
}

int CAgentProc::ReadSetupJob() {
  switch (m_nFilePhase.load()) {
    case 1: ReadSetup_1_Info(); break;
    case 2: SendFile_2_File(); break;
    default: break;
  }
  return 1;
}

int CAgentProc::FileDownloadJob() {
  switch (m_nFilePhase.load()) {
    case 1: RecvFile_1_Info(); break;
    case 2: RecvFile_2_Info(); break;
    default: break;
  }
  return 1;
}

int CAgentProc::WriteSetupJson(const std::wstring& path, std::wstring& snapshot) {
  return SaveSetupInfoToFile(path.c_str(), snapshot);
}
int CAgentProc::LoadSetupJson(const std::wstring& path) { return LoadSetupInfoFromFile(path.c_str()); }

// ---- uploads: first steps -------------------------------------------------------------------

void CAgentProc::StartUpload() {
  m_nUploadPos = 0;
  m_nUploadBlockSize = 0;
  m_nUploadFileSize = 0;
  m_nFilePhase = 2;
}

int CAgentProc::SendFile_1_Info() {
  static const wchar_t kWhere[] = L"CAgentProc::SendFile_1_Info";
  JobFrame frame;
  if (!ParseJobFrame(frame)) return FailJob(kJobUploadFileError);
  const int option = FieldToInt(frame.control->option, 2);
  std::wstring rule = plat::AnsiToWide(Trimmed(BoundedText(frame.data, frame.dataLength, kJobTextMax)));
  if (rule.empty()) {
    AGENT_LOG(L"EROR", kWhere, L"[SendFile_1_Info] File rule to be collected is null");
    return FailJob(kJobUploadFileError);
  }
  std::wstring folder, pattern, name;
  GetPathDirectory(folder, rule);
  GetPathFileName(pattern, rule);
  if (rule.find_first_of(L"*?") != std::wstring::npos) {
    std::wstring rest = rule;
    CutAtLastChar(rest, L'\\');
    name = LastComponent(rest);
  } else {
    switch (GetDirORFile(rule.c_str())) {
      case 1: {
        pattern = L"*.*";
        folder = rule;
        if (!EndsWithSeparator(folder)) folder += L'\\';
        std::wstring own = rule;
        while (EndsWithSeparator(own)) own.pop_back();
        name = LastComponent(own);
        break;
      }
      case 2: name = pattern; break;
      default: name = plat::AnsiToWide(g_szMachineID.Get()); break;
    }
  }
  if (name.empty() || name.find_first_of(L"*?:/\\") != std::wstring::npos)
    name = plat::AnsiToWide(g_szMachineID.Get());
  name += L".zip";
  const std::wstring zipPath = L"\\" + name;
  m_strFilePath = zipPath;

  DeleteFileW(zipPath.c_str());
  ZipHandle* zip = zCreateZip(zipPath.c_str(), nullptr);
  if (!zip) {
    AGENT_LOG(L"EROR", kWhere, L"[SendFile_1_Info] zCreateZip failed [%s]", zipPath.c_str());
    return FailJob(kJobUploadFileError);
  }
  int count = 0;
  const BOOL collected = CollectDirectory(zip, folder, pattern, option, count);
  // An archive whose directory could not be written is no archive: the close decides too.
  const DWORD closed = zCloseZip(zip);
  const long long size = collected && closed == ZR_OK && count > 0 ? (long long)GetFileSize(zipPath.c_str()) : 0;
  if (size <= 0) {
    DeleteFileVG(zipPath.c_str());
    AGENT_LOG(L"EROR", kWhere, L"[SendFile_1_Info] CollectDirectory failed [%s](%d)(%d)", zipPath.c_str(),
              int(collected), count);
    const bool nothingMatched = collected && closed == ZR_OK && count == 0;
    return FailJob(nothingMatched ? kJobNothingMatched : kJobUploadFileError);
  }
  StartUpload();
  const std::string info = plat::WideToAnsi(name) + "||||" + CrcText(zipPath.c_str()) + "|" + std::to_string(size) + "|1";
  SendJobReply(info.data(), int(info.size()), kJobDone, 'S', ' ', FALSE);
  return 1;
}

BOOL CAgentProc::CollectDirectory(ZipHandle* zip, const std::wstring& folderIn, const std::wstring& pattern,
                                  int option, int& count) {
  static const wchar_t kWhere[] = L"CAgentProc::CollectDirectory";
  std::wstring folder = folderIn;
  if (!EndsWithSeparator(folder)) folder += L'\\';
  // The archive lies in the root folder: a rule that reaches it must not pack it into itself.
  std::string archive;
  if (!plat::MapPath(m_strFilePath, archive)) archive.clear();

  const std::wstring search = folder + pattern;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW(search.c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) {
    AGENT_LOG(L"EROR", kWhere, L"[CollectDirectory] FindFirstFile INVALID_HANDLE_VALUE strSearchFilePath[%s] ",
              search.c_str());
  } else {
    // The entry's name in the zip: its folder without drive and leading separator.
    std::wstring inZip = folder;
    const size_t colon = inZip.find(L':');
    if (colon != std::wstring::npos) inZip.erase(0, colon + 1);
    while (!inZip.empty() && IsSeparator(inZip.front())) inZip.erase(0, 1);
    bool failed = false;
    do {
      const std::wstring entry = fd.cFileName;
      if (entry == L"." || entry == L".." || (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      const std::wstring full = folder + entry;
      std::string host;
      if (!archive.empty() && plat::MapPath(full, host) && host == archive) continue;
      DWORD zr = ZR_OK;
      for (int attempt = 1; attempt <= kZipAttempts; ++attempt) {
        zr = zZipAdd(zip, (inZip + entry).c_str(), full.c_str());
        if (zr == ZR_OK) break;
        if (attempt < kZipAttempts) WaitWithMessagePump(kZipRetryMs);
      }
      if (zr != ZR_OK) {
        // A file left out is a collection the host did not ask for.
        AGENT_LOG(L"EROR", kWhere, L"[CollectDirectory] zZipAdd error again(%d)[0x%08X] -> failed", kZipAttempts,
                  unsigned(zr));
        failed = true;
        break;
      }
      ++count;
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    if (failed) return FALSE;
  }
  if (option != kCollectRecursive) return TRUE;

  const std::wstring all = folder + L"*.*";
  find = FindFirstFileW(all.c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return TRUE;
  BOOL ok = TRUE;
  do {
    const std::wstring entry = fd.cFileName;
    if (entry == L"." || entry == L".." || !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (!CollectDirectory(zip, folder + entry, pattern, option, count)) {
      AGENT_LOG(L"EROR", kWhere, L"[CollectDirectory]-SUB CollectDirectory failed");
      ok = FALSE;
      break;
    }
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return ok;
}

int CAgentProc::SendScreenshot_1_Info() {
  static const wchar_t kWhere[] = L"CAgentProc::SendScreenshot_1_Info";
  JobFrame frame;
  if (!ParseJobFrame(frame)) return FailJob(kJobUploadFileError);
  const std::vector<std::string> f = Fields(BoundedText(frame.data, frame.dataLength, kJobTextMax));
  auto number = [&](size_t i, int def) {
    const int v = i < f.size() ? atoi(f[i].c_str()) : 0;
    return v ? v : def;
  };
  const int type = number(0, 4);
  const int scale = number(1, 100);
  const int quality = number(2, 100);
  std::string format = f.size() > 3 ? f[3].substr(0, 3) : std::string();
  if (format.empty()) format = "PNG";
  std::string name = f.size() > 4 ? f[4].substr(0, kShotNameMax) : std::string();
  if (name.empty()) name = "ScrCap.png";
  if (!IsBareName(plat::AnsiToWide(name))) {
    AGENT_LOG(L"EROR", kWhere, L"[SendScreenshot_1_Info] file name refused [%S]", name.c_str());
    return FailJob(kJobFailed);
  }
  const std::string path = plat::FormatA("\\%u_%s", NextShotNumber(), name.c_str());
  m_strFilePath = plat::AnsiToWide(path);
  if (!SaveScreenshotToFile(type, scale, quality, format.c_str(), path.c_str())) {
    DeleteFileW(m_strFilePath.c_str());
    return FailJob(kJobUploadFileError);
  }
  const long long size = (long long)GetFileSize(m_strFilePath.c_str());
  if (size <= 0) {
    AGENT_LOG(L"EROR", kWhere, L"[SendScreenshot_1_Info] File size error(%lld)[%s] -> failed", size,
              m_strFilePath.c_str());
    DeleteFileVG(m_strFilePath.c_str());
    return FailJob(kJobUploadFileError);
  }
  StartUpload();
  const std::string info = name + "||||" + CrcText(m_strFilePath.c_str()) + "|" + std::to_string(size) + "|1";
  SendJobReply(info.data(), int(info.size()), kJobDone, 'S', ' ', FALSE);
  return 1;
}

int CAgentProc::ReadSetup_1_Info() {
  static const wchar_t kWhere[] = L"CAgentProc::ReadSetup_1_Info";
  const std::wstring jsonPath = std::wstring(L"\\") + kSetupJsonName;
  DeleteFileW(jsonPath.c_str());
  std::wstring snapshot;
  if (WriteSetupJson(jsonPath, snapshot) != 1) {
    DeleteFileW(jsonPath.c_str());
    return FailJob(kJobUploadFileError);
  }
  const std::wstring zipPath = jsonPath + L".zip";
  m_strFilePath = zipPath;
  DeleteFileW(zipPath.c_str());
  ZipHandle* zip = zCreateZip(zipPath.c_str(), nullptr);
  if (!zip) {
    AGENT_LOG(L"EROR", kWhere, L"[ReadSetup_1_Info] zCreateZip failed [%s]", zipPath.c_str());
    return FailJob(kJobUploadFileError);
  }
  DWORD zr = ZR_OK;
  for (int attempt = 1; attempt <= kZipAttempts; ++attempt) {
    zr = zZipAdd(zip, kSetupJsonName, jsonPath.c_str());
    if (zr == ZR_OK) break;
    if (attempt < kZipAttempts) WaitWithMessagePump(kZipRetryMs);
  }
  if (zr != ZR_OK) {
    AGENT_LOG(L"EROR", kWhere, L"[ReadSetup_1_Info] zZipAdd error again(%d)[0x%08X] -> failed", kZipAttempts,
              unsigned(zr));
    zCloseZip(zip);
    DeleteFileW(jsonPath.c_str());
    DeleteFileW(zipPath.c_str());
    return FailJob(kJobUploadFileError);
  }
  const DWORD closed = zCloseZip(zip);
  const long long size = closed == ZR_OK ? (long long)GetFileSize(zipPath.c_str()) : 0;
  if (size <= 0) {
    AGENT_LOG(L"EROR", kWhere, L"[ReadSetup_1_Info] ZIP file size error(%lld)[%s] -> failed", size, zipPath.c_str());
    DeleteFileW(jsonPath.c_str());
    DeleteFileW(zipPath.c_str());
    return FailJob(kJobUploadFileError);
  }
  StartUpload();
  const std::string info = plat::WideToAnsi(std::wstring(kSetupJsonName)) + ".zip||||" + CrcText(zipPath.c_str()) +
                           "|" + std::to_string(size) + "|" + plat::WideToAnsi(snapshot) + "|";
  SendJobReply(info.data(), int(info.size()), kJobDone, 'S', ' ', FALSE);
  return 1;
}

// ---- uploads: the blocks --------------------------------------------------------------------

void CAgentProc::GetResumePointer(const char* data, int length, int64_t& offset, std::string& crc) {
  offset = 0;
  crc.clear();
  if (length > kResumeDataMax) {
    AGENT_LOG(L"EROR", L"CAgentProc::GetResumePointer", L"[GetResumePointer] ERROR nLength(%d) sizeofszData(%d)",
              length, kResumeDataMax + 1);
    return;
  }
  const std::vector<std::string> f = Fields(BoundedText(data, length, kResumeDataMax));
  const std::string key = f.size() > 0 ? Trimmed(f[0].substr(0, kResumeKeyMax)) : std::string();
  const std::string at = f.size() > 1 ? Trimmed(f[1].substr(0, kResumeOffsetMax)) : std::string();
  if (f.size() > 2) crc = Trimmed(f[2].substr(0, kCrcTextLen));
  offset = at.empty() ? 0 : FieldToInt64(at.data(), int(at.size()));
  if (_stricmp(key.c_str(), "noresume") == 0) offset = 0;
}

int CAgentProc::CheckReceivedCRC32(int64_t offset, const std::string& crc) {
  static const wchar_t kWhere[] = L"CAgentProc::CheckReceivedCRC32";
  uint32_t value = 0;
  FILE* f = _wfopen(m_strFilePath.c_str(), L"rb");
  if (!f) {
    AGENT_LOG(L"EROR", kWhere, L"[CheckReceivedCRC32] FileFp NULL [%s](%d)", m_strFilePath.c_str(),
              int(GetLastError()));
  } else {
    std::vector<char> piece(kCrcPiece);
    int64_t left = offset;
    while (left > 0) {
      const size_t want = size_t(std::min<int64_t>(left, kCrcPiece));
      const size_t got = fread(piece.data(), 1, want, f);
      if (got < want) break;  // a short read is left out
      value = crc32_update(m_pCRC32, piece.data(), got, value);
      left -= int64_t(got);
    }
    fclose(f);
  }
  char mine[kCrcTextLen + 1];
  snprintf(mine, sizeof mine, "%08X", value);
  const bool same = crc.size() == size_t(kCrcTextLen) && memcmp(mine, crc.data(), kCrcTextLen) == 0;
  AGENT_LOG(L"INFO", kWhere,
            same ? L"[CheckReceivedCRC32] CRC32=[%S] szNewCrcValue=[%S] is same -> resume!!!"
                 : L"[CheckReceivedCRC32] CRC32=[%S] szNewCrcValue=[%S] mismatch!!! -> upload Fail!!",
            crc.c_str(), mine);
  return same ? 1 : 0;
}

int CAgentProc::SendFile_2_File() {
  static const wchar_t kWhere[] = L"CAgentProc::SendFile_2_File";
  WaitWithMessagePump(kTurnPauseMs);
  JobFrame frame;
  if (!ParseJobFrame(frame)) return FailJob(kJobUploadFileError);
  const char segment = frame.control->segment;
  // The host states a length: within the frame for the resume data, as a count for 'M'.
  const int stated = FieldToInt(frame.control->dataLength, 5);
  const char* f = reinterpret_cast<const char*>(m_pRcvBuff) + kAgtPrefixLen;
  switch (segment) {
    case 'E':
      AGENT_LOG(L"INFO", kWhere, L"[SendFile_2_File] file sending completed [%.*S:%.*S][%s]", 4, f + hdr::kCode, 4,
                f + hdr::kTran, m_strFilePath.c_str());
      ArmCloseWatchdog();
      return 0;
    case 'M':
      if (m_nUploadFileSize <= 0) {  // no 'S' has opened this transfer
        AGENT_LOG(L"EROR", kWhere, L"[SendFile_2_File] block asked before the start [%s]", m_strFilePath.c_str());
        return FailJob(kJobFailed);
      }
      if (stated < 0 || m_nUploadPos + stated > m_nUploadFileSize) {
        AGENT_LOG(L"EROR", kWhere, L"[SendFile_2_File] received count out of the file (%d)(%lld)(%lld)", stated,
                  (long long)m_nUploadPos, (long long)m_nUploadFileSize);
        DeleteFileVG(m_strFilePath.c_str());
        return FailJob(kJobCrcMismatch);
      }
      m_nUploadPos += stated;
      break;
    case 'S': {
      std::string crc;
      int64_t position = 0;
      GetResumePointer(frame.data, std::min(std::max(stated, 0), frame.dataLength), position, crc);
      int64_t block = FieldToInt(frame.control->blockSize, 4);
      if (block <= 0) block = m_nSendBuffSize - frame.id.length - 82;
      const long long size = (long long)GetFileSize(m_strFilePath.c_str());
      if (size <= 0) {
        AGENT_LOG(L"EROR", kWhere, L"[SendFile_2_File] File size error(%lld)[%s] -> failed", size,
                  m_strFilePath.c_str());
        DeleteFileVG(m_strFilePath.c_str());
        return FailJob(kJobUploadFileError);
      }
      if (block > size) block = size;
      // A point outside the file cannot be what the host holds of it.
      if (position < 0 || position > size || (!crc.empty() && !CheckReceivedCRC32(position, crc))) {
        AGENT_LOG(L"EROR", kWhere, L"[SendFile_2_File] resume refused (%lld)(%lld)[%S]", (long long)position, size,
                  crc.c_str());
        DeleteFileVG(m_strFilePath.c_str());
        return FailJob(kJobCrcMismatch);
      }
      m_nUploadPos = position;
      m_nUploadBlockSize = block;
      m_nUploadFileSize = size;
      break;
    }
    default:
      return FailJob(kJobFailed);
  }
  return SendUploadBlock(std::min<int64_t>(m_nUploadBlockSize, m_nUploadFileSize - m_nUploadPos));
}

int CAgentProc::SendUploadBlock(int64_t count) {
  static const wchar_t kWhere[] = L"CAgentProc::SendFile_2_File";
  std::lock_guard<std::recursive_mutex> lock(LinkLock());
  JobFrame job;
  if (!ParseJobFrame(job) || !m_pSendBuff) return FailJob(kJobUploadFileError);
  const int head = kAgtBodyOffset + 3 + job.id.length;  // prefix, header, L and the id block
  const int controlSize = int(sizeof(JobControlBlock));
  if (count < 0 || head + controlSize + count > m_nSendBuffSize) {
    AGENT_LOG(L"EROR", kWhere, L"[SendFile_2_File] block of %lld bytes does not fit (%d)", (long long)count,
              m_nSendBuffSize);
    DeleteFileVG(m_strFilePath.c_str());
    return FailJob(kJobUploadFileError);
  }
  BYTE* out = m_pSendBuff;
  memcpy(out, m_pRcvBuff, size_t(head));
  memcpy(out + head, job.control, size_t(controlSize));
  memset(out + head + controlSize, ' ', size_t(m_nSendBuffSize - head - controlSize));
  const int64_t got = count > 0 ? ReadFileAt(m_strFilePath, m_nUploadPos, out + head + controlSize, count) : 0;
  if (got != count) {
    // The file changed under the transfer, or cannot be read: the host starts again.
    AGENT_LOG(L"EROR", kWhere, L"[SendFile_2_File] read failed [%s](%lld)(%lld)(%d)", m_strFilePath.c_str(),
              (long long)got, (long long)count, int(GetLastError()));
    DeleteFileVG(m_strFilePath.c_str());
    return FailJob(kJobUploadFileError);
  }
  char segment = 'M';
  if (m_nUploadPos + got >= m_nUploadFileSize) {
    AGENT_LOG(L"INFO", kWhere, L"[SendFile_2_File] sending... %c %lu %lld %lld", L'E', (unsigned long)got,
              (long long)m_nUploadPos, (long long)m_nUploadFileSize);
    DeleteFileVG(m_strFilePath.c_str());
    segment = 'E';
  }
  char digits[8];
  // Every block states its own length, an empty last one "00000".
  ZeroPadInt(int(got), 5, digits, sizeof digits);
  JobControlBlock* control = reinterpret_cast<JobControlBlock*>(out + head);
  memcpy(control->dataLength, digits, 5);
  control->segment = segment;
  control->flag = ' ';
  const int total = head + controlSize + int(got);
  ZeroPadInt(total - kAgtPrefixLen, kAgtPrefixLen, digits, sizeof digits);
  memcpy(out, digits, kAgtPrefixLen);
  out[kAgtPrefixLen + hdr::kTran + hdr::kTranLen - 1] = '1';
  out[kAgtPrefixLen + hdr::kResult] = BYTE(kJobDone);
  out[total] = 0;
  return Send_CORE(1) == 1 ? 1 : 0;
}

// ---- downloads ------------------------------------------------------------------------------

int CAgentProc::RecvFile_1_Info() {
  JobFrame frame;
  if (!ParseJobFrame(frame)) return FailJob(kJobFailed);
  const std::string text = Trimmed(BoundedText(frame.data, frame.dataLength, kJobTextMax));
  if (text.empty()) {
    AGENT_LOG(L"EROR", L"CAgentProc::RecvFile_1_Info", L"[RecvFile_1_Info] File Info(Key and CRC32) is null");
    return FailJob(kJobFailed);
  }
  const std::vector<std::string> f = Fields(text);
  const std::wstring crc = plat::AnsiToWide(f.size() > 1 ? f[1].substr(0, kCrcTextLen) : std::string());
  wmemset(m_szDownloadCRC, 0, sizeof m_szDownloadCRC / sizeof m_szDownloadCRC[0]);
  wmemcpy(m_szDownloadCRC, crc.data(), std::min<size_t>(crc.size(), kCrcTextLen));
  m_nFilePhase = 2;
  SendJobReply(nullptr, 0, kJobDone, 0, 0, FALSE);
  return 1;
}

std::wstring CAgentProc::UpdateFolder() {
  // The update program looks for the package in this folder: the same setting, read the same way.
  return m_ATMInfo.Config().GetUpdatePath(BASEDIR_DOWNLOAD);
}

int CAgentProc::RecvFile_2_Info() {
  static const wchar_t kWhere[] = L"CAgentProc::RecvFile_2_Info";
  WaitWithMessagePump(kTurnPauseMs);
  JobFrame frame;
  if (!ParseJobFrame(frame)) return FailJob(kJobFailed);
  const char segment = frame.control->segment;
  auto closeFile = [&]() {
    if (m_hDownloadFile != INVALID_HANDLE_VALUE) CloseHandle(m_hDownloadFile);
    m_hDownloadFile = INVALID_HANDLE_VALUE;
  };
  auto fail = [&](char result) {
    SendJobReply(nullptr, 0, result, segment, ' ', TRUE);
    return 0;
  };

  if (segment == 'S') {
    const int64_t expected = FieldToInt64(frame.data, std::min(frame.dataLength, kDownloadSizeLen));
    std::string name;
    if (frame.dataLength > kDownloadNameAt)
      name = Trimmed(BoundedText(frame.data + kDownloadNameAt, frame.dataLength - kDownloadNameAt, kDownloadNameLen));
    if (frame.dataLength > kDownloadAltNameAt) {
      const std::string rest(frame.data + kDownloadAltNameAt, size_t(frame.dataLength - kDownloadAltNameAt));
      const size_t bar = rest.find('|');
      if (bar != std::string::npos) {
        const std::string alt = Trimmed(BoundedText(rest.data(), int(bar), int(bar)));
        if (!alt.empty()) name = alt;
      }
    }
    const std::wstring wideName = plat::AnsiToWide(name);
    if (!IsBareName(wideName) || expected < 0) {
      AGENT_LOG(L"EROR", kWhere, L"[RecvFile_2_Info] file refused [%S](%lld)", name.c_str(), (long long)expected);
      return fail(kJobFailed);
    }
    m_strFilePath = L"\\" + wideName;
    // Our own handle from a transfer that broke off would hide the file's size and keep it from
    // being deleted: it goes first.
    closeFile();
    m_nDownloadWritten = 0;
    m_nDownloadExpected = expected;
    const int64_t existing = FileExists(m_strFilePath) ? int64_t(GetFileSize(m_strFilePath.c_str())) : 0;
    std::string answer = "noresume|0";
    if (existing > 0 && existing < expected) {
      answer = "yesresume|" + std::to_string(existing) + "|" + CrcText(m_strFilePath.c_str());
      m_nDownloadWritten = existing;
    } else if (existing > 0) {
      AGENT_LOG(L"INFO", kWhere, L"Delete File [%s] Existing File Size(%lld) >= Server File Size(%lld)",
                m_strFilePath.c_str(), (long long)existing, (long long)expected);
      DeleteFileVG(m_strFilePath.c_str());
    }
    // "noresume" starts an empty file, whatever is left of the old one.
    m_hDownloadFile = CreateFileW(m_strFilePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  m_nDownloadWritten > 0 ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
    LARGE_INTEGER end;
    end.QuadPart = 0;
    if (m_hDownloadFile == INVALID_HANDLE_VALUE || !SetFilePointerEx(m_hDownloadFile, end, nullptr, FILE_END)) {
      AGENT_LOG(L"EROR", kWhere, L"[RecvFile_2_Info] failed to create file [%s](%d)", m_strFilePath.c_str(),
                int(GetLastError()));
      closeFile();
      return fail(kJobUploadFileError);
    }
    SendJobReply(answer.data(), int(answer.size()), kJobDone, 'S', ' ', FALSE);
    return 1;
  }

  if (segment != 'M' && segment != 'E') return fail(kJobFailed);

  // The block's length: five decimal digits, or 'H' and four bytes, most significant first.
  const char* lengthField = frame.control->dataLength;
  int64_t n = -1;
  if (lengthField[0] == 'H') {
    uint32_t v = 0;
    BytesToUInt32Hex(lengthField + 1, &v);
    n = v;
  } else if (std::all_of(lengthField, lengthField + 5, [](char c) { return c >= '0' && c <= '9'; })) {
    n = FieldToInt(lengthField, 5);
  }
  if (segment == 'E')
    AGENT_LOG(L"INFO", kWhere, L"[RecvFile_2_Info] received... Flag[%c] Received(%lu) TotalWritten(%lld) TotalExpected(%lld)",
              wchar_t(frame.control->flag), (unsigned long)(n < 0 ? 0 : n), (long long)m_nDownloadWritten,
              (long long)m_nDownloadExpected);
  if (frame.control->flag != ' ' || n != frame.dataLength) {
    AGENT_LOG(L"EROR", kWhere, L"[RecvFile_2_Info] failed to check data integrity");
    closeFile();
    return fail(kJobUploadFileError);
  }
  DWORD written = 0;
  const BOOL wrote = m_hDownloadFile != INVALID_HANDLE_VALUE &&
                     (n == 0 || WriteFile(m_hDownloadFile, frame.data, DWORD(n), &written, nullptr));
  if (!wrote || int64_t(written) != n) {
    AGENT_LOG(L"EROR", kWhere, L"[RecvFile_2_Info] failed to write data on file [%s] received(%d) written(%d) (%d)",
              m_strFilePath.c_str(), int(n), int(written), int(GetLastError()));
    closeFile();
    return fail(kJobUploadFileError);
  }
  m_nDownloadWritten += n;
  if (segment == 'M') {
    SendJobReply(nullptr, 0, kJobDone, 'M', ' ', FALSE);
    return 1;
  }

  closeFile();
  const char* head = reinterpret_cast<const char*>(m_pRcvBuff) + kAgtPrefixLen;
  AGENT_LOG(L"INFO", kWhere, L"[RecvFile_2_Info] file download completed [%.*S:%.*S][%s]", 4, head + hdr::kCode, 4,
            head + hdr::kTran, m_strFilePath.c_str());
  const int tran = FieldToInt(head + hdr::kTran, hdr::kTranLen);
  if (tran == 9210) return ApplySetupArchive();
  const int format = FieldToInt(frame.control->option, 2);
  if (format != kUpdateFormat) {
    AGENT_LOG(L"EROR", kWhere, L"[RecvFile_2_Info] wrong data format (%d)", format);
    return fail(kJobFailed);
  }
  const std::wstring received = m_strFilePath;
  // The mailbox code is stored by the apply: the host hears '1' only once it is.
  const char c = ApplyIndiDownFile();
  if (c != kJobDone) {
    AGENT_LOG(L"EROR", kWhere, L"[RecvFile_2_Info] failed to apply download file [%s] (%d)", received.c_str(),
              int(c));
    if (FileExists(received)) DeleteFileVG(received.c_str());
    return fail(c);
  }
  SendJobReply(nullptr, 0, kJobDone, 'E', ' ', TRUE);
  return 1;
}

char CAgentProc::ApplyIndiDownFile() {
  static const wchar_t kWhere[] = L"CAgentProc::ApplyIndiDownFile";
  const long long size = FileExists(m_strFilePath) ? (long long)GetFileSize(m_strFilePath.c_str()) : 0;
  if (size != m_nDownloadExpected) {
    AGENT_LOG(L"EROR", kWhere, L"file size mismatch [%s] Downloaded(%lld) Expected(%lld)", m_strFilePath.c_str(), size,
              (long long)m_nDownloadExpected);
    return kJobSizeMismatch;
  }
  const std::wstring announced(m_szDownloadCRC);
  const std::string mine = CrcText(m_strFilePath.c_str());
  if (announced != L"(null)" && !announced.empty() && announced[0] != L' ') {
    if (announced.size() != size_t(kCrcTextLen) || plat::WideToAnsi(announced) != mine) {
      AGENT_LOG(L"EROR", kWhere, L"Invalid CRC32 value [%s] RecvCRCInfo[%s] DownloadedFileCRC[%S]",
                m_strFilePath.c_str(), announced.c_str(), mine.c_str());
      return kJobCrcMismatch;
    }
  } else {
    AGENT_LOG(L"INFO", kWhere, L"Not received CRC Info from the server -> CRC Check Skip [%s] RecvCRC[%s]",
              m_strFilePath.c_str(), announced.c_str());
  }
  const std::wstring folder = UpdateFolder();
  const std::wstring name = LastComponent(m_strFilePath);
  const std::wstring target = folder + L"\\" + name;
  // The hand-off's own names stand for claims, placements and installs under way: a file under
  // one would be taken for what it stands for.
  if (updpkg::IsHandOffName(name)) {
    AGENT_LOG(L"EROR", kWhere, L"a name of the package hand-off [%s]", target.c_str());
    return kJobFileError;
  }
  if (updpkg::IsPackageName(name)) return PlaceUpdatePackage(folder, target);
  const char c = MoveFileVG(m_strFilePath.c_str(), target.c_str(), folder.c_str());
  if (c != kJobDone) return c;
  if (!AnnounceUpdate(target)) {
    DeleteFileVG(target.c_str());
    return kJobFailed;
  }
  return kJobDone;
}

bool CAgentProc::AnnounceUpdate(const std::wstring& target) {
  // The banking application learns of an update file only through the mailbox.
  if (m_ATMInfo.Set_RemoteCmd(kMailboxUpdate)) return true;
  AGENT_LOG(L"EROR", L"CAgentProc::RecvFile_2_Info", L"[RecvFile_2_Info] failed to store the update command [%s]",
            target.c_str());
  return false;
}

char CAgentProc::PlaceUpdatePackage(const std::wstring& folder, const std::wstring& target) {
  static const wchar_t kWhere[] = L"CAgentProc::ApplyIndiDownFile";
  // A file under a package folder's name would stand where the update program looks for that
  // folder and unpacks the zip of that name: it is no package.
  if (!plat::EqualIgnoringCase(target.substr(target.size() < 4 ? 0 : target.size() - 4), L".ZIP")) {
    AGENT_LOG(L"EROR", kWhere, L"a package folder's name for a file [%s]", target.c_str());
    return kJobFileError;
  }
  // The update program holds the packages while it runs: what it reads is not to change under it.
  updpkg::CPackageLock lock;
  if (!lock.Acquire(0)) {
    AGENT_LOG(L"EROR", kWhere, L"the update program is at work: package not stored [%s]", target.c_str());
    return kJobFileError;
  }
  const bool ce7 = m_ATMInfo.Config().GetCEVersion() == KV_CE_VERSION_7;
  // What a removal or placement cut short left goes first: it is no install cut short.
  updpkg::RemoveLeftovers(folder, ce7);
  // An install cut short left the application folder half made. A full package the update
  // program takes rewrites it whole and takes the kept package's place; a patch would be applied
  // over the half folder, and waits until the install is done.
  const std::wstring kept = updpkg::MarkedPackage(folder, ce7);
  if (!kept.empty() && !updpkg::IsRunMaster(folder, target, ce7)) {
    AGENT_LOG(L"EROR", kWhere, L"the install of [%s] was cut short: only a full package is stored, not [%s]",
              kept.c_str(), target.c_str());
    return kJobFileError;
  }
  // The new package is whole, under a name of its own, before anything of the earlier ones goes.
  const std::wstring fresh = updpkg::NewPath(target);
  if (MoveFileVG(m_strFilePath.c_str(), fresh.c_str(), folder.c_str()) != kJobDone) {
    updpkg::DeleteTree(fresh);
    return kJobFileError;
  }
  // The mark goes over to the new package: it names both while either may be the one there.
  if (!kept.empty() && !updpkg::MarkInstall(folder, {target, kept})) {
    AGENT_LOG(L"EROR", kWhere, L"the install mark cannot be written [%s] (%d)", folder.c_str(), int(GetLastError()));
    updpkg::DeleteTree(fresh);
    return kJobFileError;
  }
  // The update program installs the first package it finds: every earlier one (zip or folder, of
  // any of the names) gives way, or it would be installed instead. Each first takes another name;
  // until the claims are deleted everything can be put back as it was.
  std::vector<std::wstring> claimed;
  auto putBack = [&]() {
    for (auto it = claimed.rbegin(); it != claimed.rend(); ++it) updpkg::UnclaimPackage(*it);
    if (!kept.empty()) updpkg::MarkInstall(folder, {kept});
  };
  for (const std::wstring& path : updpkg::PackagePaths(folder)) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    if (!updpkg::ClaimPackage(path)) {
      AGENT_LOG(L"EROR", kWhere, L"earlier package stays [%s] (%d)", path.c_str(), int(GetLastError()));
      putBack();
      updpkg::DeleteTree(fresh);
      return kJobFileError;
    }
    claimed.push_back(path);
  }
  updpkg::Step(L"placing", target);
  if (!MoveFileW(fresh.c_str(), target.c_str())) {
    AGENT_LOG(L"EROR", kWhere, L"failed to move [%s][%s] (%d)", fresh.c_str(), target.c_str(), int(GetLastError()));
    putBack();
    updpkg::DeleteTree(fresh);
    return kJobFileError;
  }
  updpkg::Step(L"placed", target);
  if (!AnnounceUpdate(target)) {
    updpkg::DeleteTree(target);
    putBack();
    return kJobFailed;
  }
  if (!kept.empty()) updpkg::MarkInstall(folder, {target});
  for (const std::wstring& path : claimed) updpkg::DeleteTree(updpkg::ClaimPath(path));
  return kJobDone;
}

int CAgentProc::ApplySetupArchive() {
  static const wchar_t kWhere[] = L"CAgentProc::RecvFile_2_Info";
  const std::wstring zipPath = m_strFilePath;
  auto fail = [&](char result) {
    SendJobReply(nullptr, 0, result, 'E', ' ', TRUE);
    return 0;
  };
  // Only plain names are unpacked: every entry lands in the root folder itself. The names are
  // judged as the archive stores them: the reader's cleaning would turn "../x.json" or "C:x.json"
  // into a plain name, and such an archive is not what the host meant to send.
  bool plain = false;
  if (ZipHandle* zip = OpenZip(zipPath.c_str(), nullptr)) {
    ZipEntryInfo entry;
    const int count = GetZipItem(zip, -1, &entry) == ZR_OK ? entry.index : 0;
    plain = count > 0;
    for (int i = 0; plain && i < count; ++i) {
      std::wstring stored;
      plain = GetZipItemStoredName(zip, i, &stored) == ZR_OK && IsBareName(stored) &&
              GetZipItem(zip, i, &entry) == ZR_OK && stored == entry.name;
      if (!plain) AGENT_LOG(L"EROR", kWhere, L"[RecvFile_2_Info] entry name refused [%s]", stored.c_str());
    }
    CloseZipReader(zip);
  }
  std::wstring unpacked;
  if (!plain || !unzipFileReturnOne(zipPath, unpacked, L"\\")) {
    AGENT_LOG(L"EROR", kWhere, L"[RecvFile_2_Info] failed to unzip file [%s] (%d)", zipPath.c_str(),
              int(GetLastError()));
    DeleteFileVG(zipPath.c_str());
    return fail(kJobUnpackFailed);
  }
  DeleteFileVG(zipPath.c_str());
  if (LoadSetupJson(unpacked) != 1) {
    AGENT_LOG(L"EROR", kWhere, L"[RecvFile_2_Info] failed to LoadSetupInfoFromFile [%s][%s] (%d)", zipPath.c_str(),
              unpacked.c_str(), int(GetLastError()));
    DeleteFileVG(unpacked.c_str());
    return fail(kJobFileError);
  }
  AGENT_LOG(L"INFO", kWhere, L"[RecvFile_2_Info] file applying completed [%s]", unpacked.c_str());
  SendJobReply(nullptr, 0, kJobDone, 'E', ' ', TRUE);
  return 1;
}
