// The methods' argument parsing, without a session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TessalyArgs.h"

namespace {

// The list as "a=1|b=2" (each text up to its null), or "-1" when refused.
std::string Fields(const std::string& text) {
  std::vector<char> out;
  if (tessaly::ParseFieldValues(text, out) != 0) return out.empty() ? "-1" : "-1 with a list";
  // The list ends with an empty text; its buffer holds at most the text's length plus 2.
  if (out.size() < 2 || out[out.size() - 1] != 0 || out[out.size() - 2] != 0) return "unterminated";
  if (out.size() > text.size() + 2) return "overlong";
  std::string shown;
  for (size_t i = 0; i + 1 < out.size();) {
    const std::string item(&out[i]);
    if (!shown.empty()) shown += "|";
    shown += item;
    i += item.size() + 1;
    if (i + 1 == out.size()) break;
  }
  return shown;
}

TEST(FieldValues, StateMachine) {
  const struct {
    const char* text;
    const char* want;
  } rows[] = {
      {"a=1,b=2", "a=1|b=2"},
      {"a=1,,2", "a=1,2"},
      {"name[2]=x", "name[2]=x"},
      {"my name=x", "my name=x"},
      {"name =x", "name=x"},
      {"  a=1, b=2", "a=1|b=2"},
      {"n[ 1 ] =v", "n[1]=v"},
      {"a=", "a="},
      {"a=x y=z", "a=x y=z"},
      {"a=1,,,b=2", "a=1,|b=2"},
      {"a-b_c9=1", "a-b_c9=1"},
      {"name [2]=x", "-1"},
      {"a=1,", "-1"},
      {"[x]=1", "-1"},
      {"", "-1"},
      {"a", "-1"},
      {"a[1]", "-1"},
      {"a[x]=1", "-1"},
      {"a.b=1", "-1"},
      {"=1", "-1"},
      {"a=1, ", "-1"},
  };
  for (const auto& r : rows) EXPECT_EQ(Fields(r.text), r.want) << "text: " << r.text;
}

TEST(HexDigits, EveryCharacter) {
  for (int c = 0; c < 256; ++c) {
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    EXPECT_EQ(tessaly::HexDigitValue(char(c)), want) << c;
  }
  std::vector<BYTE> bytes;
  EXPECT_TRUE(tessaly::ParseRawData("1B40", bytes));
  EXPECT_EQ(bytes, (std::vector<BYTE>{0x1B, 0x40}));
  EXPECT_TRUE(tessaly::ParseRawData("ff00aA", bytes));
  EXPECT_EQ(bytes, (std::vector<BYTE>{0xFF, 0x00, 0xAA}));
  EXPECT_TRUE(tessaly::ParseRawData("", bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(tessaly::ParseRawData("1B4", bytes));
  EXPECT_FALSE(tessaly::ParseRawData("1G", bytes));
}

TEST(ControlMediaActions, NamesAndBits) {
  const struct {
    const char* text;
    bool ok;
    DWORD word;
  } rows[] = {
      {"FLUSH", true, 0x0010},
      {"EJECT", true, 0x0001},
      {"PERFORATE", true, 0x0002},
      {"CUT", true, 0x0004},
      {"SKIP", true, 0x0008},
      {"RETRACT", true, 0x0020},
      {"STACK", true, 0x0040},
      {"PARTIALCUT", true, 0x0080},
      {"ALARM", true, 0x0100},
      {"STAMP", true, 0x1000},
      {"EJECT,CUT", true, 0x0005},
      {"EJECT,,CUT", true, 0x0001},
      {"", true, 0},
      {"eject", false, 0},
      {"EJECT,PARK", false, 0},
      {"EJECT ,CUT", false, 0},
      {"EJECT,", true, 0x0001},
      {",EJECT", true, 0},
  };
  for (const auto& r : rows) {
    DWORD word = 0xFFFF;
    EXPECT_EQ(tessaly::ParseControlMedia(r.text, word), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(word, r.word) << r.text;
    }
  }
}

TEST(MethodNames, ValuesOfEachTable) {
  WORD v = 0;
  const struct {
    bool (*fn)(const std::wstring&, WORD&);
    const wchar_t* name;
    int want;  // -1: refused
  } rows[] = {
      {tessaly::PrintAlignment, L"USEFORMDEFN", 0},
      {tessaly::PrintAlignment, L"TOPLEFT", 1},
      {tessaly::PrintAlignment, L"TOPRIGHT", 2},
      {tessaly::PrintAlignment, L"BOTTOMLEFT", 3},
      {tessaly::PrintAlignment, L"BOTTOMRIGHT", 4},
      {tessaly::PrintAlignment, L"topright", -1},
      {tessaly::PrintResolution, L"LOW", 1},
      {tessaly::PrintResolution, L"MEDIUM", 2},
      {tessaly::PrintResolution, L"HIGH", 4},
      {tessaly::PrintResolution, L"VERYHIGH", 8},
      {tessaly::PrintResolution, L"", -1},
      {tessaly::PrintPaperSource, L"ANY", 0x01},
      {tessaly::PrintPaperSource, L"UPPER", 0x02},
      {tessaly::PrintPaperSource, L"LOWER", 0x04},
      {tessaly::PrintPaperSource, L"AUX", 0x10},
      {tessaly::PrintPaperSource, L"AUX2", 0x20},
      {tessaly::PrintPaperSource, L"PARK", 0x40},
      {tessaly::PrintPaperSource, L"EXTERNAL", -1},
      {tessaly::DispensePaperSource, L"ANY", 0x01},
      {tessaly::DispensePaperSource, L"UPPER", 0x02},
      {tessaly::DispensePaperSource, L"LOWER", 0x04},
      {tessaly::DispensePaperSource, L"EXTERNAL", 0x08},
      {tessaly::DispensePaperSource, L"AUX", 0x10},
      {tessaly::DispensePaperSource, L"AUX2", 0x20},
      {tessaly::DispensePaperSource, L"PARK", -1},
  };
  for (const auto& r : rows) {
    v = 0xFFFF;
    const bool ok = r.fn(r.name, v);
    EXPECT_EQ(ok, r.want >= 0) << int(r.want);
    if (ok) {
      EXPECT_EQ(v, r.want);
    }
  }
}

TEST(AnsiLimits, LongerTextsAreRefusedNotCut) {
  std::string out;
  const std::wstring fits(1023, L'a');
  EXPECT_TRUE(tessaly::ToAnsi(fits.c_str(), 1023, out));
  EXPECT_EQ(out.size(), 1023u);
  const std::wstring over(1024, L'a');
  EXPECT_FALSE(tessaly::ToAnsi(over.c_str(), 1023, out));
  EXPECT_TRUE(tessaly::ToAnsi(nullptr, 255, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
