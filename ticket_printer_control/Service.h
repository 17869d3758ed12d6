// CService: one control instance's side of the process's XFS session (abstract; CPTRService adds
// the printer's handlers). Opening, closing and information queries issue the asynchronous
// request and pump the thread's messages until its completion has been processed.
//
// A wait dispatches every message of the thread, so a host's handler may destroy the instance
// while one of its waits runs. The instance's Life record is shared with every frame that waits
// for it: such a frame finds `alive` cleared and returns without touching the instance.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "ContextMgr.h"
#include "xfsapi.h"

// Results of a wait that did not see its completion processed.
#define TESSALY_WAIT_ABANDONED WFS_ERR_CANCELED        // WM_QUIT (posted again), or the instance went
#define TESSALY_WAIT_UNDELIVERED WFS_ERR_INTERNAL_ERROR  // no message window could take the completion


class CService {
 public:
  struct Life {
    Life();
    ~Life();
    Life(const Life&) = delete;
    Life& operator=(const Life&) = delete;
    bool alive = true;
    CRITICAL_SECTION cs;  // makes opening and closing exclusive; recursive
  };
  using LifeToken = std::shared_ptr<Life>;

  CService();
  virtual ~CService();
  CService(const CService&) = delete;
  CService& operator=(const CService&) = delete;

  // Slots 1 to 15.
  virtual LONG Execute(DWORD command, LPVOID* ppCmdData, DWORD timeOut, WORD extra);
  virtual void ResetCache() {}
  virtual void SetExecCmd(DWORD command, LPVOID* ppCmdData, short extra, ULONG requestId) = 0;
  virtual void DoUserEvent(UINT message, LPWFSRESULT* ppResult) = 0;
  virtual void DoServiceEvent(UINT message, LPWFSRESULT* ppResult) = 0;
  virtual void DoExecuteEvent(UINT message, LPWFSRESULT* ppResult) = 0;
  virtual void DoSystemEvent(UINT message, LPWFSRESULT* ppResult) = 0;
  virtual void DoGetInfoComplete(UINT message, LPWFSRESULT* ppResult) = 0;
  virtual void DoExecuteComplete(UINT message, LPWFSRESULT* ppResult) = 0;
  virtual void DoUnlockComplete(UINT message, LPWFSRESULT* ppResult) = 0;
  virtual void DoLockComplete(UINT message, LPWFSRESULT* ppResult) = 0;
  virtual void DoTimerEvent() = 0;
  virtual DWORD GetVersionsRequired() = 0;
  virtual DWORD GetSrvcVersionsRequired() = 0;
  // `buffer` holds 1024 bytes.
  virtual void GetLogicalName(char* buffer) = 0;

  LONG OpenSessionSync(DWORD timeOut);
  // Test seam: runs as an open arrives (before it looks for an open under way), as it starts one
  // (having found none, the context's lock held), once it has joined one (the lock released again,
  // before it waits), and each time a caller's wait for the open is about to look at it (before it
  // takes its next message); null: nothing.
  enum OpenPoint { kOpenArriving, kOpenStarting, kOpenJoined, kOpenWaiting };
  static void SetOpenSeam(void (*seam)(OpenPoint));
  LONG CloseSessionSync();
  LONG RequestLock(DWORD timeOut);
  LONG ReleaseLock();
  // Waits for the completion; 0 then, the completion's own result being GetLastResult().
  LONG GetInfo(DWORD category, LPVOID* ppQueryDetails, DWORD timeOut);
  // 0 when the completion was processed; TESSALY_WAIT_ABANDONED or TESSALY_WAIT_UNDELIVERED.
  LONG WaitForCompletion(ULONG requestId, BOOL signal);
  void NotifyMessage(UINT message, LPWFSRESULT* ppResult);

  // The double-null list of key=value texts. At most TESSALY_MAX_TEXT_LIST bytes are read: a list
  // not ended by then ends there.
  void ParseExtra(LPSTR* ppExtra);
  std::wstring GetExtraStatus(const std::wstring& key);
  std::wstring GetExtraCaps(const std::wstring& key);

  LONG GetLastResult() const { return m_hResult; }
  void SetIndex(int index) { m_nIndex = index; }
  int GetIndex() const { return m_nIndex; }
  LifeToken GetLife() const { return m_life; }

 protected:
  // The two steps of CloseSessionSync. Off the context window's thread they share the control's
  // fixed time-out, counted from `start` (platform clock): the close waits only for what the
  // deregistration left of it, and not at all when nothing is left.
  LONG Deregister(HSERVICE service, DWORD start);
  LONG Close(HSERVICE service, DWORD start);
  // The two halves of WaitForCompletion. A request whose completion is waited for is issued and
  // expected under the context's lock: the context window, which may run on another thread, then
  // finds its id recorded.
  void Expect(ULONG requestId, BOOL signal);
  // Waits for the completion of a request that named `window`. Off the context window's thread the
  // completion is routed only while that thread takes its messages, so there the wait ends
  // `timeOut` ms of the platform clock after `start` (0, WFS_INDEFINITE_WAIT: no limit) with
  // WFS_ERR_TIMEOUT; a context window that went with its thread ends it with WFS_ERR_INVALID_HWND.
  LONG Await(ULONG requestId, HWND window, DWORD timeOut = WFS_INDEFINITE_WAIT, DWORD start = GetTickCount());
  // Before a request: a context window lost with its thread is made again on this thread, and a
  // session open then is ended (its events were registered for the window that went).
  void ReviveContext();

  // The open's stages (start-up and open, registration, capabilities, status; the close of a
  // half-opened session), driven by every caller that waits for them.
  void Track(OpenRun& run, ULONG requestId, BOOL signal);
  void IssueStage(OpenRun& run);
  void StageDone(OpenRun& run, LONG result);
  static void FinishOpen(OpenRun& run, LONG result);
  // Waits for the open, advancing it; a caller that joined it, or that waits off the context
  // window's thread, at most `timeOut` ms of the platform clock (0, WFS_INDEFINITE_WAIT: until it
  // ends); WFS_ERR_TIMEOUT then.
  LONG DriveOpen(const std::shared_ptr<OpenRun>& run, DWORD timeOut, bool joined);
  static LONG LeaveOpen(const std::shared_ptr<OpenRun>& run, const OpenRun::Caller& me, LONG result);
  // The context window that the open's requests name went with its thread: the open fails for
  // every caller, and what the manager opened is closed through a window made again here.
  LONG LoseOpen(const std::shared_ptr<OpenRun>& run, const OpenRun::Caller& me);

  LONG m_hResult;
  int m_nIndex;
  std::vector<std::wstring> m_extraLines;
  std::map<std::wstring, std::wstring> m_extra;
  LifeToken m_life;
};

// The most bytes read of a double-null list of texts that a result points to (the manager carries
// at most 64 KiB of texts in one list).
#define TESSALY_MAX_TEXT_LIST 65536

// The texts of a double-null list, each up to its null; the list ends at the first empty text
// after the first (which may itself be empty). At most `limit` bytes are read: a text still
// running there ends there, and so does the list.
std::vector<std::string> SplitTextList(const char* list, size_t limit);
