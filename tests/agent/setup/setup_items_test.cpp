// The setup items against the main-board stand-in: the table of 97 items with their attributes
// and NVRAM places as the item list gives them, every item through its own bytes, and the items
// whose values have a form of their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "setup_item_list.h"
#include "setup_test_util.h"

using namespace setuptest;

namespace {


int Width(const ItemRow& r) {
  const std::string p = r.place;
  if (p == "u16") return 2;
  if (p.rfind("text ", 0) == 0) return std::stoi(p.substr(5));
  if (p == "i32 x6") return 24;
  if (p == "flag x6") return 6;
  return 0;
}

const ItemRow& Item(int id) { return kItems[id]; }

// n characters that differ from their neighbours.
std::string Filler(int n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < n; ++i) s += kChars[i % (sizeof kChars - 1)];
  return s;
}

class SetupItems : public SetupFixture {
 protected:
  // Areas as they were, with `bytes` at the place.
  static Bytes With(Bytes areas, int area, int offset, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), areas.begin() + long(At(area, offset)));
    return areas;
  }
};

TEST_F(SetupItems, TableHoldsTheNinetySevenItemsWithTheirAttributes) {
  ASSERT_EQ(sizeof kItems / sizeof kItems[0], 97u);
  const char* const categories[] = {"Host", "Customer", "System"};
  for (const ItemRow& r : kItems) {
    SCOPED_TRACE(r.key);
    const int category = r.category == 'H' ? 0 : r.category == 'C' ? 1 : 2;
    const bool array = r.id == 29 || r.id == 41 || r.id == 43 || r.id == 45;
    const std::string ui = std::strcmp(r.ui, "IF") == 0   ? "Input Field"
                           : std::strcmp(r.ui, "DD") == 0 ? "DropDown"
                           : std::strcmp(r.ui, "TS") == 0 ? "Toggle Switch"
                                                          : "Reverse Toggle Switch";
    EXPECT_STREQ(CATMSoftwareInfoAPI::GetSetupItemKey(r.id), r.key);
    EXPECT_EQ(CATMSoftwareInfoAPI::GetSetupItemIdByKey(r.key), r.id);
    EXPECT_EQ(CATMSoftwareInfoAPI::GetSetupItemCategory(r.id), category);
    EXPECT_STREQ(CATMSoftwareInfoAPI::GetSetupCategoryName(category), categories[category]);
    EXPECT_EQ(CATMSoftwareInfoAPI::GetSetupItemArrayLength(r.id), array ? 6 : 0);
    EXPECT_EQ(CATMSoftwareInfoAPI::GetSetupItemArrayLengthByKey(r.key), array ? 6 : 0);
    EXPECT_STREQ(CATMSoftwareInfoAPI::GetSetupItemType(r.id), array ? "Array of String" : "string");
    EXPECT_STREQ(CATMSoftwareInfoAPI::GetSetupItemReadOnly(r.id), r.readOnly);
    EXPECT_EQ(CATMSoftwareInfoAPI::GetSetupItemUIType(r.id), ui);
    EXPECT_EQ(CATMSoftwareInfoAPI::GetSetupItemSnapshotSlot(r.id), r.snapshot);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      const bool has = !*r.lineages || std::strchr(r.lineages, letter);
      EXPECT_EQ(CATMSoftwareInfoAPI::IsSetupItemForLineage(r.id, letter), has ? TRUE : FALSE) << letter;
    }
    // No lineage letter: only the items of every lineage.
    EXPECT_EQ(CATMSoftwareInfoAPI::IsSetupItemForLineage(r.id, '\0'), *r.lineages ? FALSE : TRUE);
  }
  for (int id : {-1, 97, 1000}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(CATMSoftwareInfoAPI::GetSetupItemCategory(id), -1);
    EXPECT_EQ(CATMSoftwareInfoAPI::GetSetupItemArrayLength(id), -1);
    EXPECT_STREQ(CATMSoftwareInfoAPI::GetSetupItemKey(id), "");
    EXPECT_STREQ(CATMSoftwareInfoAPI::GetSetupItemType(id), "");
    EXPECT_STREQ(CATMSoftwareInfoAPI::GetSetupItemReadOnly(id), "");
    EXPECT_STREQ(CATMSoftwareInfoAPI::GetSetupItemUIType(id), "");
    EXPECT_EQ(CATMSoftwareInfoAPI::GetSetupItemSnapshotSlot(id), -1);
    EXPECT_EQ(CATMSoftwareInfoAPI::IsSetupItemForLineage(id, 'V'), FALSE);
  }
  for (int category : {-1, 3}) EXPECT_STREQ(CATMSoftwareInfoAPI::GetSetupCategoryName(category), "");
  for (const char* key : {static_cast<const char*>(nullptr), "", "Terminal_ID", "terminal_id ", "unknown"}) {
    EXPECT_EQ(CATMSoftwareInfoAPI::GetSetupItemIdByKey(key), -1) << (key ? key : "(null)");
    EXPECT_EQ(CATMSoftwareInfoAPI::GetSetupItemArrayLengthByKey(key), -1);
  }
}

