#include "JnlDB.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>

#include "AgentLogger.h"
#include "TQ6100DLLAPi.h"
#include "Util.h"

tag_EJSearchBlock CJnlDB::m_EJSearchBlock;

namespace {

const BYTE kSeparator0 = 0x58;
const BYTE kSeparator1 = 0x1C;
// Nine header fields: length, unused, index, year, month, day, hour, minute, second.
const int kHeaderFields = 9;

JnlOperationModeSource* g_modeSource = nullptr;

// Copies the 38 header bytes into `scratch` (40 bytes, zero behind them), splits them at runs of
// '^' and converts at most nine fields into `fields`.
void SplitHeader(char* scratch, const BYTE* header, int* fields) {
  std::memset(scratch, 0, 40);
  std::memcpy(scratch, header, JNL_HEADER_SIZE);
  int count = 0;
  char* cursor = scratch;
  while (count < kHeaderFields) {
    while (*cursor == '^') ++cursor;
    if (!*cursor) break;
    char* end = cursor;
    while (*end && *end != '^') ++end;
    const char saved = *end;
    *end = 0;
    fields[count++] = ParseJnlHeaderToken(cursor);
    *end = saved;
    cursor = end;
  }
}

// Pause after each exported record, so the calling socket thread keeps serving its window.
DWORD ExportPauseMs() {
  const char* v = std::getenv("OSPREL_JNL_EXPORT_PAUSE_MS");
  if (!v || !*v) return 50;
  char* end = nullptr;
  long ms = std::strtol(v, &end, 10);
  if (end == v || ms < 0) return 50;
  return ms > 60000 ? 60000 : DWORD(ms);
}

// Local time of a record, seconds since 1970; -1 when the calendar cannot hold it.
int64_t EntryTime(const JnlOffsetEntry& e) {
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = e.nYear - 1900;
  t.tm_mon = e.nMonth - 1;
  t.tm_mday = e.nDay;
  t.tm_hour = e.nHour;
  t.tm_min = e.nMinute;
  t.tm_sec = e.nSecond;
  t.tm_isdst = -1;
  return TmToTime(&t);
}

// Opens the mode source for the life of one export.
class ModeSourceScope {
 public:
  ModeSourceScope() : source_(g_modeSource) {
    if (source_) source_->Open();
  }
  ~ModeSourceScope() {
    if (source_) source_->Close();
  }
  ModeSourceScope(const ModeSourceScope&) = delete;
  ModeSourceScope& operator=(const ModeSourceScope&) = delete;
  std::wstring Mode() { return source_ ? source_->OperationMode() : std::wstring(); }

 private:
  JnlOperationModeSource* source_;
};

// Whether the SaveBlock's range holds `index` (quietly; a file may begin before the first stored
// record, and those older records are not part of the journal any more).
bool IsStored(int first, int last, int index) {
  if (first < 1 || last < 1) return false;
  if (first <= last) return first <= index && index <= last;
  return (first <= index && index <= JNL_MAX_INDEX) || (1 <= index && index <= last);
}

// Whether file `n` has been the file being filled at some moment since the last stored index was
// `then`, now being `now`: the files from the one of `then` up to the one of `now`, across the wrap
// of the numbering. Any file when either index is not a journal index.
bool FilledSince(int n, int then, int now) {
  if (then < 1 || then > JNL_MAX_INDEX || now < 1 || now > JNL_MAX_INDEX) return true;
  const int from = then / JNL_RECORDS_PER_FILE, to = now / JNL_RECORDS_PER_FILE;
  return from <= to ? (from <= n && n <= to) : (n >= from || n <= to);
}

// Whether record `index` of the loaded file belongs to the journal. After a wrap inside one file
// number the stored file of that number holds only the indexes above the last one, the block
// being filled only those up to it.
bool InJournal(const tag_EJSearchBlock* block, int first, int last, int index) {
  if (!IsStored(first, last, index)) return false;
  if (block->nFileIndex != last / JNL_RECORDS_PER_FILE) return true;
  return (index <= last) == (block->nLastIndex == last);
}

}  // namespace

JnlOperationModeSource* SetJnlOperationModeSource(JnlOperationModeSource* source) {
  JnlOperationModeSource* old = g_modeSource;
  g_modeSource = source;
  return old;
}

// ---- header fields ------------------------------------------------------------------------

int ParseJnlHeaderInt(const char* text, int len) {
  if (!text || len <= 0) return 0;
  int64_t value = 0;
  bool negative = false;
  for (int i = 0; i < len; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      // Past the int range the sign alone decides; keep the accumulator from growing further.
      if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
    } else if (c == '-') {
      negative = true;
    }
  }
  if (negative) return value > int64_t(INT32_MAX) ? INT32_MIN : -int(value);
  return value > INT32_MAX ? INT32_MAX : int(value);
}

