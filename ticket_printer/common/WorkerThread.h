// Holds at most one thread. A thread is never killed from outside (it would leave its locks and
// the port behind): Stop signals the thread's stop event, given at Create, and waits until the
// thread has ended. Without a stop event Stop can only ask for termination, which the platform
// refuses, and reports that.
#pragma once

#include <windows.h>

class CWorkerThread {
 public:
  CWorkerThread();
  CWorkerThread(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE stopEvent = nullptr);
  virtual ~CWorkerThread();
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  // stopEvent, when given, is the event the routine watches to end; the holder does not own it.
  HANDLE Create(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE stopEvent = nullptr);
  BOOL IsRunning();
  BOOL Stop();
  void Close();
  DWORD Wait(DWORD dwMilliseconds);
  HANDLE GetHandle() const { return m_hThread; }
  DWORD GetThreadId() const { return m_dwThreadId; }

 private:
  HANDLE m_hThread;
  DWORD m_dwThreadId;
  BOOL m_bStopped;
  HANDLE m_hStopEvent;
};
