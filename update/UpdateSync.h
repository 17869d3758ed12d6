// The update program's synchronisation helpers: an event, a critical section and a scoped lock.
#pragma once

#include <windows.h>

#include "CritSecLock.h"

class CSyncEvent {
 public:
  CSyncEvent();
  ~CSyncEvent();
  CSyncEvent(const CSyncEvent&) = delete;
  CSyncEvent& operator=(const CSyncEvent&) = delete;

  // Records the handle and, when creation failed or the event has a name, the last error.
  BOOL Create(BOOL manualReset, BOOL initialState, LPCWSTR name);
  // The wait result; (DWORD)-1 without a handle.
  DWORD Wait(DWORD milliseconds);
  BOOL IsValid() const;
  BOOL Set();
  void Close();
  DWORD GetLastError() const { return m_dwLastError; }
  BOOL IsManualReset() const { return m_bManualReset; }

 private:
  HANDLE m_hEvent;
  DWORD m_dwLastError;
  BOOL m_bManualReset;
};

// Enters on construction; on destruction leaves the critical section, or sets the event (an
// automatic-reset event used as a lock: whoever's wait took it owns it).
class CAutoLock {
 public:
  explicit CAutoLock(CRITICAL_SECTION* cs);
  explicit CAutoLock(CCritSecLock* lock);
  explicit CAutoLock(CSyncEvent* event);
  ~CAutoLock();
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CRITICAL_SECTION* m_cs = nullptr;
  CCritSecLock* m_lock = nullptr;
  CSyncEvent* m_event = nullptr;
};