int ParseJnlHeaderToken(const char* token) {
  if (!token) return 0;
  char narrow[129];
  size_t n = 0;
  while (n < 128 && token[n]) {
    narrow[n] = token[n];
    ++n;
  }
  narrow[n] = 0;
  return ParseJnlHeaderInt(narrow, int(n));
}

bool IsValidJnlDateTime(int month, int day, int year, int hour, int minute, int second) {
  if (year < 1970 || year > 2999) return false;
  if (month < 1 || month > 12) return false;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[month - 1];
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) days = 29;
  if (day < 1 || day > days) return false;
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// ---- lifecycle ----------------------------------------------------------------------------

CJnlDB::CJnlDB()
    : m_bInitialized(0),
      m_pSaveBlock(nullptr),
      m_pSearchBlock(nullptr),
      m_nCurrentIndex(0),
      m_pTQ6100DLLAPi(nullptr) {
  std::memset(m_szHeader, 0, sizeof m_szHeader);
  std::memset(m_szBuffer, 0, sizeof m_szBuffer);
  std::memset(m_Offsets, 0, sizeof m_Offsets);
}

CJnlDB::~CJnlDB() {
  Deinitialize();
  NKDbgPrintfW(L"CJNLDB Destructor\n");
}

CJnlDB::CJnlDB(const CJnlDB& other)
    : m_bInitialized(other.m_bInitialized),
      m_pSaveBlock(nullptr),
      m_pSearchBlock(other.m_pSearchBlock),
      m_nCurrentIndex(other.m_nCurrentIndex),
      m_strRoot(other.m_strRoot),
      m_pTQ6100DLLAPi(other.m_pTQ6100DLLAPi) {
  std::memcpy(m_szHeader, other.m_szHeader, sizeof m_szHeader);
  std::memcpy(m_szBuffer, other.m_szBuffer, sizeof m_szBuffer);
  std::memcpy(m_Offsets, other.m_Offsets, sizeof m_Offsets);
  if (other.m_pSaveBlock) MapSaveBlock();
}

CJnlDB& CJnlDB::operator=(const CJnlDB& other) {
  if (this == &other) return *this;
  Deinitialize();
  std::memcpy(m_szHeader, other.m_szHeader, sizeof m_szHeader);
  std::memcpy(m_szBuffer, other.m_szBuffer, sizeof m_szBuffer);
  std::memcpy(m_Offsets, other.m_Offsets, sizeof m_Offsets);
  m_bInitialized = other.m_bInitialized;
  m_pSearchBlock = other.m_pSearchBlock;
  m_nCurrentIndex = other.m_nCurrentIndex;
  m_strRoot = other.m_strRoot;
  m_pTQ6100DLLAPi = other.m_pTQ6100DLLAPi;
  if (other.m_pSaveBlock) MapSaveBlock();
  return *this;
}

void CJnlDB::MapSaveBlock() {
  m_pSaveBlock = nullptr;
  if (!m_pTQ6100DLLAPi) return;
  for (int attempt = 0; attempt < 2 && !m_pSaveBlock; ++attempt) {
    m_pSaveBlock = static_cast<tag_JnlSaveBlock*>(m_pTQ6100DLLAPi->GetJNLAddr(0));
  }
}

int CJnlDB::Initialize(CTQ6100DLLAPi* binding) {
  if (binding) m_pTQ6100DLLAPi = binding;
  m_strRoot = plat::FormatW(L"%s\\JNL", L"\\ATM2");
  // A reader closed before is mapped again: the accessor that owns it may be reopened.
  if (!m_pSaveBlock) MapSaveBlock();
  m_pSearchBlock = &m_EJSearchBlock;
  if (!m_pSaveBlock) {
    NKDbgPrintfW(L"[CJnlDB::MappingJNLBlock] memory mapping failed. SaveBlock(0x%X), SearchBlock(0x%X)\n",
                 unsigned(uintptr_t(m_pSaveBlock)), unsigned(uintptr_t(m_pSearchBlock)));
    return 0;
  }
  std::memset(m_pSearchBlock, 0, sizeof *m_pSearchBlock);
  m_pSearchBlock->nFileIndex = -1;
  m_pSearchBlock->nFirstIndex = -1;
  m_pSearchBlock->nLastIndex = -1;
  std::memset(m_Offsets, 0, sizeof m_Offsets);
  m_nCurrentIndex = m_pSaveBlock->nLastIndex;
  m_bInitialized = 1;
  std::wstring text;
  if (!QuickSearch(m_pSaveBlock->nFirstIndex, text)) NKDbgPrintfW(L"[CJnlDB::Initialize] QuickSearch Error! \n");
  QuickSearch(m_pSaveBlock->nLastIndex, text);
  return 1;
}

