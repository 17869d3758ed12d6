// COrvanelCtrl: construction, the methods, the properties, the events and the dispatch table.
#include "TessalyCtl.h"

#include <memory>
#include <string>
#include <vector>

#include "ContextMgr.h"
#include "PTRMsgWnd.h"
#include "PTRStatus.h"
#include "TessalyArgs.h"
#include "TessalyIds.h"
#include "TessalyPpg.h"
#include "TraceHelper.h"
#include "win/text.h"

using tessaly::ToAnsi;

IMPLEMENT_DYNCREATE(COrvanelCtrl, COleControl)
IMPLEMENT_OLECREATE_EX(COrvanelCtrl, "TESSALY.TessalyCtrl.1", 0x3C6B1A43, 0x7E52, 0x4D19, 0xA8, 0x61, 0x5B, 0x0E, 0x94,
                       0x27, 0xC3, 0x10)

BOOL COrvanelCtrl::COrvanelCtrlFactory::UpdateRegistry(BOOL bRegister) {
  if (bRegister)
    return AfxOleRegisterControlClass(AfxGetInstanceHandle(), m_clsid, m_lpszProgID, 1, 1, afxRegApartmentThreading,
                                      0x20091, LIBID_TESSALYLib, 1, 0);
  return AfxOleUnregisterClass(m_clsid, m_lpszProgID);
}

BEGIN_PROPPAGEIDS(COrvanelCtrl, 1)
PROPPAGEID(COrvanelPropPage::guid)
END_PROPPAGEIDS(COrvanelCtrl)

