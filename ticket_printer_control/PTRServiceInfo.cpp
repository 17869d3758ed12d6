// CPTRService: the information completions that fill the caches, the cache reset and the name
// tables.
#include <cstring>
#include <cwchar>

#include "ContextMgr.h"
#include "PTRService.h"
#include "TraceHelper.h"
#include "win/text.h"

namespace {

struct Row {
  DWORD value;
  const wchar_t* text;
};

// The name tables, by table number. Bit tables list single bits only.
const Row kDevice[] = {{0, L"DEVONLINE"},  {1, L"DEVOFFLINE"},   {2, L"DEVPOWEROFF"}, {3, L"DEVNODEVICE"},
                       {4, L"DEVHWERROR"}, {5, L"DEVUSERERROR"}, {6, L"DEVBUSY"}};
const Row kMedia[] = {{0, L"PRESENT"}, {1, L"NOTPRESENT"}, {2, L"JAMMED"},
                      {3, L"NOTSUPP"}, {4, L"UNKNOWN"},    {5, L"ENTERING"}};
const Row kPaper[] = {{0, L"FULL"}, {1, L"LOW"}, {2, L"OUT"}, {3, L"NOTSUPP"}, {4, L"UNKNOWN"}, {5, L"JAMMED"}};
const Row kToner[] = {{0, L"FULL"}, {1, L"LOW"}, {2, L"OUT"}, {3, L"NOTSUPP"}, {4, L"UNKNOWN"}};
const Row kLamp[] = {{0, L"OK"}, {1, L"FADING"}, {2, L"INOP"}, {3, L"NOTSUPP"}, {4, L"UNKNOWN"}};
const Row kRetractBin[] = {{0, L"OK"}, {1, L"FULL"}, {2, L"NOTSUPP"}, {3, L"UNKNOWN"}, {4, L"HIGH"}};
const Row kResolution[] = {{1, L"LOW"}, {2, L"MEDIUM"}, {4, L"HIGH"}, {8, L"VERYHIGH"}};
const Row kReadForm[] = {{1, L"OCR"},       {2, L"MICR"},  {4, L"MSF"},       {8, L"BARCODE"},
                         {16, L"PAGEMARK"}, {32, L"IMAGE"}, {64, L"EMPTYLINE"}};
const Row kWriteForm[] = {{1, L"TEXT"}, {2, L"GRAPHICS"}, {4, L"OCR"},    {8, L"MICR"},
                          {16, L"MSF"}, {32, L"BARCODE"}, {64, L"STAMP"}};
const Row kControl[] = {{1, L"EJECT"},         {2, L"PERFORATE"},     {4, L"CUT"},          {8, L"SKIP"},
                        {16, L"FLUSH"},        {32, L"RETRACT"},      {64, L"STACK"},       {128, L"PARTIALCUT"},
                        {256, L"ALARM"},       {512, L"ATPFORWARD"},  {1024, L"ATPBACKWARD"}, {2048, L"TURNMEDIA"},
                        {4096, L"STAMP"},      {8192, L"PARK"}};
const Row kBase[] = {{0, L"INCH"}, {1, L"MM"}, {2, L"ROWCOLUMN"}};
const Row kAlignment[] = {{0, L"TOPLEFT"}, {1, L"TOPRIGHT"}, {2, L"BOTTOMLEFT"}, {3, L"BOTTOMRIGHT"}};
const Row kOrientation[] = {{0, L"PORTRAIT"}, {1, L"LANDSCAPE"}};
const Row kMediaType[] = {{0, L"GENERIC"}, {1, L"PASSBOOK"}, {2, L"MULTIPART"}};
const Row kFold[] = {{0, L"NONE"}, {1, L"HORIZONTAL"}, {2, L"VERTICAL"}};
const Row kFieldType[] = {{0, L"TEXT"},    {1, L"MICR"},    {2, L"OCR"},     {3, L"MSF"},
                          {4, L"BARCODE"}, {5, L"GRAPHIC"}, {6, L"PAGEMARK"}};
const Row kFieldClass[] = {{0, L"STATIC"}, {1, L"OPTIONAL"}, {2, L"REQUIRED"}};
const Row kFieldAccess[] = {{1, L"READ"}, {2, L"WRITE"}, {3, L"READWRITE"}};
const Row kOverflow[] = {{0, L"TERMINATE"}, {1, L"TRUNCATE"}, {2, L"BESTFIT"}, {3, L"OVERWRITE"}, {4, L"WORDWRAP"}};
const Row kSupply[] = {{0, L"UPPER"}, {1, L"LOWER"}, {2, L"EXTERNAL"}, {3, L"AUX"}, {4, L"AUX2"}, {5, L"PARK"}};
const Row kPaperSource[] = {{1, L"ANY"},  {2, L"UPPER"}, {4, L"LOWER"}, {8, L"EXTERNAL"},
                            {16, L"AUX"}, {32, L"AUX2"}, {64, L"PARK"}};

struct Table {
  const Row* rows;
  size_t count;
};
#define TABLE(rows) \
  { rows, sizeof(rows) / sizeof(rows[0]) }
const Table kTables[] = {TABLE(kDevice),     TABLE(kMedia),     TABLE(kPaper),      TABLE(kToner),
                         TABLE(kToner),      TABLE(kLamp),      TABLE(kRetractBin), TABLE(kResolution),
                         TABLE(kReadForm),   TABLE(kWriteForm), TABLE(kControl),    TABLE(kBase),
                         TABLE(kAlignment),  TABLE(kOrientation), TABLE(kMediaType), TABLE(kBase),
                         TABLE(kFold),       TABLE(kFieldType), TABLE(kFieldClass), TABLE(kFieldAccess),
                         TABLE(kOverflow),   TABLE(kControl),   TABLE(kSupply),     TABLE(kPaperSource)};
#undef TABLE

// Paper supplies compared for change events: 0 to 14.
constexpr WORD kComparedSupplies = 15;

std::string JoinList(const std::vector<std::string>& texts) {
  std::string list;
  for (const std::string& t : texts) {
    list += t;
    list += '\0';
  }
  list += '\0';
  return list;
}

// The names of a double-null list (none when it holds no name), bounded.
std::vector<std::string> Names(const char* list) {
  std::vector<std::string> names = SplitTextList(list, TESSALY_MAX_TEXT_LIST);
  if (!names.empty() && names.front().empty()) names.clear();
  return names;
}

std::string Text(const char* s) { return s ? std::string(s, strnlen(s, TESSALY_MAX_TEXT_LIST)) : std::string(); }

std::wstring WideText(const wchar_t* s) {
  return s ? std::wstring(s, wcsnlen(s, TESSALY_MAX_TEXT_LIST)) : std::wstring();
}

using Lock = CCsLock;

}  // namespace

