// GEN5 template commands turned into EPIC field records and template trailers: golden outputs for
// every layout and template id, the blank-led optional fields, refusals, passthrough and traces.
#include <string>
#include <vector>

#include "../printer_test_util.h"
#include "Gen5Template.h"

namespace {

// GS 'C', field number, text, CR.
std::string Rec(int field, const std::string& text) { return std::string("\x1d" "C") + char(field) + text + "\r"; }
// GS 'O' and the template byte.
std::string Trailer(char t) { return std::string("\x1d" "O") + t; }

std::string Str(const std::vector<BYTE>& v) { return std::string(v.begin(), v.end()); }

class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(trace_.Ok()); }
  // The conversion's answer and its bytes ("<unchanged>" when the converted data kept its old value).
  std::pair<BOOL, std::string> Convert(const std::string& data) {
    std::vector<BYTE> out = {'o', 'l', 'd'};
    // An exact-size copy, so that a read past the end is caught.
    std::vector<char> exact(data.begin(), data.end());
    const BOOL ok = GetTemplateData(exact.data(), int(exact.size()), out);
    const std::string s = Str(out);
    return {ok, s == "old" ? "<unchanged>" : s};
  }
  std::vector<std::string> Texts(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& l : trace_.Lines())
      if (l.label == label) out.push_back(l.text);
    return out;
  }

  ptest::TempRoot root_;
  ptest::TraceCapture trace_;
};

// The template test ticket of the device library, with its terminating zero (235 bytes).
TEST_F(TemplateTest, DeviceLibraryTestTicket) {
  const std::string ticket(
      "^P|0|1|00-0000-0000-5366-8153|YOUR ESTABLISHMENT TEST|YOUR LOCATION TEST|CITY TEST/ STATE TEST/ ZIP|||"
      "00-0000-0000-5366-8153|01/01/1991|00:02:21|TICKET # 0010|FIFTY DOLLARS AND NO CENTS||$50.00||30 days|"
      "MACHINE# 0|000000000053668153|^",
      235);
  const std::string expected =
      "\x1d" "C" "\x01" "00-0000-0000-5366-8153" "\r"
      "\x1d" "C" "\x02" "YOUR ESTABLISHMENT TEST" "\r"
      "\x1d" "C" "\x03" "YOUR LOCATION TEST" "\r"
      "\x1d" "C" "\x04" "CITY TEST/ STATE TEST/ ZIP" "\r"
      "\x1d" "C" "\x05" "01/01/1991" "\r"
      "\x1d" "C" "\x06" "00:02:21" "\r"
      "\x1d" "C" "\x07" "TICKET # 0010" "\r"
      "\x1d" "C" "\x08" "FIFTY DOLLARS AND NO CENTS" "\r"
      "\x1d" "C" "\x0a" "$50.00" "\r"
      "\x1d" "C" "\x0b" "30 days" "\r"
      "\x1d" "C" "\x0c" "MACHINE# 0" "\r"
      "\x1d" "C" "\x0d" "000000000053668153" "\r"
      "\x1d" "C" "\x0f" "CASHOUT TICKET" "\r"
      "\x1d" "C" "\x10" "VALIDATION" "\r"
      "\x1d" "O" "R";
  ASSERT_EQ(ticket.size(), 235u);
  const auto r = Convert(ticket);
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, expected);

  const std::vector<std::string> expectedTrace = {"Start", "GNE5 Template Use", "Data : 1D 43 01 30 30 2D ", "End"};
  std::vector<std::string> texts = Texts("CQuellitEpicDev::GetTemplateData");
  ASSERT_EQ(texts.size(), 4u);
  texts[2].resize(expectedTrace[2].size());
  EXPECT_EQ(texts, expectedTrace);
  EXPECT_EQ(Texts("CQuellitEpicDev::Size"), std::vector<std::string>{"Size=10"});
}

struct Golden {
  const char* name;
  std::string command;  // exactly the tokens its layout takes, then "^"
  std::string expected;
};