int CJnlDB::Deinitialize() {
  m_bInitialized = 0;
  if (m_pSaveBlock && m_pTQ6100DLLAPi) m_pTQ6100DLLAPi->FreeJNLAddr(m_pSaveBlock);
  m_pSaveBlock = nullptr;
  m_pSearchBlock = nullptr;
  return 1;
}

// ---- state and index arithmetic -----------------------------------------------------------

int CJnlDB::CheckDBState(int writeSize) {
  if (!m_pSaveBlock || !m_pSearchBlock) {
    const unsigned save = unsigned(uintptr_t(m_pSaveBlock)), search = unsigned(uintptr_t(m_pSearchBlock));
    NKDbgPrintfW(L"[CJnlDB::CheckDBState] memory mapping failed. SaveBlock(0x%X), SearchBlock(0x%X)\n", save, search);
    AGENT_LOG(L"EROR", L"CJnlDB::CheckDBState", L"[CheckDBState] memory mapping failed. SaveBlock(0x%X), SearchBlock(0x%X)",
              save, search);
    return 0;
  }
  if (!m_bInitialized) {
    NKDbgPrintfW(L"[CJnlDB::CheckDBState] fail Initialize\n");
    AGENT_LOG(L"EROR", L"CJnlDB::CheckDBState", L"[CheckDBState] fail Initialize");
    return 0;
  }
  const int next = m_pSaveBlock->nNextOffset;
  const int64_t total = int64_t(next) + writeSize;
  if (total < 0 || total >= JNL_DATA_SIZE) {
    NKDbgPrintfW(L"[CJnlDB::CheckDBState] SaveBlock NextOffset Wrong or MAX. NextOffset(%d), Write(%d)\n", next,
                 writeSize);
    AGENT_LOG(L"EROR", L"CJnlDB::CheckDBState", L"[CheckDBState] SaveBlock NextOffset Wrong or MAX. NextOffset(%d), Write(%d)",
              next, writeSize);
    return 0;
  }
  return 1;
}

int CJnlDB::IsValidateJnlIndex(int index) {
  const int first = m_pSaveBlock ? m_pSaveBlock->nFirstIndex : -1;
  const int last = m_pSaveBlock ? m_pSaveBlock->nLastIndex : -1;
  if (first <= last) {
    if (first <= index && index <= last) return 1;
  } else if ((first <= index && index <= JNL_MAX_INDEX) || (1 <= index && index <= last)) {
    return 1;
  }
  NKDbgPrintfW(L"[CJnlDB::IsValidateJnlIndex] Failed. 1. First(%d), Last(%d), Req(%d)\n", first, last, index);
  return 0;
}

int CJnlDB::GetFileIndexByJnlIndex(int index) {
  if (index < 1 || index > JNL_MAX_INDEX) return -1;
  return index / JNL_RECORDS_PER_FILE;
}

int CJnlDB::FindFileByFileIndex(int fileNumber, std::wstring& path) {
  path.clear();
  const std::wstring pattern = plat::FormatW(L"%s\\JNL%2.2d_????????.dat", m_strRoot.c_str(), fileNumber);
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    // After the numbering wraps an older file of the same number may still be there: the date
    // in the name picks the newer one.
    std::wstring best;
    do {
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && (best.empty() || _wcsicmp(fd.cFileName, best.c_str()) > 0))
        best = fd.cFileName;
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    if (!best.empty()) {
      path = m_strRoot + L"\\" + best;
      return 1;
    }
  }
  NKDbgPrintfW(L"[CJnlDB::FindFileByFileIndex] Failed Find File. Root(%s) FileIndex(%d) Search(%s)\n", m_strRoot.c_str(),
               fileNumber, pattern.c_str());
  return 0;
}

int CJnlDB::CalcRemainCntToLast(int index) {
  const int first = m_pSaveBlock ? m_pSaveBlock->nFirstIndex : -1;
  const int last = m_pSaveBlock ? m_pSaveBlock->nLastIndex : -1;
  int extra = 0;
  if (index == -1) {
    index = first;
    extra = first == -1 ? 0 : 1;
  }
  const int64_t count = (first > last && index > last) ? int64_t(JNL_MAX_INDEX) - index + last : int64_t(last) - index;
  return int(count + extra);
}

int CJnlDB::CalcRemainCntToFirst(int index) {
  const int first = m_pSaveBlock ? m_pSaveBlock->nFirstIndex : -1;
  const int last = m_pSaveBlock ? m_pSaveBlock->nLastIndex : -1;
  int extra = 0;
  if (index == -1) {
    index = last;
    extra = last == -1 ? 0 : 1;
  }
  const int64_t count = (first > last && index < first) ? int64_t(index) + JNL_MAX_INDEX - first : int64_t(index) - first;
  return int(count + extra);
}

