// The printer caches and the name tables, against the published XFS 3.0 PTR values.
#include <cstddef>
#include <memory>

#include "control_test_util.h"

namespace {

using ctltest::ControlFixture;

// The published constants and layouts the caches and handlers rely on (byte offsets of the packed
// structures up to their first pointer, which differs in width between platforms).
TEST(PublishedXfs, ConstantsAndLayouts) {
  struct Value {
    long got, want;
    const char* name;
  };
  const Value values[] = {
      {WFS_OPEN_COMPLETE, 0x0400 + 1, "WFS_OPEN_COMPLETE"},
      {WFS_CLOSE_COMPLETE, 0x0400 + 2, "WFS_CLOSE_COMPLETE"},
      {WFS_LOCK_COMPLETE, 0x0400 + 3, "WFS_LOCK_COMPLETE"},
      {WFS_UNLOCK_COMPLETE, 0x0400 + 4, "WFS_UNLOCK_COMPLETE"},
      {WFS_REGISTER_COMPLETE, 0x0400 + 5, "WFS_REGISTER_COMPLETE"},
      {WFS_DEREGISTER_COMPLETE, 0x0400 + 6, "WFS_DEREGISTER_COMPLETE"},
      {WFS_GETINFO_COMPLETE, 0x0400 + 7, "WFS_GETINFO_COMPLETE"},
      {WFS_EXECUTE_COMPLETE, 0x0400 + 8, "WFS_EXECUTE_COMPLETE"},
      {WFS_EXECUTE_EVENT, 0x0400 + 20, "WFS_EXECUTE_EVENT"},
      {WFS_SERVICE_EVENT, 0x0400 + 21, "WFS_SERVICE_EVENT"},
      {WFS_USER_EVENT, 0x0400 + 22, "WFS_USER_EVENT"},
      {WFS_SYSTEM_EVENT, 0x0400 + 23, "WFS_SYSTEM_EVENT"},
      {SERVICE_EVENTS | USER_EVENTS | SYSTEM_EVENTS | EXECUTE_EVENTS, 15, "all event classes"},
      {WFS_SYSE_APP_DISCONNECT, 5, "WFS_SYSE_APP_DISCONNECT"},
      {WFS_ERR_CANCELED, -4, "WFS_ERR_CANCELED"},
      {WFS_ERR_HARDWARE_ERROR, -14, "WFS_ERR_HARDWARE_ERROR"},
      {WFS_ERR_INTERNAL_ERROR, -15, "WFS_ERR_INTERNAL_ERROR"},
      {WFS_ERR_INVALID_POINTER, -26, "WFS_ERR_INVALID_POINTER"},
      {WFS_ERR_NOT_STARTED, -39, "WFS_ERR_NOT_STARTED"},
      {WFS_ERR_TIMEOUT, -48, "WFS_ERR_TIMEOUT"},
      {WFS_INF_PTR_STATUS, 101, "WFS_INF_PTR_STATUS"},
      {WFS_INF_PTR_QUERY_FIELD, 107, "WFS_INF_PTR_QUERY_FIELD"},
      {WFS_CMD_PTR_CONTROL_MEDIA, 101, "WFS_CMD_PTR_CONTROL_MEDIA"},
      {WFS_CMD_PTR_DISPENSE_PAPER, 110, "WFS_CMD_PTR_DISPENSE_PAPER"},
      {WFS_EXEE_PTR_FIELDERROR, 103, "WFS_EXEE_PTR_FIELDERROR"},
      {WFS_SRVE_PTR_MEDIATAKEN, 106, "WFS_SRVE_PTR_MEDIATAKEN"},
      {WFS_SRVE_PTR_MEDIADETECTED, 112, "WFS_SRVE_PTR_MEDIADETECTED"},
      {WFS_USRE_PTR_TONERTHRESHOLD, 108, "WFS_USRE_PTR_TONERTHRESHOLD"},
      {WFS_PTR_SUPPLYSIZE, 16, "WFS_PTR_SUPPLYSIZE"},
      {WM_REFRESH_STATUS, 20000, "WM_REFRESH_STATUS"},
      {offsetof(WFSPTRSTATUS, fwMedia), 2, "WFSPTRSTATUS.fwMedia"},
      {offsetof(WFSPTRSTATUS, fwPaper), 4, "WFSPTRSTATUS.fwPaper"},
      {offsetof(WFSPTRSTATUS, fwToner), 36, "WFSPTRSTATUS.fwToner"},
      {offsetof(WFSPTRSTATUS, fwLamp), 40, "WFSPTRSTATUS.fwLamp"},
      {offsetof(WFSPTRSTATUS, lppRetractBins), 42, "WFSPTRSTATUS.lppRetractBins"},
      {long(sizeof(WFSPTRRETRACTBINS)), 4, "WFSPTRRETRACTBINS"},
      {offsetof(WFSPTRCAPS, bCompound), 4, "WFSPTRCAPS.bCompound"},
      {offsetof(WFSPTRCAPS, fwControl), 16, "WFSPTRCAPS.fwControl"},
      {offsetof(WFSPTRCAPS, usRetractBins), 34, "WFSPTRCAPS.usRetractBins"},
      {offsetof(WFSPTRCAPS, lpusMaxRetract), 36, "WFSPTRCAPS.lpusMaxRetract"},
      {long(sizeof(WFSFRMMEDIA)), 38, "WFSFRMMEDIA"},
      {long(sizeof(WFSPTRMEDIAEXT)), 8, "WFSPTRMEDIAEXT"},
      {offsetof(WFSRESULT, hService), 4, "WFSRESULT.hService"},
      {offsetof(WFSRESULT, hResult), 22, "WFSRESULT.hResult"},
  };
  for (const Value& v : values) EXPECT_EQ(v.got, v.want) << v.name;
}

// Defaults, the 16th paper entry and new retract-bin records.
TEST(PTRStatusCache, DefaultsAndNewBinRecords) {
  // On the heap: fresh memory, so that a member left unset would show.
  auto s = std::make_unique<CPTRStatus>();
  EXPECT_EQ(s->GetDevice(), 1);
  EXPECT_EQ(s->GetMedia(), 4);
  for (WORD i = 0; i < 16; ++i) EXPECT_EQ(s->GetPaper(i), 4) << "paper " << i;
  EXPECT_EQ(s->GetToner(), 4);
  EXPECT_EQ(s->GetInk(), 4);
  EXPECT_EQ(s->GetLamp(), 4);
  EXPECT_EQ(s->GetRetractBinCount(), 0);
  EXPECT_EQ(s->GetMediaOnStacker(), 0);

  s->SetRetractBinCount(3);
  for (WORD i = 0; i < 3; ++i) {
    const WFSPTRRETRACTBINS bin = s->GetRetractBin(i);
    EXPECT_EQ(bin.wRetractBin, 3) << "bin " << i << " state (unknown)";
    EXPECT_EQ(bin.usRetractCount, 0) << "bin " << i;
  }
  s->SetRetractBin(1, {1, 7});
  s->SetRetractBinCount(3);  // same count: kept
  EXPECT_EQ(s->GetRetractBin(1).usRetractCount, 7);
  s->SetRetractBinCount(2);  // a new count: new records
  EXPECT_EQ(s->GetRetractBin(1).wRetractBin, 3);
  EXPECT_EQ(s->GetRetractBin(1).usRetractCount, 0);

  CPTRStatus copy(*s);
  EXPECT_EQ(copy.GetRetractBinCount(), 2);
  CPTRStatus other;
  other.Assign(copy);
  EXPECT_EQ(other.GetRetractBin(1).wRetractBin, 3);
}

// Each setter's accepted range and the field code of its exception.
TEST(PTRStatusCache, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(CPTRStatus&, WORD)> set;
    WORD firstBad;
    WORD field;
  };
  const Case cases[] = {
      {"device", [](CPTRStatus& s, WORD v) { s.SetDevice(v); }, 7, 0},
      {"media", [](CPTRStatus& s, WORD v) { s.SetMedia(v); }, 6, 1},
      {"paper", [](CPTRStatus& s, WORD v) { s.SetPaper(3, v); }, 6, 2},
      {"toner", [](CPTRStatus& s, WORD v) { s.SetToner(v); }, 5, 3},
      {"ink", [](CPTRStatus& s, WORD v) { s.SetInk(v); }, 5, 4},
      {"lamp", [](CPTRStatus& s, WORD v) { s.SetLamp(v); }, 5, 5},
      {"bin state", [](CPTRStatus& s, WORD v) { s.SetRetractBin(0, {v, 0}); }, 5, 7},
  };
  for (const Case& c : cases) {
    CPTRStatus s;
    s.SetRetractBinCount(1);
    EXPECT_NO_THROW(c.set(s, WORD(c.firstBad - 1))) << c.name;
    try {
      c.set(s, c.firstBad);
      ADD_FAILURE() << c.name << " took " << c.firstBad;
    } catch (const CPTRStatus::InvalidData& e) {
      EXPECT_EQ(e.wField, c.field) << c.name;
      EXPECT_EQ(e.wValue, c.firstBad) << c.name;
    }
  }
  CPTRStatus s;
  s.SetRetractBinCount(2);
  const std::function<void()> badIndex[] = {
      [&] { s.GetPaper(16); }, [&] { s.SetPaper(16, 0); }, [&] { s.GetRetractBin(2); }, [&] { s.SetRetractBin(2, {0, 0}); }};
  const WORD fields[] = {2, 2, 6, 6};
  for (size_t i = 0; i < 4; ++i) {
    try {
      badIndex[i]();
      ADD_FAILURE() << "index case " << i;
    } catch (const CPTRStatus::BadIndex& e) {
      EXPECT_EQ(e.wField, fields[i]) << "index case " << i;
    }
  }
}

