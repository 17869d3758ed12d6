// The information completions that fill the caches (called as the message window calls them),
// the extra-data parse and the cache reset.
#include <cstring>
#include <vector>

#include "control_test_util.h"

namespace {

using ctltest::ControlFixture;
using ctltest::Instance;

WFSRESULT Result(DWORD category, void* buffer, HRESULT hr = WFS_SUCCESS) {
  WFSRESULT r{};
  r.RequestID = 77;
  r.hResult = hr;
  r.u.dwCommandCode = category;
  r.lpBuffer = buffer;
  return r;
}

WFSPTRSTATUS Status(WORD device, WORD media) {
  WFSPTRSTATUS st{};
  st.fwDevice = device;
  st.fwMedia = media;
  for (WORD& p : st.fwPaper) p = 4;
  st.fwToner = st.fwInk = st.fwLamp = 4;
  return st;
}

class InfoHandlers : public ControlFixture {
 protected:
  void Deliver(Instance& inst, DWORD category, void* buffer, HRESULT hr = WFS_SUCCESS) {
    WFSRESULT r = Result(category, buffer, hr);
    LPWFSRESULT p = &r;
    inst->NotifyMessage(WFS_GETINFO_COMPLETE, &p);
  }
};

TEST_F(InfoHandlers, StatusFiresChangesOnlyOnceRegisteredAndOnEveryInstance) {
  auto& a = NewInstance(false);
  auto& b = NewInstance(false);
  CContextMgr* ctx = CContextMgr::GetInstance();
  EXPECT_TRUE(ctx->m_bStatusStale);
  WFSPTRSTATUS st = Status(0, 1);
  // As inside the open: the caches take it, nothing is fired.
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  Deliver(b, WFS_INF_PTR_STATUS, &st);
  EXPECT_FALSE(ctx->m_bStatusStale);
  EXPECT_TRUE(a.control.events.empty());
  EXPECT_EQ(g_PtrStatus.GetDevice(), 0);
  EXPECT_EQ(a->GetStatus().GetMedia(), 1);

  ctx->SetRegistered(TRUE);
  st.fwDevice = 4;
  st.fwMedia = 2;
  st.fwPaper[1] = 1;
  st.fwPaper[15] = 2;  // the last supply: kept, never reported
  st.fwToner = 0;
  st.fwInk = 2;
  st.fwLamp = 1;
  st.usMediaOnStacker = 6;
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  Deliver(b, WFS_INF_PTR_STATUS, &st);
  const std::vector<std::string> want = {"DeviceStatusChanged(DEVHWERROR)", "MediaStatusChanged(JAMMED)",
                                         "PaperStatusChanged(LOWER,LOW)",   "TonerStatusChanged(FULL)",
                                         "InkStatusChanged(OUT)",           "LampStatusChanged(FADING)"};
  EXPECT_EQ(a.control.events, want);
  EXPECT_EQ(b.control.events, want);
  EXPECT_EQ(g_PtrStatus.GetPaper(15), 2);
  EXPECT_EQ(a->GetStatus().GetPaper(15), 2);
  EXPECT_EQ(g_PtrStatus.GetMediaOnStacker(), 6);
  EXPECT_EQ(CountTraces("FireDeviceStatusChanged(DEVHWERROR)"), 2u);

  // The same again fires nothing.
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  EXPECT_EQ(a.control.events.size(), want.size());
}

TEST_F(InfoHandlers, GlobalStatusAlwaysTakesTheReportedValue) {
  auto& a = NewInstance(false);
  CContextMgr::GetInstance()->SetRegistered(TRUE);
  WFSPTRSTATUS st = Status(0, 0);
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  a.control.events.clear();
  // Another instance's close reset the shared cache; this instance's copy still holds the values.
  g_PtrStatus = CPTRStatus();
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  EXPECT_EQ(g_PtrStatus.GetDevice(), 0);
  EXPECT_EQ(g_PtrStatus.GetMedia(), 0);
  EXPECT_EQ(g_PtrStatus.GetPaper(0), 4);
  EXPECT_TRUE(a.control.events.empty());
}

TEST_F(InfoHandlers, OutOfRangeStatusIsKeptByNeitherCopy) {
  auto& a = NewInstance(false);
  CContextMgr::GetInstance()->SetRegistered(TRUE);
  WFSPTRSTATUS st = Status(9, 0);
  st.fwPaper[2] = 6;
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  EXPECT_EQ(g_PtrStatus.GetDevice(), 1);
  EXPECT_EQ(a->GetStatus().GetDevice(), 1);
  EXPECT_EQ(g_PtrStatus.GetPaper(2), 4);
  EXPECT_EQ(a.control.events, std::vector<std::string>{"MediaStatusChanged(PRESENT)"});
}

TEST_F(InfoHandlers, RetractBins) {
  auto& a = NewInstance(false);
  CContextMgr::GetInstance()->SetRegistered(TRUE);
  WFSPTRSTATUS st = Status(1, 4);
  WFSPTRRETRACTBINS b0{1, 3}, b1{4, 8};
  LPWFSPTRRETRACTBINS list[] = {&b0, &b1, nullptr};
  st.lppRetractBins = list;
  // Capabilities without bins: the status's bins are ignored.
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  EXPECT_EQ(g_PtrStatus.GetRetractBinCount(), 0);
  EXPECT_TRUE(a.control.events.empty());

  g_PtrCaps.usRetractBins = 3;
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  EXPECT_EQ(a.control.events,
            (std::vector<std::string>{"RetractBinStatusChanged(1,FULL)", "RetractBinStatusChanged(2,HIGH)"}));
  EXPECT_EQ(g_PtrStatus.GetRetractBinCount(), 3);
  EXPECT_EQ(g_PtrStatus.GetRetractBin(1).usRetractCount, 8);
  // The third bin was not reported: it stays unknown.
  EXPECT_EQ(g_PtrStatus.GetRetractBin(2).wRetractBin, 3);

  // A count change alone fires nothing; a null list reports no bin.
  b1.usRetractCount = 9;
  a.control.events.clear();
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  EXPECT_TRUE(a.control.events.empty());
  EXPECT_EQ(a->GetStatus().GetRetractBin(1).usRetractCount, 9);
  st.lppRetractBins = nullptr;
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  EXPECT_TRUE(a.control.events.empty());
  EXPECT_EQ(g_PtrStatus.GetRetractBin(0).wRetractBin, 1);

  // The host's handler of the first bin's event learns that the printer now has one bin: the
  // rest of the report finds fewer bins than it lists and stops there.
  st.lppRetractBins = list;
  b0.wRetractBin = 0;
  b1.wRetractBin = 2;
  bool shrunk = false;
  a.control.onEvent = [&](const std::string&) {
    if (shrunk) return;
    shrunk = true;
    WFSPTRCAPS caps{};
    caps.usRetractBins = 1;
    Deliver(a, WFS_INF_PTR_CAPABILITIES, &caps);
    WFSPTRSTATUS one = st;
    LPWFSPTRRETRACTBINS first[] = {&b0, nullptr};
    one.lppRetractBins = first;
    Deliver(a, WFS_INF_PTR_STATUS, &one);
  };
  a.control.events.clear();
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  // Once from the report, once from the nested one (whose new record started unknown).
  EXPECT_EQ(a.control.events,
            (std::vector<std::string>{"RetractBinStatusChanged(1,OK)", "RetractBinStatusChanged(1,OK)"}));
  EXPECT_EQ(g_PtrStatus.GetRetractBinCount(), 1);
}

TEST_F(InfoHandlers, CapabilitiesAndAMissingMaxRetractArray) {
  auto& a = NewInstance(false);
  CContextMgr* ctx = CContextMgr::GetInstance();
  EXPECT_TRUE(ctx->m_bCapsStale);
  USHORT max[] = {50, 60};
  char extra[] = "Model=X\0Speed=9\0";
  WFSPTRCAPS caps{};
  caps.wClass = 1;
  caps.fwType = 1;
  caps.wResolution = 5;
  caps.fwControl = 0x0085;
  caps.usRetractBins = 2;
  caps.lpusMaxRetract = max;
  caps.bDispensePaper = 1;
  caps.lpszExtra = extra;
  Deliver(a, WFS_INF_PTR_CAPABILITIES, &caps);
  EXPECT_FALSE(ctx->m_bCapsStale);
  EXPECT_EQ(g_PtrCaps.fwControl, 0x0085);
  EXPECT_EQ(g_PtrCaps.wResolution, 5);
  EXPECT_EQ(g_PtrCaps.usMaxRetract, (std::vector<USHORT>{50, 60}));
  EXPECT_TRUE(g_PtrCaps.bDispensePaper);
  EXPECT_TRUE(a.control.events.empty());

  // Three bins and no array: three zeros.
  caps.usRetractBins = 3;
  caps.lpusMaxRetract = nullptr;
  Deliver(a, WFS_INF_PTR_CAPABILITIES, &caps);
  EXPECT_EQ(g_PtrCaps.usMaxRetract, (std::vector<USHORT>{0, 0, 0}));
}

TEST_F(InfoHandlers, ErrorResultsAndNullBuffersGoToThePolicy) {
  auto& a = NewInstance(false);
  struct Case {
    DWORD category;
    HRESULT hr;
    const char* place;
    const char* value;
    const char* event;
  };
  const Case cases[] = {
      {101, WFS_ERR_HARDWARE_ERROR, "6E", "[-14]", "FatalError(INF_PTR_STATUS,-14)"},
      {101, WFS_SUCCESS, "6E", "[NULL]", "FatalError(INF_PTR_STATUS,-15)"},
      {102, WFS_ERR_TIMEOUT, "6D", "[-48]", "FatalError(INF_PTR_CAPABILITIES,-48)"},
      {103, WFS_SUCCESS, "6F", "[NULL]", "FatalError(INF_PTR_FORM_LIST,-15)"},
      {104, WFS_ERR_INTERNAL_ERROR, "6G", "[-15]", "FatalError(INF_PTR_MEDIA_LIST,-15)"},
      {105, WFS_SUCCESS, "6H", "[NULL]", "FatalError(INF_PTR_QUERY_FORM,-15)"},
      {106, -101, "6I", "[-101]", "FatalError(INF_PTR_QUERY_MEDIA,-101)"},
      {107, WFS_SUCCESS, "6J", "[0]", "FatalError(INF_PTR_QUERY_FIELD,-15)"},
  };
  for (const Case& c : cases) {
    a.control.events.clear();
    Deliver(a, c.category, nullptr, c.hr);
    EXPECT_EQ(a.control.events, std::vector<std::string>{c.event}) << c.category;
    EXPECT_EQ(CountErrorCodes(c.place, c.value), 1u) << c.place << " " << c.value;
  }
  EXPECT_EQ(CountTraces("A fatal error occured while processing WFS_INF_PTR_STATUS. Error Code {-14}. ==> Line = "),
            1u);
  EXPECT_EQ(CountTraces("A fatal error occured while processing WFS_INF_PTR_QUERY_FORM. lpResult->lpBuffer == NULL."),
            1u);
  // The caches kept their defaults.
  EXPECT_EQ(g_PtrStatus.GetDevice(), 1);
}

TEST_F(InfoHandlers, ListsFormsMediaAndFields) {
  auto& a = NewInstance(false);
  char forms[] = "Ticket\0Receipt\0";
  Deliver(a, WFS_INF_PTR_FORM_LIST, forms);
  EXPECT_EQ(a->GetFormList(), std::string("Ticket\0Receipt\0\0", 16));
  char none[] = "\0";
  Deliver(a, WFS_INF_PTR_FORM_LIST, none);  // no name: the list stays
  EXPECT_EQ(a->GetFormList(), std::string("Ticket\0Receipt\0\0", 16));
  char media[] = "Roll\0";
  Deliver(a, WFS_INF_PTR_MEDIA_LIST, media);
  EXPECT_EQ(a->GetMediaList(), std::string("Roll\0\0", 6));

  // A form.
  EXPECT_EQ(a->GetForm().wBase, 2);
  char name[] = "Ticket", prompt[] = "", fields[] = "Amount\0Date\0";
  WFSFRMHEADER form{};
  form.lpszFormName = name;
  form.wBase = 1;
  form.wWidth = 80;
  form.wAlignment = 3;
  form.wVersionMinor = 2;
  form.lpszUserPrompt = prompt;
  form.fwCharSupport = 1;
  form.lpszFields = fields;
  Deliver(a, WFS_INF_PTR_QUERY_FORM, &form);
  EXPECT_EQ(a->GetForm().name, "Ticket");
  EXPECT_EQ(a->GetForm().userPrompt, "");
  EXPECT_EQ(a->GetForm().fields, std::string("Amount\0Date\0\0", 13));
  EXPECT_EQ(a->GetForm().wWidth, 80);
  EXPECT_EQ(a->GetForm().wAlignment, 3);
  EXPECT_EQ(a->GetForm().wVersionMinor, 2);
  // An empty name: the texts go, the policy gets -26.
  char empty[] = "";
  form.lpszFormName = empty;
  Deliver(a, WFS_INF_PTR_QUERY_FORM, &form);
  EXPECT_EQ(a->GetForm().name, "");
  EXPECT_EQ(a->GetForm().fields, "");
  EXPECT_EQ(a.control.events, std::vector<std::string>{"FatalError(INF_PTR_QUERY_FORM,-26)"});

  // A medium: its 19 words.
  WFSFRMMEDIA m{};
  m.fwMediaType = 2;
  m.wPrintAreaHeight = 12;
  m.wPaperSources = 4;
  Deliver(a, WFS_INF_PTR_QUERY_MEDIA, &m);
  EXPECT_EQ(a->GetMedia().fwMediaType, 2);
  EXPECT_EQ(a->GetMedia().wPrintAreaHeight, 12);
  EXPECT_EQ(a->GetMedia().wPaperSources, 4);

  // A field: only the first of the list is used.
  EXPECT_EQ(a->GetField().fwAccess, 1);
  char fname[] = "Amount", init[] = "0", fmt[] = "";
  wchar_t winit[] = L"0";
  WFSFRMFIELD f{};
  f.lpszFieldName = fname;
  f.wIndexCount = 2;
  f.fwAccess = 3;
  f.fwOverflow = 4;
  f.lpszInitialValue = init;
  f.lpszUNICODEInitialValue = winit;
  f.lpszFormat = fmt;
  LPWFSFRMFIELD flist[] = {&f, nullptr};
  Deliver(a, WFS_INF_PTR_QUERY_FIELD, flist);
  EXPECT_EQ(a->GetField().name, "Amount");
  EXPECT_EQ(a->GetField().initialValue, "0");
  EXPECT_EQ(a->GetField().unicodeInitialValue, L"0");
  EXPECT_EQ(a->GetField().format, "");
  EXPECT_EQ(a->GetField().fwAccess, 3);
  LPWFSFRMFIELD nolist[] = {nullptr};
  a.control.events.clear();
  Deliver(a, WFS_INF_PTR_QUERY_FIELD, nolist);
  EXPECT_EQ(a.control.events, std::vector<std::string>{"FatalError(INF_PTR_QUERY_FIELD,-15)"});
  EXPECT_EQ(CountErrorCodes("6J", "[NULL]"), 1u);
  EXPECT_EQ(a->GetField().name, "Amount");
}

class ExtraData : public ControlFixture {};

TEST_F(ExtraData, KeysValuesAndTheEmptyKey) {
  auto& a = NewInstance(false);
  struct Case {
    std::string list;  // with its terminating nulls
    std::vector<std::pair<std::wstring, std::wstring>> want;
  };
  const Case cases[] = {
      {std::string("A=1\0B=2\0\0", 9), {{L"A", L"1"}, {L"B", L"2"}}},
      {std::string("X\0\0", 3), {{L"", L"X"}}},
      {std::string("\0\0", 2), {{L"", L""}}},
      {std::string("K=1\0K=2=3\0\0", 11), {{L"K", L"2=3"}}},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(c.list.begin(), c.list.end());
    LPSTR p = buf.data();
    a->ParseExtra(&p);
    // With the session closed, the status query fails at once and the last parse answers.
    for (const auto& kv : c.want) EXPECT_EQ(a->GetExtraStatus(kv.first), kv.second);
    EXPECT_EQ(a->GetExtraCaps(L"Absent"), L"");
  }
  LPSTR none = nullptr;
  a->ParseExtra(&none);
  EXPECT_EQ(a->GetExtraStatus(L"A"), L"");
}

// A list that never ends is read up to 64 KiB and no further.
TEST_F(ExtraData, AListWithoutItsEndIsReadNoFurtherThanTheBound) {
  auto& a = NewInstance(false);
  const size_t bound = 65536;
  std::unique_ptr<char[]> heap(new char[bound]);
  std::memset(heap.get(), 'v', bound);
  std::memcpy(heap.get(), "K=", 2);
  LPSTR p = heap.get();
  a->ParseExtra(&p);
  EXPECT_EQ(a->GetExtraStatus(L"K"), std::wstring(bound - 2, L'v'));
  // A well-formed list just inside the bound is read whole.
  std::memcpy(heap.get() + bound - 8, "\0Z=9\0\0", 6);
  a->ParseExtra(&p);
  EXPECT_EQ(a->GetExtraStatus(L"Z"), L"9");
}

TEST_F(InfoHandlers, ResetCacheOnlyWhileClosed) {
  auto& a = NewInstance(false);
  CContextMgr* ctx = CContextMgr::GetInstance();
  WFSPTRSTATUS st = Status(0, 0);
  Deliver(a, WFS_INF_PTR_STATUS, &st);
  g_PtrCaps.usMaxRetract = {1, 2};
  g_PtrCaps.fwControl = 7;
  ctx->SetOpened(TRUE);
  a->ResetCache();
  EXPECT_EQ(g_PtrStatus.GetDevice(), 0);
  ctx->SetOpened(FALSE);
  a->ResetCache();
  EXPECT_EQ(g_PtrStatus.GetDevice(), 1);
  EXPECT_EQ(g_PtrStatus.GetPaper(15), 4);
  EXPECT_EQ(a->GetStatus().GetMedia(), 4);
  EXPECT_EQ(g_PtrCaps.wClass, 1);
  EXPECT_EQ(g_PtrCaps.fwType, 1);
  EXPECT_EQ(g_PtrCaps.fwControl, 0);
  EXPECT_TRUE(g_PtrCaps.usMaxRetract.empty());
}

}  // namespace