namespace {

BSTR NewBstr(const std::wstring& s) { return SysAllocStringLen(s.data(), UINT(s.size())); }
BSTR AnsiBstr(const std::string& s) { return NewBstr(plat::AnsiToWide(s)); }
std::wstring Wide(LPCTSTR s) { return s ? std::wstring(s) : std::wstring(); }

// Copies of the process-wide caches, taken under the context's lock: the information handlers of
// instances on other threads change them (the retract-bin lists included) under it.
CPTRStatus StatusNow() {
  CCsLock lock(CContextMgr::GetInstance()->GetCriticalSection());
  return g_PtrStatus;
}
CPTRCaps CapsNow() {
  CCsLock lock(CContextMgr::GetInstance()->GetCriticalSection());
  return g_PtrCaps;
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------

COrvanelCtrl::COrvanelCtrl()
    : m_pService(nullptr), m_pServiceRef(nullptr), m_pMsgWnd(nullptr), m_hMsgWnd(NULL), m_lMediaTakenWait(0) {
  InitializeIIDs(&IID_DTessaly, &IID_DTessalyEvents);
  CContextMgr* ctx = CContextMgr::GetInstance();
  if (!ctx) return;
  // Taken and recorded as one step: instances made at the same time on other threads of the host
  // wait, so no two get the same index. Neither a wait nor an event happens in here.
  CCsLock indexLock(ctx->GetCriticalSection());
  const int index = ctx->GetLastIndex() + 1;
  const std::wstring name = L"PTRMsgWnd" + std::to_wstring(index);
  m_pService = new (std::nothrow) CPTRService(this);
  m_pServiceRef = m_pService;
  if (!m_pService) return;
  m_pMsgWnd = new (std::nothrow) CPTRMsgWnd(m_pService);
  if (!m_pMsgWnd) return;
  LPCTSTR wndClass = nullptr;
  try {
    // The window stays hidden: no background brush is needed.
    wndClass = AfxRegisterWndClass(CS_HREDRAW | CS_VREDRAW);
  } catch (...) {
    // No box: the control has no one to show it to.
    TraceError(__LINE__, "COrvanelCtrl::COrvanelCtrl", "Couldn't register class! (Already registered?)");
  }
  if (!m_pMsgWnd->CreateEx(0, wndClass, name.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, NULL, NULL)) {
    delete m_pMsgWnd;
    m_pMsgWnd = nullptr;
    return;
  }
  m_hMsgWnd = m_pMsgWnd->m_hWnd;
  ctx->SetLastIndex(index);
  ctx->AddWindow(index, m_hMsgWnd, 0);
  m_pService->SetIndex(index);
}

COrvanelCtrl::~COrvanelCtrl() {
  if (m_pMsgWnd) {
    m_pMsgWnd->DestroyWindow();
    delete m_pMsgWnd;
    m_pMsgWnd = nullptr;
    if (m_pService)
      if (CContextMgr* ctx = CContextMgr::GetInstance()) ctx->RemoveWindow(m_pService->GetIndex());
  }
  delete m_pService;
  m_pService = m_pServiceRef = nullptr;
}

HRESULT COrvanelCtrl::GetTypeLib(LCID lcid, LPTYPELIB* ppTypeLib) {
  return LoadRegTypeLib(LIBID_TESSALYLib, 1, 0, lcid, ppTypeLib);
}

bool COrvanelCtrl::SessionOpen() const {
  CContextMgr* ctx = CContextMgr::GetInstance();
  return m_pService && ctx && ctx->IsOpened();
}

// ---- methods ------------------------------------------------------------------------------------

// The session check every method that needs the session begins with.
#define REQUIRE_SESSION()                           \
  do {                                              \
    if (!SessionOpen()) return WFS_ERR_NOT_STARTED; \
  } while (0)
// A refused argument: traced, recorded, returned.
#define REFUSE(label, place, code, valueFormat, value, ...)            \
  do {                                                                 \
    TraceError(__LINE__, label, __VA_ARGS__);                          \
    RecordErrorCode(place, "%04d:[" valueFormat "]", __LINE__, value); \
    return code;                                                       \
  } while (0)
#define REFUSE_INVALID(label, place, code, ...)         \
  do {                                                  \
    TraceError(__LINE__, label, __VA_ARGS__);           \
    RecordErrorCode(place, "%04d:[Invalid]", __LINE__); \
    return code;                                        \
  } while (0)

long COrvanelCtrl::OpenSessionSync(long Timeout) {
  TraceMethod("Ctrl::OpenSessionSync", "Invoked {Timeout[%d]}", int(Timeout));
  if (!m_pService) return WFS_ERR_NOT_STARTED;
  return m_pService->OpenSessionSync(DWORD(Timeout));
}

long COrvanelCtrl::CloseSessionSync() {
  TraceMethod("Ctrl::CloseSessionSync", "Invoked");
  if (!m_pService) return WFS_ERR_NOT_STARTED;
  return m_pService->CloseSessionSync();
}

long COrvanelCtrl::RequestLock(long Timeout) {
  TraceMethod("Ctrl::RequestLock", "Invoked {Timeout[%d]}", int(Timeout));
  REQUIRE_SESSION();
  return m_pService->RequestLock(DWORD(Timeout));
}

long COrvanelCtrl::ReleaseLock() {
  TraceMethod("Ctrl::ReleaseLock", "Invoked");
  REQUIRE_SESSION();
  return m_pService->ReleaseLock();
}

BSTR COrvanelCtrl::GetExtraStatus(LPCTSTR KeyName) {
  return NewBstr(m_pServiceRef ? m_pServiceRef->GetExtraStatus(Wide(KeyName)) : std::wstring());
}

BSTR COrvanelCtrl::GetExtraCaps(LPCTSTR KeyName) {
  return NewBstr(m_pServiceRef ? m_pServiceRef->GetExtraCaps(Wide(KeyName)) : std::wstring());
}

long COrvanelCtrl::ControlMedia(LPCTSTR Actions, long Timeout) {
  static const char kLabel[] = "COrvanelCtrl::ControlMedia";
  TraceMethod("Ctrl::ControlMedia", "Invoked {Actions[%S], Timeout[%d]}", Actions ? Actions : L"", int(Timeout));
  REQUIRE_SESSION();
  if (Timeout < -1)
    REFUSE(kLabel, "5G", WFS_ERR_INVALID_DATA, "%d", int(Timeout), "An input parameter {Timeout} is invalid.");
  std::string actions;
  DWORD word = 0;
  if (!ToAnsi(Actions, tessaly::kMaxName, actions) || !tessaly::ParseControlMedia(actions, word))
    REFUSE_INVALID(kLabel, "5G", WFS_ERR_INVALID_DATA, "An input parameter {Actions} is invalid.");
  if (word != 0 && (word & ~DWORD(CapsNow().fwControl)) != 0)
    REFUSE(kLabel, "5G", WFS_ERR_UNSUPP_COMMAND, "%d", int(WFS_ERR_UNSUPP_COMMAND), "Unsupported media control.");
  m_lMediaTakenWait = Timeout;
  LPVOID data = &word;
  const LONG r = m_pService->Execute(WFS_CMD_PTR_CONTROL_MEDIA, &data, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS)
    REFUSE(kLabel, "5G", r, "%d", int(r), "A error occured while processing m_pService->Execute(...)");
  return r;
}

long COrvanelCtrl::PrintForm(LPCTSTR FormName, LPCTSTR MediaName, LPCTSTR Alignment, short OffsetX, short OffsetY,
                             LPCTSTR Resolution, LPCTSTR FieldValues, long Timeout, LPCTSTR PaperSource) {
  static const char kLabel[] = "COrvanelCtrl::PrintForm";
  auto txt = [](LPCTSTR s) { return s ? s : L""; };
  TraceMethod("Ctrl::PrintForm",
              "Invoked {FormName[%S], MediaName[%S], Alignment[%S], OffsetX[%d], OffsetY[%d], Resolution[%S], "
              "FieldValues[%S], Timeout[%d], PaperSource[%S]}",
              txt(FormName), txt(MediaName), txt(Alignment), int(OffsetX), int(OffsetY), txt(Resolution),
              txt(FieldValues), int(Timeout), txt(PaperSource));
  REQUIRE_SESSION();
  const int bad = WFS_ERR_INVALID_DATA;
  std::string formName, mediaName;
  if (!ToAnsi(FormName, tessaly::kMaxName, formName))
    REFUSE(kLabel, "5V", bad, "%d", bad, "An input parameter {FormName} is invalid.");
  if (!ToAnsi(MediaName, tessaly::kMaxName, mediaName))
    REFUSE(kLabel, "5V", bad, "%d", bad, "An input parameter {MediaName} is invalid.");
  WFSPTRPRINTFORM form;
  memset(&form, 0, sizeof form);
  form.lpszFormName = formName.data();
  form.lpszMediaName = mediaName.data();
  if (!tessaly::PrintAlignment(Wide(Alignment), form.wAlignment))
    REFUSE(kLabel, "5V", bad, "%d", bad, "An input parameter {Alignment} is invalid.");
  form.wOffsetX = WORD(OffsetX);
  form.wOffsetY = WORD(OffsetY);
  if (!tessaly::PrintResolution(Wide(Resolution), form.wResolution))
    REFUSE(kLabel, "5V", bad, "%d", bad, "An input parameter {Resolution} is invalid.");
  std::vector<char> fields;
  if (FieldValues && *FieldValues) {
    std::string text;
    if (!ToAnsi(FieldValues, tessaly::kMaxFieldValues, text) || tessaly::ParseFieldValues(text, fields) < 0)
      REFUSE(kLabel, "5V", bad, "%d", bad, "Failed to allocate memory to PrintForm.lpszFields.");
    form.lpszFields = fields.data();
  }
  if (!tessaly::PrintPaperSource(Wide(PaperSource), form.wPaperSource))
    REFUSE(kLabel, "5V", bad, "%d", bad, "An input parameter {PaperSource} is invalid.");
  if (Timeout < -1) REFUSE(kLabel, "5V", bad, "%d", bad, "An input parameter {Timeout} is invalid.");
  const DWORD timeOut = Timeout == -1 ? WFS_INDEFINITE_WAIT : DWORD(Timeout);
  LPVOID data = &form;
  const LONG r = m_pService->Execute(WFS_CMD_PTR_PRINT_FORM, &data, timeOut);
  if (r != WFS_SUCCESS) {
    TraceError(__LINE__, kLabel, "A error occured while processing m_pService->Execute(...)");
    RecordErrorCode("5V", "%04d:[%d]", __LINE__, int(r));
  }
  TraceMethod("Ctrl::PrintForm", "Return : [%d]", int(r));
  return r;
}

long COrvanelCtrl::SendRawData(long HasResponse, LPCTSTR RawData) {
  static const char kLabel[] = "COrvanelCtrl::SendRawData";
  std::string text;
  const bool fits = ToAnsi(RawData, tessaly::kMaxFieldValues, text);
  if (text.size() > tessaly::kMaxTracedRawData)
    TraceMethod("Ctrl::SendRawData", "Raw data is too long.");
  else
    TraceMethod("Ctrl::SendRawData", "Invoked {HasResponse[%d], RawData[%S]}", int(HasResponse),
                RawData ? RawData : L"");
  REQUIRE_SESSION();
  std::vector<BYTE> bytes;
  if (!fits || !tessaly::ParseRawData(text, bytes))
    REFUSE_INVALID(kLabel, "5M", WFS_ERR_INVALID_DATA, "An input parameter {RawData} is invalid.");
  WFSPTRRAWDATA raw;
  memset(&raw, 0, sizeof raw);
  raw.wInputData = HasResponse ? WFS_PTR_INPUTDATA : 0;
  raw.ulSize = ULONG(bytes.size());
  raw.lpbData = bytes.empty() ? nullptr : bytes.data();
  LPVOID data = &raw;
  const LONG r = m_pService->Execute(WFS_CMD_PTR_RAW_DATA, &data, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS)
    REFUSE(kLabel, "5M", r, "%d", int(r), "A error occured while processing m_pService->Execute(...) : lResult = [%d]",
           int(r));
  return r;
}

// The query methods: the request with its data, waited for; 0 once it was issued.
#define QUERY_FAILED(label, place, r)                                                         \
  do {                                                                                        \
    TraceError(__LINE__, label, "A error occured while processing m_pService->GetInfo(...)"); \
    RecordErrorCode(place, "%04d:[%d]", __LINE__, int(r));                                    \
    return r;                                                                                 \
  } while (0)
#define QUERY_NAME_REFUSED(label, place, what)                                \
  REFUSE(label, place, WFS_ERR_INVALID_DATA, "%d", int(WFS_ERR_INVALID_DATA), \
         "An input parameter {" what "} is invalid.")

long COrvanelCtrl::QueryForm(LPCTSTR FormName) {
  static const char kLabel[] = "COrvanelCtrl::QueryForm";
  TraceMethod("Ctrl::QueryForm", "Invoked {FormName[%S]}", FormName ? FormName : L"");
  REQUIRE_SESSION();
  std::string name;
  if (!ToAnsi(FormName, tessaly::kMaxQueryName, name)) QUERY_NAME_REFUSED(kLabel, "5H", "FormName");
  LPVOID data = name.data();
  const LONG r = m_pService->GetInfo(WFS_INF_PTR_QUERY_FORM, &data, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS) QUERY_FAILED(kLabel, "5H", r);
  return r;
}

long COrvanelCtrl::QueryFormList() {
  TraceMethod("Ctrl::QueryFormList", "Invoked");
  REQUIRE_SESSION();
  const LONG r = m_pService->GetInfo(WFS_INF_PTR_FORM_LIST, nullptr, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS) QUERY_FAILED("COrvanelCtrl::QueryFormList", "5I", r);
  return r;
}

long COrvanelCtrl::QueryMediaList() {
  TraceMethod("Ctrl::QueryMediaList", "Invoked");
  REQUIRE_SESSION();
  const LONG r = m_pService->GetInfo(WFS_INF_PTR_MEDIA_LIST, nullptr, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS) QUERY_FAILED("COrvanelCtrl::QueryMediaList", "5J", r);
  return r;
}

long COrvanelCtrl::QueryMedia(LPCTSTR MediaName) {
  static const char kLabel[] = "COrvanelCtrl::QueryMedia";
  TraceMethod("Ctrl::QueryMedia", "Invoked {MediaName[%S]}", MediaName ? MediaName : L"");
  REQUIRE_SESSION();
  std::string name;
  if (!ToAnsi(MediaName, tessaly::kMaxQueryName, name)) QUERY_NAME_REFUSED(kLabel, "5K", "MediaName");
  const CService::LifeToken life = m_pService->GetLife();
  LPVOID data = name.data();
  const LONG r = m_pService->GetInfo(WFS_INF_PTR_QUERY_MEDIA, &data, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS) QUERY_FAILED(kLabel, "5K", r);
  // The wait dispatched messages: the instance may have gone meanwhile.
  if (life->alive) m_pService->SetLastMediaName(name);
  return r;
}

long COrvanelCtrl::QueryField(LPCTSTR FieldName) {
  static const char kLabel[] = "COrvanelCtrl::QueryField";
  TraceMethod("Ctrl::QueryField", "Invoked {FieldName[%S]}", FieldName ? FieldName : L"");
  REQUIRE_SESSION();
  std::string name;
  if (!ToAnsi(FieldName, tessaly::kMaxQueryName, name)) QUERY_NAME_REFUSED(kLabel, "5L", "FieldName");
  std::string formName = m_pService->GetForm().name;
  WFSPTRQUERYFIELD query;
  memset(&query, 0, sizeof query);
  query.lpszFormName = formName.empty() ? nullptr : formName.data();
  query.lpszFieldName = name.data();
  LPVOID data = &query;
  const LONG r = m_pService->GetInfo(WFS_INF_PTR_QUERY_FIELD, &data, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS) QUERY_FAILED(kLabel, "5L", r);
  return r;
}

long COrvanelCtrl::ReadForm(LPCTSTR FormName, LPCTSTR MediaName, LPCTSTR FieldNames, long Timeout) {
  auto txt = [](LPCTSTR s) { return s ? s : L""; };
  TraceMethod("Ctrl::ReadForm", "Invoked {FormName[%S], MediaName[%S], FieldNames[%S], Timeout[%d]}", txt(FormName),
              txt(MediaName), txt(FieldNames), int(Timeout));
  REQUIRE_SESSION();
  return WFS_ERR_UNSUPP_COMMAND;
}

long COrvanelCtrl::GetMediaExtents(LPCTSTR BaseUnit, short UnitX, short UnitY) {
  TraceMethod("Ctrl::GetMediaExtents", "Invoked {BaseUnit[%S], UnitX[%d], UnitY[%d]}", BaseUnit ? BaseUnit : L"",
              int(UnitX), int(UnitY));
  REQUIRE_SESSION();
  return WFS_ERR_UNSUPP_COMMAND;
}

long COrvanelCtrl::CancelAccept() {
  TraceMethod("Ctrl::CancelAccept", "Invoked");
  REQUIRE_SESSION();
  const LONG r = m_pService->Execute(PTR_CMD_CANCEL_READ_FORM, nullptr, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS)
    REFUSE("COrvanelCtrl::CancelAccept", "5P", r, "%d", int(r),
           "A error occured while processing m_pService->Execute(...)");
  return r;
}

long COrvanelCtrl::CancelWaitForMediaTaken() {
  TraceMethod("Ctrl::CancelWaitForMediaTaken", "Invoked");
  REQUIRE_SESSION();
  m_pService->CancelWaitForMediaTaken();
  return WFS_SUCCESS;
}

BSTR COrvanelCtrl::GetFieldValue(LPCTSTR FieldName) {
  static const char kLabel[] = "COrvanelCtrl::GetFieldValue";
  TraceMethod("Ctrl::GetFieldValue", "Invoked {FieldName[%S]}", FieldName ? FieldName : L"");
  std::wstring value;
  std::string name;
  // A name longer than any kept one matches none.
  if (m_pServiceRef && ToAnsi(FieldName, tessaly::kMaxName, name)) {
    const std::string& kept = m_pServiceRef->GetFieldValues();
    for (const std::string& item : SplitTextList(kept.data(), kept.size())) {
      if (item.empty()) break;
      const size_t eq = item.find('=');
      if (eq == std::string::npos) {
        TraceError(__LINE__, kLabel, "An internal format for handling read fields is invalid.");
        RecordErrorCode("5Q", "%04d:[NULL]", __LINE__);
        break;
      }
      if (item.compare(0, eq, name) == 0 && eq == name.size()) {
        value = plat::AnsiToWide(item.substr(eq + 1));
        break;
      }
    }
  }
  TraceProperty("Ctrl::GetFieldValue", "FieldValue[%S] = %S", FieldName ? FieldName : L"", value.c_str());
  return NewBstr(value);
}

long COrvanelCtrl::Reset(LPCTSTR Action, short BinNumber) {
  static const char kLabel[] = "COrvanelCtrl::Reset";
  TraceMethod("Ctrl::Reset", "Invoked {Action[%S], BinNumber[%d]}", Action ? Action : L"", int(BinNumber));
  REQUIRE_SESSION();
  const int bad = WFS_ERR_INVALID_DATA;
  const std::wstring action = Wide(Action);
  WFSPTRRESET reset;
  memset(&reset, 0, sizeof reset);
  LPVOID data = nullptr;
  if (action == L"EJECT") {
    reset.dwMediaControl = WFS_PTR_CTRLEJECT;
    data = &reset;
  } else if (action == L"RETRACT") {
    if (BinNumber < 1 || BinNumber > int(CapsNow().usRetractBins))
      REFUSE(kLabel, "5R", bad, "%d", bad, "Invalid Argument. Bin Number {%d}", int(BinNumber));
    reset.dwMediaControl = WFS_PTR_CTRLRETRACT;
    reset.usRetractBinNumber = USHORT(BinNumber);
    data = &reset;
  } else if (!action.empty()) {
    REFUSE(kLabel, "5R", bad, "%d", bad, "Invalid Argument. Action {%S}", action.c_str());
  }
  const LONG r = m_pService->Execute(WFS_CMD_PTR_RESET, data ? &data : nullptr, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS)
    REFUSE(kLabel, "5R", r, "%d", int(r), "A error occured while processing m_pService->Execute(...)");
  return r;
}

long COrvanelCtrl::RetractMedia(short BinNumber) {
  static const char kLabel[] = "COrvanelCtrl::RetractMedia";
  TraceMethod("Ctrl::RetractMedia", "Invoked {BinNumber[%d]}", int(BinNumber));
  REQUIRE_SESSION();
  if (BinNumber <= 0)
    REFUSE_INVALID(kLabel, "5S", WFS_ERR_UNSUPP_DATA, "Unsupported Argument. Bin Number {%d}", int(BinNumber));
  if (BinNumber > int(CapsNow().usRetractBins))
    REFUSE(kLabel, "5S", WFS_ERR_INVALID_DATA, "%d", int(WFS_ERR_INVALID_DATA), "Invalid Argument. Bin Number {%d}",
           int(BinNumber));
  USHORT bin = USHORT(BinNumber);
  LPVOID data = &bin;
  const LONG r = m_pService->Execute(WFS_CMD_PTR_RETRACT_MEDIA, &data, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS)
    REFUSE(kLabel, "5S", r, "%d", int(r), "A error occured while processing m_pService->Execute(...)");
  return r;
}

long COrvanelCtrl::DispensePaper(LPCTSTR PaperSource) {
  static const char kLabel[] = "COrvanelCtrl::DispensePaper";
  TraceMethod("Ctrl::DispensePaper", "Invoked {PaperSource[%S]}", PaperSource ? PaperSource : L"");
  REQUIRE_SESSION();
  WORD source = 0;
  if (!tessaly::DispensePaperSource(Wide(PaperSource), source))
    REFUSE_INVALID(kLabel, "5T", WFS_ERR_INVALID_DATA, "Invalid Argument. PaperSource {%S}",
                   PaperSource ? PaperSource : L"");
  LPVOID data = &source;
  const LONG r = m_pService->Execute(WFS_CMD_PTR_DISPENSE_PAPER, &data, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS)
    REFUSE(kLabel, "5T", r, "%d", int(r), "A error occured while processing m_pService->Execute(...)");
  return r;
}

long COrvanelCtrl::ResetRetractCount(short BinNumber) {
  static const char kLabel[] = "COrvanelCtrl::ResetRetractCount";
  TraceMethod("Ctrl::ResetRetractCount", "Invoked {BinNumber[%d]}", int(BinNumber));
  REQUIRE_SESSION();
  if (BinNumber < 0 || BinNumber > int(CapsNow().usRetractBins))
    REFUSE_INVALID(kLabel, "5U", WFS_ERR_UNSUPP_DATA, "Invalid Argument. BinNumber {%d}", int(BinNumber));
  USHORT bin = USHORT(BinNumber);
  LPVOID data = &bin;
  const LONG r = m_pService->Execute(WFS_CMD_PTR_RESET_COUNT, BinNumber ? &data : nullptr, TESSALY_TIMEOUT);
  if (r != WFS_SUCCESS)
    REFUSE(kLabel, "5U", r, "%d", int(r), "A error occured while processing m_pService->Execute(...)");
  return r;
}

// ---- properties ---------------------------------------------------------------------------------

void COrvanelCtrl::RefreshStatus() {
  CContextMgr* ctx = CContextMgr::GetInstance();
  if (m_pService && ctx && ctx->m_bStatusStale) m_pService->GetInfo(WFS_INF_PTR_STATUS, nullptr, TESSALY_TIMEOUT);
}

void COrvanelCtrl::RefreshCaps() {
  CContextMgr* ctx = CContextMgr::GetInstance();
  if (m_pService && ctx && ctx->m_bCapsStale) m_pService->GetInfo(WFS_INF_PTR_CAPABILITIES, nullptr, TESSALY_TIMEOUT);
}

BSTR COrvanelCtrl::Name(int table, DWORD value) {
  return NewBstr(m_pServiceRef ? m_pServiceRef->GetString(table, value) : std::wstring());
}

namespace {

// A one-dimensional array of texts (lower bound 0) in a VARIANT; VT_EMPTY when it cannot be made.
VARIANT TextArray(const std::vector<std::wstring>& texts, const char* label, const char* place) {
  VARIANT v;
  VariantInit(&v);
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(texts.size()));
  if (!a) {
    TraceError(__LINE__, label, "Failed to create a safe array.");
    RecordErrorCode(place, "%04d:[NULL]", __LINE__);
    return v;
  }
  for (LONG i = 0; i < LONG(texts.size()); ++i) {
    VARIANT e;
    VariantInit(&e);
    e.vt = VT_BSTR;
    e.bstrVal = NewBstr(texts[size_t(i)]);
    const HRESULT hr = SafeArrayPutElement(a, &i, &e);
    VariantClear(&e);
    if (FAILED(hr)) {
      SafeArrayDestroy(a);
      TraceError(__LINE__, label, "Failed to create a safe array.");
      RecordErrorCode(place, "%04d:[NULL]", __LINE__);
      return v;
    }
  }
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = a;
  return v;
}

}  // namespace

VARIANT COrvanelCtrl::BitList(const char* label, const char* place, WORD bits, const DWORD* masks,
                              const wchar_t* const* names, size_t count, bool lowestOnly) {
  std::vector<std::wstring> texts;
  for (size_t i = 0; i < count; ++i) {
    if (!(bits & masks[i])) continue;
    texts.push_back(names[i]);
    if (lowestOnly) break;
  }
  return TextArray(texts, label, place);
}

VARIANT COrvanelCtrl::NameList(const char* label, const char* place, const std::string& list) {
  std::vector<std::wstring> texts;
  if (!list.empty())
    for (const std::string& name : SplitTextList(list.data(), list.size())) {
      if (name.empty()) break;
      texts.push_back(plat::AnsiToWide(name));
    }
  return TextArray(texts, label, place);
}

// A status getter: refresh, name, trace.
#define STATUS_NAME(prop, table, field)                                                     \
  BSTR COrvanelCtrl::Get##prop() {                                                          \
    RefreshStatus();                                                                        \
    const std::wstring name = m_pServiceRef ? m_pServiceRef->GetString(table, field) : L""; \
    TraceProperty("Ctrl::Get" #prop, #prop " = %S", name.c_str());                          \
    return NewBstr(name);                                                                   \
  }
STATUS_NAME(DeviceStatus, 0, StatusNow().GetDevice())
STATUS_NAME(MediaStatus, 1, StatusNow().GetMedia())
STATUS_NAME(TonerStatus, 3, StatusNow().GetToner())
STATUS_NAME(InkStatus, 4, StatusNow().GetInk())
STATUS_NAME(LampStatus, 5, StatusNow().GetLamp())
#undef STATUS_NAME

short COrvanelCtrl::GetMediaOnStackerCount() {
  RefreshStatus();
  const short n = short(StatusNow().GetMediaOnStacker());
  TraceProperty("Ctrl::GetMediaOnStackerCount", "MediaOnStackerCount = %d", int(n));
  return n;
}

// A capability bit list: the table's masks and names in ascending bit order.
#define CAPS_LIST(prop, place, bits, lowestOnly, ...)                                                               \
  VARIANT COrvanelCtrl::Get##prop() {                                                                               \
    RefreshCaps();                                                                                                  \
    static const struct {                                                                                           \
      DWORD mask;                                                                                                   \
      const wchar_t* name;                                                                                          \
    } kRows[] = {__VA_ARGS__};                                                                                      \
    DWORD masks[sizeof kRows / sizeof kRows[0]];                                                                    \
    const wchar_t* names[sizeof kRows / sizeof kRows[0]];                                                           \
    for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) masks[i] = kRows[i].mask, names[i] = kRows[i].name; \
    return BitList("COrvanelCtrl::Get" #prop, place, WORD(bits), masks, names, sizeof kRows / sizeof kRows[0],      \
                   lowestOnly);                                                                                     \
  }