std::wstring CPTRService::GetString(int table, DWORD value) {
  if (table < 0 || size_t(table) >= sizeof kTables / sizeof kTables[0]) {
    TraceError(__LINE__, "CPTRService::GetString", "There is no matched value {%d}", table);
    RecordErrorCode("6b", "%04d:[%d]", __LINE__, table);
    return std::wstring();
  }
  const Table& t = kTables[table];
  for (size_t i = 0; i < t.count; ++i) {
    if (t.rows[i].value == value) return t.rows[i].text;
  }
  return std::wstring();
}

void CPTRService::ResetCache() {
  CContextMgr* ctx = CContextMgr::GetInstance();
  if (ctx->IsOpened()) return;
  // Instances on other threads reset or fill the caches too.
  Lock lock(ctx->GetCriticalSection());
  g_PtrStatus = CPTRStatus();
  m_status = g_PtrStatus;
  g_PtrCaps = CPTRCaps();
  g_PtrCaps.wClass = WFS_SERVICE_CLASS_PTR;
  g_PtrCaps.fwType = WFS_PTR_TYPERECEIPT;
}

bool CPTRService::CheckInfoResult(UINT message, LPWFSRESULT r, const char* category, const char* place,
                                  const char* label) {
  if (r->hResult != WFS_SUCCESS) {
    TraceError(__LINE__, label, "A fatal error occured while processing %s. Error Code {%d}.", category,
               int(r->hResult));
    RecordErrorCode(place, "%04d:[%d]", __LINE__, int(r->hResult));
    DoErrorStatus(message, r->u.dwCommandCode, r->hResult);
    return false;
  }
  if (!r->lpBuffer) {
    TraceError(__LINE__, label, "A fatal error occured while processing %s. lpResult->lpBuffer == NULL.", category);
    if (r->u.dwCommandCode == WFS_INF_PTR_QUERY_FIELD)
      RecordErrorCode(place, "%04d:[%d]", __LINE__, int(r->hResult));
    else
      RecordErrorCode(place, "%04d:[NULL]", __LINE__);
    DoErrorStatus(message, r->u.dwCommandCode, WFS_ERR_INTERNAL_ERROR);
    return false;
  }
  return true;
}