int CJnlDB::CalcJournalIndex(int index, int delta) {
  const int first = m_pSaveBlock ? m_pSaveBlock->nFirstIndex : -1;
  const int last = m_pSaveBlock ? m_pSaveBlock->nLastIndex : -1;
  const int remain = delta < 0 ? CalcRemainCntToFirst(index) : CalcRemainCntToLast(index);
  int64_t result;
  if (index == -1) {
    result = delta < 0 ? last : first;
  } else {
    int64_t step = delta < 0 ? -int64_t(delta) : int64_t(delta);
    if (step > remain) step = remain;
    result = delta < 0 ? int64_t(index) - step : int64_t(index) + step;
  }
  if (first != -1 && last != -1) {
    if (result < 1) result += JNL_MAX_INDEX;
    if (result > JNL_MAX_INDEX) result -= JNL_MAX_INDEX;
  }
  return int(result);
}

// ---- loading ------------------------------------------------------------------------------

bool CJnlDB::EntriesCover(int first, int last, int* failed, bool checkHeaders) const {
  if (!m_pSearchBlock || first < 1 || last < first || last > JNL_MAX_INDEX || last - first >= JNL_RECORDS_PER_FILE) {
    if (failed) *failed = first;
    return false;
  }
  const uintptr_t begin = uintptr_t(m_pSearchBlock->data);
  for (int i = first; i <= last; ++i) {
    const JnlOffsetEntry& e = m_Offsets[i % JNL_RECORDS_PER_FILE];
    bool ok = e.pData && e.nLength > 0 && e.nIndex == i;
    if (ok) {
      // Another reader may have loaded a file of the same number and range since (the stored
      // and the current file of one number after a wrap): the header must still be there.
      const uintptr_t at = uintptr_t(e.pData);
      ok = at >= begin && at - begin + size_t(JNL_HEADER_SIZE) <= size_t(JNL_DATA_SIZE) &&
           at - begin + size_t(e.nLength) <= size_t(JNL_DATA_SIZE);
      int fields[kHeaderFields] = {0};
      if (ok && checkHeaders) {
        char scratch[sizeof m_szHeader];
        SplitHeader(scratch, e.pData, fields);
        ok = fields[0] == e.nLength && fields[2] == e.nIndex && fields[3] == e.nYear && fields[4] == e.nMonth &&
             fields[5] == e.nDay && fields[6] == e.nHour && fields[7] == e.nMinute && fields[8] == e.nSecond;
      }
    }
    if (!ok) {
      if (failed) *failed = i;
      return false;
    }
  }
  return true;
}

// Parses the first `dataSize` bytes of the search block's data area into the entries. Stops at
// the first record that fails a test or would reach past the bytes read.
int CJnlDB::ParseLoadedData(int dataSize) {
  BYTE* const base = m_pSearchBlock->data;
  if (dataSize > JNL_DATA_SIZE) dataSize = JNL_DATA_SIZE;
  int pos = 0;
  int expected = m_pSearchBlock->nFirstIndex;
  int parsed = 0;
  while (expected <= m_pSearchBlock->nLastIndex) {
    if (parsed > 0) {
      if (pos + 2 > dataSize || base[pos] != kSeparator0 || base[pos + 1] != kSeparator1) break;
      pos += 2;
    }
    if (pos + JNL_HEADER_SIZE > dataSize) break;
    int fields[kHeaderFields] = {0};
    SplitHeader(m_szHeader, base + pos, fields);
    const int length = fields[0];
    if (fields[2] != expected || length < 1 || length > JNL_RECORD_MAX) break;
    if (!IsValidJnlDateTime(fields[4], fields[5], fields[3], fields[6], fields[7], fields[8])) break;
    // The record's text is read up to its length later: it must lie within what was read.
    if (length > dataSize - pos) break;
    JnlOffsetEntry& e = m_Offsets[expected % JNL_RECORDS_PER_FILE];
    e.nLength = length;
    e.nIndex = fields[2];
    e.nYear = fields[3];
    e.nMonth = fields[4];
    e.nDay = fields[5];
    e.nHour = fields[6];
    e.nMinute = fields[7];
    e.nSecond = fields[8];
    e.pData = base + pos;
    ++expected;
    ++parsed;
    pos += length;
  }
  return parsed;
}

int CJnlDB::LoadEJFileDB(int index) { return LoadEJFileDB(index, nullptr); }

void CJnlDB::FindJournalFiles(FileList& files) {
  for (int n = 0; n < JNL_RECORDS_PER_FILE; ++n) files.names[n].clear();
  files.listedLast = m_pSaveBlock ? m_pSaveBlock->nLastIndex : -1;
  const std::wstring pattern = plat::FormatW(L"%s\\JNL??_????????.dat", m_strRoot.c_str());
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    const wchar_t* name = fd.cFileName;
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !iswdigit(name[3]) || !iswdigit(name[4])) continue;
    const int n = (name[3] - L'0') * 10 + (name[4] - L'0');
    // As FindFileByFileIndex chooses: the newer of two files of one number.
    if (files.names[n].empty() || _wcsicmp(name, files.names[n].c_str()) > 0) files.names[n] = name;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

