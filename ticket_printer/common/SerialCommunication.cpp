#include "SerialCommunication.h"

#include <cstring>

#include "TicketTrace.h"

namespace {

const char kLabel[] = "CSerialCommunication::OpenPort()";

bool Held(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// "COMn:" with n a decimal number, any case.
bool IsComName(const char* name) {
  if (!name || _strnicmp(name, "COM", 3) != 0) return false;
  const char* p = name + 3;
  if (*p < '0' || *p > '9') return false;
  while (*p >= '0' && *p <= '9') ++p;
  return p[0] == ':' && p[1] == '\0';
}

}  // namespace

CSerialCommunication::CSerialCommunication() : m_hPort(nullptr), m_bOpen(FALSE), m_hMutex(nullptr), m_hStop(nullptr) {
  m_hMutex = CreateMutexW(nullptr, FALSE, TICKET_PRINTER_MUTEX);
}

CSerialCommunication::~CSerialCommunication() {
  if (m_bOpen || Held(m_hPort)) ClosePort();
  if (m_hMutex) CloseHandle(m_hMutex);
}

BOOL CSerialCommunication::OpenPort(const char* portName, DWORD baudRate, BYTE byteSize, BYTE parity, BYTE stopBits,
                                    BOOL logFailures) {
  m_bOpen = FALSE;
  if (Held(m_hPort)) ClosePort();

  wchar_t name[20] = {0};
  if (IsComName(portName) && std::strlen(portName) < 20) {
    std::wstring wide = plat::AnsiToWide(portName);
    std::wcsncpy(name, wide.c_str(), 19);
  }
  m_hPort = name[0] ? CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr)
                    : INVALID_HANDLE_VALUE;
  if (m_hPort == INVALID_HANDLE_VALUE) {
    if (logFailures) TraceLog("INFORMATION", kLabel, "CreateFile fail");
    return FALSE;
  }

  SetCommMask(m_hPort, EV_RXCHAR);
  SetupComm(m_hPort, SERIAL_QUEUE_SIZE, SERIAL_QUEUE_SIZE);
  PurgeComm(m_hPort, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);

  COMMTIMEOUTS to{};
  GetCommTimeouts(m_hPort, &to);
  to.ReadIntervalTimeout = 100;
  to.ReadTotalTimeoutMultiplier = 0;
  to.ReadTotalTimeoutConstant = 5000;
  to.WriteTotalTimeoutMultiplier = 0;
  to.WriteTotalTimeoutConstant = 5000;
  SetCommTimeouts(m_hPort, &to);

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(m_hPort, &dcb);
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fInX = 1;
  dcb.fOutX = 1;
  dcb.fBinary = 1;
  dcb.fParity = 1;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.XonLim = 100;
  dcb.XoffLim = 100;
  dcb.BaudRate = baudRate;
  dcb.ByteSize = byteSize;
  dcb.Parity = parity;
  dcb.StopBits = stopBits;
  if (!SetCommState(m_hPort, &dcb)) {
    DWORD err = GetLastError();
    if (logFailures) TraceLogFormat("INFORMATION", kLabel, L"SetCommState fail, Win32ErrorCode = %d", int(err));
    return FALSE;
  }

  DWORD modem = 0;
  GetCommModemStatus(m_hPort, &modem);
  TraceLogFormat("INFORMATION", kLabel, (modem & MS_CTS_ON) ? L"MS_CTS_ON !!" : L"MS_CTS_OFF !!");
  TraceLogFormat("INFORMATION", kLabel, (modem & MS_DSR_ON) ? L"MS_DSR_ON !!" : L"MS_DSR_OFF !!");

  m_bOpen = TRUE;
  return TRUE;
}

void CSerialCommunication::ClosePort() {
  m_bOpen = FALSE;
  if (!Held(m_hPort)) {
    m_hPort = INVALID_HANDLE_VALUE;
    return;
  }
  SetCommMask(m_hPort, 0);
  PurgeComm(m_hPort, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  CloseHandle(m_hPort);
  m_hPort = INVALID_HANDLE_VALUE;
}

// Waits for the mutex in short slices so that the limit runs on the platform clock; the stop
// event, listed first, wins over a mutex that frees at the same moment.
DWORD CSerialCommunication::WaitForMutex() {
  HANDLE handles[2];
  DWORD count = 0;
  if (m_hStop) handles[count++] = m_hStop;
  handles[count++] = m_hMutex;
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD waited = GetTickCount() - start;
    if (waited >= SERIAL_MUTEX_WAIT_MS) return WAIT_TIMEOUT;
    const DWORD left = SERIAL_MUTEX_WAIT_MS - waited;
    const DWORD rc = WaitForMultipleObjects(count, handles, FALSE, left < 20 ? left : 20);
    if (rc == WAIT_TIMEOUT) continue;
    if (m_hStop && rc == WAIT_OBJECT_0) return WAIT_FAILED;
    if (rc == WAIT_OBJECT_0 + count - 1) return WAIT_OBJECT_0;
    if (rc == WAIT_ABANDONED_0 + count - 1) return WAIT_ABANDONED;
    return WAIT_FAILED;
  }
}

DWORD CSerialCommunication::WriteComm(const void* data, DWORD length) {
  if (!m_bOpen || !Held(m_hPort)) return 0;
  DWORD written = 0;
  switch (WaitForMutex()) {
    case WAIT_OBJECT_0:
      try {
        if (!WriteFile(m_hPort, data, length, &written, nullptr)) {
          written = 0;
          DWORD errors = 0;
          ClearCommError(m_hPort, &errors, nullptr);
        }
      } catch (...) {
        written = 0;
      }
      ReleaseMutex(m_hMutex);
      return written;
    case WAIT_ABANDONED:
      // The previous holder died; this wait made us the owner, so hand it back untouched.
      ReleaseMutex(m_hMutex);
      return 0;
    default:
      return 0;
  }
}

DWORD CSerialCommunication::ReadComm(void* buffer, DWORD size) {
  if (!buffer || size == 0 || InputQueued() == 0) return 0;
  DWORD got = 0;
  if (!ReadFile(m_hPort, buffer, size, &got, nullptr)) {
    got = 0;
    DWORD errors = 0;
    ClearCommError(m_hPort, &errors, nullptr);
  }
  return got;
}

void CSerialCommunication::PurgeInput() {
  if (Held(m_hPort)) PurgeComm(m_hPort, PURGE_RXABORT | PURGE_RXCLEAR);
}

DWORD CSerialCommunication::InputQueued() {
  if (!m_bOpen || !Held(m_hPort)) return 0;
  DWORD errors = 0;
  COMSTAT stat{};
  ClearCommError(m_hPort, &errors, &stat);
  return stat.cbInQue;
}