CAPS_LIST(Resolution, "49", CapsNow().wResolution, false, {0x01, L"LOW"}, {0x02, L"MEDIUM"}, {0x04, L"HIGH"},
          {0x08, L"VERYHIGH"})
CAPS_LIST(ReadTypes, "4A", CapsNow().fwReadForm, false, {0x01, L"OCR"}, {0x02, L"MICR"}, {0x04, L"MSF"},
          {0x08, L"BARCODE"}, {0x10, L"PAGEMARK"}, {0x20, L"IMAGE"}, {0x40, L"EMPTYLINE"})
CAPS_LIST(WriteTypes, "4B", CapsNow().fwWriteForm, false, {0x01, L"TEXT"}, {0x02, L"GRAPHICS"}, {0x04, L"OCR"},
          {0x08, L"MICR"}, {0x10, L"MSF"}, {0x20, L"BARCODE"}, {0x40, L"STAMP"})
CAPS_LIST(ControlMediaActions, "4C", CapsNow().fwControl, false, {0x0001, L"EJECT"}, {0x0002, L"PERFORATE"},
          {0x0004, L"CUT"}, {0x0008, L"SKIP"}, {0x0010, L"FLUSH"}, {0x0020, L"RETRACT"}, {0x0040, L"STACK"},
          {0x0080, L"PARTIALCUT"}, {0x0100, L"ALARM"}, {0x0200, L"ATPFORWARD"}, {0x0400, L"ATPBACKWARD"},
          {0x0800, L"TURNMEDIA"}, {0x1000, L"STAMP"}, {0x2000, L"PARK"})
