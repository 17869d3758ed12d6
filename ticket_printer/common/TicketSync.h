// The synchronisation objects that the ticket-printer code locks through CScopedLock, shaped like
// MFC's: Lock with a time-out and Unlock, both returning BOOL.
#pragma once

#include <windows.h>

class CSyncObject {
 public:
  virtual ~CSyncObject() = default;
  virtual BOOL Lock(DWORD dwTimeout = INFINITE) = 0;
  virtual BOOL Unlock() = 0;
};

// Recursive for the owning thread, like a Windows critical section; a critical section cannot
// time out, so Lock always waits.
class CCriticalSection : public CSyncObject {
 public:
  CCriticalSection() { InitializeCriticalSection(&m_sect); }
  ~CCriticalSection() override { DeleteCriticalSection(&m_sect); }
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  BOOL Lock(DWORD = INFINITE) override {
    EnterCriticalSection(&m_sect);
    return TRUE;
  }
  BOOL Unlock() override {
    LeaveCriticalSection(&m_sect);
    return TRUE;
  }
  // Takes the section only when no other thread holds it.
  BOOL TryLock() { return TryEnterCriticalSection(&m_sect); }

 private:
  CRITICAL_SECTION m_sect;
};
