// CPTRService: the printer service of one control instance. It fills CService's open slots, turns
// the completions and events that reach its instance into the control's events or the error
// policy, keeps the caches of its query results and runs the media-taken wait.
#pragma once

#include <list>
#include <string>

#include <windows.h>

#include "PTRControl.h"
#include "PTRStatus.h"
#include "Service.h"
#include "xfsptr.h"

// Pseudo commands of Execute besides the XFS commands.
#define PTR_CMD_CANCEL_WAIT_MEDIA_TAKEN 120
#define PTR_CMD_CANCEL_READ_FORM 121

// A command issued and not yet completed.
struct RunningCmd {
  DWORD dwCommand;
  bool hasMediaControl;  // WFS_CMD_PTR_CONTROL_MEDIA: the media-control word it carried
  DWORD dwMediaControl;
  ULONG requestId;
};

// The media-taken wait's timer on the control's message window (timer id 1).
class CWaitTimer {
 public:
  enum State { kIdle = 1, kRunning = 2, kUnlimited = 3 };

  CWaitTimer() : m_hWnd(NULL), m_state(kIdle), m_id(0) {}
  ~CWaitTimer() { Stop(); }
  CWaitTimer(const CWaitTimer&) = delete;
  CWaitTimer& operator=(const CWaitTimer&) = delete;

  void SetWindow(HWND hWnd) { m_hWnd = hWnd; }
  // Only from idle: -1 waits without a timer, another value starts one of that many milliseconds.
  void Start(long milliseconds);
  void Stop();
  int GetState() const { return m_state; }

 private:
  HWND m_hWnd;
  int m_state;
  UINT_PTR m_id;
};

// The last form query's result.
struct PTRFormInfo {
  std::string name;
  WORD wBase = WFS_FRM_ROWCOLUMN;
  WORD wUnitX = 0, wUnitY = 0, wWidth = 0, wHeight = 0, wAlignment = 0, wOrientation = 0, wOffsetX = 0,
       wOffsetY = 0, wVersionMajor = 0, wVersionMinor = 0;
  std::string userPrompt;
  WORD fwCharSupport = 0;
  std::string fields;  // double-null list, empty when none
};

// The last media query's result.
struct PTRMediaInfo {
  WORD fwMediaType = 0, wBase = 0, wUnitX = 0, wUnitY = 0, wSizeWidth = 0, wSizeHeight = 0, wPageCount = 0,
       wLineCount = 0, wPrintAreaX = 0, wPrintAreaY = 0, wPrintAreaWidth = 0, wPrintAreaHeight = 0,
       wRestrictedAreaX = 0, wRestrictedAreaY = 0, wRestrictedAreaWidth = 0, wRestrictedAreaHeight = 0,
       wStagger = 0, wFoldType = 0, wPaperSources = 0;
};

// The last field query's result.
struct PTRFieldInfo {
  std::string name;
  WORD wIndexCount = 0, fwType = 0, fwClass = 0, fwAccess = WFS_FRM_ACCESSREAD, fwOverflow = 0;
  std::string initialValue;
  std::wstring unicodeInitialValue;
  std::string format;
  std::wstring unicodeFormat;
};

class CPTRService : public CService {
 public:
  explicit CPTRService(IPTRControl* pCtrl);
  ~CPTRService() override;

  LONG Execute(DWORD command, LPVOID* ppCmdData, DWORD timeOut, WORD extra = 0) override;
  void ResetCache() override;
  void SetExecCmd(DWORD command, LPVOID* ppCmdData, short extra, ULONG requestId) override;
  void DoUserEvent(UINT message, LPWFSRESULT* ppResult) override;
  void DoServiceEvent(UINT message, LPWFSRESULT* ppResult) override;
  void DoExecuteEvent(UINT message, LPWFSRESULT* ppResult) override;
  void DoSystemEvent(UINT message, LPWFSRESULT* ppResult) override;
  void DoGetInfoComplete(UINT message, LPWFSRESULT* ppResult) override;
  void DoExecuteComplete(UINT message, LPWFSRESULT* ppResult) override;
  void DoUnlockComplete(UINT message, LPWFSRESULT* ppResult) override;
  void DoLockComplete(UINT message, LPWFSRESULT* ppResult) override;
  void DoTimerEvent() override;
  DWORD GetVersionsRequired() override;
  DWORD GetSrvcVersionsRequired() override;
  void GetLogicalName(char* buffer) override;

  void CancelWaitForMediaTaken();
  void CancelReadForm();
  // The error policy (SrvMode, ErrHandle).
  void DoErrorStatus(UINT message, DWORD id, LONG result);
  std::wstring GetActionName(UINT message, DWORD id);
  // Name tables 0 to 23.
  std::wstring GetString(int table, DWORD value);

  // Information completions (category 101 to 107).
  void HandleStatus(UINT message, LPWFSRESULT* ppResult);
  void HandleCaps(UINT message, LPWFSRESULT* ppResult);
  void HandleFormList(UINT message, LPWFSRESULT* ppResult);
  void HandleMediaList(UINT message, LPWFSRESULT* ppResult);
  void HandleQueryForm(UINT message, LPWFSRESULT* ppResult);
  void HandleQueryMedia(UINT message, LPWFSRESULT* ppResult);
  void HandleQueryField(UINT message, LPWFSRESULT* ppResult);

  // Kept results, read by the control's properties and methods.
  const CPTRStatus& GetStatus() const { return m_status; }
  const std::string& GetFormList() const { return m_formList; }
  const std::string& GetMediaList() const { return m_mediaList; }
  const PTRFormInfo& GetForm() const { return m_form; }
  const PTRMediaInfo& GetMedia() const { return m_media; }
  const PTRFieldInfo& GetField() const { return m_field; }
  const std::string& GetLastMediaName() const { return m_lastMediaName; }
  void SetLastMediaName(const std::string& name) { m_lastMediaName = name; }
  const std::string& GetFieldValues() const { return m_fieldValues; }
  BOOL IsWaitingForMediaTaken() const { return m_bWaitingMediaTaken; }
  int GetWaitTimerState() const { return m_waitTimer.GetState(); }
  size_t GetRunningCommandCount() const { return m_runningCmds.size(); }

 private:
  // The status refresh before most handlers (it waits and dispatches). False when the instance
  // was destroyed meanwhile: the caller must return at once.
  bool Refresh();
  // Runs one fire function; false when the host's handler destroyed the instance.
  template <class Fire>
  bool FireChecked(Fire fire) {
    const LifeToken life = GetLife();
    if (m_pCtrl) fire(m_pCtrl);
    return life->alive;
  }
  // The common checks of an information completion; false when the result is not usable.
  bool CheckInfoResult(UINT message, LPWFSRESULT result, const char* category, const char* place,
                       const char* label);
  // The policy step of a command completion, with its trace and place code.
  void CommandPolicy(UINT message, LPWFSRESULT result, const char* label, const char* command, const char* place,
                     bool traced);
  std::wstring MediaControlNames(DWORD word);

  IPTRControl* m_pCtrl;
  std::list<RunningCmd> m_runningCmds;
  BOOL m_bWaitingMediaTaken;
  CWaitTimer m_waitTimer;
  CPTRStatus m_status;
  std::string m_formList;   // double-null lists, empty when none
  std::string m_mediaList;
  PTRFormInfo m_form;
  PTRMediaInfo m_media;
  PTRFieldInfo m_field;
  std::string m_lastMediaName;
  std::string m_fieldValues;
};
