#include "PTRService.h"

#include <afxwin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "ContextMgr.h"
#include "TraceHelper.h"
#include "win/text.h"

namespace {

// Time-out of the status refresh before a handler.
constexpr DWORD kRefreshTimeOut = 300000;
constexpr DWORD kVersionsRequired = 3;
constexpr DWORD kSrvcVersionsRequired = 0x103;
constexpr size_t kLogicalNameBuffer = 1024;
constexpr size_t kFieldNameChars = 1023;
constexpr UINT_PTR kWaitTimerId = 1;

const char kLabelCtor[] = "CPTRSerivce::CPTRService";

std::string JoinList(const std::vector<std::string>& texts) {
  std::string list;
  for (const std::string& t : texts) {
    list += t;
    list += '\0';
  }
  list += '\0';
  return list;
}

// A text of the ANSI code page as wide text of at most `maxChars` characters.
std::wstring WideCut(const char* text, size_t maxChars) {
  if (!text) return std::wstring();
  std::wstring w = plat::AnsiToWide(text);
  if (w.size() > maxChars) w.resize(maxChars);
  return w;
}

}  // namespace

// ---- the media-taken wait's timer ----------------------------------------------------------------

void CWaitTimer::Start(long milliseconds) {
  if (m_state != kIdle) return;
  if (milliseconds == -1) {
    m_state = kUnlimited;
    return;
  }
  m_id = SetTimer(m_hWnd, kWaitTimerId, UINT(milliseconds), NULL);
  if (m_id) m_state = kRunning;
}

void CWaitTimer::Stop() {
  if (m_state == kRunning) KillTimer(m_hWnd, m_id);
  m_state = kIdle;
}

// ---- construction --------------------------------------------------------------------------------

CPTRService::CPTRService(IPTRControl* pCtrl) : m_pCtrl(pCtrl), m_bWaitingMediaTaken(FALSE) {
  ResetCache();
  CCsLock lock(CContextMgr::GetInstance()->GetCriticalSection());  // another thread's handler may be filling it
  m_status = g_PtrStatus;
  TraceInformation(1, kLabelCtor, "A CPtrService object has been created.");
}

CPTRService::~CPTRService() {
  m_runningCmds.clear();
  TraceInformation(1, kLabelCtor, "A CPtrService object has been destroyed.");
}

DWORD CPTRService::GetVersionsRequired() { return kVersionsRequired; }

DWORD CPTRService::GetSrvcVersionsRequired() { return kSrvcVersionsRequired; }