std::vector<Golden> Goldens() {
  std::vector<Golden> g;
  const std::string r1to8 = Rec(1, "a") + Rec(2, "b") + Rec(3, "c") + Rec(4, "d") + Rec(5, "e") + Rec(6, "f") +
                            Rec(7, "g") + Rec(8, "h");
  const std::string r10to13 = Rec(10, "i") + Rec(11, "j") + Rec(12, "k") + Rec(13, "l");
  // Layout R.
  g.push_back({"R id 0", "^P|0|1|a|b|c|d|X|e|f|g|h|i|j|k|l|^",
               r1to8 + r10to13 + Rec(15, "CASHOUT TICKET") + Rec(16, "VALIDATION") + Trailer('R')});
  g.push_back({"R id 7", "^P|7|1|a|b|c|d|X|e|f|g|h|i|j|k|l|^",
               r1to8 + r10to13 + Rec(15, "CASHOUT RECEIPT") + Rec(16, "VALIDATION") + Trailer('R')});
  g.push_back({"R id 9", "^P|9|1|a|b|c|d|X|Y|skip|e|f|g|h|i|j|k|l|^",
               r1to8 + r10to13 + Rec(15, "X") + Rec(16, "Y") + Trailer('R')});
  g.push_back({"R id 9, blank second field", "^P|9|1|a|b|c|d|X| Y|skip|e|f|g|h|i|j|k|l|^",
               r1to8 + r10to13 + Rec(15, "X") + Trailer('R')});
  g.push_back({"R id C", "^P|C|1|a|b|c|d|X|e|f|g|h|i|j|k|l|^", r1to8 + r10to13 + Trailer('R')});
  g.push_back({"R blank X", "^P|0|1|a|b|c|d| X|skip|e|f|g|h|i|j|k|l|^", r1to8 + r10to13 + Trailer('R')});
  g.push_back({"R blank X and blank next", "^P|0|1|a|b|c|d| X| s1|s2|e|f|g|h|i|j|k|l|^",
               r1to8 + r10to13 + Trailer('R')});
  g.push_back({"R blank before fields 10 and 11", "^P|C|1|a|b|c|d|X|e|f|g|h| I|i| J|j|k|l|^",
               r1to8 + r10to13 + Trailer('R')});
  // Layout S: field 10 is the token after field 4 (or the one after it), then 8, 5, 6, 7.
  const std::string s1to8 = Rec(1, "a") + Rec(2, "b") + Rec(3, "c") + Rec(4, "d") + Rec(5, "e") + Rec(6, "f") +
                            Rec(7, "g") + Rec(8, "h");
  const std::string s11to13 = Rec(11, "j") + Rec(12, "k") + Rec(13, "l");
  g.push_back({"S id 4", "^P|4|1|a|b|c|d|X|h|e|f|g|skip|j|k|l|^",
               s1to8 + Rec(10, "X") + s11to13 + Rec(15, "JACKPOT RECEIPT") + Rec(16, "VALIDATION") + Trailer('S')});
  g.push_back({"S id 5", "^P|5|1|a|b|c|d|X|h|e|f|g|skip|j|k|l|^",
               s1to8 + Rec(10, "X") + s11to13 + Rec(15, "VOID DEMO VOID") + Rec(16, "VALIDATION") + Trailer('S')});
  g.push_back({"S id 8", "^P|8|1|a|b|c|d|X|h|e|f|g|skip|j|k|l|^",
               s1to8 + Rec(10, "X") + s11to13 + Rec(15, "CASHOUT RECEIPT") + Rec(16, "VALIDATION") + Trailer('S')});
  g.push_back({"S id A", "^P|A|1|a|b|c|d|X|cur|h|e|f|g|V|skip|j|k|l|^",
               s1to8 + Rec(10, "cur") + s11to13 + Rec(15, "X") + Rec(16, "V") + Trailer('S')});
  g.push_back({"S id A, blank X", "^P|A|1|a|b|c|d| X|cur|h|e|f|g|V|skip|j|k|l|^",
               s1to8 + Rec(10, "cur") + s11to13 + Rec(16, "V") + Trailer('S')});
  g.push_back({"S id D", "^P|D|1|a|b|c|d|X|h|e|f|g|skip|j|k|l|^", s1to8 + Rec(10, "X") + s11to13 + Trailer('S')});
  g.push_back({"S blank X", "^P|4|1|a|b|c|d| X|cur|h|e|f|g|skip|j|k|l|^",
               s1to8 + Rec(10, "cur") + s11to13 + Trailer('S')});
  g.push_back({"S blank-led optional fields", "^P|D|1|a|b|c|d|X|h| E|e|f|g| s1|s2| J|j|k|l|^",
               s1to8 + Rec(10, "X") + s11to13 + Trailer('S')});
  // Layout E: fields 0 to 22 in order.
  std::string eCommand = "^P|E|1|", eExpected;
  for (int i = 0; i < 23; ++i) {
    eCommand += "t" + std::to_string(i) + "|";
    eExpected += Rec(i, "t" + std::to_string(i));
  }
  g.push_back({"E", eCommand + "^", eExpected + "\x1d" "O" "\x86"});
  return g;
}

TEST_F(TemplateTest, LayoutsGiveTheirRecordsInSlotOrder) {
  for (const Golden& row : Goldens()) {
    SCOPED_TRACE(row.name);
    const auto r = Convert(row.command);
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, row.expected);
  }
}