void CPTRService::HandleStatus(UINT message, LPWFSRESULT* ppResult) {
  LPWFSRESULT r = *ppResult;
  if (!CheckInfoResult(message, r, "WFS_INF_PTR_STATUS", "6E", "CPTRService::HandleStatus")) return;
  const WFSPTRSTATUS& st = *static_cast<const WFSPTRSTATUS*>(r->lpBuffer);
  CContextMgr* ctx = CContextMgr::GetInstance();
  // The process-wide caches are changed under the context's lock (instances on other threads
  // handle the same result), never held while an event is fired.
  CRITICAL_SECTION* cs = ctx->GetCriticalSection();
  ctx->m_bStatusStale = FALSE;
  const bool events = ctx->IsRegistered() != FALSE;
  const char* label = "CPTRService::HandleStatus";

  // The process-wide status always takes a reported value; the instance copy tells whether it
  // changed for this instance. A value out of range is kept by neither.
  auto take = [&](WORD value, WORD (CPTRStatus::*get)() const, void (CPTRStatus::*set)(WORD)) -> bool {
    try {
      Lock lock(cs);
      (g_PtrStatus.*set)(value);
    } catch (const CPTRStatus::InvalidData& bad) {
      TraceError(__LINE__, label, "Invalid status value {%d} of field {%d}.", int(bad.wValue), int(bad.wField));
      return false;
    }
    if ((m_status.*get)() == value) return false;
    (m_status.*set)(value);
    return true;
  };
  struct Scalar {
    WORD value;
    WORD (CPTRStatus::*get)() const;
    void (CPTRStatus::*set)(WORD);
    int table;
    const char* trace;
    void (IPTRControl::*fire)(LPCWSTR);
  };
  const Scalar head[] = {
      {st.fwDevice, &CPTRStatus::GetDevice, &CPTRStatus::SetDevice, 0, "FireDeviceStatusChanged(%s)",
       &IPTRControl::FireDeviceStatusChanged},
      {st.fwMedia, &CPTRStatus::GetMedia, &CPTRStatus::SetMedia, 1, "FireMediaStatusChanged(%s)",
       &IPTRControl::FireMediaStatusChanged},
  };
  const Scalar tail[] = {
      {st.fwToner, &CPTRStatus::GetToner, &CPTRStatus::SetToner, 3, "FireTonerStatusChanged(%s)",
       &IPTRControl::FireTonerStatusChanged},
      {st.fwInk, &CPTRStatus::GetInk, &CPTRStatus::SetInk, 4, "FireInkStatusChanged(%s)",
       &IPTRControl::FireInkStatusChanged},
      {st.fwLamp, &CPTRStatus::GetLamp, &CPTRStatus::SetLamp, 5, "FireLampStatusChanged(%s)",
       &IPTRControl::FireLampStatusChanged},
  };
  auto scalar = [&](const Scalar& s) -> bool {
    if (!take(s.value, s.get, s.set) || !events) return true;
    const std::wstring name = GetString(s.table, s.value);
    TraceEvent(label, s.trace, plat::WideToAnsi(name).c_str());
    return FireChecked([&](IPTRControl* c) { (c->*s.fire)(name.c_str()); });
  };

  for (const Scalar& s : head) {
    if (!scalar(s)) return;
  }
  for (WORD i = 0; i < WFS_PTR_SUPPLYSIZE; ++i) {
    const WORD value = st.fwPaper[i];
    bool changed = false;
    try {
      {
        Lock lock(cs);
        g_PtrStatus.SetPaper(i, value);
      }
      changed = m_status.GetPaper(i) != value;
      m_status.SetPaper(i, value);
    } catch (const CPTRStatus::InvalidData& bad) {
      TraceError(__LINE__, label, "Invalid status value {%d} of field {%d}.", int(bad.wValue), int(bad.wField));
      continue;
    }
    // The last supply is kept but never reported as a change.
    if (!changed || !events || i >= kComparedSupplies) continue;
    const std::wstring supply = GetString(22, i);
    const std::wstring name = GetString(2, value);
    TraceEvent(label, "FirePaperStatusChanged(%s)", plat::WideToAnsi(name).c_str());
    if (!FireChecked([&](IPTRControl* c) { c->FirePaperStatusChanged(supply.c_str(), name.c_str()); })) return;
  }
  for (const Scalar& s : tail) {
    if (!scalar(s)) return;
  }

  USHORT bins;
  {
    Lock lock(cs);
    bins = g_PtrCaps.usRetractBins;
  }
  if (bins != 0) {
    if (m_status.GetRetractBinCount() != bins) m_status.SetRetractBinCount(bins);
    {
      Lock lock(cs);
      if (g_PtrStatus.GetRetractBinCount() != bins) g_PtrStatus.SetRetractBinCount(bins);
    }
    // A null list reports no bin.
    for (USHORT i = 0; st.lppRetractBins && i < bins && st.lppRetractBins[i]; ++i) {
      const WFSPTRRETRACTBINS reported = *st.lppRetractBins[i];
      bool stateChanged = false;
      try {
        {
          Lock lock(cs);
          g_PtrStatus.SetRetractBin(i, reported);
        }
        const WFSPTRRETRACTBINS mine = m_status.GetRetractBin(i);
        stateChanged = mine.wRetractBin != reported.wRetractBin;
        if (stateChanged || mine.usRetractCount != reported.usRetractCount) m_status.SetRetractBin(i, reported);
      } catch (const CPTRStatus::InvalidData& bad) {
        TraceError(__LINE__, label, "Invalid status value {%d} of field {%d}.", int(bad.wValue), int(bad.wField));
        continue;
      } catch (const CPTRStatus::BadIndex&) {
        break;  // the bin count changed under a handler fired above
      }
      if (!stateChanged || !events) continue;
      const short number = short(i + 1);
      const std::wstring name = GetString(6, reported.wRetractBin);
      TraceEvent(label, "FireRetractBinStatusChanged(%d, %s)", int(number), plat::WideToAnsi(name).c_str());
      if (!FireChecked([&](IPTRControl* c) { c->FireRetractBinStatusChanged(number, name.c_str()); })) return;
    }
  }

  {
    Lock lock(cs);
    g_PtrStatus.SetMediaOnStacker(st.usMediaOnStacker);
  }
  if (m_status.GetMediaOnStacker() != st.usMediaOnStacker) m_status.SetMediaOnStacker(st.usMediaOnStacker);

  LPSTR extra = st.lpszExtra;
  ParseExtra(&extra);
}

