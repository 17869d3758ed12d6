// The device object for an EPIC ticket printer: binary ESC/GS commands on the serial port, two
// status bytes (GS S and GS z) polled every 500 ms by a status thread, a paper-out report counted
// only when it comes more than 15 s after the last print, offline after a set time, and GEN5
// template commands converted before they are printed. Its error code goes to the registry only.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Gen5Status.h"
#include "ScopedEvent.h"
#include "ScopedLock.h"
#include "SerialCommunication.h"
#include "TicketSync.h"
#include "WFPrinter.h"
#include "WorkerThread.h"

#define EPIC_PRINT_DATA_MAX 8000  // bytes one print may send
#define EPIC_REPLY_SIZE 256

// Ends the EPIC status thread; created at start (manual reset) in QuellitEntry.cpp.
extern CScopedEvent g_StopEventEpic;

enum EpicFlag {
  EPIC_LINK_UP = 0,
  EPIC_PRINTING,
  EPIC_CHASSIS_OPEN,  // S 0x10
  EPIC_PAPER_OUT,     // S 0x02 clear, outside the time after a print
  EPIC_HEAD_OPEN,     // S 0x08
  EPIC_ERROR,
  EPIC_JAM,             // Z 0x80
  EPIC_PAPER_LOW,       // Z 0x01
  EPIC_TICKET_AT_EXIT,  // Z 0x40
  EPIC_FLAG_COUNT
};

class CQuellitEpicDev : public CWFPrinter {
 public:
  explicit CQuellitEpicDev(char* serviceName);
  ~CQuellitEpicDev() override;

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

  // The status requests and what follows from them; callers hold the lock.
  void Poll();
  void UpdateStatus();
  void Reconnect();
  int GetFirmWareVersion();
  // Converts raw data into what the printer is sent (ConvertedData); FALSE for a GEN5 template
  // command that cannot be converted, which leaves the converted data as it was.
  BOOL GetTemplateData(const char* data, int size);

  // Copies: the status thread may change the texts at any moment.
  std::string ErrorCode() const;
  std::string ErrorText() const;
  std::string FirmwareVersion() const;
  DWORD DeviceState() const { return m_dwDevice; }
  DWORD MediaState() const { return m_dwMedia; }
  DWORD PaperState() const { return m_dwPaper[0]; }
  BOOL IsPresented() const { return m_bPresented; }
  DWORD OfflineTimeout() const { return m_dwOfflineTimeout; }
  DWORD GenTemplate() const { return m_dwGenTemplate; }
  const std::vector<BYTE>& ConvertedData() const { return m_Converted; }
  CSerialCommunication& Port() { return m_Serial; }

 private:
  static DWORD WINAPI ThreadDeviceStatus(LPVOID pParam);
  BOOL OpenLine(BOOL logFailures);
  void EvaluateS(BYTE s);
  void EvaluateZ(BYTE z);
  void SelectErrorCode();
  void SetErrorCode(const TicketErrorCode& code);
  void SaveErrorCode();
  void SaveVersionInfo();
  bool Pause(DWORD ms);
  bool Stopping() const;
  bool ClearLine();
  DWORD ReadLine(void* buffer, DWORD size);
  void Owe(DWORD waitMs, bool zGivenUp = false);

  DWORD m_dwTraceLevel;
  DWORD m_dwTraceMode;
  DWORD m_dwGenTemplate;
  DWORD m_dwOfflineTimeout;
  DWORD m_dwLastPrintTick;
  std::vector<BYTE> m_Converted;
  CSerialCommunication m_Serial;
  char m_szPortName[20];
  DWORD m_dwBaudRate;
  char m_szFirmwareVersion[64];
  // Guards every change of the firmware version and the error texts, and every read of them by
  // other threads than the writers (which are serialised by m_Lock).
  mutable std::mutex m_TextMutex;
  CWorkerThread m_StatusThread;
  // Written by the status thread and the commands, read by GetStatus unlocked.
  std::atomic<DWORD> m_dwDevice;
  std::atomic<DWORD> m_dwMedia;
  std::atomic<DWORD> m_dwPaper[WFS_PTR_SUPPLYSIZE];
  DWORD m_dwToner;
  DWORD m_dwInk;
  DWORD m_dwLamp;
  USHORT m_usMediaOnStacker;
  BOOL m_bFlags[EPIC_FLAG_COUNT];
  BOOL m_bPrevFlags[EPIC_FLAG_COUNT];
  BYTE m_byLastS;
  BYTE m_byLastZ;
  // An answer is owed: one given up on, or the rest of one that filled its read. The printer
  // sends it before it answers anything else; it is waited for from m_dwOwedSince for
  // m_dwOwedWaitMs before the next request.
  bool m_bOwed;
  bool m_bOwedZGivenUp;  // the owed answer is a GS z answer given up on
  // A GS z answer given up on did not come in its owed wait either, and none has come since.
  bool m_bZUnanswered;
  DWORD m_dwOwedSince;
  DWORD m_dwOwedWaitMs;
  // When bytes were last taken from the line (read or dropped), or the port opened.
  DWORD m_dwLineHeard;
  std::atomic<BOOL> m_bPresented;
  std::atomic<BOOL> m_bLinkLost;
  std::atomic<BOOL> m_bBusy;
  char m_szErrorCode[8];
  char m_szErrorText[64];
  CCriticalSection m_Lock;
};
