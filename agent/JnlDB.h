// The electronic journal reader. The ATM application writes numbered text records (1 to 9999,
// then 1 again), 100 to a journal file: the file being filled lives in the NVRAM journal block
// (the SaveBlock), full files as "\ATM2\JNL\JNLnn_YYYYMMDD.dat". The reader never writes the
// journal; it loads one file at a time into a search block shared by every reader of the
// process, parses it into 100 entries and answers lookups, date searches, the host's journal
// export and a backup copy.
//
// Text is std::wstring (the CString of the machine); times are 64-bit seconds since 1970 (the
// CTime of the machine), record times taken as local time.
//
// No lock: callers run journal work on one thread at a time (one reader's load replaces the
// data every other reader's entries point into).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

class CTQ6100DLLAPi;

#define JNL_MAX_INDEX 9999
#define JNL_RECORDS_PER_FILE 100
#define JNL_HEADER_SIZE 38
#define JNL_RECORD_MAX 1000
#define JNL_BLOCK_SIZE 32768
#define JNL_DATA_OFFSET 32
#define JNL_DATA_SIZE (JNL_BLOCK_SIZE - JNL_DATA_OFFSET)

// The NVRAM journal block as the ATM application keeps it.
struct tag_JnlSaveBlock {
  BYTE reserved0[8];
  int32_t nFirstIndex;  // -1 when none
  int32_t nLastIndex;   // -1 when none
  BYTE reserved1[12];
  int32_t nNextOffset;  // data bytes in use
  BYTE data[JNL_DATA_SIZE];
};
static_assert(sizeof(tag_JnlSaveBlock) == JNL_BLOCK_SIZE, "SaveBlock layout");

// The one loaded journal file.
struct tag_EJSearchBlock {
  int32_t nFileIndex;  // -1 none
  int32_t nFirstIndex;
  int32_t nLastIndex;
  BYTE reserved[20];
  BYTE data[JNL_DATA_SIZE];
};
static_assert(sizeof(tag_EJSearchBlock) == JNL_BLOCK_SIZE, "search block layout");

// The 38 header bytes of a record: decimal fields joined by '^' (length, unused, index, year,
// month, day, hour, minute, second).
struct JnlRecordHeader {
  char text[JNL_HEADER_SIZE];
};

// One parsed record; pData points at its first header byte in the search block.
struct JnlOffsetEntry {
  int32_t nLength;
  int32_t nIndex;
  int32_t nYear;
  int32_t nMonth;
  int32_t nDay;
  int32_t nHour;
  int32_t nMinute;
  int32_t nSecond;
  BYTE* pData;
};

// Every decimal digit of the `len` bytes is taken, other characters skipped; a '-' anywhere makes
// the value negative. Saturates at the int limits instead of overflowing. 0 for length 0.
int ParseJnlHeaderInt(const char* text, int len);
// A token cut to 128 bytes, then ParseJnlHeaderInt.
int ParseJnlHeaderToken(const char* token);
// Years 1970 to 2999, Gregorian leap days, hours 0-23, minutes and seconds 0-59.
bool IsValidJnlDateTime(int month, int day, int year, int hour, int minute, int second);

class CJnlDB {
 public:
  CJnlDB();
  ~CJnlDB();
  // A copy maps its own SaveBlock through the same binding, so each reader releases only what
  // it mapped.
  CJnlDB(const CJnlDB& other);
  CJnlDB& operator=(const CJnlDB& other);

  // Maps the SaveBlock (again, after Deinitialize), resets the search block and loads the first
  // and last records. 1, or 0 when the block cannot be mapped.
  int Initialize(CTQ6100DLLAPi* binding);
  // Releases the SaveBlock; the binding stays for a later Initialize. Always 1.
  int Deinitialize();

  // The text of a stored record, or empty; on success the current index becomes `index`.
  std::wstring Search(int index);
  int GetFirstIndex();
  int GetLastIndex();
  int GetCurrentIndex();
  int GetTotalCount();

  // Indexes ("%d") of the records timed from `from` to `to`, both included. 1 when any.
  int SearchByDate(int64_t from, int64_t to, std::vector<std::wstring>& indexes);
  // Exports the records after (lastTime, lastIndex) of one calendar day into
  // "\vg_ej_YYYYMMDD.txt" (UTF-16LE with a byte-order mark, one record a line). Returns '1'
  // exported, 'X' nothing new, 'D' error, 'e' the ATM is in a transaction, 0 nothing selected.
  char SearchByDate2(int64_t lastTime, int lastIndex, std::wstring& outIndex, std::wstring& outDateTime,
                     std::wstring& outFileName);
  // Copies every journal file and the SaveBlock's records into `folder` (emptied first). 1 or 0;
  // 0 (logged) for the device root, the journal folder or the program folder, or a folder that
  // holds one of them.
  int BackupJNLData(const std::wstring& folder);

  // The process-wide search block.
  static tag_EJSearchBlock m_EJSearchBlock;

 private:
  int CheckDBState(int writeSize);
  int IsValidateJnlIndex(int index);
  int GetFileIndexByJnlIndex(int index);
  int FindFileByFileIndex(int fileNumber, std::wstring& path);
  int CalcRemainCntToLast(int index);
  int CalcRemainCntToFirst(int index);
  int CalcJournalIndex(int index, int delta);
  int LoadEJFileDB(int index);
  // The journal files a walk found when it started: the name of file n at n (empty when none was
  // found), and the last stored index at that moment.
  struct FileList {
    std::wstring names[JNL_RECORDS_PER_FILE];
    int listedLast;
  };
  // The same with the files found beforehand (walks over every file).
  int LoadEJFileDB(int index, const FileList* files);
  void FindJournalFiles(FileList& files);
  int QuickSearch(int index, std::wstring& text);

  // Helpers of the loader and of the walks over files.
  bool EntriesCover(int first, int last, int* failed, bool checkHeaders = true) const;
  int ParseLoadedData(int dataSize);
  std::wstring RecordText(const JnlOffsetEntry& entry) const;
  int NextWalkIndex(int index);
  bool IsSafeBackupFolder(const std::wstring& folder) const;
  void MapSaveBlock();
  friend class CJnlDBTestPeer;

  char m_szHeader[40];
  char m_szBuffer[1024];
  int m_bInitialized;
  tag_JnlSaveBlock* m_pSaveBlock;
  tag_EJSearchBlock* m_pSearchBlock;
  JnlOffsetEntry m_Offsets[JNL_RECORDS_PER_FILE];
  int m_nCurrentIndex;
  std::wstring m_strRoot;
  CTQ6100DLLAPi* m_pTQ6100DLLAPi;
};

// The source of the ATM application's operation mode that the export checks between files
// (the process-wide ATM information accessor). Without one, the mode is never "INT".
struct JnlOperationModeSource {
  virtual ~JnlOperationModeSource() = default;
  virtual void Open() = 0;
  virtual std::wstring OperationMode() = 0;
  virtual void Close() = 0;
};
// Installs the source (nullptr: none); the caller keeps ownership. Returns the previous one.
JnlOperationModeSource* SetJnlOperationModeSource(JnlOperationModeSource* source);