TEST(PTRStatusCache, FromXfsCountsTheBinListAndANullListAsNone) {
  WFSPTRRETRACTBINS b0{0, 5}, b1{4, 9};
  LPWFSPTRRETRACTBINS list[] = {&b0, &b1, nullptr};
  WFSPTRSTATUS st{};
  st.fwDevice = 0;
  st.fwMedia = 1;
  for (int i = 0; i < 16; ++i) st.fwPaper[i] = WORD(i % 6);
  st.lppRetractBins = list;
  st.usMediaOnStacker = 3;
  CPTRStatus s(st);
  EXPECT_EQ(s.GetRetractBinCount(), 2);
  EXPECT_EQ(s.GetRetractBin(1).wRetractBin, 4);
  EXPECT_EQ(s.GetRetractBin(1).usRetractCount, 9);
  EXPECT_EQ(s.GetPaper(15), 15 % 6);
  EXPECT_EQ(s.GetMediaOnStacker(), 3);
  st.lppRetractBins = nullptr;
  s.AssignFromXfs(st);
  EXPECT_EQ(s.GetRetractBinCount(), 0);
}

class NameTables : public ControlFixture {};

TEST_F(NameTables, EveryTableByItsPublishedValues) {
  auto& inst = NewInstance(false);
  struct Row {
    int table;
    DWORD value;
    const char* text;
  };
  const Row rows[] = {
      {0, 0, "DEVONLINE"},   {0, 1, "DEVOFFLINE"}, {0, 6, "DEVBUSY"},     {0, 7, ""},
      {1, 0, "PRESENT"},     {1, 5, "ENTERING"},   {1, 6, ""},            {2, 5, "JAMMED"},
      {2, 2, "OUT"},         {3, 4, "UNKNOWN"},    {3, 5, ""},            {4, 1, "LOW"},
      {5, 1, "FADING"},      {5, 2, "INOP"},       {6, 2, "NOTSUPP"},     {6, 4, "HIGH"},
      {7, 8, "VERYHIGH"},    {7, 3, ""},           {8, 64, "EMPTYLINE"},  {8, 32, "IMAGE"},
      {9, 64, "STAMP"},      {9, 2, "GRAPHICS"},   {10, 0x0001, "EJECT"}, {10, 0x0010, "FLUSH"},
      {10, 0x2000, "PARK"},  {10, 0x0005, ""},     {10, 0x4000, ""},      {11, 2, "ROWCOLUMN"},
      {12, 3, "BOTTOMRIGHT"}, {13, 1, "LANDSCAPE"}, {14, 2, "MULTIPART"}, {15, 1, "MM"},
      {16, 2, "VERTICAL"},   {17, 6, "PAGEMARK"},  {18, 2, "REQUIRED"},   {19, 3, "READWRITE"},
      {19, 0, ""},           {20, 4, "WORDWRAP"},  {21, 0x0200, "ATPFORWARD"}, {21, 0x0800, "TURNMEDIA"},
      {22, 5, "PARK"},       {22, 2, "EXTERNAL"},  {23, 1, "ANY"},        {23, 64, "PARK"},
      {23, 3, ""},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ctltest::Narrow(inst->GetString(r.table, r.value).c_str()), r.text) << r.table << "/" << r.value;
  EXPECT_EQ(CountErrorCodes("6b", "[24]"), 0u);
  EXPECT_EQ(inst->GetString(24, 0), L"");
  EXPECT_EQ(CountErrorCodes("6b", "[24]"), 1u);
  EXPECT_EQ(CountTraces("There is no matched value"), 1u);
}