int CJnlDB::LoadEJFileDB(int index, const FileList* files) {
  if (index < 1 || index > JNL_MAX_INDEX) {
    NKDbgPrintfW(L"[CJnlDB::LoadEJFileDB] Failed. Get FileIndex by JnlIndex(%d)\n", index);
    AGENT_LOG(L"EROR", L"CJnlDB::LoadEJFileDB", L"[CJnlDB::LoadEJFileDB] Failed. Get FileIndex by JnlIndex(%d)", index);
    return 0;
  }
  if (!m_pSaveBlock || !m_pSearchBlock) return 0;
  const int n = index / JNL_RECORDS_PER_FILE;
  const int saveLast = m_pSaveBlock->nLastIndex;
  // After a wrap the first and last stored index may share a file number: the indexes above the
  // last one are the older records of the stored file, never in the block being filled.
  const bool current = n == GetFileIndexByJnlIndex(saveLast) && index <= saveLast;
  const int firstOfFile = n == 0 ? 1 : n * JNL_RECORDS_PER_FILE;
  const int lastOfFile = current ? saveLast : n * JNL_RECORDS_PER_FILE + JNL_RECORDS_PER_FILE - 1;

  tag_EJSearchBlock* block = m_pSearchBlock;
  if (block->nFileIndex == n && block->nLastIndex == lastOfFile &&
      EntriesCover(block->nFirstIndex, block->nLastIndex, nullptr))
    return 1;

  block->nFileIndex = -1;
  block->nFirstIndex = -1;
  block->nLastIndex = -1;
  std::memset(block->data, 0, sizeof block->data);
  std::memset(m_Offsets, 0, sizeof m_Offsets);

  int dataSize = 0;
  if (!current) {
    std::wstring path;
    // A file that was being filled when the files were listed, or came to be since, may have been
    // stored meanwhile, beside an older file of its number from before the numbering wrapped: the
    // listed name may be that older file, so such a file is looked for again.
    if (files && !files->names[n].empty() && !FilledSince(n, files->listedLast, saveLast)) {
      path = m_strRoot + L"\\" + files->names[n];
    } else if (!FindFileByFileIndex(n, path)) {
      AGENT_LOG(L"EROR", L"CJnlDB::LoadEJFileDB", L"[CJnlDB::LoadEJFileDB] Failed. FindFileByFileIndex (%d)[%s]", n,
                path.c_str());
      return 0;
    }
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) {
      NKDbgPrintfW(L"[CJnlDB::LoadEJFileDB] Failed. Open File to Search JNL (%s)\n", path.c_str());
      AGENT_LOG(L"EROR", L"CJnlDB::LoadEJFileDB", L"[CJnlDB::LoadEJFileDB] Failed. Open File to Search JNL [%s]",
                path.c_str());
      return 0;
    }
    dataSize = int(std::fread(block->data, 1, sizeof block->data, f));
    std::fclose(f);
    if (dataSize <= 0) {
      NKDbgPrintfW(L"[CJnlDB::LoadEJFileDB] Failed. Read Data is 0\n");
      AGENT_LOG(L"EROR", L"CJnlDB::LoadEJFileDB", L"[CJnlDB::LoadEJFileDB] Failed. Read Data is 0");
      return 0;
    }
  } else {
    // The ATM application may be writing the block: take the count once and bound it.
    dataSize = m_pSaveBlock->nNextOffset;
    if (dataSize < 0) dataSize = 0;
    if (dataSize > JNL_DATA_SIZE) dataSize = JNL_DATA_SIZE;
    std::memcpy(block->data, m_pSaveBlock->data, size_t(dataSize));
  }
  block->nFileIndex = n;
  block->nFirstIndex = firstOfFile;
  block->nLastIndex = lastOfFile;

  ParseLoadedData(dataSize);

  // The entries were parsed from these very headers just now.
  int failed = block->nFirstIndex;
  if (!EntriesCover(block->nFirstIndex, block->nLastIndex, &failed, false)) {
    block->nFileIndex = -1;
    // No modal box here: it would hold the socket thread that runs the journal job.
    NKDbgPrintfW(L"[CJnlDB::LoadEJFileDB] Failed Varify. Start(%d) Cur(%d) End(%d)\n",
                 block->nFirstIndex % JNL_RECORDS_PER_FILE, failed % JNL_RECORDS_PER_FILE,
                 block->nLastIndex % JNL_RECORDS_PER_FILE);
    return 0;
  }
  return 1;
}

