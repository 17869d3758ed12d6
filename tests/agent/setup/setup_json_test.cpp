// The setup information file: written from NVRAM and read back by Python's json, loaded into
// NVRAM item by item, with the failures counted and the walk going on.
#include <jansson.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hostlink/AgentProc.h"
#include "setup_item_list.h"
#include "setup_test_util.h"

using namespace setuptest;

namespace {

// The main-board stand-in's link without a socket thread; its accessor open.
class SetupLink : public CAgentProc {
 public:
  SetupLink() : CAgentProc(2, false) { m_ATMInfo.Open(); }
  ~SetupLink() override {
    CAgentProc::Close();
    m_ATMInfo.Close();
  }
};

// Reads a setup file with Python's json and prints, per item in file order,
// "category<TAB>key<TAB>member names<TAB>type<TAB>read_only<TAB>ui_type<TAB>value as ASCII JSON", then
// "SAME" when printing the object back with an indent of four, the members in their order, the
// texts as they are and '/' escaped gives the file byte for byte (else "DIFFERENT").
const char kReader[] = R"(
import json, sys
from collections import OrderedDict
raw = open(sys.argv[1], encoding="utf-8").read()
pairs = json.loads(raw, object_pairs_hook=lambda p: p)
for cat, items in pairs:
    for key, members in items:
        m = OrderedDict(members)
        print("\t".join([cat, key, ",".join(k for k, _ in members), m.get("type", "-"), m.get("read_only", "-"),
                         m.get("ui_type", "-"), json.dumps(m["value"]) if "value" in m else "-"]))
again = json.dumps(json.loads(raw, object_pairs_hook=OrderedDict), indent=4, ensure_ascii=False).replace("/", "\\/")
print("SAME" if again == raw else "DIFFERENT")
)";

struct PyItem {
  std::string category, key, members, type, readOnly, ui, value;
};

class SetupJson : public SetupFixture {
 protected:
  // The file as Python reads it; `format` gets the last line.
  std::vector<PyItem> ReadWithPython(const std::string& rel, std::string& format) {
    WriteFile("reader.py", kReader);
    const testsupport::CommandResult r =
        testsupport::RunCommand("python3 " + testsupport::ShellQuote(Host("reader.py")) + " " +
                                testsupport::ShellQuote(Host(rel)));
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<PyItem> items;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      std::string piece;
      while (std::getline(fields, piece, '\t')) f.push_back(piece);
      if (f.size() == 7)
        items.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
      else
        format = line;
    }
    return items;
  }

  // Keys of the file's category objects, by jansson.
  std::set<std::string> Keys(const std::string& rel, const char* category) {
    std::set<std::string> keys;
    json_error_t error;
    json_t* root = json_load_file(Host(rel).c_str(), 0, &error);
    const char* key;
    json_t* value;
    json_object_foreach(json_object_get(root, category), key, value) keys.insert(key);
    json_decref(root);
    return keys;
  }
};

const char* CategoryName(char c) { return c == 'H' ? "Host" : c == 'C' ? "Customer" : "System"; }
const char* UiName(const std::string& ui) {
  return ui == "IF" ? "Input Field" : ui == "DD" ? "DropDown" : ui == "TS" ? "Toggle Switch" : "Reverse Toggle Switch";
}