// A command with fewer tokens than its layout takes is refused and leaves the converted data alone;
// the closing "^" is a token like any other, so only it may go.
TEST_F(TemplateTest, ShortCommandsAreRefused) {
  for (const Golden& row : Goldens()) {
    SCOPED_TRACE(row.name);
    std::vector<size_t> bars;
    for (size_t i = 0; i < row.command.size(); ++i)
      if (row.command[i] == '|') bars.push_back(i);
    ASSERT_GE(bars.size(), 3u);
    EXPECT_TRUE(Convert(row.command.substr(0, bars.back())).first) << "without the closing ^";
    for (size_t b = 2; b + 1 < bars.size(); ++b) {
      const std::string cut = row.command.substr(0, bars[b]);
      const auto r = Convert(cut);
      EXPECT_FALSE(r.first) << cut;
      EXPECT_EQ(r.second, "<unchanged>") << cut;
    }
  }
  EXPECT_GT(Texts("CQuellitEpicDev::GetTemplateData").size(), 0u);
}

TEST_F(TemplateTest, TemplateSixIsTheTrailerAlone) {
  for (const std::string& command :
       std::vector<std::string>{"^P|6|1|a|b|c|^", "^P|6|1|^", "^P|6", std::string("^P|6|1|^\0|more|", 15)}) {
    SCOPED_TRACE(command);
    const auto r = Convert(command);
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, "\x1d" "O" "T");
  }
}

TEST_F(TemplateTest, UnknownTemplateIdsAreRefused) {
  for (const char* command : {"^r|^", "^P|Z|1|a|b|^", "^P|1|1|a|^", "^", "^|||", "^P||||"}) {
    SCOPED_TRACE(command);
    trace_.Clear();
    const auto r = Convert(command);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, "<unchanged>");
    EXPECT_EQ(Texts("CQuellitEpicDev::GetTemplateData"),
              (std::vector<std::string>{"Start", "GNE5 Template Use", "GEN5 Not Find Template"}));
  }
}

TEST_F(TemplateTest, DataThatIsNoCommandPassesUnchanged) {
  const std::string withZero("ABC\0DEF|^", 9);
  for (const std::string& data :
       std::vector<std::string>{"x", "\x1b@plain data|^", withZero, std::string(9000, 'q')}) {
    SCOPED_TRACE(data.substr(0, 20));
    trace_.Clear();
    const auto r = Convert(data);
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, data);
    EXPECT_EQ(Texts("CQuellitEpicDev::GetTemplateData"),
              (std::vector<std::string>{"Start", "EPIC Template Use", "End"}));
  }
  std::vector<BYTE> out = {'o', 'l', 'd'};
  EXPECT_FALSE(GetTemplateData(nullptr, 5, out));
  EXPECT_FALSE(GetTemplateData("x", 0, out));
  EXPECT_EQ(Str(out), "old");
}

// The command ends at its first zero byte; a field text is cut to 252 bytes.
TEST_F(TemplateTest, ZeroByteEndsTheCommandAndLongTextsAreCut) {
  std::string fields;
  for (int i = 0; i < 22; ++i) fields += "t" + std::to_string(i) + "|";
  const std::string tail = "t22|^";
  EXPECT_TRUE(Convert("^P|E|1|" + fields + tail).first);
  EXPECT_FALSE(Convert("^P|E|1|" + fields + std::string(1, '\0') + tail).first);

  const auto r = Convert("^P|E|1|" + std::string(300, 'x') + "|" + fields.substr(fields.find('|') + 1) + tail);
  ASSERT_TRUE(r.first);
  EXPECT_EQ(r.second.substr(0, 256), Rec(0, std::string(252, 'x')));
  EXPECT_EQ(r.second.substr(256, 6), Rec(1, "t1"));
}

TEST_F(TemplateTest, TicketTitles) {
  const std::vector<std::pair<char, std::string>> titles = {
      {'0', "CASHOUT TICKET"}, {'4', "JACKPOT RECEIPT"}, {'5', "VOID DEMO VOID"}, {'7', "CASHOUT RECEIPT"},
      {'8', "CASHOUT RECEIPT"}, {'9', ""},          {'E', ""},
  };
  for (const auto& t : titles) {
    SCOPED_TRACE(t.first);
    BYTE slot[256];
    std::memset(slot, 0xEE, sizeof slot);
    const int n = BuildTicketTitle(slot, t.first);
    EXPECT_EQ(n, int(t.second.size()) + 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(slot), size_t(n)), Rec(15, t.second));
    EXPECT_EQ(slot[n], 0xEE);
  }
}

}  // namespace