TEST_F(SetupItems, EveryItemRoundTripsThroughItsOwnNvramBytes) {
  // A background that is not zero: a place read or written wider than it is shows.
  FillAreas(0xA5);
  OpenInfo o;
  for (const ItemRow& r : kItems) {
    SCOPED_TRACE(r.key);
    const std::string place = r.place;
    const int width = Width(r);
    const Bytes before = Areas();
    if (place == "list") {
      // No list on this machine: not valid, nothing to report; writes are refused as read-only.
      EXPECT_STREQ(o.info.Get_SetupValue(r.id), r.id == 72 ? "0" : "");
      EXPECT_EQ(o.info.Set_SetupValue(r.id, "1"), TRUE);
      EXPECT_TRUE(SameAreas(Areas(), before));
      continue;
    }
    if (*r.readOnly) {
      Bytes stored;
      std::string expected;
      if (place == "u16") {
        stored = Word(0x1234);
        expected = "4660";
      } else {
        expected = Filler(width);  // fills the place: its neighbour ends it
        stored = Text(expected);
      }
      Poke(r.area, r.offset, stored);
      const Bytes laidOut = Areas();
      EXPECT_STREQ(o.info.Get_SetupValue(r.id), expected.c_str());
      EXPECT_EQ(o.info.Set_SetupValue(r.id, "1"), TRUE);
      EXPECT_TRUE(SameAreas(Areas(), laidOut));
      continue;
    }
    if (place == "u16") {
      const char* value = r.id == 52 ? "46.60" : "4660";
      EXPECT_EQ(o.info.Set_SetupValue(r.id, value), TRUE);
      EXPECT_TRUE(SameAreas(Areas(), With(before, r.area, r.offset, Word(0x1234))));
      EXPECT_STREQ(o.info.Get_SetupValue(r.id), value);
    } else if (place == "i32 x6") {
      const long long values[6] = {-1, 0, 1, 2147483647, -2147483648LL, 4660};
      Bytes bytes;
      for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(o.info.Set_SetupValue_array(r.id, i, std::to_string(values[i]).c_str()), TRUE);
        const Bytes d = Dword(values[i]);
        bytes.insert(bytes.end(), d.begin(), d.end());
      }
      EXPECT_TRUE(SameAreas(Areas(), With(before, r.area, r.offset, bytes)));
      EXPECT_STREQ(o.info.Get_SetupValue(r.id), "-1|0|1|2147483647|-2147483648|4660");
    } else if (place == "flag x6") {
      const char* flags[6] = {"1", "0", "1", "1", "0", "1"};
      for (int i = 0; i < 6; ++i) EXPECT_EQ(o.info.Set_SetupValue_array(r.id, i, flags[i]), TRUE);
      EXPECT_TRUE(SameAreas(Areas(), With(before, r.area, r.offset, Bytes{1, 0, 1, 1, 0, 1})));
      EXPECT_STREQ(o.info.Get_SetupValue(r.id), "1|0|1|1|0|1");
    } else if (r.id == 30) {  // dispense_limit: kept with two zero digits
      EXPECT_EQ(o.info.Set_SetupValue(r.id, "123456"), TRUE);
      EXPECT_TRUE(SameAreas(Areas(), With(before, r.area, r.offset, Text("12345600"))));
      EXPECT_STREQ(o.info.Get_SetupValue(r.id), "123456");
    } else if (r.id == 49 || r.id == 70) {  // amounts: kept in hundredths
      EXPECT_EQ(o.info.Set_SetupValue(r.id, "12345678.90"), TRUE);
      EXPECT_TRUE(SameAreas(Areas(), With(before, r.area, r.offset, Text("1234567890"))));
      EXPECT_STREQ(o.info.Get_SetupValue(r.id), "12345678.90");
    } else {
      // A value that fills the place, then a short one padded with zero bytes.
      const std::string full = Filler(width);
      EXPECT_EQ(o.info.Set_SetupValue(r.id, full.c_str()), TRUE);
      EXPECT_TRUE(SameAreas(Areas(), With(before, r.area, r.offset, Text(full))));
      EXPECT_STREQ(o.info.Get_SetupValue(r.id), full.c_str());
      EXPECT_EQ(o.info.Set_SetupValue(r.id, "Zq"), TRUE);
      Bytes padded = Text("Zq");
      padded.resize(size_t(width), 0);
      EXPECT_TRUE(SameAreas(Areas(), With(before, r.area, r.offset, padded)));
      EXPECT_STREQ(o.info.Get_SetupValue(r.id), "Zq");
    }
  }
}