TEST_F(SetupJson, SavedFileReadsBackInPythonInItemOrderWithItsTexts) {
  Poke(6, 1000, Text(std::string("updates/host.example\0", 21)));           // host1_name, snapshot slot 0
  Poke(3, 546, Text(std::string("Caf\xE9 Ol\xE9\0", 9)));                    // receipt_header1, Windows-1252
  Poke(3, 588, Text(std::string("say \"hi\" \\ back\0", 16)));               // receipt_header2
  Poke(3, 340, Dword(100));                                                  // fast_cash
  Poke(3, 344, Dword(-200));
  Poke(3, 348, Dword(300));
  Poke(6, 0, Bytes{1, 0, 1, 0, 0, 1});                                       // adv_flag
  Poke(6, 1518, Word(1));                                                    // tls_enable
  Poke(8, 404, Word(44));                                                    // tls_version
  Poke(8, 1844, Word(7));                                                    // emv_kernel_version
  Poke(8, 2638, Word(0));                                                    // cdu_binding_enable
  Poke(6, 996, Word(1));                                                     // dhcp_enable
  Poke(3, 394, Text(std::string("150\0", 4)));                               // surcharge_amount
  SetupLink link;
  link.m_strAppVersion = L"C01.02";
  std::wstring snapshot = L"";
  ASSERT_EQ(link.SaveSetupInfoToFile(L"\\readsetup.json", snapshot), 1);
  EXPECT_EQ(snapshot, L"updates/host.example^1^2^7^0^1");
  EXPECT_NE(NewLog().find("JSON successfully written to [\\readsetup.json]"), std::string::npos);

  std::string format;
  const std::vector<PyItem> items = ReadWithPython("readsetup.json", format);
  EXPECT_EQ(format, "SAME");
  // Every item of lineage C, category by category, in id order, each with its four members.
  std::vector<std::string> expectedOrder, order;
  for (char category : {'H', 'C', 'S'}) {
    for (const ItemRow& r : kItems) {
      if (r.category == category && (!*r.lineages || std::string(r.lineages).find('C') != std::string::npos))
        expectedOrder.push_back(std::string(CategoryName(category)) + "." + r.key);
    }
  }
  for (const PyItem& item : items) order.push_back(item.category + "." + item.key);
  EXPECT_EQ(order, expectedOrder);
  std::map<std::string, std::string> values;
  for (const PyItem& item : items) {
    SCOPED_TRACE(item.key);
    const ItemRow& r = kItems[CATMSoftwareInfoAPI::GetSetupItemIdByKey(item.key.c_str())];
    const bool array = std::string(r.place).find("x6") != std::string::npos;
    EXPECT_EQ(item.members, "type,read_only,ui_type,value");
    EXPECT_EQ(item.type, array ? "Array of String" : "string");
    EXPECT_EQ(item.readOnly, r.readOnly);
    EXPECT_EQ(item.ui, UiName(r.ui));
    values[item.key] = item.value;
  }
  EXPECT_EQ(values["host1_name"], "\"updates/host.example\"");
  EXPECT_EQ(values["receipt_header1"], "\"Caf\\u00e9 Ol\\u00e9\"");
  EXPECT_EQ(values["receipt_header2"], "\"say \\\"hi\\\" \\\\ back\"");
  EXPECT_EQ(values["fast_cash"], "[\"100\", \"-200\", \"300\", \"0\", \"0\", \"0\"]");
  EXPECT_EQ(values["adv_flag"], "[\"1\", \"0\", \"1\", \"0\", \"0\", \"1\"]");
  EXPECT_EQ(values["trans_adv_flag"], "[\"0\", \"0\", \"0\", \"0\", \"0\", \"0\"]");
  EXPECT_EQ(values["surcharge_amount"], "\"1.50\"");
  EXPECT_EQ(values["tls_version"], "\"2\"");
  EXPECT_EQ(values["schedule_reboot_time"], "\"0000\"");
  EXPECT_EQ(values["update_repo_valid"], "\"0\"");
  EXPECT_EQ(values["update_repo_hives"], "\"\"");
  // The slash goes out escaped, the accented letters as they are (UTF-8).
  const std::string raw = ReadFile("readsetup.json");
  EXPECT_NE(raw.find("\"updates\\/host.example\""), std::string::npos);
  EXPECT_NE(raw.find("\"Caf\xC3\xA9 Ol\xC3\xA9\""), std::string::npos);

  // Each snapshot value keeps at most 63 bytes; the file keeps the whole value.
  Poke(6, 1000, Text(std::string(100, 'n')));
  snapshot.clear();
  ASSERT_EQ(link.SaveSetupInfoToFile(L"\\readsetup.json", snapshot), 1);
  EXPECT_EQ(snapshot, std::wstring(63, L'n') + L"^1^2^7^0^1");
  EXPECT_NE(ReadFile("readsetup.json").find("\"" + std::string(100, 'n') + "\""), std::string::npos);
}

TEST_F(SetupJson, LineageDecidesWhichRestrictedItemsAreWritten) {
  struct Case {
    const wchar_t* version;
    std::set<std::string> restricted;  // of items 67 to 71, those in the file
  } cases[] = {
      {L"V02.01", {"customized_dualbalance_enable", "customized_crsurcharge"}},
      {L"C01.02", {"customized_dualbalance_enable", "customized_tirsurcharge_enable", "customized_dcc_enable",
                   "customized_crsurcharge", "customized_surcharge_enable"}},
      {L"B03.00", {"customized_dualbalance_enable", "customized_crsurcharge"}},
      {L"P01.00", {"customized_surcharge_enable"}},
      {L"X01.00", {}},
      {L"", {}},
  };
  const std::set<std::string> all = {"customized_dualbalance_enable", "customized_tirsurcharge_enable",
                                     "customized_dcc_enable", "customized_crsurcharge",
                                     "customized_surcharge_enable"};
  SetupLink link;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.version, c.version + wcslen(c.version))));
    link.m_strAppVersion = c.version;
    std::wstring snapshot;
    ASSERT_EQ(link.SaveSetupInfoToFile(L"\\readsetup.json", snapshot), 1);
    const std::set<std::string> customer = Keys("readsetup.json", "Customer");
    std::set<std::string> restricted;
    for (const std::string& k : customer)
      if (all.count(k)) restricted.insert(k);
    EXPECT_EQ(restricted, c.restricted);
    EXPECT_EQ(customer.size(), 48 - 5 + c.restricted.size());  // ids 29 to 76
    EXPECT_EQ(Keys("readsetup.json", "Host").size(), 29u);
    EXPECT_EQ(Keys("readsetup.json", "System").size(), 20u);
  }
}

