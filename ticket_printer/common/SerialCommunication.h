// The printer's serial port, opened for exclusive use. Every write first takes the named mutex
// "KVTicketPrinterSDK" (at most 30000 ms of the platform clock), which both ticket-printer
// deliverables share; an owner's stop event, when one is given, also ends that wait.
#pragma once

#include <windows.h>

#define TICKET_PRINTER_MUTEX L"KVTicketPrinterSDK"
#define SERIAL_MUTEX_WAIT_MS 30000
#define SERIAL_QUEUE_SIZE 4096

class CSerialCommunication {
 public:
  CSerialCommunication();
  virtual ~CSerialCommunication();
  CSerialCommunication(const CSerialCommunication&) = delete;
  CSerialCommunication& operator=(const CSerialCommunication&) = delete;

  // portName must be a "COMn:" name. Any handle still held is closed first.
  BOOL OpenPort(const char* portName, DWORD baudRate, BYTE byteSize, BYTE parity, BYTE stopBits, BOOL logFailures);
  void ClosePort();
  DWORD WriteComm(const void* data, DWORD length);
  // Returns 0 at once when nothing is queued.
  DWORD ReadComm(void* buffer, DWORD size);
  // Drops whatever waits in the input queue.
  void PurgeInput();
  // Bytes waiting in the input queue.
  DWORD InputQueued();
  // An event that, once signalled, ends a write's wait for the mutex without writing (0: none).
  void SetStopEvent(HANDLE hStop) { m_hStop = hStop; }

  BOOL IsOpen() const { return m_bOpen; }
  HANDLE PortHandle() const { return m_hPort; }

 private:
  DWORD WaitForMutex();

  HANDLE m_hPort;
  BOOL m_bOpen;
  HANDLE m_hMutex;
  HANDLE m_hStop;
};
