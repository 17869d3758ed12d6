// The read-only properties through the dispatch interface, against caches filled by the test.
#include <array>
#include <cstring>

#include "ContextMgr.h"
#include "tessaly_test_util.h"

namespace {

// The fifteen word fields of a media definition, in the order of their properties.
std::array<WORD*, 15> MediaWords(WFSFRMMEDIA& m) {
  return {&m.wUnitX,          &m.wUnitY,           &m.wSizeWidth,           &m.wSizeHeight,
          &m.wPageCount,      &m.wLineCount,       &m.wPrintAreaX,          &m.wPrintAreaY,
          &m.wPrintAreaWidth, &m.wPrintAreaHeight, &m.wRestrictedAreaWidth, &m.wRestrictedAreaX,
          &m.wRestrictedAreaY, &m.wRestrictedAreaHeight, &m.wStagger};
}

using tsltest::Deliver;
using tsltest::I2;
using tsltest::Str;

class Properties : public ctltest::ControlFixture {
 protected:
  // The cache fixture: status, capabilities and the four query results.
  static void Fill(tsltest::Control& c) {
    g_PtrStatus.SetDevice(4);
    g_PtrStatus.SetMedia(2);
    g_PtrStatus.SetToner(1);
    g_PtrStatus.SetInk(2);
    g_PtrStatus.SetLamp(1);
    g_PtrStatus.SetMediaOnStacker(7);
    g_PtrStatus.SetPaper(0, 0);
    g_PtrStatus.SetPaper(1, 1);
    g_PtrStatus.SetPaper(5, 5);
    g_PtrStatus.SetRetractBinCount(2);
    g_PtrStatus.SetRetractBin(0, WFSPTRRETRACTBINS{1, 9});
    g_PtrStatus.SetRetractBin(1, WFSPTRRETRACTBINS{4, 3});
    g_PtrCaps.wResolution = 0x0005;
    g_PtrCaps.fwReadForm = 0x0041;
    g_PtrCaps.fwWriteForm = 0x0003;
    g_PtrCaps.fwControl = 0x2081;
    g_PtrCaps.usMaxMediaOnStacker = 30;
    g_PtrCaps.fwPaperSources = 0x0043;
    g_PtrCaps.fwCharSupport = 0x0003;
    g_PtrCaps.bDispensePaper = TRUE;
    g_PtrCaps.bAcceptMedia = FALSE;
    g_PtrCaps.fwExtents = 0x0002;
    g_PtrCaps.usRetractBins = 2;
    g_PtrCaps.usMaxRetract = {10, 20};
    g_PtrCaps.bMultiPage = TRUE;
    g_PtrCaps.bMediaTaken = TRUE;
    g_PtrCaps.fwImageType = 0x0006;
    g_PtrCaps.fwFrontImageColorFormat = 0x0004;
    g_PtrCaps.fwBackImageColorFormat = 0;
    g_PtrCaps.fwCodelineFormat = 0x0003;

    char forms[] = "Ticket\0Receipt\0";
    Deliver(c, WFS_INF_PTR_FORM_LIST, forms);
    char media[] = "Roll\0";
    Deliver(c, WFS_INF_PTR_MEDIA_LIST, media);
    char name[] = "Ticket", prompt[] = "Take it", fields[] = "Amount\0Date\0";
    WFSFRMHEADER form{};
    form.lpszFormName = name;
    form.wBase = 1;
    form.wUnitX = 15;
    form.wUnitY = 16;
    form.wWidth = 17;
    form.wHeight = 18;
    form.wAlignment = 3;
    form.wOrientation = 1;
    form.wOffsetX = 21;
    form.wOffsetY = 22;
    form.wVersionMajor = 23;
    form.wVersionMinor = 24;
    form.lpszUserPrompt = prompt;
    form.fwCharSupport = 2;
    form.lpszFields = fields;
    Deliver(c, WFS_INF_PTR_QUERY_FORM, &form);
    WFSFRMMEDIA m{};
    m.fwMediaType = 1;
    m.wBase = 0;
    const std::array<WORD*, 15> words = MediaWords(m);
    for (size_t i = 0; i < words.size(); ++i) *words[i] = WORD(37 + i);
    m.wFoldType = 2;
    m.wPaperSources = 4;
    Deliver(c, WFS_INF_PTR_QUERY_MEDIA, &m);
    char fname[] = "Amount", init[] = "0", fmt[] = "N9";
    WFSFRMFIELD f{};
    f.lpszFieldName = fname;
    f.wIndexCount = 2;
    f.fwType = 4;
    f.fwClass = 2;
    f.fwAccess = 3;
    f.fwOverflow = 4;
    f.lpszInitialValue = init;
    f.lpszFormat = fmt;
    LPWFSFRMFIELD flist[] = {&f, nullptr};
    Deliver(c, WFS_INF_PTR_QUERY_FIELD, flist);
    c->GetService()->SetLastMediaName("Roll");
  }
};

TEST_F(Properties, BeforeAnySessionTheDefaultsAnswer) {
  tsltest::Control c;
  EXPECT_EQ(c.Get(1), "BSTR:DEVOFFLINE");
  EXPECT_EQ(c.Get(2), "BSTR:UNKNOWN");
  EXPECT_EQ(c.Get(63), "I2:0");
  EXPECT_EQ(c.Get(7), "ARRAY:[]");
  EXPECT_EQ(c.Get(12), "ARRAY:[]");
  EXPECT_EQ(c.Get(13), "BSTR:");
  EXPECT_EQ(c.Get(34), "BSTR:");
  EXPECT_EQ(CountTraces("Ctrl::GetDeviceStatus: DeviceStatus = DEVOFFLINE"), 1u);
}

TEST_F(Properties, EveryPropertyAgainstTheCacheFixture) {
  tsltest::Control c;
  Fill(c);
  const std::vector<std::string> want = {
      "",  // dispids start at 1
      "BSTR:DEVHWERROR", "BSTR:JAMMED", "BSTR:LOW", "BSTR:OUT", "BSTR:FADING", "I2:7", "ARRAY:[LOW,HIGH]",
      "ARRAY:[OCR,EMPTYLINE]", "ARRAY:[TEXT,GRAPHICS]", "ARRAY:[EJECT,PARTIALCUT,PARK]", "I2:30",
      "ARRAY:[Ticket,Receipt]", "BSTR:Ticket", "BSTR:BOTTOMRIGHT", "I4:15", "I4:16", "I4:17", "I4:18", "BSTR:MM",
      "BSTR:LANDSCAPE", "I4:21", "I4:22", "I4:23", "I4:24", "BSTR:Take it", "ARRAY:[Amount,Date]", "BSTR:Amount",
      "BSTR:BARCODE", "BSTR:REQUIRED", "BSTR:READWRITE", "BSTR:0", "BSTR:N9", "ARRAY:[Roll]", "BSTR:Roll",
      "BSTR:PASSBOOK", "BSTR:INCH",
      // 37 to 51 in dispid order: the media's words in the published order
      "I4:37", "I4:38", "I4:39", "I4:40", "I4:41", "I4:42", "I4:43", "I4:44", "I4:45", "I4:46", "I4:47", "I4:48",
      "I4:49", "I4:50", "I4:51", "BSTR:VERTICAL", "I2:2", "BSTR:WORDWRAP", "ARRAY:[UNICODE]", "BSTR:LOWER",
      "ARRAY:[UPPER,PARK]", "ARRAY:[ASCII,UNICODE]", "BOOL:1", "BOOL:0",
      // extents 0x0002: vertical yes, horizontal no
      "BOOL:1", "BOOL:0", "I2:2", "BOOL:1", "BOOL:1", "ARRAY:[WMF]", "ARRAY:[FULL]", "ARRAY:[]", "ARRAY:[CMC7]"};
  ASSERT_EQ(want.size(), 70u);
  for (DISPID id = 1; id <= 69; ++id) EXPECT_EQ(c.Get(id), want[size_t(id)]) << "dispid " << id;

  // The extents bits the other way round.
  g_PtrCaps.fwExtents = 0x0001;
  EXPECT_EQ(c.Get(61), "BOOL:0");
  EXPECT_EQ(c.Get(62), "BOOL:1");

  // Parameterised properties.
  const struct {
    DISPID id;
    std::vector<VARIANT> args;
    const char* want;
    const char* place;
    const char* value;
  } rows[] = {
      {93, {Str(L"UPPER")}, "BSTR:FULL", nullptr, nullptr},
      {93, {Str(L"LOWER")}, "BSTR:LOW", nullptr, nullptr},
      {93, {Str(L"PARK")}, "BSTR:JAMMED", nullptr, nullptr},
      {93, {Str(L"EXTERNAL")}, "BSTR:UNKNOWN", nullptr, nullptr},
      {93, {Str(L"park")}, "BSTR:", "5X", "[Invalid]"},
      {94, {I2(1)}, "BSTR:FULL", nullptr, nullptr},
      {94, {I2(2)}, "BSTR:HIGH", nullptr, nullptr},
      {94, {I2(3)}, "BSTR:", "5Y", "[Invalid]"},
      {94, {I2(0)}, "BSTR:", "5Y", "[Invalid]"},
      {95, {I2(1)}, "I2:9", nullptr, nullptr},
      {95, {I2(2)}, "I2:3", nullptr, nullptr},
      {95, {I2(3)}, "I2:-56", "5Z", "[Invalid]"},
      {96, {I2(1)}, "I2:10", nullptr, nullptr},
      {96, {I2(2)}, "I2:20", nullptr, nullptr},
      {96, {I2(0)}, "I2:-52", "5a", "[-52]"},
      {96, {I2(3)}, "I2:-56", "5a", "[-56]"},
  };
  for (const auto& r : rows) {
    const size_t before = r.place ? CountErrorCodes(r.place, r.value) : 0;
    EXPECT_EQ(c.Get(r.id, r.args), r.want) << "dispid " << r.id;
    if (r.place) {
      EXPECT_EQ(CountErrorCodes(r.place, r.value), before + 1) << "dispid " << r.id;
    }
  }
  EXPECT_EQ(CountTraces("Ctrl::GetPaperStatus: PaperStatus[PARK] = JAMMED"), 1u);

  // A bin the capabilities allow but the status cache does not hold.
  g_PtrCaps.usRetractBins = 3;
  g_PtrCaps.usMaxRetract = {10, 20, 30};
  EXPECT_EQ(c.Get(94, {I2(3)}), "BSTR:");
  EXPECT_EQ(c.Get(95, {I2(3)}), "I2:-56");
  EXPECT_EQ(c.Get(96, {I2(3)}), "I2:30");

  // Capabilities whose maximum retract counts are fewer than their bins: the missing one is
  // unsupported, never read past the array.
  g_PtrCaps.usMaxRetract = {10, 20};
  EXPECT_EQ(c.Get(96, {I2(3)}), "I2:-56");

  // A combination of paper sources has no name.
  WFSFRMMEDIA m{};
  m.wPaperSources = 6;
  Deliver(c, WFS_INF_PTR_QUERY_MEDIA, &m);
  EXPECT_EQ(c.Get(56), "BSTR:");
}

TEST_F(Properties, EachMediaWordIsItsOwnMember) {
  tsltest::Control c;
  // One word set at a time: only its own property moves.
  for (int k = 0; k < 15; ++k) {
    WFSFRMMEDIA m{};
    const std::array<WORD*, 15> words = MediaWords(m);
    *words[k] = 500;
    Deliver(c, WFS_INF_PTR_QUERY_MEDIA, &m);
    for (int j = 0; j < 15; ++j) EXPECT_EQ(c.Get(37 + j), j == k ? "I4:500" : "I4:0") << k << " " << j;
  }
}

TEST_F(Properties, NoPropertyCanBeSet) {
  tsltest::Control c;
  for (DISPID id : {1, 7, 34, 69}) {
    VARIANT v = Str(L"x");
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&v, &named, 1, 1};
    EXCEPINFO excep{};
    UINT argErr = 0;
    EXPECT_EQ(c.dispatch()->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, &excep, &argErr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, CTL_E_SETNOTSUPPORTED);
    VariantClear(&v);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
  }
}

}  // namespace
