// The methods through the dispatch interface: (method, arguments, capabilities, session) to the
// result, to what the scripted provider received and to what was recorded.
#include <sstream>

#include "tessaly_test_util.h"

namespace {

using ctltest::PumpUntil;
using tsltest::I2;
using tsltest::I4;
using tsltest::Str;

class Methods : public ctltest::ControlFixture {
 protected:
  // "execute <code> <payload in hex>" of each request of that kind, in order.
  std::vector<std::string> Received(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& line : Requests()) {
      std::istringstream in(line);
      std::string k, code, id, hex;
      in >> k >> code >> id >> hex;
      if (k == kind) out.push_back(k + " " + code + " " + hex);
    }
    return out;
  }
};

struct Row {
  const char* what;
  DISPID id;
  std::vector<VARIANT> (*args)();
  WORD fwControl;  // capabilities of the row
  USHORT retractBins;
  const char* result;
  const char* sent;   // the execute request the provider received, or "" for none
  const char* place;  // the error record, or nullptr
  const char* value;
};

std::vector<VARIANT> None() { return {}; }

// The dispids of the methods.
enum : DISPID {
  kOpen = 70,
  kClose,
  kLock,
  kUnlock,
  kExtraStatus,
  kExtraCaps,
  kControlMedia,
  kQueryForm,
  kQueryFormList,
  kQueryMediaList,
  kQueryMedia,
  kQueryField,
  kSendRawData,
  kReadForm,
  kMediaExtents,
  kCancelAccept,
  kFieldValue,
  kReset,
  kRetract,
  kDispense,
  kResetCount,
  kPrintForm,
  kCancelWait
};

std::vector<VARIANT> PrintArgs(const wchar_t* alignment, const wchar_t* resolution, const wchar_t* fields, long timeout,
                               const wchar_t* source) {
  return {Str(L"Receipt"), Str(L"Roll"), Str(alignment), I2(3),      I2(4),
          Str(resolution), Str(fields),  I4(timeout),    Str(source)};
}