void CPTRService::GetLogicalName(char* buffer) {
  const std::string name = plat::WideToAnsi(CContextMgr::GetInstance()->GetLogicalName());
  const size_t n = std::min(name.size(), kLogicalNameBuffer - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  TraceInformation(2, "CPTRService::GetLogicalName", "LogicalName[%s]", buffer);
}

bool CPTRService::Refresh() {
  const LifeToken life = GetLife();
  GetInfo(WFS_INF_PTR_STATUS, nullptr, kRefreshTimeOut);
  return life->alive;
}

// ---- issuing -------------------------------------------------------------------------------------

LONG CPTRService::Execute(DWORD command, LPVOID* ppCmdData, DWORD timeOut, WORD) {
  if (command == PTR_CMD_CANCEL_WAIT_MEDIA_TAKEN) {
    CancelWaitForMediaTaken();
    return WFS_SUCCESS;
  }
  if (command == PTR_CMD_CANCEL_READ_FORM) {
    CancelReadForm();
    return WFS_SUCCESS;
  }
  bool ejectWithWait = false;
  if (command == WFS_CMD_PTR_CONTROL_MEDIA && ppCmdData && *ppCmdData) {
    const DWORD control = *static_cast<const DWORD*>(*ppCmdData);
    ejectWithWait = (control & WFS_PTR_CTRLEJECT) != 0 && m_pCtrl && m_pCtrl->GetMediaTakenWait() != 0;
  }
  const LONG r = CService::Execute(command, ppCmdData, timeOut, 0);
  // An eject that was never issued has no media to wait for.
  if (r == WFS_SUCCESS && ejectWithWait) m_bWaitingMediaTaken = TRUE;
  return r;
}

void CPTRService::SetExecCmd(DWORD command, LPVOID* ppCmdData, short, ULONG requestId) {
  RunningCmd cmd{command, false, 0, requestId};
  if (command == WFS_CMD_PTR_CONTROL_MEDIA && ppCmdData && *ppCmdData) {
    cmd.hasMediaControl = true;
    cmd.dwMediaControl = *static_cast<const DWORD*>(*ppCmdData);
  }
  try {
    m_runningCmds.push_back(cmd);
  } catch (const std::bad_alloc&) {
    TraceError(__LINE__, "CPTRService::SetExecCmd", "Failed to allocate memory to lpRunningCmd");
    RecordErrorCode("62", "%04d:[NULL]", __LINE__);
  }
}

void CPTRService::CancelReadForm() {
  for (const RunningCmd& cmd : m_runningCmds) {
    if (cmd.dwCommand != WFS_CMD_PTR_READ_FORM) continue;
    WFSCancelAsyncRequest(CContextMgr::GetInstance()->GetService(), cmd.requestId);
    return;
  }
}

// ---- the media-taken wait ------------------------------------------------------------------------
//
// Media taken, expiry and cancel each claim the wait (clear the flag, stop the timer) before they
// refresh or fire, so that whichever comes first is the only one reported, also when the other
// arrives inside the first one's refresh.

void CPTRService::CancelWaitForMediaTaken() {
  m_waitTimer.Stop();
  if (!m_bWaitingMediaTaken) return;
  m_bWaitingMediaTaken = FALSE;
  TraceEvent("CPTRService::CancelWaitForMediaTaken", "FireWaitCancelled");
  FireChecked([](IPTRControl* c) { c->FireWaitCancelled(); });
}

void CPTRService::DoTimerEvent() {
  if (!m_bWaitingMediaTaken) {
    m_waitTimer.Stop();  // a tick of a wait that has ended
    return;
  }
  m_bWaitingMediaTaken = FALSE;
  m_waitTimer.Stop();
  if (!Refresh()) return;
  TraceEvent("CPTRService::DoTimerEvent", "FireTimeout");
  FireChecked([](IPTRControl* c) { c->FireTimeout(); });
}

// ---- completions ---------------------------------------------------------------------------------

std::wstring CPTRService::MediaControlNames(DWORD word) {
  std::wstring names;
  bool first = true;
  for (DWORD bit = 0x0001; bit <= 0x8000; bit <<= 1) {
    if (!(word & bit)) continue;
    if (!first) names += L",";
    names += GetString(21, bit);
    first = false;
  }
  return names;
}

void CPTRService::CommandPolicy(UINT message, LPWFSRESULT result, const char* label, const char* command,
                                const char* place, bool traced) {
  const DWORD code = result->u.dwCommandCode;
  const LONG hr = result->hResult;
  if (traced) {
    TraceError(__LINE__, label, "A fatal error occured while processing %s. Error Code {%d}.", command, int(hr));
    RecordErrorCode(place, "%04d:[%d]", __LINE__, int(hr));
  }
  DoErrorStatus(message, code, hr);
}

void CPTRService::DoExecuteComplete(UINT message, LPWFSRESULT* ppResult) {
  const LifeToken life = GetLife();
  if (!Refresh()) return;
  LPWFSRESULT r = *ppResult;
  const ULONG requestId = r->RequestID;
  DWORD word = 0;
  for (const RunningCmd& cmd : m_runningCmds) {
    if (cmd.requestId != requestId) continue;
    if (cmd.hasMediaControl) word = cmd.dwMediaControl;
    break;
  }
  TraceInformation(1, "CPTRService::DoExecuteComplete", "Command Code {%d}", int(r->u.dwCommandCode));
  const LONG hr = r->hResult;
  bool alive = true;
  switch (r->u.dwCommandCode) {
    case WFS_CMD_PTR_CONTROL_MEDIA: {
      const char* label = "CPTRService::HandleControlMedia";
      if (hr != WFS_SUCCESS) {
        CommandPolicy(message, r, label, "WFS_CMD_PTR_CONTROL_MEDIA", "6K", true);
        break;
      }
      const std::wstring actions = MediaControlNames(word);
      TraceEvent(label, "FireControlMediaComplete {Actions[%S]}", actions.c_str());
      alive = FireChecked([&](IPTRControl* c) { c->FireControlMediaComplete(actions.c_str()); });
      if (alive && m_bWaitingMediaTaken && m_pCtrl) {
        m_waitTimer.SetWindow(m_pCtrl->GetMsgWndHandle());
        m_waitTimer.Start(m_pCtrl->GetMediaTakenWait());
      }
      break;
    }
    case WFS_CMD_PTR_PRINT_FORM: {
      const char* label = "CPTRService::HandlePrintForm";
      if (hr == WFS_SUCCESS) {
        TraceEvent(label, "FirePrintFormComplete");
        alive = FireChecked([](IPTRControl* c) { c->FirePrintFormComplete(); });
      } else if (hr == WFS_ERR_TIMEOUT) {
        TraceEvent(label, "FireTimeout");
        alive = FireChecked([](IPTRControl* c) { c->FireTimeout(); });
      } else {
        CommandPolicy(message, r, label, "WFS_CMD_PTR_PRINT_FORM", "6L", true);
      }
      break;
    }
    case WFS_CMD_PTR_READ_FORM: {
      const char* label = "CPTRService::HandleReadForm";
      if (hr == WFS_SUCCESS) {
        if (!r->lpBuffer) {
          TraceError(__LINE__, label,
                     "A fatal error occured while processing WFS_CMD_PTR_READ_FORM. lpResult->lpBuffer == NULL.");
          RecordErrorCode("6M", "%04d:[%d]", __LINE__, int(WFS_ERR_INTERNAL_ERROR));
          DoErrorStatus(message, r->u.dwCommandCode, WFS_ERR_INTERNAL_ERROR);
          break;
        }
        const LPWFSPTRREADFORMOUT out = static_cast<LPWFSPTRREADFORMOUT>(r->lpBuffer);
        std::vector<std::string> fields = SplitTextList(out->lpszFields, TESSALY_MAX_TEXT_LIST);
        if (!fields.empty() && fields.front().empty()) fields.clear();
        m_fieldValues = fields.empty() ? std::string() : JoinList(fields);
        std::string joined;
        for (size_t i = 0; i < fields.size(); ++i) joined += (i ? "," : "") + fields[i];
        const std::wstring text = plat::AnsiToWide(joined);
        TraceEvent(label, "FireReadFormComplete {FieldValues[%S]}", text.c_str());
        alive = FireChecked([&](IPTRControl* c) { c->FireReadFormComplete(text.c_str()); });
      } else if (hr == WFS_ERR_CANCELED) {
        TraceEvent(label, "FireAcceptCancelled");
        alive = FireChecked([](IPTRControl* c) { c->FireAcceptCancelled(); });
      } else if (hr == WFS_ERR_TIMEOUT) {
        TraceEvent(label, "FireTimeout");
        alive = FireChecked([](IPTRControl* c) { c->FireTimeout(); });
      } else {
        CommandPolicy(message, r, label, "WFS_CMD_PTR_READ_FORM", "6M", true);
      }
      break;
    }
    case WFS_CMD_PTR_RAW_DATA: {
      const char* label = "CPTRService::HandleRawData";
      if (hr != WFS_SUCCESS) {
        CommandPolicy(message, r, label, "WFS_CMD_PTR_RAW_DATA", "6N", true);
        break;
      }
      std::wstring response;
      if (const LPWFSPTRRAWDATAIN in = static_cast<LPWFSPTRRAWDATAIN>(r->lpBuffer)) {
        if (in->lpbData) {
          for (ULONG i = 0; i < in->ulSize; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%2X", unsigned(in->lpbData[i]));
            response += plat::AnsiToWide(hex);
          }
        }
      }
      TraceEvent(label, "FireSendRawDataComplete {ResponseData[%S]}", response.c_str());
      alive = FireChecked([&](IPTRControl* c) { c->FireSendRawDataComplete(response.c_str()); });
      break;
    }
    case WFS_CMD_PTR_MEDIA_EXTENTS: {
      const char* label = "CPTRService::HandleMediaExtents";
      if (hr != WFS_SUCCESS) {
        CommandPolicy(message, r, label, "WFS_CMD_PTR_MEDIA_EXTENTS", "6O", true);
        break;
      }
      if (const LPWFSPTRMEDIAEXT ext = static_cast<LPWFSPTRMEDIAEXT>(r->lpBuffer)) {
        const long x = long(ext->ulSizeX), y = long(ext->ulSizeY);
        TraceEvent(label, "FireMediaExtentsComplete {SizeX[%d], SizeY[%d]}", int(x), int(y));
        alive = FireChecked([&](IPTRControl* c) { c->FireMediaExtentsComplete(x, y); });
      }
      break;
    }
    case WFS_CMD_PTR_RESET_COUNT: {
      if (hr != WFS_SUCCESS) {
        CommandPolicy(message, r, "CPTRService::HandleResetCount", "WFS_CMD_PTR_RESET_COUNT", "", false);
        break;
      }
      TraceEvent("CPTRService::HandleResetCount", "FireResetCountComplete");
      alive = FireChecked([](IPTRControl* c) { c->FireResetCountComplete(); });
      break;
    }
    case WFS_CMD_PTR_READ_IMAGE:
      CommandPolicy(message, r, "PTRService::HandleReadImage", "WFS_CMD_PTR_READ_IMAGE", "6Q", true);
      break;
    case WFS_CMD_PTR_RESET: {
      const char* label = "CPTRService::HandleReset";
      if (hr != WFS_SUCCESS) {
        CommandPolicy(message, r, label, "WFS_CMD_PTR_RESET", "6R", true);
        break;
      }
      TraceEvent(label, "FireResetComplete");
      alive = FireChecked([](IPTRControl* c) { c->FireResetComplete(); });
      break;
    }
    case WFS_CMD_PTR_RETRACT_MEDIA: {
      const char* label = "CPTRService::HandleRetractMedia";
      if (hr == WFS_SUCCESS) {
        if (!r->lpBuffer) {
          TraceError(__LINE__, label,
                     "A fatal error occured while processing WFS_CMD_PTR_RETRACT_MEDIA. lpResult->lpBuffer == NULL.");
          RecordErrorCode("6S", "%04d:[%d]", __LINE__, int(WFS_ERR_INTERNAL_ERROR));
          DoErrorStatus(message, r->u.dwCommandCode, WFS_ERR_INTERNAL_ERROR);
          break;
        }
        const short bin = short(*static_cast<const USHORT*>(r->lpBuffer));
        TraceEvent(label, "FireRetractMediaComplete(%d)", int(bin));
        alive = FireChecked([bin](IPTRControl* c) { c->FireRetractMediaComplete(bin); });
      } else if (hr == WFS_ERR_TIMEOUT) {
        TraceEvent(label, "FireTimeout");
        alive = FireChecked([](IPTRControl* c) { c->FireTimeout(); });
      } else {
        CommandPolicy(message, r, label, "WFS_CMD_PTR_RETRACT_MEDIA", "6S", true);
      }
      break;
    }
    case WFS_CMD_PTR_DISPENSE_PAPER: {
      const char* label = "CPTRService::HandleDispensePaper";
      if (hr == WFS_SUCCESS) {
        TraceEvent(label, "FireDispensePaperComplete()");
        alive = FireChecked([](IPTRControl* c) { c->FireDispensePaperComplete(); });
      } else if (hr == WFS_ERR_TIMEOUT) {
        TraceEvent(label, "FireTimeout");
        alive = FireChecked([](IPTRControl* c) { c->FireTimeout(); });
      } else {
        CommandPolicy(message, r, label, "WFS_CMD_PTR_DISPENSE_PAPER", "6T", true);
      }
      break;
    }
    default:
      break;
  }
  // The policy may fire too; either way the instance may be gone now.
  if (!alive || !life->alive) return;
  auto it = std::find_if(m_runningCmds.begin(), m_runningCmds.end(),
                         [requestId](const RunningCmd& c) { return c.requestId == requestId; });
  if (it != m_runningCmds.end()) m_runningCmds.erase(it);
}

void CPTRService::DoLockComplete(UINT message, LPWFSRESULT* ppResult) {
  LPWFSRESULT r = *ppResult;
  if (r->hResult == WFS_ERR_TIMEOUT) {
    TraceEvent("CPTRService::DoLockComplete", "FireLockTimeout");
    FireChecked([](IPTRControl* c) { c->FireLockTimeout(); });
  } else if (r->hResult != WFS_SUCCESS) {
    DoErrorStatus(message, r->u.dwCommandCode, r->hResult);
  } else {
    TraceEvent("CPTRService::DoLockComplete", "FireLockGranted");
    FireChecked([](IPTRControl* c) { c->FireLockGranted(); });
  }
}

void CPTRService::DoUnlockComplete(UINT message, LPWFSRESULT* ppResult) {
  LPWFSRESULT r = *ppResult;
  if (r->hResult != WFS_SUCCESS) {
    DoErrorStatus(message, r->u.dwCommandCode, r->hResult);
  } else {
    TraceEvent("CPTRService::DoUnlockComplete", "FireLockReleased");
    FireChecked([](IPTRControl* c) { c->FireLockReleased(); });
  }
}

void CPTRService::DoGetInfoComplete(UINT message, LPWFSRESULT* ppResult) {
  switch ((*ppResult)->u.dwCommandCode) {
    case WFS_INF_PTR_STATUS: HandleStatus(message, ppResult); break;
    case WFS_INF_PTR_CAPABILITIES: HandleCaps(message, ppResult); break;
    case WFS_INF_PTR_FORM_LIST: HandleFormList(message, ppResult); break;
    case WFS_INF_PTR_MEDIA_LIST: HandleMediaList(message, ppResult); break;
    case WFS_INF_PTR_QUERY_FORM: HandleQueryForm(message, ppResult); break;
    case WFS_INF_PTR_QUERY_MEDIA: HandleQueryMedia(message, ppResult); break;
    case WFS_INF_PTR_QUERY_FIELD: HandleQueryField(message, ppResult); break;
    default: break;
  }
}

// ---- events --------------------------------------------------------------------------------------

void CPTRService::DoExecuteEvent(UINT message, LPWFSRESULT* ppResult) {
  if (!Refresh()) return;
  LPWFSRESULT r = *ppResult;
  const DWORD id = r->u.dwEventID;
  const char* label = "CPTRService::DoExecuteEvent";
  switch (id) {
    case WFS_EXEE_PTR_MEDIAINSERTED:
      TraceEvent(label, "FireMediaInserted");
      FireChecked([](IPTRControl* c) { c->FireMediaInserted(); });
      return;
    case WFS_EXEE_PTR_FIELDERROR:
    case WFS_EXEE_PTR_FIELDWARNING: {
      const LPWFSPTRFIELDFAIL fail = static_cast<LPWFSPTRFIELDFAIL>(r->lpBuffer);
      if (!fail) {
        TraceError(__LINE__, label, "lpResult->lpBuffer == NULL. lpResult->u.dwEventID {%d}", int(id));
        RecordErrorCode("65", "%04d:[NULL]", __LINE__);
        DoErrorStatus(message, id, WFS_ERR_INTERNAL_ERROR);
        return;
      }
      const std::wstring form = WideCut(fail->lpszFormName, kFieldNameChars);
      const std::wstring field = WideCut(fail->lpszFieldName, kFieldNameChars);
      const short failure = short(fail->wFailure);
      if (id == WFS_EXEE_PTR_FIELDERROR) {
        TraceEvent(label, "FireFieldError {FormName[%s], FieldName[%s], Failure[%d]}", plat::WideToAnsi(form).c_str(),
                   plat::WideToAnsi(field).c_str(), int(failure));
        FireChecked([&](IPTRControl* c) { c->FireFieldError(form.c_str(), field.c_str(), failure); });
      } else {
        TraceEvent(label, "FireFieldWarning {FormName[%s], FieldName[%s], Failure[%d]}",
                   plat::WideToAnsi(form).c_str(), plat::WideToAnsi(field).c_str(), int(failure));
        FireChecked([&](IPTRControl* c) { c->FireFieldWarning(form.c_str(), field.c_str(), failure); });
      }
      return;
    }
    default:
      TraceError(__LINE__, label, "There is no matched execute event. lpResult->u.dwEventID {%d}", int(id));
      RecordErrorCode("65", "%04d:[%d]", __LINE__, int(id));
      DoErrorStatus(message, id, WFS_ERR_INTERNAL_ERROR);
      return;
  }
}

void CPTRService::DoServiceEvent(UINT message, LPWFSRESULT* ppResult) {
  LPWFSRESULT r = *ppResult;
  const DWORD id = r->u.dwEventID;
  const char* label = "CPTRService::DoServiceEvent";
  bool taken = false;
  if (id == WFS_SRVE_PTR_MEDIATAKEN && m_bWaitingMediaTaken) {
    m_bWaitingMediaTaken = FALSE;
    m_waitTimer.Stop();
    taken = true;
  }
  if (!Refresh()) return;
  switch (id) {
    case WFS_SRVE_PTR_MEDIATAKEN:
      if (!taken) return;
      TraceEvent(label, "FireMediaTaken");
      FireChecked([](IPTRControl* c) { c->FireMediaTaken(); });
      return;
    case WFS_SRVE_PTR_MEDIAINSERTED:
      TraceInformation(1, label, "WFS_SRVE_PTR_MEDIAINSERTED event occurred.");
      return;
    case WFS_SRVE_PTR_MEDIADETECTED: {
      TraceInformation(1, label, "WFS_SRVE_PTR_MEDIADETECTED event occured.");
      const LPWFSPTRMEDIADETECTED detected = static_cast<LPWFSPTRMEDIADETECTED>(r->lpBuffer);
      if (!detected) {
        TraceError(__LINE__, label, "lpResult->lpBuffer == NULL. lpResult->u.dwEventID {%d}", int(id));
        RecordErrorCode("64", "%04d:[NULL]", __LINE__);
        DoErrorStatus(message, id, WFS_ERR_INTERNAL_ERROR);
        return;
      }
      const std::wstring position = GetString(1, detected->wPosition);
      const short bin = short(detected->usRetractBinNumber);
      TraceEvent(label, "FireMediaDetected {Position[%S], BinNumber[%d]}", position.c_str(), int(bin));
      FireChecked([&](IPTRControl* c) { c->FireMediaDetected(position.c_str(), bin); });
      return;
    }
    default:
      TraceError(__LINE__, label, "There is no matched service event. lpResult->u.dwEventID {%d}", int(id));
      RecordErrorCode("64", "%04d:[%d]", __LINE__, int(id));
      DoErrorStatus(message, id, WFS_ERR_INTERNAL_ERROR);
      return;
  }
}

void CPTRService::DoUserEvent(UINT message, LPWFSRESULT* ppResult) {
  if (!Refresh()) return;
  const DWORD id = (*ppResult)->u.dwEventID;
  const char* label = "CPTRService::DoUserEvent";
  switch (id) {
    case WFS_USRE_PTR_RETRACTBINTHRESHOLD:
      TraceInformation(1, label,
                       "WFS_USRE_PTR_RETRACTBINTHRESHOLD event occurred. But, it isn't passed to an application.");
      return;
    case WFS_USRE_PTR_PAPERTHRESHOLD:
      TraceInformation(1, label, "WFS_USRE_PTR_PAPERTHRESHOLD event occurred. But, it isn't passed to an application.");
      return;
    case WFS_USRE_PTR_TONERTHRESHOLD:
      TraceInformation(1, label, "WFS_USRE_PTR_TONERTHRESHOLD event occurred. But, it isn't passed to an application.");
      return;
    default:
      TraceError(__LINE__, label, "There is no matched user event. lpResult->u.dwEventID {%d}", int(id));
      RecordErrorCode("63", "%04d:[%d]", __LINE__, int(id));
      DoErrorStatus(message, id, WFS_ERR_INTERNAL_ERROR);
      return;
  }
}

void CPTRService::DoSystemEvent(UINT, LPWFSRESULT* ppResult) {
  if (!Refresh()) return;
  LPWFSRESULT r = *ppResult;
  if (r->u.dwEventID != WFS_SYSE_APP_DISCONNECT) return;
  CContextMgr* ctx = CContextMgr::GetInstance();
  // Every instance reports the disconnect; the first closes the session for all. A session opened
  // again meanwhile (by a handler of an earlier instance's report) is another one and stays.
  if (ctx->IsOpened() && ctx->GetService() == r->hService) {
    ctx->SetOpened(FALSE);
    ctx->SetService(0);
    ctx->SetRegistered(FALSE);
  }
  ResetCache();
  const LONG hr = r->hResult;
  TraceEvent("CPTRService::DoSystemEvent", "FireFatalError{dwEventID[%d], hResult[%d]}", int(r->u.dwEventID), int(hr));
  FireChecked([hr](IPTRControl* c) { c->FireFatalError(L"SYSE_APP_DISCONNECT", hr); });
}

// ---- error policy --------------------------------------------------------------------------------

void CPTRService::DoErrorStatus(UINT message, DWORD id, LONG result) {
  CContextMgr* ctx = CContextMgr::GetInstance();
  const DWORD srvMode = ctx->GetSrvMode();
  const DWORD errHandle = ctx->GetErrHandle();
  if (srvMode == 0 && errHandle == 0) {
    CWnd* main = AfxGetMainWnd();
    if (main && main->m_hWnd) PostMessageW(main->m_hWnd, WM_CLOSE, 0, 0);
    return;
  }
  if ((srvMode == 0 || srvMode == 1) && errHandle == 1) {
    const std::wstring action = GetActionName(message, id);
    TraceEvent("CPTRService::DoErrorStatus", "FireFatalError {Action[%S], Result[%d]", action.c_str(), int(result));
    FireChecked([&](IPTRControl* c) { c->FireFatalError(action.c_str(), result); });
  }
}

std::wstring CPTRService::GetActionName(UINT message, DWORD id) {
  static const wchar_t* const kInfo[] = {L"INF_PTR_STATUS",     L"INF_PTR_CAPABILITIES", L"INF_PTR_FORM_LIST",
                                         L"INF_PTR_MEDIA_LIST", L"INF_PTR_QUERY_FORM",   L"INF_PTR_QUERY_MEDIA",
                                         L"INF_PTR_QUERY_FIELD"};
  static const wchar_t* const kCommands[] = {
      L"CMD_PTR_CONTROL_MEDIA", L"CMD_PTR_PRINT_FORM", L"CMD_PTR_READ_FORM", L"CMD_PTR_RAW_DATA",
      L"CMD_PTR_MEDIA_EXTENTS", L"CMD_PTR_RESET_COUNT", L"CMD_PTR_READ_IMAGE", L"CMD_PTR_RESET",
      L"CMD_PTR_RETRACT_MEDIA", L"CMD_PTR_DISPENSE_PAPER"};
  static const wchar_t* const kSystem[] = {L"SYSE_UNDELIVERABLE_MSG", L"SYSE_HARDWARE_ERROR", L"SYSE_VERSION_ERROR",
                                           L"SYSE_DEVICE_STATUS", L"SYSE_APP_DISCONNECT"};
  switch (message) {
    case WFS_LOCK_COMPLETE: return L"LOCK";
    case WFS_UNLOCK_COMPLETE: return L"UNLOCK";
    case WFS_GETINFO_COMPLETE:
      if (id >= WFS_INF_PTR_STATUS && id <= WFS_INF_PTR_QUERY_FIELD) return kInfo[id - WFS_INF_PTR_STATUS];
      break;
    case WFS_EXECUTE_COMPLETE:
      if (id >= WFS_CMD_PTR_CONTROL_MEDIA && id <= WFS_CMD_PTR_DISPENSE_PAPER)
        return kCommands[id - WFS_CMD_PTR_CONTROL_MEDIA];
      break;
    case WFS_EXECUTE_EVENT:
      if (id == WFS_EXEE_PTR_MEDIAINSERTED) return L"EXEE_PTR_MEDIAINSERTED";
      if (id == WFS_EXEE_PTR_FIELDERROR) return L"EXEE_PTR_FIELDERROR";
      if (id == WFS_EXEE_PTR_FIELDWARNING) return L"EXEE_PTR_FIELDWARNING";
      break;
    case WFS_SERVICE_EVENT:
      if (id == WFS_SRVE_PTR_MEDIATAKEN) return L"SRVE_PTR_MEDIATAKEN";
      if (id == WFS_SRVE_PTR_MEDIAINSERTED) return L"SRVE_PTR_MEDIAINSERTED";
      break;
    case WFS_USER_EVENT:
      if (id == WFS_USRE_PTR_RETRACTBINTHRESHOLD) return L"USRE_PTR_RETRACTBINTHRESHOLD";
      if (id == WFS_USRE_PTR_PAPERTHRESHOLD) return L"USRE_PTR_PAPERTHRESHOLD";
      if (id == WFS_USRE_PTR_TONERTHRESHOLD) return L"USRE_PTR_TONERTHRESHOLD";
      break;
    case WFS_SYSTEM_EVENT:
      if (id >= WFS_SYSE_UNDELIVERABLE_MSG && id <= WFS_SYSE_APP_DISCONNECT) return kSystem[id - 1];
      break;
    default:
      break;
  }
  return std::wstring();
}