void CPTRService::HandleCaps(UINT message, LPWFSRESULT* ppResult) {
  LPWFSRESULT r = *ppResult;
  if (!CheckInfoResult(message, r, "WFS_INF_PTR_CAPABILITIES", "6D", "CPTRService::HandleCaps")) return;
  const WFSPTRCAPS& caps = *static_cast<const WFSPTRCAPS*>(r->lpBuffer);
  CContextMgr* ctx = CContextMgr::GetInstance();
  ctx->m_bCapsStale = FALSE;
  Lock lock(ctx->GetCriticalSection());  // instances on other threads handle the same result
  CPTRCaps& c = g_PtrCaps;
  c.wClass = caps.wClass;
  c.fwType = caps.fwType;
  c.bCompound = caps.bCompound;
  c.wResolution = caps.wResolution;
  c.fwReadForm = caps.fwReadForm;
  c.fwWriteForm = caps.fwWriteForm;
  c.fwExtents = caps.fwExtents;
  c.fwControl = caps.fwControl;
  c.usMaxMediaOnStacker = caps.usMaxMediaOnStacker;
  c.bAcceptMedia = caps.bAcceptMedia;
  c.bMultiPage = caps.bMultiPage;
  c.fwPaperSources = caps.fwPaperSources;
  c.bMediaTaken = caps.bMediaTaken;
  c.usRetractBins = caps.usRetractBins;
  // Exactly usRetractBins counts; a missing array counts as zeros.
  c.usMaxRetract.assign(caps.usRetractBins, 0);
  if (caps.lpusMaxRetract) {
    for (USHORT i = 0; i < caps.usRetractBins; ++i) c.usMaxRetract[i] = caps.lpusMaxRetract[i];
  }
  c.fwImageType = caps.fwImageType;
  c.fwFrontImageColorFormat = caps.fwFrontImageColorFormat;
  c.fwBackImageColorFormat = caps.fwBackImageColorFormat;
  c.fwCodelineFormat = caps.fwCodelineFormat;
  c.fwImageSource = caps.fwImageSource;
  c.fwCharSupport = caps.fwCharSupport;
  c.bDispensePaper = caps.bDispensePaper;
  LPSTR extra = caps.lpszExtra;
  ParseExtra(&extra);
}

void CPTRService::HandleFormList(UINT message, LPWFSRESULT* ppResult) {
  LPWFSRESULT r = *ppResult;
  if (!CheckInfoResult(message, r, "WFS_INF_PTR_FORM_LIST", "6F", "CPTRService::HandleFormList")) return;
  const std::vector<std::string> names = Names(static_cast<const char*>(r->lpBuffer));
  if (!names.empty()) m_formList = JoinList(names);
}

void CPTRService::HandleMediaList(UINT message, LPWFSRESULT* ppResult) {
  LPWFSRESULT r = *ppResult;
  if (!CheckInfoResult(message, r, "WFS_INF_PTR_MEDIA_LIST", "6G", "CPTRService::HandleMediaList")) return;
  const std::vector<std::string> names = Names(static_cast<const char*>(r->lpBuffer));
  if (!names.empty()) m_mediaList = JoinList(names);
}