std::wstring CJnlDB::RecordText(const JnlOffsetEntry& entry) const {
  if (!entry.pData || entry.nLength <= 0) return std::wstring();
  const char* bytes = reinterpret_cast<const char*>(entry.pData);
  size_t n = 0;
  while (n < size_t(entry.nLength) && bytes[n]) ++n;
  std::wstring text = plat::AnsiToWide(std::string(bytes, n));
  if (text.size() > size_t(entry.nLength - 1)) text.resize(size_t(entry.nLength - 1));
  return text;
}

int CJnlDB::QuickSearch(int index, std::wstring& text) {
  text.clear();
  if (!LoadEJFileDB(index)) {
    NKDbgPrintfW(L"[CJnlDB::QuickSearch] Failed. LoadEJFileDB(), Index(%d)\n", index);
    return 0;
  }
  const JnlOffsetEntry& e = m_Offsets[index % JNL_RECORDS_PER_FILE];
  if (!e.pData) {
    NKDbgPrintfW(L"[CJnlDB::QuickSearch] Failed. pData is NULL in Offset array, Index(%d), Index(%d)\n", index,
                 index % JNL_RECORDS_PER_FILE);
    return 0;
  }
  text = RecordText(e);
  return 1;
}

// ---- lookups ------------------------------------------------------------------------------

std::wstring CJnlDB::Search(int index) {
  if (!CheckDBState(0)) {
    NKDbgPrintfW(L"[CJnlDB::Search] Failed. CheckDBState()\n");
    return std::wstring();
  }
  if (!IsValidateJnlIndex(index)) {
    NKDbgPrintfW(L"[CJnlDB::Search] Failed. IsValidateJnlIndex(), Index(%d)\n", index);
    return std::wstring();
  }
  std::wstring text;
  if (!QuickSearch(index, text)) {
    NKDbgPrintfW(L"[CJnlDB::Search] Failed. QuickSearch\n");
    return std::wstring();
  }
  m_nCurrentIndex = index;
  return text;
}

int CJnlDB::GetFirstIndex() {
  if (!CheckDBState(0)) {
    NKDbgPrintfW(L"[CJnlDB::GetFirstIndex] Failed. CheckDBState()\n");
    return -1;
  }
  return m_pSaveBlock->nFirstIndex;
}

int CJnlDB::GetLastIndex() {
  if (!CheckDBState(0)) {
    NKDbgPrintfW(L"[CJnlDB::GetLastIndex] Failed. CheckDBState()\n");
    return -1;
  }
  return m_pSaveBlock->nLastIndex;
}

int CJnlDB::GetCurrentIndex() {
  if (!CheckDBState(0)) {
    NKDbgPrintfW(L"[CJnlDB::GetCurrentIndex] Failed. CheckDBState()\n");
    return -1;
  }
  return m_nCurrentIndex;
}

int CJnlDB::GetTotalCount() {
  if (!CheckDBState(0)) {
    NKDbgPrintfW(L"[CJnlDB::GetCurrentIndex] Failed. CheckDBState()\n");
    return -1;
  }
  return CalcRemainCntToLast(-1);
}

// ---- walking the files --------------------------------------------------------------------

// The index at which the walk continues after the file of `index`: the first index of the next
// file (after file 99 that is 1, so the first file of a new cycle is never skipped), or 0 when
// the last stored index lies in the file just visited.
int CJnlDB::NextWalkIndex(int index) {
  if (index < 1 || index > JNL_MAX_INDEX) return 0;
  const int remain = CalcRemainCntToLast(index);
  if (remain <= 0) return 0;
  const int n = index / JNL_RECORDS_PER_FILE;
  const int toNextFile = (n == JNL_MAX_INDEX / JNL_RECORDS_PER_FILE) ? JNL_MAX_INDEX + 1 - index
                                                                     : (n + 1) * JNL_RECORDS_PER_FILE - index;
  if (remain < toNextFile) return 0;
  int next = index + toNextFile;
  if (next > JNL_MAX_INDEX) next -= JNL_MAX_INDEX;
  return next;
}

int CJnlDB::SearchByDate(int64_t from, int64_t to, std::vector<std::wstring>& indexes) {
  indexes.clear();
  if (!CheckDBState(0)) {
    NKDbgPrintfW(L"[CJnlDB::SearchByDate] Failed. CheckDBState()\n");
    return 0;
  }
  const int first = m_pSaveBlock->nFirstIndex;
  const int last = m_pSaveBlock->nLastIndex;
  if (first == last) return 0;
  int e = first;
  FileList names;
  FindJournalFiles(names);
  // A journal spans at most 100 files; the bound only guards against a damaged block.
  for (int files = 0; e >= 1 && files <= JNL_RECORDS_PER_FILE; ++files) {
    if (LoadEJFileDB(e, &names)) {
      for (int i = m_pSearchBlock->nFirstIndex; i <= m_pSearchBlock->nLastIndex; ++i) {
        if (!InJournal(m_pSearchBlock, first, last, i)) continue;
        const JnlOffsetEntry& r = m_Offsets[i % JNL_RECORDS_PER_FILE];
        const int64_t t = EntryTime(r);
        if (from <= t && t <= to) indexes.push_back(plat::FormatW(L"%d", i));
      }
    }
    e = NextWalkIndex(e);
  }
  return indexes.empty() ? 0 : 1;
}

