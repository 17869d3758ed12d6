// The critical section wrapper shared by the agent and the update program (one class in one
// library, osprel_export, so that a program linking both has one definition).
#pragma once

#include <windows.h>

// A critical section that lives as long as the object.
class CCritSecLock {
 public:
  CCritSecLock();
  virtual ~CCritSecLock();
  CCritSecLock(const CCritSecLock&) = delete;
  CCritSecLock& operator=(const CCritSecLock&) = delete;

  void Lock();
  void Unlock();
  // The update program's names for the same calls.
  void Enter() { Lock(); }
  void Leave() { Unlock(); }

  // Holds the lock for the life of the guard.
  class Scoped {
   public:
    explicit Scoped(CCritSecLock& lock) : lock_(lock) { lock_.Lock(); }
    ~Scoped() { lock_.Unlock(); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    CCritSecLock& lock_;
  };

 private:
  CRITICAL_SECTION m_cs;
};