CAPS_LIST(FormCharSet, "4v", m_pServiceRef ? m_pServiceRef->GetForm().fwCharSupport : 0, true, {0x01, L"ASCII"},
          {0x02, L"UNICODE"})
CAPS_LIST(PaperSupplies, "4x", CapsNow().fwPaperSources, false, {0x02, L"UPPER"}, {0x04, L"LOWER"}, {0x08, L"EXTERNAL"},
          {0x10, L"AUX"}, {0x20, L"AUX2"}, {0x40, L"PARK"})
CAPS_LIST(SupportedCharSets, "4y", CapsNow().fwCharSupport, false, {0x01, L"ASCII"}, {0x02, L"UNICODE"})
CAPS_LIST(ImageType, "56", CapsNow().fwImageType, true, {0x01, L"TIF"}, {0x02, L"WMF"}, {0x04, L"BMP"})
CAPS_LIST(FrontImageColorFormat, "57", CapsNow().fwFrontImageColorFormat, true, {0x01, L"BINARY"}, {0x02, L"GRAYSCALE"},
          {0x04, L"FULL"})
CAPS_LIST(BackImageColorFormat, "58", CapsNow().fwBackImageColorFormat, true, {0x01, L"BINARY"}, {0x02, L"GRAYSCALE"},
          {0x04, L"FULL"})
