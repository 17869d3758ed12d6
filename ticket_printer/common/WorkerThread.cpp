#include "WorkerThread.h"

CWorkerThread::CWorkerThread() : m_hThread(nullptr), m_dwThreadId(0), m_bStopped(TRUE), m_hStopEvent(nullptr) {}

CWorkerThread::CWorkerThread(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE stopEvent)
    : m_hThread(nullptr), m_dwThreadId(0), m_bStopped(TRUE), m_hStopEvent(nullptr) {
  Create(routine, parameter, stopEvent);
}

CWorkerThread::~CWorkerThread() {
  if (!m_bStopped) Stop();
}

HANDLE CWorkerThread::Create(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE stopEvent) {
  Close();
  m_hStopEvent = stopEvent;
  m_hThread = CreateThread(nullptr, 0, routine, parameter, 0, &m_dwThreadId);
  m_bStopped = FALSE;
  return m_hThread;
}

BOOL CWorkerThread::IsRunning() {
  if (m_bStopped || !m_hThread) return FALSE;
  DWORD code = 0;
  return GetExitCodeThread(m_hThread, &code) && code == STILL_ACTIVE;
}

BOOL CWorkerThread::Stop() {
  BOOL result = TRUE;
  try {
    if (IsRunning()) {
      if (m_hStopEvent && SetEvent(m_hStopEvent))
        result = WaitForSingleObject(m_hThread, INFINITE) == WAIT_OBJECT_0;
      else
        result = TerminateThread(m_hThread, 1);
    }
  } catch (...) {
  }
  Close();
  return result;
}

void CWorkerThread::Close() {
  if (m_hThread) {
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  m_bStopped = TRUE;
}

DWORD CWorkerThread::Wait(DWORD dwMilliseconds) { return WaitForSingleObject(m_hThread, dwMilliseconds); }