TEST_F(SetupItems, ValuesWithFormsOfTheirOwnAndValuesThatDoNotFit) {
  enum Op { kGet, kSet, kSetArray };
  struct Case {
    const char* what;
    Op op;
    int id;
    int index;
    std::string value;
    Bytes pre;     // laid out at the place (the element's place for an index) before
    BOOL result;
    Bytes stored;  // the place afterwards; nothing else may change. Empty: as laid out.
    const char* get;
    const char* log;  // a message the log must hold, or nullptr
  };
  const std::string h42(42, 'h');
  const Case cases[] = {
      {"dispense limit kept with two zero digits", kSet, 30, 0, "250", {}, TRUE, Text("25000"), "250", nullptr},
      {"dispense limit of six digits fills the place", kSet, 30, 0, "123456", {}, TRUE, Text("12345600"), "123456",
       nullptr},
      {"dispense limit of seven digits does not fit", kSet, 30, 0, "1234567", Text("500"), FALSE, {}, "5", nullptr},
      {"dispense limit of two characters reads empty", kGet, 30, 0, "", Text("25"), TRUE, {}, "", nullptr},
      {"dispense limit place empty", kGet, 30, 0, "", {}, TRUE, {}, "", nullptr},
      {"surcharge 1.5 kept as 150", kSet, 49, 0, "1.5", {}, TRUE, Text("150"), "1.50", nullptr},
      {"negative surcharge", kSet, 49, 0, "-1.5", {}, TRUE, Text("-150"), "-1.50", nullptr},
      {"negative surcharge below one unit", kGet, 49, 0, "", Text("-50"), TRUE, {}, "-0.50", nullptr},
      {"surcharge zero", kSet, 49, 0, "0.00", Text("7"), TRUE, Text("0"), "0.00", nullptr},
      {"surcharge empty is zero", kSet, 49, 0, "", Text("7"), TRUE, Text("0"), "0.00", nullptr},
      {"surcharge not an amount", kSet, 49, 0, "abc", Text("7"), FALSE, {}, "0.07", "Not a decimal amount [abc]"},
      {"surcharge with two points", kSet, 49, 0, "1.2.3", Text("7"), FALSE, {}, "0.07", nullptr},
      {"surcharge of the largest int fits ten bytes", kSet, 49, 0, "21474836.47", {}, TRUE, Text("2147483647"),
       "21474836.47", nullptr},
      {"surcharge beyond an int", kSet, 49, 0, "21474836.48", Text("7"), FALSE, {}, "0.07", nullptr},
      {"negative surcharge needs eleven bytes", kSet, 49, 0, "-10000000.00", Text("7"), FALSE, {}, "0.07", nullptr},
      {"customized surcharge whole", kSet, 70, 0, "2", {}, TRUE, Text("200"), "2", nullptr},
      {"customized surcharge with cents", kSet, 70, 0, "2.25", {}, TRUE, Text("225"), "2.25", nullptr},
      {"customized surcharge negative whole", kGet, 70, 0, "", Text("-200"), TRUE, {}, "-2", nullptr},
      {"percent surcharge in hundredths", kSet, 52, 0, "12.5", {}, TRUE, Word(1250), "12.50",
       "ConvStrToDecimalInt (1250)"},
      {"percent surcharge beyond a word", kSet, 52, 0, "655.36", Word(5), FALSE, {}, "0.05", nullptr},
      {"percent surcharge not an amount", kSet, 52, 0, "x", Word(5), FALSE, {}, "0.05", nullptr},
      {"reboot time of three characters", kSet, 95, 0, "930", Word(5), FALSE, {}, "0005", nullptr},
      {"reboot time of four digits", kSet, 95, 0, "0930", {}, TRUE, Word(930), "0930", nullptr},
      {"reboot time of four characters, not digits", kSet, 95, 0, "09:3", Word(5), FALSE, {}, "0005", nullptr},
      {"reboot interval empty stores 0", kSet, 96, 0, "", Word(0x1234), TRUE, Word(0), "0", nullptr},
      {"word at its largest", kSet, 16, 0, "65535", {}, TRUE, Word(0xFFFF), "65535", nullptr},
      {"word beyond 16 bits", kSet, 16, 0, "65536", Word(5), FALSE, {}, "5", nullptr},
      {"negative word", kSet, 16, 0, "-1", Word(5), FALSE, {}, "5", nullptr},
      {"word beyond 64 bits", kSet, 16, 0, "99999999999999999999", Word(5), FALSE, {}, "5", nullptr},
      {"word from leading digits", kSet, 16, 0, "12abc", {}, TRUE, Word(12), "12", nullptr},
      {"word without digits is 0", kSet, 16, 0, "abc", Word(5), TRUE, Word(0), "0", nullptr},
      {"tls code 43", kGet, 22, 0, "", Word(43), TRUE, {}, "1", nullptr},
      {"tls code 44", kGet, 22, 0, "", Word(44), TRUE, {}, "2", nullptr},
      {"tls code 3", kGet, 22, 0, "", Word(3), TRUE, {}, "3", nullptr},
      {"read-only item", kSet, 0, 0, "NEW", Text("T1"), TRUE, {}, "T1",
       "[Set_SetupValue] Attempted to apply read only item (0)[NEW]"},
      {"text longer than its place", kSet, 33, 0, std::string(43, 'h'), Text("old"), FALSE, {}, "old", nullptr},
      {"text as long as its place", kSet, 33, 0, h42, {}, TRUE, Text(h42), h42.c_str(), nullptr},
      {"text with a zero first byte", kGet, 33, 0, "", Text(std::string("\0abc", 4)), TRUE, {}, "", nullptr},
      {"text between blanks", kGet, 33, 0, "", Text(" padded \t"), TRUE, {}, "padded", nullptr},
      {"fast cash negative", kSetArray, 29, 0, "-5", {}, TRUE, Dword(-5), "-5|0|0|0|0|0", nullptr},
      {"fast cash last element", kSetArray, 29, 5, "9", {}, TRUE, Dword(9), "0|0|0|0|0|9", nullptr},
      {"fast cash beyond 32 bits", kSetArray, 29, 0, "2147483648", Dword(5), FALSE, {}, "5|0|0|0|0|0", nullptr},
      {"fast cash below 32 bits", kSetArray, 29, 0, "-2147483649", Dword(5), FALSE, {}, "5|0|0|0|0|0", nullptr},
      {"fast cash index beyond the item", kSetArray, 29, 6, "7", {}, FALSE, {}, "0|0|0|0|0|0", nullptr},
      {"fast cash negative index", kSetArray, 29, -1, "7", {}, FALSE, {}, nullptr, nullptr},
      {"flag from its first character", kSetArray, 41, 3, "1abc", {}, TRUE, Bytes{1}, "0|0|0|1|0|0", nullptr},
      {"flag zero", kSetArray, 41, 3, "0", Bytes{1}, TRUE, Bytes{0}, "0|0|0|0|0|0", nullptr},
      {"advert flag neither 0 nor 1", kSetArray, 41, 2, "x", {}, FALSE, {}, "0|0|0|0|0|0", "Adv_EndisFlag (2)[x]"},
      {"transaction advert flag neither 0 nor 1", kSetArray, 43, 5, "z", {}, FALSE, {}, nullptr,
       "TranAdv_EndisFlag (5)[z]"},
      {"background flag neither 0 nor 1", kSetArray, 45, 0, "", {}, FALSE, {}, nullptr, "ChangeBackTypeFlag (0)[]"},
      // Element 6 of trans_adv_flag would be the first byte of back_image_change_enable.
      {"flag index beyond the item", kSetArray, 43, 6, "1", {}, FALSE, {}, nullptr, nullptr},
      {"array item through the scalar setter", kSet, 29, 0, "1", {}, FALSE, {}, nullptr, nullptr},
      {"scalar item through the array setter", kSetArray, 16, 0, "1", {}, FALSE, {}, nullptr, nullptr},
      {"id above the table", kSet, 97, 0, "1", {}, FALSE, {}, nullptr, nullptr},
      {"negative id", kSet, -1, 0, "1", {}, FALSE, {}, nullptr, nullptr},
      {"array id above the table", kSetArray, 97, 0, "1", {}, FALSE, {}, nullptr, nullptr},
      {"value of 1023 bytes fits the buffer", kSet, 16, 0, std::string(1022, ' ') + "7", {}, TRUE, Word(7), "7",
       nullptr},
      {"value of 1024 bytes does not", kSet, 16, 0, std::string(1023, ' ') + "7", {}, FALSE, {}, "0", nullptr},
  };
  OpenInfo o;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FillAreas(0);
    const bool inTable = c.id >= 0 && c.id < 97;
    const ItemRow* r = inTable ? &Item(c.id) : nullptr;
    const int elementSize = c.id == 29 ? 4 : 1;
    const int offset = r ? r->offset + (c.op == kSetArray && c.index > 0 ? c.index * elementSize : 0) : 0;
    if (r && !c.pre.empty()) Poke(r->area, offset, c.pre);
    const Bytes before = Areas();
    NewLog();
    BOOL result = TRUE;
    if (c.op == kSet) result = o.info.Set_SetupValue(c.id, c.value.c_str());
    if (c.op == kSetArray) result = o.info.Set_SetupValue_array(c.id, c.index, c.value.c_str());
    EXPECT_EQ(result, c.result);
    const Bytes expected = r && !c.stored.empty() ? With(before, r->area, offset, c.stored) : before;
    EXPECT_TRUE(SameAreas(Areas(), expected));
    if (c.get) {
      EXPECT_STREQ(o.info.Get_SetupValue(c.id), c.get);
    }
    if (c.log) {
      EXPECT_NE(NewLog().find(c.log), std::string::npos) << c.log;
    }
  }
}

TEST_F(SetupItems, NothingWithoutTheNvramAreas) {
  Poke(3, 62, Text("MSG"));
  CATMSoftwareInfoAPI info;  // never opened
  EXPECT_STREQ(info.Get_SetupValue(1), "");
  EXPECT_EQ(info.Set_SetupValue(1, "X"), FALSE);
  EXPECT_EQ(info.Set_SetupValue_array(29, 0, "1"), FALSE);
  EXPECT_EQ(Peek(3, 62, 4), Text(std::string("MSG\0", 4)));
}

}  // namespace