CAPS_LIST(CodelineFormat, "59", CapsNow().fwCodelineFormat, true, {0x01, L"CMC7"}, {0x02, L"E13B"}, {0x04, L"OCR"})
#undef CAPS_LIST

// A capability value with its trace.
#define CAPS_VALUE(type, prop, expr)                             \
  type COrvanelCtrl::Get##prop() {                               \
    RefreshCaps();                                               \
    const type value = type(expr);                               \
    TraceProperty("Ctrl::Get" #prop, #prop " = %d", int(value)); \
    return value;                                                \
  }
CAPS_VALUE(short, MaxMediaOnStacker, CapsNow().usMaxMediaOnStacker)
CAPS_VALUE(BOOL, CanDispensePaper, CapsNow().bDispensePaper ? TRUE : FALSE)
CAPS_VALUE(BOOL, CanAcceptMedia, CapsNow().bAcceptMedia ? TRUE : FALSE)
// The published extents bits: horizontal 0x0001, vertical 0x0002.
CAPS_VALUE(BOOL, CanDetectVerticalExtents, (CapsNow().fwExtents & 0x0002) ? TRUE : FALSE)
CAPS_VALUE(BOOL, CanDetectHorizontalExtents, (CapsNow().fwExtents & 0x0001) ? TRUE : FALSE)
CAPS_VALUE(short, NumberOfRetractBins, CapsNow().usRetractBins)
CAPS_VALUE(BOOL, CanPrintMultiplePages, CapsNow().bMultiPage ? TRUE : FALSE)
CAPS_VALUE(BOOL, CanDetectMediaTaken, CapsNow().bMediaTaken ? TRUE : FALSE)
#undef CAPS_VALUE

// Values of the kept query results (no refresh, no trace).
#define KEPT_LONG(prop, kept, member) \
  long COrvanelCtrl::Get##prop() { return m_pServiceRef ? long(m_pServiceRef->kept().member) : 0; }
#define KEPT_NAME(prop, table, kept, member) \
  BSTR COrvanelCtrl::Get##prop() { return m_pServiceRef ? Name(table, m_pServiceRef->kept().member) : NewBstr(L""); }
#define KEPT_TEXT(prop, kept, member) \
  BSTR COrvanelCtrl::Get##prop() { return AnsiBstr(m_pServiceRef ? m_pServiceRef->kept().member : std::string()); }

VARIANT COrvanelCtrl::GetFormList() {
  return NameList("COrvanelCtrl::GetFormList", "4E", m_pServiceRef ? m_pServiceRef->GetFormList() : std::string());
}
KEPT_TEXT(FormName, GetForm, name)
KEPT_NAME(FormAlignment, 12, GetForm, wAlignment)
KEPT_LONG(FormUnitX, GetForm, wUnitX)
KEPT_LONG(FormUnitY, GetForm, wUnitY)
KEPT_LONG(FormWidth, GetForm, wWidth)
KEPT_LONG(FormHeight, GetForm, wHeight)
KEPT_NAME(FormBase, 11, GetForm, wBase)
KEPT_NAME(FormOrientation, 13, GetForm, wOrientation)
KEPT_LONG(FormOffsetX, GetForm, wOffsetX)
KEPT_LONG(FormOffsetY, GetForm, wOffsetY)
KEPT_LONG(FormVersionMajor, GetForm, wVersionMajor)
KEPT_LONG(FormVersionMinor, GetForm, wVersionMinor)
KEPT_TEXT(FormUserPrompt, GetForm, userPrompt)
VARIANT COrvanelCtrl::GetFormFieldList() {
  return NameList("COrvanelCtrl::GetFormFieldList", "4S",
                  m_pServiceRef ? m_pServiceRef->GetForm().fields : std::string());
}
KEPT_TEXT(FormFieldName, GetField, name)
KEPT_NAME(FormFieldType, 17, GetField, fwType)
KEPT_NAME(FormFieldClass, 18, GetField, fwClass)
KEPT_NAME(FormFieldAccess, 19, GetField, fwAccess)
KEPT_TEXT(FormFieldInitialValue, GetField, initialValue)
KEPT_TEXT(FormFieldFormat, GetField, format)
VARIANT COrvanelCtrl::GetMediaList() {
  return NameList("COrvanelCtrl::GetMediaList", "4Z", m_pServiceRef ? m_pServiceRef->GetMediaList() : std::string());
}
BSTR COrvanelCtrl::GetMediaName() {
  return AnsiBstr(m_pServiceRef ? m_pServiceRef->GetLastMediaName() : std::string());
}
KEPT_NAME(MediaType, 14, GetMedia, fwMediaType)
KEPT_NAME(MediaBase, 15, GetMedia, wBase)
KEPT_LONG(MediaUnitX, GetMedia, wUnitX)
KEPT_LONG(MediaUnitY, GetMedia, wUnitY)
KEPT_LONG(MediaSizeWidth, GetMedia, wSizeWidth)
KEPT_LONG(MediaSizeHeight, GetMedia, wSizeHeight)
KEPT_LONG(MediaPageCount, GetMedia, wPageCount)
KEPT_LONG(MediaLineCount, GetMedia, wLineCount)
KEPT_LONG(MediaPrintAreaX, GetMedia, wPrintAreaX)
KEPT_LONG(MediaPrintAreaY, GetMedia, wPrintAreaY)
KEPT_LONG(MediaPrintAreaWidth, GetMedia, wPrintAreaWidth)
KEPT_LONG(MediaPrintAreaHeight, GetMedia, wPrintAreaHeight)
KEPT_LONG(MediaRestrictedAreaWidth, GetMedia, wRestrictedAreaWidth)
KEPT_LONG(MediaRestrictedAreaX, GetMedia, wRestrictedAreaX)
KEPT_LONG(MediaRestrictedAreaY, GetMedia, wRestrictedAreaY)
KEPT_LONG(MediaRestrictedAreaHeight, GetMedia, wRestrictedAreaHeight)
KEPT_LONG(MediaStagger, GetMedia, wStagger)
KEPT_NAME(MediaFoldType, 16, GetMedia, wFoldType)
short COrvanelCtrl::GetFormFieldIndexCount() {
  return m_pServiceRef ? short(m_pServiceRef->GetField().wIndexCount) : 0;
}
KEPT_NAME(FormFieldOverflow, 20, GetField, fwOverflow)
KEPT_NAME(MediaPaperSource, 23, GetMedia, wPaperSources)
#undef KEPT_LONG
#undef KEPT_NAME
#undef KEPT_TEXT