TEST_F(NameTables, ActionNames) {
  auto& inst = NewInstance(false);
  struct Row {
    UINT message;
    DWORD id;
    const char* text;
  };
  const Row rows[] = {
      {WFS_LOCK_COMPLETE, 0, "LOCK"},
      {WFS_UNLOCK_COMPLETE, 0, "UNLOCK"},
      {WFS_GETINFO_COMPLETE, 101, "INF_PTR_STATUS"},
      {WFS_GETINFO_COMPLETE, 107, "INF_PTR_QUERY_FIELD"},
      {WFS_GETINFO_COMPLETE, 108, ""},
      {WFS_EXECUTE_COMPLETE, 101, "CMD_PTR_CONTROL_MEDIA"},
      {WFS_EXECUTE_COMPLETE, 107, "CMD_PTR_READ_IMAGE"},
      {WFS_EXECUTE_COMPLETE, 110, "CMD_PTR_DISPENSE_PAPER"},
      {WFS_EXECUTE_COMPLETE, 111, ""},
      {WFS_EXECUTE_EVENT, 102, "EXEE_PTR_MEDIAINSERTED"},
      {WFS_EXECUTE_EVENT, 104, "EXEE_PTR_FIELDWARNING"},
      {WFS_EXECUTE_EVENT, 101, ""},
      {WFS_SERVICE_EVENT, 106, "SRVE_PTR_MEDIATAKEN"},
      {WFS_SERVICE_EVENT, 109, "SRVE_PTR_MEDIAINSERTED"},
      {WFS_SERVICE_EVENT, 112, ""},
      {WFS_USER_EVENT, 105, "USRE_PTR_RETRACTBINTHRESHOLD"},
      {WFS_USER_EVENT, 108, "USRE_PTR_TONERTHRESHOLD"},
      {WFS_USER_EVENT, 110, ""},
      {WFS_SYSTEM_EVENT, 1, "SYSE_UNDELIVERABLE_MSG"},
      {WFS_SYSTEM_EVENT, 5, "SYSE_APP_DISCONNECT"},
      {WFS_SYSTEM_EVENT, 6, ""},
      {WFS_OPEN_COMPLETE, 0, ""},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ctltest::Narrow(inst->GetActionName(r.message, r.id).c_str()), r.text) << r.message << "/" << r.id;
}

}  // namespace