TEST_F(SetupJson, AValueTheCodePageCannotCarryIsLeftOut) {
  // The code page is chosen once per process: the checks run in a copy of this program.
  if (!std::getenv("SETUP_TEST_GREEK_CHILD")) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const testsupport::CommandResult r = testsupport::RunCommand(
        "SETUP_TEST_GREEK_CHILD=1 PLATFORM_CODEPAGE=1253 " + testsupport::ShellQuote(self) +
        " --gtest_filter=SetupJson.AValueTheCodePageCannotCarryIsLeftOut 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  // 0xFF has no character in Windows-1253.
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "\xFF", 1, nullptr, 0), 0);
  Poke(3, 546, Text(std::string("A\xFF" "B\0", 4)));         // receipt_header1
  Poke(3, 588, Text(std::string("\xE1\xE2\xE3\0", 4)));      // receipt_header2: Greek alpha, beta, gamma
  SetupLink link;
  link.m_strAppVersion = L"V01";
  std::wstring snapshot;
  ASSERT_EQ(link.SaveSetupInfoToFile(L"\\readsetup.json", snapshot), 1);
  EXPECT_NE(NewLog().find("value of [receipt_header1] has no UTF-8 form, left out"), std::string::npos);
  std::string format;
  std::map<std::string, PyItem> items;
  for (const PyItem& item : ReadWithPython("readsetup.json", format)) items[item.key] = item;
  EXPECT_EQ(format, "SAME");
  EXPECT_EQ(items["receipt_header1"].members, "type,read_only,ui_type");
  EXPECT_EQ(items["receipt_header2"].value, "\"\\u03b1\\u03b2\\u03b3\"");
  EXPECT_EQ(items["receipt_tail"].value, "\"\"");
}

TEST_F(SetupJson, SavedFileLoadsBackWithoutChangingNvram) {
  Poke(3, 316, Text(std::string("TERM0001\0", 9)));
  Poke(3, 62, Text(std::string("NDC\0", 4)));
  Poke(3, 300, Text(std::string("25000\0", 6)));
  Poke(3, 340, Dword(-20));
  Poke(3, 360, Dword(2147483647));
  Poke(6, 916, Bytes{0, 1, 1, 0, 1, 0});
  Poke(3, 394, Text(std::string("-150\0", 5)));
  Poke(8, 1982, Text(std::string("225\0", 4)));
  Poke(8, 2296, Word(1250));
  Poke(8, 2897, Word(930));
  Poke(3, 546, Text(std::string("Caf\xE9 / \"quoted\"\0", 17)));
  Poke(6, 1884, Text(std::string(30, 'w')));  // fills its place
  Poke(8, 1976, Word(65535));
  SetupLink link;
  link.m_strAppVersion = L"V01";
  std::wstring snapshot;
  ASSERT_EQ(link.SaveSetupInfoToFile(L"\\readsetup.json", snapshot), 1);
  const Bytes before = Areas();
  NewLog();
  EXPECT_EQ(link.LoadSetupInfoFromFile(L"\\readsetup.json"), 1);
  EXPECT_TRUE(SameAreas(Areas(), before));
  const std::string log = NewLog();
  EXPECT_NE(log.find("[Set_SetupValue] Attempted to apply read only item (0)[TERM0001]"), std::string::npos);
  EXPECT_EQ(log.find("failed to"), std::string::npos) << log;
}