char CJnlDB::SearchByDate2(int64_t lastTime, int lastIndex, std::wstring& outIndex, std::wstring& outDateTime,
                           std::wstring& outFileName) {
  ModeSourceScope mode;
  std::memset(&m_EJSearchBlock, 0, sizeof m_EJSearchBlock);
  if (!CheckDBState(0)) {
    NKDbgPrintfW(L"[CJnlDB::SearchByDate] Failed. CheckDBState()\n");
    return 'D';
  }
  const int first = m_pSaveBlock->nFirstIndex;
  const int last = m_pSaveBlock->nLastIndex;
  if (lastIndex < 0 || lastIndex > JNL_MAX_INDEX) {
    AGENT_LOG(L"INFO", L"CJnlDB::SearchByDate2", L"[SearchByDate2] No Journal selected");
    return 0;
  }
  if (lastIndex == last) return 'X';

  int e = lastIndex != 0 ? lastIndex + 1 : first;
  if (e > JNL_MAX_INDEX) e = 1;
  if (e < 1 || first < 1 || last < 1) {
    AGENT_LOG(L"INFO", L"CJnlDB::SearchByDate2", L"[SearchByDate2] No Journal selected");
    return 0;
  }
  // A point the journal no longer (or never) holds: walk the whole journal, the index rule
  // below still decides what is new.
  if (!IsStored(first, last, e)) e = first;

  const DWORD pauseMs = ExportPauseMs();
  bool passed9999 = false;
  bool allLater = lastIndex == JNL_MAX_INDEX;
  FILE* out = nullptr;
  std::wstring outPath;
  int dayYear = 0, dayMonth = 0, dayDay = 0;
  int exported = 0;
  bool done = false;
  // The point reached: the last record written. It is formatted into the out texts once, on the
  // way out, not after every record.
  int lastWritten = 0;
  JnlOffsetEntry lastRecord{};
  auto publish = [&] {
    if (exported == 0) return;
    outIndex = plat::FormatW(L"%d", lastWritten);
    outDateTime = plat::FormatW(L"%04d%02d%02d%02d%02d%02d", lastRecord.nYear, lastRecord.nMonth, lastRecord.nDay,
                                lastRecord.nHour, lastRecord.nMinute, lastRecord.nSecond);
  };

  FileList names;
  FindJournalFiles(names);
  for (int files = 0; !done && e >= 1 && files <= JNL_RECORDS_PER_FILE; ++files) {
    if (LoadEJFileDB(e, &names)) {
      for (int i = m_pSearchBlock->nFirstIndex; i <= m_pSearchBlock->nLastIndex; ++i) {
        if (!InJournal(m_pSearchBlock, first, last, i)) continue;
        const JnlOffsetEntry& r = m_Offsets[i % JNL_RECORDS_PER_FILE];
        if (i == JNL_MAX_INDEX) passed9999 = true;
        if (passed9999 && i == 1) allLater = true;
        if (!out) {
          if (EntryTime(r) >= lastTime && (allLater || i > lastIndex)) {
            dayYear = r.nYear;
            dayMonth = r.nMonth;
            dayDay = r.nDay;
            outFileName = plat::FormatW(L"vg_ej_%04d%02d%02d.txt", dayYear, dayMonth, dayDay);
            outPath = L"\\" + outFileName;
            out = _wfopen(outPath.c_str(), L"wb+");
            if (!out) {
              AGENT_LOG(L"EROR", L"CJnlDB::SearchByDate2", L"[SearchByDate2] error fopen [%s](%d)", outPath.c_str(),
                        int(GetLastError()));
              return 'D';
            }
            static const unsigned char kBom[2] = {0xFF, 0xFE};
            if (std::fwrite(kBom, 1, 2, out) != 2) {
              AGENT_LOG(L"EROR", L"CJnlDB::SearchByDate2", L"[SearchByDate2] error fwrite [%s](%d)", outPath.c_str(),
                        int(GetLastError()));
              std::fclose(out);
              return 'D';
            }
          }
        }
        if (!out) continue;
        if (r.nYear != dayYear || r.nMonth != dayMonth || r.nDay != dayDay) {
          done = true;
          break;
        }
        const std::string line = plat::WideToUtf16Le(RecordText(r) + L"\r\n");
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
          AGENT_LOG(L"EROR", L"CJnlDB::SearchByDate2", L"[SearchByDate2] error fwrite [%s](%d)", outPath.c_str(),
                    int(GetLastError()));
          std::fclose(out);
          publish();
          return 'D';
        }
        ++exported;
        lastWritten = i;
        lastRecord = r;
        if (pauseMs > 0) WaitWithMessagePump(pauseMs);
      }
    }
    if (done) break;
    if (e == last || (exported > 0 && lastWritten == last)) break;
    e = NextWalkIndex(e);
    if (e < 1) break;
    if (mode.Mode() == L"INT") {
      AGENT_LOG(L"EROR", L"CJnlDB::SearchByDate2", L"[SearchByDate2] ATM is in Transaction");
      if (out) std::fclose(out);
      publish();
      return 'e';
    }
  }
  publish();
  if (out) {
    if (std::fclose(out) != 0 && exported > 0) {
      AGENT_LOG(L"EROR", L"CJnlDB::SearchByDate2", L"[SearchByDate2] error fwrite [%s](%d)", outPath.c_str(),
                int(GetLastError()));
      return 'D';
    }
  }
  if (exported > 0) return '1';
  AGENT_LOG(L"INFO", L"CJnlDB::SearchByDate2", L"[SearchByDate2] No Journal selected");
  return 0;
}