BSTR COrvanelCtrl::GetPaperStatus(LPCTSTR PaperSupply) {
  static const wchar_t* const kSupplies[] = {L"UPPER", L"LOWER", L"EXTERNAL", L"AUX", L"AUX2", L"PARK"};
  RefreshStatus();
  const std::wstring supply = Wide(PaperSupply);
  for (WORD i = 0; i < sizeof kSupplies / sizeof kSupplies[0]; ++i) {
    if (supply != kSupplies[i]) continue;
    const std::wstring name = m_pServiceRef ? m_pServiceRef->GetString(2, StatusNow().GetPaper(i)) : L"";
    TraceProperty("Ctrl::GetPaperStatus", "PaperStatus[%S] = %S", supply.c_str(), name.c_str());
    return NewBstr(name);
  }
  TraceError(__LINE__, "COrvanelCtrl::GetPaperStatus", "Invalid Argument {%S}.", supply.c_str());
  RecordErrorCode("5X", "%04d:[Invalid]", __LINE__);
  return NewBstr(L"");
}

namespace {

// A bin number the capabilities and the status copy both hold.
bool KnownBin(short bin, const CPTRStatus& status) {
  return bin >= 1 && bin <= int(CapsNow().usRetractBins) && bin <= int(status.GetRetractBinCount());
}

}  // namespace

BSTR COrvanelCtrl::GetRetractBinStatus(short BinNumber) {
  RefreshStatus();
  const CPTRStatus status = StatusNow();
  if (!KnownBin(BinNumber, status)) {
    TraceError(__LINE__, "COrvanelCtrl::GetRetractBinStatus", "Invalid Argument. BinNumber {%d}", int(BinNumber));
    RecordErrorCode("5Y", "%04d:[Invalid]", __LINE__);
    return NewBstr(L"");
  }
  const WFSPTRRETRACTBINS bin = status.GetRetractBin(WORD(BinNumber - 1));
  const std::wstring name = m_pServiceRef ? m_pServiceRef->GetString(6, bin.wRetractBin) : L"";
  TraceProperty("Ctrl::GetRetractBinStatus", "RetractBinStatus[%d] = %S", int(BinNumber), name.c_str());
  return NewBstr(name);
}

short COrvanelCtrl::GetRetractCount(short BinNumber) {
  RefreshStatus();
  const CPTRStatus status = StatusNow();
  if (!KnownBin(BinNumber, status)) {
    TraceError(__LINE__, "COrvanelCtrl::GetRetractCount", "Invalid Argument. BinNumber {%d}", int(BinNumber));
    RecordErrorCode("5Z", "%04d:[Invalid]", __LINE__);
    return WFS_ERR_UNSUPP_DATA;
  }
  const short count = short(status.GetRetractBin(WORD(BinNumber - 1)).usRetractCount);
  TraceProperty("Ctrl::GetRetractCount", "RetractCount[%d] = %d", int(BinNumber), int(count));
  return count;
}

short COrvanelCtrl::GetMaxRetract(short RetractBin) {
  static const char kLabel[] = "COrvanelCtrl::GetMaxRetract";
  RefreshCaps();
  if (RetractBin < 1) {
    TraceError(__LINE__, kLabel, "Invalid Argument. Bin Number {%d}", int(RetractBin));
    RecordErrorCode("5a", "%04d:[%d]", __LINE__, int(WFS_ERR_INVALID_DATA));
    return WFS_ERR_INVALID_DATA;
  }
  const CPTRCaps caps = CapsNow();
  if (RetractBin > int(caps.usRetractBins) || size_t(RetractBin) > caps.usMaxRetract.size()) {
    TraceError(__LINE__, kLabel, "Unsupported Argument. Bin Number {%d}", int(RetractBin));
    RecordErrorCode("5a", "%04d:[%d]", __LINE__, int(WFS_ERR_UNSUPP_DATA));
    return WFS_ERR_UNSUPP_DATA;
  }
  const short value = short(caps.usMaxRetract[size_t(RetractBin - 1)]);
  TraceProperty("Ctrl::GetMaxRetract", "BinNumber = %d", int(value));
  return value;
}

// ---- events -------------------------------------------------------------------------------------

template <class... Args>
void COrvanelCtrl::FireGuarded(DISPID dispid, const char* vts, Args... args) {
  try {
    FireEvent(dispid, EVENT_PARAM(vts), args...);
  } catch (...) {
    // The host's handler failed; the XFS message handling goes on as if it had handled the event.
    TraceError(__LINE__, "Ctrl::FireEvent", "Exception raised in EventID = [%d] , Exception Code = [0x%08X]",
               int(dispid), unsigned(plat::kCppExceptionCode));
    RecordErrorCode("42", "%04d:[Exception]", __LINE__);
  }
}

