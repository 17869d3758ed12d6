/*
 * Wraps a Win32 event handle, and a scoped lock over a critical section, a CCritSecLock or an
 * event.
 */
#include "UpdateSync.h"

CSyncEvent::CSyncEvent() : m_hEvent(nullptr), m_dwLastError(ERROR_INVALID_HANDLE), m_bManualReset(FALSE) {}

CSyncEvent::~CSyncEvent() { Close(); }

BOOL CSyncEvent::Create(BOOL manualReset, BOOL initialState, LPCWSTR name) {
  Close();
  m_hEvent = CreateEventW(nullptr, manualReset, initialState, name);
  // A named CreateEventW can succeed while GetLastError reports ERROR_ALREADY_EXISTS, so the error
  // is kept even on success.
  const bool named = name && *name;
  if (!m_hEvent || named) m_dwLastError = ::GetLastError();
  // A failure with no last error still records ERROR_INVALID_HANDLE, so the stored error is
  // non-zero after any failed Create.
  if (!m_hEvent) m_dwLastError = m_dwLastError ? m_dwLastError : ERROR_INVALID_HANDLE;
  // A named event is reported as automatic-reset whatever was asked.
  m_bManualReset = named ? FALSE : manualReset;
  return IsValid();
}

DWORD CSyncEvent::Wait(DWORD milliseconds) {
  if (!IsValid()) return DWORD(-1);
  return WaitForSingleObject(m_hEvent, milliseconds);
}

BOOL CSyncEvent::IsValid() const { return m_hEvent != nullptr && m_hEvent != INVALID_HANDLE_VALUE; }

BOOL CSyncEvent::Set() { return IsValid() ? SetEvent(m_hEvent) : FALSE; }

void CSyncEvent::Close() {
  if (IsValid()) CloseHandle(m_hEvent);
  m_hEvent = nullptr;
}

CAutoLock::CAutoLock(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
CAutoLock::CAutoLock(CCritSecLock* lock) : m_lock(lock) { m_lock->Enter(); }
CAutoLock::CAutoLock(CSyncEvent* event) : m_event(event) { m_event->Wait(INFINITE); }

// Each constructor sets one member and the others stay null, so exactly one release runs.
CAutoLock::~CAutoLock() {
  if (m_cs) LeaveCriticalSection(m_cs);
  if (m_lock) m_lock->Leave();
  if (m_event) m_event->Set();
}