TEST_F(SetupJson, LoadWritesEachItemAndGoesOnPastFailures) {
  struct Change {
    int area, offset;
    Bytes bytes;
  };
  struct Case {
    const char* what;
    std::string file;  // empty: no file
    int result;
    std::vector<Change> changes;  // nothing else changes
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"failures counted, the walk goes on",
       R"({"Host": {"terminal_id": {"value": "HOSTSENT"}, "msg_type": {"type": "string", "value": "NDC\/2"},
                    "unknown_item": {"value": "1"}, "routing_id": {"value": 5}, "comm_header_enable": "not an item",
                    "communication_id": {"type": "string"}, "health_check_interval": {"value": "300"}},
           "System": {"serial_no": {"value": "X"}, "speaker_volume": {"value": "7"}}})",
       0,
       {{3, 62, Text(std::string("NDC/2\0\0\0\0\0", 10))}, {2, 2895, Word(300)}, {2, 2749, Word(7)}},
       {"[Set_SetupValue] Attempted to apply read only item (0)[HOSTSENT]",
        "failed to Set_SetupValue [unknown_item][1] failcount(1)", "failed to Set_SetupValue [routing_id][] failcount(2)",
        "failed to Set_SetupValue [communication_id][] failcount(3)",
        "[Set_SetupValue] Attempted to apply read only item (77)[X]"}},
      {"a missing category and a category that is no object",
       R"({"Host": ["msg_type"], "System": {"speaker_volume": {"value": "3"}}})", 1, {{2, 2749, Word(3)}}, {}},
      {"array elements in order, none beyond the item",
       R"({"Customer": {"fast_cash": {"value": ["10", "20", "30"]},
                        "adv_flag": {"value": ["1", "1", "1", "1", "1", "1", "1"]},
                        "trans_adv_flag": {"value": "1"}, "back_image_flag": {"value": ["1", 1]}}})",
       0,
       {{3, 340, Dword(10)}, {3, 344, Dword(20)}, {3, 348, Dword(30)}, {6, 0, Bytes{1, 1, 1, 1, 1, 1}},
        {6, 926, Bytes{1}}},
       {"failed to Set_SetupValue_array(array) [adv_flag][1] failcount(1)", "array item: nothing [trans_adv_flag]",
        "failed to Set_SetupValue_array(array) [back_image_flag][] failcount(2)"}},
      {"texts into the ANSI code page, or not at all",
       "{\"Customer\": {\"receipt_header1\": {\"value\": \"Caf\xC3\xA9\"}, "
       "\"receipt_header2\": {\"value\": \"\xCE\xA9\"}, \"receipt_tail\": {\"value\": \"after\"}}}",
       0,
       {{3, 546, Text(std::string("Caf\xE9\0", 5))}, {3, 630, Text(std::string("after\0", 6))}},
       {"failed to Set_SetupValue [receipt_header2][?] failcount(1)"}},
      {"not JSON", "hello", 0, {}, {"[LoadSetupInfoFromFile] Failed to parse [\\setup.json]"}},
      {"cut short", R"({"Host": {"msg_type": {"value": "NEW"}}, "System": {"speaker_volume": {"val)", 0, {},
       {"[LoadSetupInfoFromFile] Failed to parse [\\setup.json]"}},
      {"root not an object", R"([{"Host": {"msg_type": {"value": "NEW"}}}])", 0, {},
       {"[LoadSetupInfoFromFile] Failed to get root object [\\setup.json]"}},
      {"a key twice", R"({"Host": {"msg_type": {"value": "A"}, "msg_type": {"value": "B"}}})", 0, {},
       {"[LoadSetupInfoFromFile] Failed to parse [\\setup.json]"}},
      {"a text with a zero character", R"({"Host": {"msg_type": {"value": "A\u0000B"}}})", 0, {},
       {"[LoadSetupInfoFromFile] Failed to parse [\\setup.json]"}},
      {"no file", "", 0, {}, {"[LoadSetupInfoFromFile] Failed to parse [\\setup.json]"}},
      {"a file of more than 1 MiB", R"({"Host": {"msg_type": {"value": "BIG"}}})" + std::string(1 << 20, ' '), 0, {},
       {"[LoadSetupInfoFromFile] Failed to parse [\\setup.json]"}},
      {"a file of 1 MiB", R"({"Host": {"msg_type": {"value": "BIG"}}})" + std::string((1 << 20) - 40, ' '), 1,
       {{3, 62, Text("BIG")}}, {}},
  };
  SetupLink link;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FillAreas(0);
    Poke(3, 316, Text("T1"));
    Poke(3, 40, Text("SER1"));
    Poke(3, 62, Text("OLD"));
    Poke(6, 6, Bytes{0x5A});  // the byte after adv_flag
    if (c.file.empty())
      DeleteFileW(L"\\setup.json");
    else
      WriteFile("setup.json", c.file);
    Bytes expected = Areas();
    for (const Change& ch : c.changes)
      std::copy(ch.bytes.begin(), ch.bytes.end(), expected.begin() + long(At(ch.area, ch.offset)));
    NewLog();
    EXPECT_EQ(link.LoadSetupInfoFromFile(L"\\setup.json"), c.result);
    EXPECT_TRUE(SameAreas(Areas(), expected));
    const std::string log = NewLog();
    for (const std::string& line : c.log) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