void COrvanelCtrl::FireFatalError(LPCWSTR action, long result) { FireGuarded(1, VTS_BSTR VTS_I4, action, result); }
void COrvanelCtrl::FireLockGranted() { FireGuarded(3, VTS_NONE); }
void COrvanelCtrl::FireLockReleased() { FireGuarded(4, VTS_NONE); }
void COrvanelCtrl::FireLockTimeout() { FireGuarded(5, VTS_NONE); }
void COrvanelCtrl::FireControlMediaComplete(LPCWSTR actions) { FireGuarded(6, VTS_BSTR, actions); }
void COrvanelCtrl::FirePrintFormComplete() { FireGuarded(7, VTS_NONE); }
void COrvanelCtrl::FireFieldWarning(LPCWSTR formName, LPCWSTR fieldName, short failure) {
  FireGuarded(8, VTS_BSTR VTS_BSTR VTS_I2, formName, fieldName, failure);
}
void COrvanelCtrl::FireFieldError(LPCWSTR formName, LPCWSTR fieldName, short failure) {
  FireGuarded(9, VTS_BSTR VTS_BSTR VTS_I2, formName, fieldName, failure);
}
void COrvanelCtrl::FireTimeout() { FireGuarded(10, VTS_NONE); }
void COrvanelCtrl::FireSendRawDataComplete(LPCWSTR responseData) { FireGuarded(11, VTS_BSTR, responseData); }
void COrvanelCtrl::FireDeviceStatusChanged(LPCWSTR newValue) { FireGuarded(12, VTS_BSTR, newValue); }
void COrvanelCtrl::FireMediaStatusChanged(LPCWSTR newValue) { FireGuarded(13, VTS_BSTR, newValue); }
void COrvanelCtrl::FireTonerStatusChanged(LPCWSTR newValue) { FireGuarded(14, VTS_BSTR, newValue); }
void COrvanelCtrl::FireInkStatusChanged(LPCWSTR newValue) { FireGuarded(15, VTS_BSTR, newValue); }
void COrvanelCtrl::FireLampStatusChanged(LPCWSTR newValue) { FireGuarded(16, VTS_BSTR, newValue); }
void COrvanelCtrl::FireResetComplete() { FireGuarded(17, VTS_NONE); }
void COrvanelCtrl::FireMediaDetected(LPCWSTR position, short binNumber) {
  FireGuarded(18, VTS_BSTR VTS_I2, position, binNumber);
}
void COrvanelCtrl::FireDispensePaperComplete() { FireGuarded(19, VTS_NONE); }
void COrvanelCtrl::FirePaperStatusChanged(LPCWSTR paperSource, LPCWSTR newValue) {
  FireGuarded(20, VTS_BSTR VTS_BSTR, paperSource, newValue);
}
void COrvanelCtrl::FireMediaInserted() { FireGuarded(21, VTS_NONE); }
void COrvanelCtrl::FireAcceptCancelled() { FireGuarded(22, VTS_NONE); }
void COrvanelCtrl::FireMediaTaken() { FireGuarded(23, VTS_NONE); }
void COrvanelCtrl::FireWaitCancelled() { FireGuarded(24, VTS_NONE); }
void COrvanelCtrl::FireResetCountComplete() { FireGuarded(25, VTS_NONE); }
void COrvanelCtrl::FireRetractMediaComplete(short binNumber) { FireGuarded(26, VTS_I2, binNumber); }
void COrvanelCtrl::FireRetractBinStatusChanged(short binNumber, LPCWSTR newValue) {
  FireGuarded(27, VTS_I2 VTS_BSTR, binNumber, newValue);
}
void COrvanelCtrl::FireReadFormComplete(LPCWSTR fieldValues) { FireGuarded(28, VTS_BSTR, fieldValues); }
void COrvanelCtrl::FireMediaExtentsComplete(long sizeX, long sizeY) { FireGuarded(29, VTS_I4 VTS_I4, sizeX, sizeY); }

// ---- the dispatch table -------------------------------------------------------------------------

#define PROP(name, id, type) DISP_PROPERTY_GET_ID(COrvanelCtrl, #name, id, Get##name, type)

BEGIN_DISPATCH_MAP(COrvanelCtrl, COleControl)
PROP(DeviceStatus, 1, VT_BSTR)
PROP(MediaStatus, 2, VT_BSTR)
PROP(TonerStatus, 3, VT_BSTR)
PROP(InkStatus, 4, VT_BSTR)
PROP(LampStatus, 5, VT_BSTR)
PROP(MediaOnStackerCount, 6, VT_I2)
PROP(Resolution, 7, VT_VARIANT)
PROP(ReadTypes, 8, VT_VARIANT)
PROP(WriteTypes, 9, VT_VARIANT)
PROP(ControlMediaActions, 10, VT_VARIANT)
PROP(MaxMediaOnStacker, 11, VT_I2)
PROP(FormList, 12, VT_VARIANT)
PROP(FormName, 13, VT_BSTR)
PROP(FormAlignment, 14, VT_BSTR)
PROP(FormUnitX, 15, VT_I4)
PROP(FormUnitY, 16, VT_I4)
PROP(FormWidth, 17, VT_I4)
PROP(FormHeight, 18, VT_I4)
PROP(FormBase, 19, VT_BSTR)
PROP(FormOrientation, 20, VT_BSTR)
PROP(FormOffsetX, 21, VT_I4)
PROP(FormOffsetY, 22, VT_I4)
PROP(FormVersionMajor, 23, VT_I4)
PROP(FormVersionMinor, 24, VT_I4)
PROP(FormUserPrompt, 25, VT_BSTR)
PROP(FormFieldList, 26, VT_VARIANT)
PROP(FormFieldName, 27, VT_BSTR)
PROP(FormFieldType, 28, VT_BSTR)
PROP(FormFieldClass, 29, VT_BSTR)
PROP(FormFieldAccess, 30, VT_BSTR)
PROP(FormFieldInitialValue, 31, VT_BSTR)
PROP(FormFieldFormat, 32, VT_BSTR)
PROP(MediaList, 33, VT_VARIANT)
PROP(MediaName, 34, VT_BSTR)
PROP(MediaType, 35, VT_BSTR)
PROP(MediaBase, 36, VT_BSTR)
PROP(MediaUnitX, 37, VT_I4)
PROP(MediaUnitY, 38, VT_I4)
PROP(MediaSizeWidth, 39, VT_I4)
PROP(MediaSizeHeight, 40, VT_I4)
PROP(MediaPageCount, 41, VT_I4)
PROP(MediaLineCount, 42, VT_I4)
PROP(MediaPrintAreaX, 43, VT_I4)
PROP(MediaPrintAreaY, 44, VT_I4)
PROP(MediaPrintAreaWidth, 45, VT_I4)
PROP(MediaPrintAreaHeight, 46, VT_I4)
PROP(MediaRestrictedAreaWidth, 47, VT_I4)
PROP(MediaRestrictedAreaX, 48, VT_I4)
PROP(MediaRestrictedAreaY, 49, VT_I4)
PROP(MediaRestrictedAreaHeight, 50, VT_I4)
PROP(MediaStagger, 51, VT_I4)
PROP(MediaFoldType, 52, VT_BSTR)
PROP(FormFieldIndexCount, 53, VT_I2)
PROP(FormFieldOverflow, 54, VT_BSTR)
PROP(FormCharSet, 55, VT_VARIANT)
PROP(MediaPaperSource, 56, VT_BSTR)
PROP(PaperSupplies, 57, VT_VARIANT)
PROP(SupportedCharSets, 58, VT_VARIANT)
PROP(CanDispensePaper, 59, VT_BOOL)
PROP(CanAcceptMedia, 60, VT_BOOL)
PROP(CanDetectVerticalExtents, 61, VT_BOOL)
PROP(CanDetectHorizontalExtents, 62, VT_BOOL)
PROP(NumberOfRetractBins, 63, VT_I2)
PROP(CanPrintMultiplePages, 64, VT_BOOL)
PROP(CanDetectMediaTaken, 65, VT_BOOL)
PROP(ImageType, 66, VT_VARIANT)
PROP(FrontImageColorFormat, 67, VT_VARIANT)
PROP(BackImageColorFormat, 68, VT_VARIANT)
PROP(CodelineFormat, 69, VT_VARIANT)
DISP_FUNCTION_ID(COrvanelCtrl, "OpenSessionSync", 70, OpenSessionSync, VT_I4, VTS_I4, L"Timeout")
DISP_FUNCTION_ID(COrvanelCtrl, "CloseSessionSync", 71, CloseSessionSync, VT_I4, VTS_NONE)
DISP_FUNCTION_ID(COrvanelCtrl, "RequestLock", 72, RequestLock, VT_I4, VTS_I4, L"Timeout")
DISP_FUNCTION_ID(COrvanelCtrl, "ReleaseLock", 73, ReleaseLock, VT_I4, VTS_NONE)
DISP_FUNCTION_ID(COrvanelCtrl, "GetExtraStatus", 74, GetExtraStatus, VT_BSTR, VTS_BSTR, L"KeyName")
DISP_FUNCTION_ID(COrvanelCtrl, "GetExtraCaps", 75, GetExtraCaps, VT_BSTR, VTS_BSTR, L"KeyName")
DISP_FUNCTION_ID(COrvanelCtrl, "ControlMedia", 76, ControlMedia, VT_I4, VTS_BSTR VTS_I4, L"Actions,Timeout")
DISP_FUNCTION_ID(COrvanelCtrl, "QueryForm", 77, QueryForm, VT_I4, VTS_BSTR, L"FormName")
DISP_FUNCTION_ID(COrvanelCtrl, "QueryFormList", 78, QueryFormList, VT_I4, VTS_NONE)
DISP_FUNCTION_ID(COrvanelCtrl, "QueryMediaList", 79, QueryMediaList, VT_I4, VTS_NONE)
DISP_FUNCTION_ID(COrvanelCtrl, "QueryMedia", 80, QueryMedia, VT_I4, VTS_BSTR, L"MediaName")
DISP_FUNCTION_ID(COrvanelCtrl, "QueryField", 81, QueryField, VT_I4, VTS_BSTR, L"FieldName")
DISP_FUNCTION_ID(COrvanelCtrl, "SendRawData", 82, SendRawData, VT_I4, VTS_I4 VTS_BSTR, L"HasResponse,RawData")
DISP_FUNCTION_ID(COrvanelCtrl, "ReadForm", 83, ReadForm, VT_I4, VTS_BSTR VTS_BSTR VTS_BSTR VTS_I4,
                 L"FormName,MediaName,FieldNames,Timeout")
