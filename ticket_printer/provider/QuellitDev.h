// The device object for a GEN5 ticket printer: a text protocol on the serial port, a status
// thread that polls the printer every 500 ms, the XFS states and error codes that the printer's
// status bytes give, and the commands reset, feed, raw data and eject.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "Gen5Status.h"
#include "ScopedEvent.h"
#include "ScopedLock.h"
#include "SerialCommunication.h"
#include "TicketSync.h"
#include "WFPrinter.h"
#include "WorkerThread.h"

#define GEN5_RAW_DATA_MAX 1024

// Ends the GEN5 status thread; created at start (manual reset) in QuellitEntry.cpp.
extern CScopedEvent g_StopEventGen5;

class CQuellitDev : public CWFPrinter {
 public:
  explicit CQuellitDev(char* serviceName);
  ~CQuellitDev() override;

  int DeviceOpen() override;
  int DeviceClose() override;
  void DeviceIdle() override;
  void DeviceTimer(DWORD dwTimerId) override;
  void GetStatus(DeviceStatusBlock* pStatus) override;
  void FillInfoBlockA(void* pBlock) override;
  void FillInfoBlockB(void* pBlock) override;
  void FillInfoBlockC(void* pBlock) override;
  int Flush() override;
  int Eject() override;
  int Perforate() override;
  int Cut() override;
  int Skip() override;
  int Stack() override;
  int PartialCut() override;
  int Alarm() override;
  int ForwardPage() override;
  int BackwardPage() override;
  int TurnMedia() override;
  int Stamp() override;
  int Park() override;
  int RetractMedia(DWORD dwBin, DWORD dwFlags) override;
  int ReadForm(DWORD dwFields) override;
  int ReadImage(DWORD dwSource) override;
  int MediaExtents(DWORD dwBase) override;
  int WriteRawData(const char* data, DWORD ulSize) override;
  int PrintField(DWORD dwField, DWORD dwValue) override;
  int ResetCount(DWORD dwBin) override;
  int DispensePaper(DWORD dwSource) override;
  int Reset(DWORD* dwMediaControl) override;
  int SetPaperSource(DWORD dwSource) override;
  int BeginJob() override;
  int EndJob() override;
  int BeginForm() override;
  int EndForm() override;
  int BeginPage() override;
  int EndPage() override;
  int BeginMedia() override;
  int EndMedia() override;
  int CanPrintForm() override;
  int CanPrintRaw() override;
  int CanEject() override;
  int CanReset() override;
  BOOL IsExitClear() override;

  // The status request and what follows from it; callers hold the lock.
  void Poll();
  void UpdateStatus();
  void Reconnect();

  // Copies: the status thread may change the texts at any moment.
  std::string ErrorCode() const;
  std::string ErrorText() const;
  std::string FirmwareVersion() const;
  DWORD DeviceState() const { return m_dwDevice; }
  DWORD MediaState() const { return m_dwMedia; }
  DWORD PaperState() const { return m_dwPaper[0]; }
  BOOL IsPresented() const { return m_bPresented; }
  CSerialCommunication& Port() { return m_Serial; }

 private:
  static DWORD WINAPI ThreadDeviceStatus(LPVOID pParam);
  void SelectErrorCode();
  void SetErrorCode(const TicketErrorCode& code);
  void SaveErrorCode();
  void SaveVersionInfo();
  bool Pause(DWORD ms);
  void PollWhileBusy(DWORD sinceTick, DWORD limitMs);

  DWORD m_dwTraceLevel;
  DWORD m_dwTraceMode;
  CSerialCommunication m_Serial;
  char m_szPortName[20];
  DWORD m_dwBaudRate;
  char m_szFirmwareVersion[64];
  // Guards every change of the firmware version and the error texts, and every read of them by
  // other threads than the writers (which are serialised by m_Lock).
  mutable std::mutex m_TextMutex;
  BOOL m_bVersionPending;
  CWorkerThread m_StatusThread;
  // Written by the status thread and the commands, read by GetStatus and IsExitClear unlocked.
  std::atomic<DWORD> m_dwDevice;
  std::atomic<DWORD> m_dwMedia;
  std::atomic<DWORD> m_dwPaper[WFS_PTR_SUPPLYSIZE];
  DWORD m_dwToner;
  DWORD m_dwInk;
  DWORD m_dwLamp;
  USHORT m_usMediaOnStacker;
  BOOL m_bFlags[GEN5_FLAG_COUNT];
  BOOL m_bPrevFlags[GEN5_FLAG_COUNT];
  std::atomic<BOOL> m_bPresented;
  std::atomic<BOOL> m_bLinkLost;
  std::atomic<BOOL> m_bBusy;
  char m_szErrorCode[8];
  char m_szErrorText[64];
  CCriticalSection m_Lock;
};
