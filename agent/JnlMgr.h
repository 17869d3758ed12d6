// The journal manager: owns one journal reader and forwards to it. Each ATM information
// accessor holds one, initialised by its Open and de-initialised by its Close.
#pragma once

#include "JnlDB.h"

class CJnlMgr {
 public:
  CJnlMgr();
  ~CJnlMgr();
  CJnlMgr(const CJnlMgr&) = default;
  CJnlMgr& operator=(const CJnlMgr&) = default;

  // Always 1: a reader that could not map the journal answers every call with its failure.
  int Initialize(CTQ6100DLLAPi* binding);
  int Deinitialize();

  std::wstring SearchIndex(unsigned int index);
  int GetFirstIndex();
  int GetLastIndex();
  int GetCurrentIndex();
  int GetTotalCount();
  int GetJNLStatus();

  int SearchByDate(int64_t from, int64_t to, std::vector<std::wstring>& indexes);
  char SearchByDate2(int64_t lastTime, int lastIndex, std::wstring& outIndex, std::wstring& outDateTime,
                     std::wstring& outFileName);
  int BackupJNLData(const std::wstring& folder);

 private:
  [[maybe_unused]] int m_nReserved;
  CJnlDB m_JnlDB;
  int m_nJNLStatus;
};