DISP_FUNCTION_ID(COrvanelCtrl, "GetMediaExtents", 84, GetMediaExtents, VT_I4, VTS_BSTR VTS_I2 VTS_I2,
                 L"BaseUnit,UnitX,UnitY")
DISP_FUNCTION_ID(COrvanelCtrl, "CancelAccept", 85, CancelAccept, VT_I4, VTS_NONE)
DISP_FUNCTION_ID(COrvanelCtrl, "GetFieldValue", 86, GetFieldValue, VT_BSTR, VTS_BSTR, L"FieldName")
DISP_FUNCTION_ID(COrvanelCtrl, "Reset", 87, Reset, VT_I4, VTS_BSTR VTS_I2, L"Action,BinNumber")
DISP_FUNCTION_ID(COrvanelCtrl, "RetractMedia", 88, RetractMedia, VT_I4, VTS_I2, L"BinNumber")
DISP_FUNCTION_ID(COrvanelCtrl, "DispensePaper", 89, DispensePaper, VT_I4, VTS_BSTR, L"PaperSource")
DISP_FUNCTION_ID(COrvanelCtrl, "ResetRetractCount", 90, ResetRetractCount, VT_I4, VTS_I2, L"BinNumber")
DISP_FUNCTION_ID(COrvanelCtrl, "PrintForm", 91, PrintForm, VT_I4,
                 VTS_BSTR VTS_BSTR VTS_BSTR VTS_I2 VTS_I2 VTS_BSTR VTS_BSTR VTS_I4 VTS_BSTR,
                 L"FormName,MediaName,Alignment,OffsetX,OffsetY,Resolution,FieldValues,Timeout,PaperSource")
DISP_FUNCTION_ID(COrvanelCtrl, "CancelWaitForMediaTaken", 92, CancelWaitForMediaTaken, VT_I4, VTS_NONE)
DISP_PROPERTY_PARAM_GET_ID(COrvanelCtrl, "PaperStatus", 93, GetPaperStatus, VT_BSTR, VTS_BSTR, L"PaperSupply")
DISP_PROPERTY_PARAM_GET_ID(COrvanelCtrl, "RetractBinStatus", 94, GetRetractBinStatus, VT_BSTR, VTS_I2,
                           L"BinNumber")
DISP_PROPERTY_PARAM_GET_ID(COrvanelCtrl, "RetractCount", 95, GetRetractCount, VT_I2, VTS_I2, L"BinNumber")
DISP_PROPERTY_PARAM_GET_ID(COrvanelCtrl, "MaxRetract", 96, GetMaxRetract, VT_I2, VTS_I2, L"RetractBin")
EVENT_CUSTOM_ID("FatalError", 1, VTS_BSTR VTS_I4, L"Action,Result")
EVENT_CUSTOM_ID("DeviceError", 2, VTS_BSTR VTS_I4, L"Action,Result")
EVENT_CUSTOM_ID("LockGranted", 3, VTS_NONE)
EVENT_CUSTOM_ID("LockReleased", 4, VTS_NONE)
EVENT_CUSTOM_ID("LockTimeout", 5, VTS_NONE)
EVENT_CUSTOM_ID("ControlMediaComplete", 6, VTS_BSTR, L"Actions")
EVENT_CUSTOM_ID("PrintFormComplete", 7, VTS_NONE)
EVENT_CUSTOM_ID("FieldWarning", 8, VTS_BSTR VTS_BSTR VTS_I2, L"FormName,FieldName,FailureCode")
EVENT_CUSTOM_ID("FieldError", 9, VTS_BSTR VTS_BSTR VTS_I2, L"FormName,FieldName,FailureCode")
EVENT_CUSTOM_ID("Timeout", 10, VTS_NONE)
EVENT_CUSTOM_ID("SendRawDataComplete", 11, VTS_BSTR, L"ResponseData")
EVENT_CUSTOM_ID("DeviceStatusChanged", 12, VTS_BSTR, L"newValue")
EVENT_CUSTOM_ID("MediaStatusChanged", 13, VTS_BSTR, L"newValue")
EVENT_CUSTOM_ID("TonerStatusChanged", 14, VTS_BSTR, L"newValue")
EVENT_CUSTOM_ID("InkStatusChanged", 15, VTS_BSTR, L"newValue")
EVENT_CUSTOM_ID("LampStatusChanged", 16, VTS_BSTR, L"newValue")
EVENT_CUSTOM_ID("ResetComplete", 17, VTS_NONE)
EVENT_CUSTOM_ID("MediaDetected", 18, VTS_BSTR VTS_I2, L"Position,BinNumber")
EVENT_CUSTOM_ID("DispensePaperComplete", 19, VTS_NONE)
EVENT_CUSTOM_ID("PaperStatusChanged", 20, VTS_BSTR VTS_BSTR, L"PaperSource,newValue")
EVENT_CUSTOM_ID("MediaInserted", 21, VTS_NONE)
EVENT_CUSTOM_ID("AcceptCancelled", 22, VTS_NONE)
EVENT_CUSTOM_ID("MediaTaken", 23, VTS_NONE)
EVENT_CUSTOM_ID("WaitCancelled", 24, VTS_NONE)
EVENT_CUSTOM_ID("ResetCountComplete", 25, VTS_NONE)
EVENT_CUSTOM_ID("RetractMediaComplete", 26, VTS_I2, L"BinNumber")
EVENT_CUSTOM_ID("RetractBinStatusChanged", 27, VTS_I2 VTS_BSTR, L"BinNumber,newValue")
EVENT_CUSTOM_ID("ReadFormComplete", 28, VTS_BSTR, L"FieldValues")
EVENT_CUSTOM_ID("MediaExtentsComplete", 29, VTS_I4 VTS_I4, L"SizeX,SizeY")
END_DISPATCH_MAP()