TEST_F(Methods, BeforeTheSessionEveryMethodThatNeedsItReturnsNotStarted) {
  tsltest::Control c;
  const struct {
    DISPID id;
    std::vector<VARIANT> args;
  } rows[] = {
      {kLock, {I4(1000)}},
      {kUnlock, {}},
      {kControlMedia, {Str(L"EJECT"), I4(-2)}},  // before the arguments are looked at
      {kQueryForm, {Str(L"Receipt")}},
      {kQueryFormList, {}},
      {kQueryMediaList, {}},
      {kQueryMedia, {Str(L"Roll")}},
      {kQueryField, {Str(L"Amount")}},
      {kSendRawData, {I4(0), Str(L"1G")}},
      {kReadForm, {Str(L"a"), Str(L"b"), Str(L"c"), I4(0)}},
      {kMediaExtents, {Str(L"MM"), I2(1), I2(1)}},
      {kCancelAccept, {}},
      {kReset, {Str(L"X"), I2(0)}},
      {kRetract, {I2(0)}},
      {kDispense, {Str(L"PARK")}},
      {kResetCount, {I2(-1)}},
      {kPrintForm, PrintArgs(L"X", L"X", L"", -2, L"X")},
      {kCancelWait, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(c.Call(r.id, r.args), "I4:-39") << "dispid " << r.id;
  // These answer without the session.
  EXPECT_EQ(c.Call(kExtraStatus, {Str(L"Firmware")}), "BSTR:");
  EXPECT_EQ(c.Call(kExtraCaps, {Str(L"Model")}), "BSTR:");
  EXPECT_EQ(c.Call(kFieldValue, {Str(L"Amount")}), "BSTR:");
  EXPECT_EQ(c.Call(kClose), "I4:0");
  EXPECT_TRUE(ErrorCodes().empty());
  EXPECT_EQ(CountTraces("Ctrl::ControlMedia: Invoked {Actions[EJECT], Timeout[-2]}"), 1u);
}

TEST_F(Methods, ArgumentsCapabilitiesAndWhatTheProviderReceived) {
  Script(
      "status dev=0 media=1 paper=0,0,0,4,4,4,4,4,4,4,4,4,4,4,4,4 toner=0 ink=3 lamp=3 stacker=0 bins=0:1,0:2\n"
      "caps fwControl=0x0005 usRetractBins=2 maxretract=10,20");
  tsltest::Control c;
  ASSERT_EQ(c.Call(kOpen, {I4(ctltest::kWaitMs)}), "I4:0");

  const std::wstring longActions = L"EJECT," + std::wstring(1018, L'C');  // 1024 characters
  const std::wstring longRaw(8192, L'0');
  static std::wstring s_longActions, s_longRaw;
  s_longActions = longActions;
  s_longRaw = longRaw;

  const Row rows[] = {
      // ControlMedia: timeout, names, capabilities, the empty part that ends the list.
      {"timeout -2", kControlMedia,
       [] {
         return std::vector<VARIANT>{Str(L"EJECT,CUT"), I4(-2)};
       },
       0x0005, 2, "I4:-52", "", "5G", "[-2]"},
      {"lower case", kControlMedia,
       [] {
         return std::vector<VARIANT>{Str(L"eject"), I4(0)};
       },
       0x0005, 2, "I4:-52", "", "5G", "[Invalid]"},
      {"unsupported", kControlMedia,
       [] {
         return std::vector<VARIANT>{Str(L"PARTIALCUT"), I4(0)};
       },
       0x0005, 2, "I4:-50", "", "5G", "[-50]"},
      {"too long", kControlMedia,
       [] {
         return std::vector<VARIANT>{Str(s_longActions), I4(0)};
       },
       0xFFFF, 2, "I4:-52", "", "5G", "[Invalid]"},
      {"empty part", kControlMedia,
       [] {
         return std::vector<VARIANT>{Str(L"EJECT,,CUT"), I4(0)};
       },
       0x0001, 2, "I4:0", "execute 101 0101000000", nullptr, nullptr},
      {"no action", kControlMedia,
       [] {
         return std::vector<VARIANT>{Str(L""), I4(0)};
       },
       0x0000, 2, "I4:0", "execute 101 0100000000", nullptr, nullptr},
      {"two actions", kControlMedia,
       [] {
         return std::vector<VARIANT>{Str(L"EJECT,CUT"), I4(0)};
       },
       0x0005, 2, "I4:0", "execute 101 0105000000", nullptr, nullptr},
      // PrintForm: each argument in turn; the command data does not travel to the provider.
      {"print", kPrintForm, [] { return PrintArgs(L"TOPRIGHT", L"HIGH", L"a=1,b=2", -1, L"PARK"); }, 0, 2, "I4:0",
       "execute 102 00", nullptr, nullptr},
      {"print alignment", kPrintForm, [] { return PrintArgs(L"topright", L"HIGH", L"", 0, L"ANY"); }, 0, 2, "I4:-52",
       "", "5V", "[-52]"},
      {"print resolution", kPrintForm, [] { return PrintArgs(L"TOPLEFT", L"ULTRA", L"", 0, L"ANY"); }, 0, 2, "I4:-52",
       "", "5V", "[-52]"},
      {"print fields blank", kPrintForm, [] { return PrintArgs(L"TOPLEFT", L"LOW", L"name [2]=x", 0, L"ANY"); }, 0, 2,
       "I4:-52", "", "5V", "[-52]"},
      {"print fields comma", kPrintForm, [] { return PrintArgs(L"TOPLEFT", L"LOW", L"a=1,", 0, L"ANY"); }, 0, 2,
       "I4:-52", "", "5V", "[-52]"},
      {"print fields index", kPrintForm, [] { return PrintArgs(L"TOPLEFT", L"LOW", L"[x]=1", 0, L"ANY"); }, 0, 2,
       "I4:-52", "", "5V", "[-52]"},
      {"print external", kPrintForm, [] { return PrintArgs(L"TOPLEFT", L"LOW", L"", 0, L"EXTERNAL"); }, 0, 2, "I4:-52",
       "", "5V", "[-52]"},
      {"print timeout", kPrintForm, [] { return PrintArgs(L"TOPLEFT", L"LOW", L"", -2, L"ANY"); }, 0, 2, "I4:-52", "",
       "5V", "[-52]"},
      // SendRawData: hex pairs, response flag, refusals.
      {"raw", kSendRawData,
       [] {
         return std::vector<VARIANT>{I4(7), Str(L"1B40")};
       },
       0, 2, "I4:0", "execute 104 010100020000001B40", nullptr, nullptr},
      {"raw empty", kSendRawData,
       [] {
         return std::vector<VARIANT>{I4(0), Str(L"")};
       },
       0, 2, "I4:0", "execute 104 01000000000000", nullptr, nullptr},
      {"raw odd", kSendRawData,
       [] {
         return std::vector<VARIANT>{I4(0), Str(L"1B4")};
       },
       0, 2, "I4:-52", "", "5M", "[Invalid]"},
      {"raw digit", kSendRawData,
       [] {
         return std::vector<VARIANT>{I4(0), Str(L"1G")};
       },
       0, 2, "I4:-52", "", "5M", "[Invalid]"},
      {"raw too long", kSendRawData,
       [] {
         return std::vector<VARIANT>{I4(0), Str(s_longRaw)};
       },
       0, 2, "I4:-52", "", "5M", "[Invalid]"},
      // Reset.
      {"reset", kReset,
       [] {
         return std::vector<VARIANT>{Str(L""), I2(5)};
       },
       0, 2, "I4:0", "execute 108 00", nullptr, nullptr},
      {"reset eject", kReset,
       [] {
         return std::vector<VARIANT>{Str(L"EJECT"), I2(5)};
       },
       0, 2, "I4:0", "execute 108 01010000000000", nullptr, nullptr},
      {"reset retract", kReset,
       [] {
         return std::vector<VARIANT>{Str(L"RETRACT"), I2(2)};
       },
       0, 2, "I4:0", "execute 108 01200000000200", nullptr, nullptr},
      {"reset bin 0", kReset,
       [] {
         return std::vector<VARIANT>{Str(L"RETRACT"), I2(0)};
       },
       0, 2, "I4:-52", "", "5R", "[-52]"},
      {"reset bin 3", kReset,
       [] {
         return std::vector<VARIANT>{Str(L"RETRACT"), I2(3)};
       },
       0, 2, "I4:-52", "", "5R", "[-52]"},
      {"reset action", kReset,
       [] {
         return std::vector<VARIANT>{Str(L"eject"), I2(0)};
       },
       0, 2, "I4:-52", "", "5R", "[-52]"},
      // RetractMedia.
      {"retract 0", kRetract, [] { return std::vector<VARIANT>{I2(0)}; }, 0, 2, "I4:-56", "", "5S", "[Invalid]"},
      {"retract 3", kRetract, [] { return std::vector<VARIANT>{I2(3)}; }, 0, 2, "I4:-52", "", "5S", "[-52]"},
      {"retract 2", kRetract, [] { return std::vector<VARIANT>{I2(2)}; }, 0, 2, "I4:0", "execute 109 010200", nullptr,
       nullptr},
      // DispensePaper.
      {"dispense", kDispense, [] { return std::vector<VARIANT>{Str(L"EXTERNAL")}; }, 0, 2, "I4:0", "execute 110 010800",
       nullptr, nullptr},
      {"dispense park", kDispense, [] { return std::vector<VARIANT>{Str(L"PARK")}; }, 0, 2, "I4:-52", "", "5T",
       "[Invalid]"},
      // ResetRetractCount.
      {"count all", kResetCount, [] { return std::vector<VARIANT>{I2(0)}; }, 0, 2, "I4:0", "execute 106 00", nullptr,
       nullptr},
      {"count 2", kResetCount, [] { return std::vector<VARIANT>{I2(2)}; }, 0, 2, "I4:0", "execute 106 010200", nullptr,
       nullptr},
      {"count 3", kResetCount, [] { return std::vector<VARIANT>{I2(3)}; }, 0, 2, "I4:-56", "", "5U", "[Invalid]"},
      {"count -1", kResetCount, [] { return std::vector<VARIANT>{I2(-1)}; }, 0, 2, "I4:-56", "", "5U", "[Invalid]"},
      // Not supported once the session is open; nothing is issued.
      {"read form", kReadForm,
       [] {
         return std::vector<VARIANT>{Str(L"a"), Str(L"b"), Str(L"c"), I4(0)};
       },
       0, 2, "I4:-50", "", nullptr, nullptr},
      {"extents", kMediaExtents,
       [] {
         return std::vector<VARIANT>{Str(L"MM"), I2(1), I2(1)};
       },
       0, 2, "I4:-50", "", nullptr, nullptr},
      {"cancel accept", kCancelAccept, None, 0, 2, "I4:0", "", nullptr, nullptr},
      {"cancel wait", kCancelWait, None, 0, 2, "I4:0", "", nullptr, nullptr},
  };
  size_t executes = Received("execute").size();
  for (const Row& r : rows) {
    g_PtrCaps.fwControl = r.fwControl;
    g_PtrCaps.usRetractBins = r.retractBins;
    const size_t records = r.place ? CountErrorCodes(r.place, r.value) : 0;
    EXPECT_EQ(c.Call(r.id, r.args()), r.result) << r.what;
    if (*r.sent) {
      ++executes;
      ASSERT_TRUE(PumpUntil([&] { return Received("execute").size() >= executes; })) << r.what;
      EXPECT_EQ(Received("execute").back(), r.sent) << r.what;
    }
    if (r.place) {
      EXPECT_EQ(CountErrorCodes(r.place, r.value), records + 1) << r.what;
    }
  }
  // A lock and an unlock go through after every row; nothing else was executed meanwhile.
  EXPECT_EQ(c.Call(kLock, {I4(1000)}), "I4:0");
  EXPECT_EQ(c.Call(kUnlock), "I4:0");
  ASSERT_TRUE(PumpUntil([&] { return Received("unlock").size() == 1; }));
  EXPECT_EQ(Received("lock").size(), 1u);
  EXPECT_EQ(Received("execute").size(), executes);
  EXPECT_EQ(CountTraces("Ctrl::PrintForm: Return : [0]"), 1u);
  EXPECT_EQ(c.Call(kClose), "I4:0");
}

// The queries wait for their completion and return 0 once issued; QueryMedia keeps its name.
TEST_F(Methods, QueriesAndTheKeptMediaName) {
  Script(
      "status dev=0 media=1 paper=0,0,0,4,4,4,4,4,4,4,4,4,4,4,4,4 toner=0 ink=3 lamp=3 stacker=0 bins=none\n"
      "caps fwControl=0x0001\n"
      "rule getinfo 104 names=Roll|Label");
  tsltest::Control c;
  ASSERT_EQ(c.Call(kOpen, {I4(ctltest::kWaitMs)}), "I4:0");
  EXPECT_EQ(c.Call(kQueryMedia, {Str(L"Roll")}), "I4:0");
  EXPECT_EQ(c.Get(34), "BSTR:Roll");
  EXPECT_EQ(c.Call(kQueryMediaList), "I4:0");
  EXPECT_EQ(c.Get(33), "ARRAY:[Roll,Label]");
  EXPECT_EQ(c.Get(34), "BSTR:Roll");
  // A name longer than the query's 255 characters is refused, and the kept one stays.
  EXPECT_EQ(c.Call(kQueryMedia, {Str(std::wstring(256, L'm'))}), "I4:-52");
  EXPECT_EQ(c.Get(34), "BSTR:Roll");
  EXPECT_EQ(c.Call(kQueryMedia, {Str(L"Label")}), "I4:0");
  EXPECT_EQ(c.Get(34), "BSTR:Label");
  const size_t queries = Received("getinfo").size();
  EXPECT_EQ(c.Call(kQueryField, {Str(L"Amount")}), "I4:0");
  EXPECT_EQ(c.Call(kQueryForm, {Str(L"Ticket")}), "I4:0");
  EXPECT_EQ(c.Call(kQueryFormList), "I4:0");
  const auto infos = Received("getinfo");
  ASSERT_EQ(infos.size(), queries + 3);
  EXPECT_EQ(infos[queries].substr(0, 11), "getinfo 107");
  EXPECT_EQ(infos[queries + 1].substr(0, 11), "getinfo 105");
  EXPECT_EQ(infos[queries + 2].substr(0, 11), "getinfo 103");
  EXPECT_EQ(c.Call(kClose), "I4:0");
}

// GetFieldValue reads the values a read form kept: the first name that matches exactly gives its
// value; a text without '=' ends the search.
TEST_F(Methods, FieldValuesOfTheLastReadForm) {
  Script(
      "status dev=0 media=1 paper=0,0,0,4,4,4,4,4,4,4,4,4,4,4,4,4 toner=0 ink=3 lamp=3 stacker=0 bins=none\n"
      "caps fwControl=0x0001\n"
      "rule execute 103 fields=Name=Ann|Sum=1,5|Sum=2|Broken|Late=x");
  tsltest::Control c;
  EXPECT_EQ(c.Call(kFieldValue, {Str(L"Name")}), "BSTR:");  // nothing kept yet
  ASSERT_EQ(c.Call(kOpen, {I4(ctltest::kWaitMs)}), "I4:0");
  ASSERT_EQ(c->GetService()->Execute(WFS_CMD_PTR_READ_FORM, nullptr, 300000), WFS_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return c->GetService()->GetRunningCommandCount() == 0; }));
  EXPECT_EQ(c.Call(kFieldValue, {Str(L"Name")}), "BSTR:Ann");
  EXPECT_EQ(c.Call(kFieldValue, {Str(L"Sum")}), "BSTR:1,5");
  EXPECT_EQ(c.Call(kFieldValue, {Str(L"name")}), "BSTR:");
  EXPECT_EQ(c.Call(kFieldValue, {Str(L"Na")}), "BSTR:");
  EXPECT_EQ(CountErrorCodes("5Q", "[NULL]"), 2u);  // "name" and "Na" reached "Broken"
  EXPECT_EQ(c.Call(kFieldValue, {Str(L"Late")}), "BSTR:");
  EXPECT_EQ(CountErrorCodes("5Q", "[NULL]"), 3u);
  EXPECT_EQ(c.Call(kClose), "I4:0");
}

}  // namespace