// ---- backup -------------------------------------------------------------------------------

// The backup empties its folder first: the device root, the journal folder and the program
// folder (ini file, certificates), and every folder holding one of them, are refused. Paths are
// compared as the device root maps them, without regard to case.
bool CJnlDB::IsSafeBackupFolder(const std::wstring& folder) const {
  auto mapped = [](const std::wstring& winPath, std::wstring& out) {
    std::string host;
    if (!plat::MapPath(winPath, host)) return false;
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    out = plat::Utf8ToWide(host);
    for (wchar_t& c : out) c = plat::FoldCase(c);
    return true;
  };
  std::wstring target;
  if (!mapped(folder, target)) return false;
  std::wstring module, programDir;
  GetModulePath(module);
  GetPathDirectory(programDir, module);
  std::vector<std::wstring> guarded = {L"\\", m_strRoot};
  if (!programDir.empty()) guarded.push_back(programDir);
  for (const std::wstring& g : guarded) {
    std::wstring keep;
    if (!mapped(g, keep)) continue;
    if (keep == target || (keep.size() > target.size() && keep.compare(0, target.size(), target) == 0 &&
                           (target.back() == L'/' || keep[target.size()] == L'/')))
      return false;
  }
  return true;
}

int CJnlDB::BackupJNLData(const std::wstring& folder) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  if (!CheckDBState(0)) {
    NKDbgPrintfW(L"[CJnlDB::BackupJNLData] Failed. CheckDBState()\n");
    return 0;
  }
  if (folder.empty()) {
    NKDbgPrintfW(L"[CJnlDB::BackupJNLData] Failed. destination Path wrong. Length is 0\n");
    return 0;
  }
  if (!IsSafeBackupFolder(folder)) {
    NKDbgPrintfW(L"[CJnlDB::BackupJNLData] Failed. destination refused (%s)\n", folder.c_str());
    AGENT_LOG(L"EROR", L"CJnlDB::BackupJNLData", L"[BackupJNLData] destination refused [%s]", folder.c_str());
    return 0;
  }
  CreateDirectoryTree(folder.c_str());

  WIN32_FIND_DATAW fd;
  const std::wstring old = plat::FormatW(L"%s\\*.*", folder.c_str());
  HANDLE h = FindFirstFileW(old.c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) DeleteFileW((folder + L"\\" + fd.cFileName).c_str());
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }

  const std::wstring journals = plat::FormatW(L"%s\\JNL??_????????.dat", m_strRoot.c_str());
  h = FindFirstFileW(journals.c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    bool ok = true;
    do {
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      const std::wstring name = fd.cFileName;
      if (!CopyFileW((m_strRoot + L"\\" + name).c_str(), (folder + L"\\" + name).c_str(), FALSE)) ok = false;
    } while (ok && FindNextFileW(h, &fd));
    FindClose(h);
    if (!ok) return 0;
  }

  const int fileNumber = GetFileIndexByJnlIndex(m_pSaveBlock->nLastIndex);
  const std::wstring target =
      plat::FormatW(L"%s\\JNL%2.2d_%4.4d%2.2d%2.2d.dat", folder.c_str(), fileNumber, now.wYear, now.wMonth, now.wDay);
  FILE* f = _wfopen(target.c_str(), L"w+");
  if (!f) return 0;
  int count = m_pSaveBlock->nNextOffset;
  if (count < 0) count = 0;
  if (count > JNL_DATA_SIZE) count = JNL_DATA_SIZE;
  const size_t written = count ? std::fwrite(m_pSaveBlock->data, 1, size_t(count), f) : 0;
  const bool flushed = std::fflush(f) == 0;
  const bool closed = std::fclose(f) == 0;
  return (written == size_t(count) && flushed && closed) ? 1 : 0;
}