void CPTRService::HandleQueryForm(UINT message, LPWFSRESULT* ppResult) {
  LPWFSRESULT r = *ppResult;
  if (!CheckInfoResult(message, r, "WFS_INF_PTR_QUERY_FORM", "6H", "CPTRService::HandleQueryForm")) return;
  const WFSFRMHEADER& form = *static_cast<const WFSFRMHEADER*>(r->lpBuffer);
  m_form.name.clear();
  m_form.userPrompt.clear();
  m_form.fields.clear();
  const std::string name = Text(form.lpszFormName);
  if (name.empty()) {
    DoErrorStatus(message, r->u.dwCommandCode, WFS_ERR_INVALID_POINTER);
    return;
  }
  m_form.name = name;
  m_form.userPrompt = Text(form.lpszUserPrompt);
  const std::vector<std::string> fields = Names(form.lpszFields);
  if (!fields.empty()) m_form.fields = JoinList(fields);
  m_form.wBase = form.wBase;
  m_form.wUnitX = form.wUnitX;
  m_form.wUnitY = form.wUnitY;
  m_form.wWidth = form.wWidth;
  m_form.wHeight = form.wHeight;
  m_form.wAlignment = form.wAlignment;
  m_form.wOrientation = form.wOrientation;
  m_form.wOffsetX = form.wOffsetX;
  m_form.wOffsetY = form.wOffsetY;
  m_form.wVersionMajor = form.wVersionMajor;
  m_form.wVersionMinor = form.wVersionMinor;
  m_form.fwCharSupport = form.fwCharSupport;
}

void CPTRService::HandleQueryMedia(UINT message, LPWFSRESULT* ppResult) {
  LPWFSRESULT r = *ppResult;
  if (!CheckInfoResult(message, r, "WFS_INF_PTR_QUERY_MEDIA", "6I", "CPTRService::HandleQueryMedia")) return;
  const WFSFRMMEDIA& m = *static_cast<const WFSFRMMEDIA*>(r->lpBuffer);
  m_media = PTRMediaInfo{m.fwMediaType,      m.wBase,           m.wUnitX,          m.wUnitY,
                         m.wSizeWidth,       m.wSizeHeight,     m.wPageCount,      m.wLineCount,
                         m.wPrintAreaX,      m.wPrintAreaY,     m.wPrintAreaWidth, m.wPrintAreaHeight,
                         m.wRestrictedAreaX, m.wRestrictedAreaY, m.wRestrictedAreaWidth,
                         m.wRestrictedAreaHeight, m.wStagger,  m.wFoldType,       m.wPaperSources};
}

void CPTRService::HandleQueryField(UINT message, LPWFSRESULT* ppResult) {
  LPWFSRESULT r = *ppResult;
  if (!CheckInfoResult(message, r, "WFS_INF_PTR_QUERY_FIELD", "6J", "CPTRService::HandleQueryField")) return;
  const LPWFSFRMFIELD* list = static_cast<const LPWFSFRMFIELD*>(r->lpBuffer);
  const LPWFSFRMFIELD field = list[0];
  if (!field) {
    TraceError(__LINE__, "CPTRService::HandleQueryField",
               "A fatal error occured while processing WFS_INF_PTR_QUERY_FIELD. lpField that points to queried field "
               "infomation is NULL.");
    RecordErrorCode("6J", "%04d:[NULL]", __LINE__);
    DoErrorStatus(message, r->u.dwCommandCode, WFS_ERR_INTERNAL_ERROR);
    return;
  }
  m_field.name.clear();
  m_field.initialValue.clear();
  m_field.unicodeInitialValue.clear();
  m_field.format.clear();
  m_field.unicodeFormat.clear();
  const std::string name = Text(field->lpszFieldName);
  if (name.empty()) {
    DoErrorStatus(message, r->u.dwCommandCode, WFS_ERR_INVALID_POINTER);
    return;
  }
  m_field.name = name;
  m_field.initialValue = Text(field->lpszInitialValue);
  m_field.unicodeInitialValue = WideText(field->lpszUNICODEInitialValue);
  m_field.format = Text(field->lpszFormat);
  m_field.unicodeFormat = WideText(field->lpszUNICODEFormat);
  m_field.wIndexCount = field->wIndexCount;
  m_field.fwType = field->fwType;
  m_field.fwClass = field->fwClass;
  m_field.fwAccess = field->fwAccess;
  m_field.fwOverflow = field->fwOverflow;
}
