// The exported interface in the test's own process: whole transactions through both generations,
// the older generation's tag ids, host records and result mappings, the log settings, the
// candidate records, the framing of the entry points, and what the host gives that is refused.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "TranControl.h"
#include "api_fixture.h"

namespace emvtest {
namespace {

using kestrinhost::Generation;
using kestrinhost::Issuer;

TEST_F(ApiTest, BothGenerationsReachTheSameOutcomes) {
  struct Row {
    const char* profile;
    Issuer issuer;
    const char* outcome;
  } rows[] = {
      {"approved.card", Issuer::Approve, "OFFLINE APPROVED"},
      {"declined.card", Issuer::Approve, "OFFLINE DECLINED"},
      {"online.card", Issuer::Approve, "ONLINE APPROVED"},
      {"online.card", Issuer::Decline, "ONLINE DECLINED"},
      {"online.card", Issuer::Unreachable, "UNABLE TO GO ONLINE, DECLINED (Z3)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.profile) + " issuer " + std::to_string(int(r.issuer)));
    SetUp();
    const kestrinhost::Result newer = Run(r.profile, Generation::Newer, r.issuer);
    SetUp();
    const kestrinhost::Result older = Run(r.profile, Generation::Older, r.issuer);
    EXPECT_EQ(newer.outcome, r.outcome) << newer.failedStep;
    EXPECT_EQ(older.outcome, r.outcome) << older.failedStep;
    // The same card data and decisions; only the cryptograms differ (unpredictable numbers).
    for (uint32_t tag : {0x9F27u, 0x95u, 0x9Bu, 0x8Au, 0x9F34u, 0x9F36u, 0x5Au, 0xDFFFFF51u}) {
      SCOPED_TRACE(tag);
      auto a = newer.elements.find(tag), b = older.elements.find(tag);
      ASSERT_EQ(a == newer.elements.end(), b == older.elements.end());
      if (a != newer.elements.end()) {
        EXPECT_EQ(Hex(a->second), Hex(b->second));
      }
    }
  }
}

TEST_F(ApiTest, OnlineTransactionLeavesItsData) {
  const kestrinhost::Result r = Run("online.card", Generation::Newer);
  ASSERT_EQ(r.outcome, "ONLINE APPROVED");
  EXPECT_EQ(Hex(r.elements.at(0x8A)), "3030");
  EXPECT_EQ(Hex(r.elements.at(0x9F27)), "40");
  // Issuer authentication performed, scripts performed, card and terminal risk management.
  EXPECT_EQ(Hex(r.elements.at(0x9B)), "7C00");
  EXPECT_EQ(Hex(r.elements.at(0xDFFFFF51)), "2000000001" "2000000002");
  // After the end of the transaction no card element is left; the defaults are.
  uint8_t buffer[64];
  EXPECT_EQ(zt4emv_get_tlv(0x5A, sizeof buffer, buffer), 0);
  EXPECT_EQ(zt4emv_get_tlv_value(0x9F35, sizeof buffer, buffer), 1);
}

TEST_F(ApiTest, CardActionAnalysisDecisionWord) {
  struct Row {
    const char* profile;
    int result;
    uint32_t decision;
  } rows[] = {{"approved.card", 0, 2}, {"declined.card", 0, 1}, {"online.card", 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.profile);
    for (bool nullPointer : {false, true}) {
      SetUp();
      LoadedProfile p(r.profile);
      Connect(p.card);
      const Bytes blob = kestrinhost::ConfigBlob(p.profile);
      ASSERT_EQ(zt4emv_set_config(blob.data(), int(blob.size())), 0);
      zt4emv_begin_transaction();
      ASSERT_EQ(zt4emv_build_candidate(nullptr), 0);
      ASSERT_EQ(zt4emv_setup_candidate(nullptr, 0, nullptr), 1);
      ASSERT_EQ(zt4emv_select_application_by_index(1), 0);
      for (const auto& v : p.profile.transaction) zt4emv_set_tlv_value(v.tag, int(v.value.size()), v.value.data());
      ASSERT_EQ(zt4emv_initiate_application(), 0);
      ASSERT_EQ(zt4emv_read_application(), 0);
      ASSERT_EQ(zt4emv_offline_data_authentication(), 0);
      ASSERT_EQ(zt4emv_processing_restrictions(7), 0);
      ASSERT_EQ(zt4emv_cardholder_verification(), 0);
      ASSERT_EQ(zt4emv_terminal_risk_management(), 0);
      ASSERT_EQ(zt4emv_terminal_action_analysis(7), 0);
      uint32_t decision = 99;
      // A null pointer: 0 after a successful first GENERATE AC, whatever came of it.
      EXPECT_EQ(zt4emv_card_action_analysis(nullPointer ? nullptr : &decision), r.result);
      if (!nullPointer) {
        EXPECT_EQ(decision, r.decision);
      }
      EXPECT_EQ(zt4emv_card_action_analysis(&decision), 1) << "the step was not requested again";
      EXPECT_EQ(zt4emv_completion(1, 1), r.decision == 0 ? 0 : 4);
      zt4emv_end_transaction();
      TearDown();
    }
  }
}

TEST_F(ApiTest, OlderResultMappings) {
  struct Row {
    const char* name;
    std::function<void(CardSim&)> spoil;
    const char* failing;  // the older call whose result is checked
    int result;
  } rows[] = {
      {"record exchange fails", [](CardSim& c) { c.failWhen = [](const Bytes& b) { return b[1] == 0xB2; }; },
       "emvkrnl_Trans_ReadAppData", -200},
      {"record status 6A83", [](CardSim& c) { c.apps[0].records.clear(); }, "emvkrnl_Trans_ReadAppData", -301},
      {"record unparsable", [](CardSim& c) { c.apps[0].records[{1, 1}] = Unhex("7005"); }, "emvkrnl_Trans_ReadAppData",
       -202},
      {"record without mandatory data", [](CardSim& c) { c.apps[0].records[{1, 1}] = Unhex("70035F3401"); },
       "emvkrnl_Trans_ReadAppData", -202},
      {"CVM list of odd length",
       [](CardSim& c) {
         Bytes& rec = c.apps[0].records[{1, 1}];
         const Bytes from = Unhex("8E0C000000000000000042031F00"), to = Unhex("8E0B0000000000000000420342");
         const auto at = std::search(rec.begin(), rec.end(), from.begin(), from.end()) - rec.begin();
         ASSERT_LT(size_t(at), rec.size());
         rec.erase(rec.begin() + at, rec.begin() + at + long(from.size()));
         rec.insert(rec.begin() + at, to.begin(), to.end());
         rec[2] = uint8_t(rec[2] - 1);
       },
       "emvkrnl_Trans_CardholderVerify", -202},
      {"GENERATE AC exchange fails", [](CardSim& c) { c.failWhen = [](const Bytes& b) { return b[1] == 0xAE; }; },
       "emvkrnl_Trans_CardActionAnalysis", -200},
      {"GENERATE AC status 6985", [](CardSim& c) { c.apps[0].generateAcBy = nullptr; },
       "emvkrnl_Trans_CardActionAnalysis", -301},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    LoadedProfile p("online.card");
    r.spoil(p.card);
    kestrinhost::Options o;
    o.generation = Generation::Older;
    const kestrinhost::Result result = kestrinhost::RunTransaction(api, p.card, p.profile, o);
    EXPECT_EQ(result.failedStep, r.failing);
    EXPECT_EQ(result.code, r.result);
    TearDown();
  }
}

TEST_F(ApiTest, OlderOnlineProcessAndCompletion) {
  struct Row {
    const char* name;
    int mode;
    uint8_t cid;
    int online;      // emvkrnl_Trans_OnlineProcess
    int completion;  // emvkrnl_Trans_Completion
    uint8_t p1;      // of the second GENERATE AC: 0x40 asks for a TC, 0x00 for an AAC
    int outcome;     // 4 online approved, 5 online declined, 7 unable to go online, declined
  } rows[] = {
      {"approved", 1, 0x40, 1, 6, 0x40, 4},
      {"declined", 1, 0x00, 1, 7, 0x00, 5},
      // Only 0x40 is an approval: an ARQC or a CID with other bits is the issuer declining,
      // whatever the response code says.
      {"CID C0 declines", 1, 0xC0, 1, 7, 0x00, 5},
      {"CID 41 declines", 1, 0x41, 1, 7, 0x00, 5},
      {"CID 80 declines", 1, 0x80, 1, 7, 0x00, 5},
      {"unable to go online", 0, 0x40, -1, -1, 0x00, 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    LoadedProfile p("online.card");
    p.card.MakeCurrent();
    g_exchangeCallback = &CardSim::Exchange;
    const Bytes record = kestrinhost::OldTerminalRecord(p.profile);
    std::vector<uint8_t> list(4 + 24, 0);
    auto* aids = reinterpret_cast<EmvkrnlAidList*>(list.data());
    aids->count = 1;
    aids->rows[0].aidLength = 7;
    std::memcpy(aids->rows[0].aid, p.profile.aids[0].aid.data(), 7);
    int count = 0;
    ASSERT_EQ(emvkrnl_Sel_ApplicationSelection(nullptr, aids, &count), 1);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(emvkrnl_Tlv_StoreValFromRecord(record.data(), 0, int(record.size())), 1);
    ASSERT_EQ(emvkrnl_Sel_FinalAppSelection(7, p.profile.aids[0].aid.data()), 1);
    for (const auto& v : p.profile.transaction) emvkrnl_V7_Tlv_StoreValue(v.tag, int(v.value.size()), v.value.data());
    ASSERT_EQ(emvkrnl_Trans_InitApplication(), 1);
    ASSERT_EQ(emvkrnl_Trans_ReadAppData(), 1);
    ASSERT_EQ(emvkrnl_Trans_OfflineDataAuth(), 1);
    ASSERT_EQ(emvkrnl_Trans_ProcessRestrict(), 1);
    ASSERT_EQ(emvkrnl_Trans_CardholderVerify(), 1);
    ASSERT_EQ(emvkrnl_Trans_TerminalRiskMgmt(), 1);
    EXPECT_EQ(emvkrnl_Trans_TerminalActionAnalysis(), 0x80);
    uint8_t next = 0;
    ASSERT_EQ(emvkrnl_Trans_CardActionAnalysis(&next), 1);
    EXPECT_EQ(next, 0x8F);
    EXPECT_EQ(emvkrnl_Trans_CardActionAnalysis(&next), -1) << "not requested again";
    if (r.mode == 1) emvkrnl_V7_Tlv_StoreValue(0x8A, 2, reinterpret_cast<const unsigned char*>(r.cid ? "00" : "05"));
    p.card.commands.clear();
    EXPECT_EQ(emvkrnl_Trans_OnlineProcess(r.mode, r.cid), r.online);
    EXPECT_EQ(emvkrnl_Trans_Completion(), r.completion);
    int secondAc = 0;
    for (const Bytes& c : p.card.commands) {
      if (c.size() < 4 || c[1] != 0xAE) continue;
      ++secondAc;
      EXPECT_EQ(int(c[2]), int(r.p1));
    }
    EXPECT_EQ(secondAc, 1);
    EXPECT_EQ(zt4emv_get_final(), r.outcome);
    emvkrnl_Trans_Initial();
    TearDown();
  }
  // Outcome 3 (reversed by the card) also reads as 7.
  g_kernel.outcome = 3;
  EXPECT_EQ(emvkrnl_Trans_Completion(), 7);
  g_kernel.outcome = 0;
  EXPECT_EQ(emvkrnl_Trans_Completion(), -1);
}

TEST_F(ApiTest, OlderTagIds) {
  debugFlag = 0x800;
  _log_set_sink(&ApiTest::Sink);
  int length = 10;
  uint8_t buffer[1024];
  EXPECT_EQ(emvkrnl_Tlv_GetVal(132, &length, buffer), 0);
  EXPECT_TRUE(Logged("get  TLV     ERROR  Tid(132) out of range"));
  EXPECT_EQ(emvkrnl_Tlv_GetVal(-1, &length, buffer), 0);
  EXPECT_TRUE(Logged("get  TLV     ERROR  Tid(-1) out of range"));
  EXPECT_EQ(emvkrnl_Tlv_GetVal(7, &length, buffer), 0);
  EXPECT_TRUE(Logged("get  TLV     ERROR  Tid(7) not support"));
  const uint8_t v = 0x11;
  EXPECT_EQ(emvkrnl_Tlv_StoreVal(132, 1, &v), 0);
  EXPECT_TRUE(Logged("save TLV     ERROR  Tid(132) out of range"));
  EXPECT_EQ(emvkrnl_Tlv_StoreVal(7, 1, &v), 0);
  EXPECT_TRUE(Logged("save TLV    IGNORE Tid(7)"));
  // Id 55 is 9F10: stored among the host values and read back.
  const Bytes iad(300, 0x5A);
  EXPECT_EQ(emvkrnl_Tlv_StoreVal(55, int(iad.size()), iad.data()), 1);
  length = 299;
  EXPECT_EQ(emvkrnl_Tlv_GetVal(55, &length, buffer), 0) << "too small a buffer";
  length = 0;  // the buffer size is then 1024
  EXPECT_EQ(emvkrnl_Tlv_GetVal(55, &length, buffer), 1);
  EXPECT_EQ(length, 300);
  // Ids 0 and 131 are valid: 9F01 and DFFFFF28.
  EXPECT_EQ(emvkrnl_Tlv_StoreVal(131, 2, reinterpret_cast<const unsigned char*>("\x00\x02")), 1);
  length = 4;
  EXPECT_EQ(emvkrnl_Tlv_GetVal(131, &length, buffer), 1);
  EXPECT_EQ(Hex(buffer, size_t(length)), "0002");
  // An option through the older store: allowed there.
  const uint8_t on = 1;
  EXPECT_EQ(emvkrnl_V7_Tlv_StoreValue(0xDFFFFA01, 1, &on), 1);
  EXPECT_EQ(g_kernel.option_enabled(0xDFFFFA01), 1);
}

TEST_F(ApiTest, OlderHostRecord) {
  debugFlag = 0x800;
  _log_set_sink(&ApiTest::Sink);
  const Bytes record = Unhex(
      "DF0F0114"          // maximum target percentage, one byte
      "DF0E030186A0"      // threshold, three bytes
      "DF0D050000001299"  // target percentage, five bytes: the first four
      "D90580000000 00"   // TAC denial
      "9F350122"
      "9F0206000000001000"  // no terminal value: ignored
      "5F2A00");            // empty: ignored
  EXPECT_EQ(emvkrnl_Tlv_StoreValFromRecord(record.data(), 0, int(record.size())), 1);
  auto terminal = [](uint32_t tag) {
    const TlvNode* n = emvk::_list_find_tag(&g_kernel.terminal, tag, 0, 0);
    return n ? Hex(n->value(), n->length) : std::string("none");
  };
  EXPECT_EQ(terminal(0xDFFFFF26), "00000014");
  EXPECT_EQ(terminal(0xDFFFFF24), "000186A0");
  EXPECT_EQ(terminal(0xDFFFFF25), "00000012");
  EXPECT_EQ(terminal(0xDFFFFF21), "8000000000");
  EXPECT_EQ(terminal(0x9F35), "22");
  EXPECT_EQ(terminal(0x9F02), "none");
  EXPECT_EQ(terminal(0x5F2A), "none");
  EXPECT_TRUE(Logged("save TLV    IGNORE  Tag(9F02)"));
  // A record that replaces the last one; nothing acceptable in it: 0.
  const Bytes ignored = Unhex("9F0206000000001000");
  EXPECT_EQ(emvkrnl_Tlv_StoreValFromRecord(ignored.data(), 0, int(ignored.size())), 0);
  EXPECT_EQ(g_kernel.terminal.count, 0u);
  const Bytes broken = Unhex("9F3502");
  EXPECT_EQ(emvkrnl_Tlv_StoreValFromRecord(broken.data(), 0, int(broken.size())), 0);
  EXPECT_TRUE(Logged("Fail to TLV Parsing"));
  EXPECT_EQ(emvkrnl_Tlv_StoreValFromRecord(record.data(), 0, -1), 0);
}

TEST_F(ApiTest, LogSettings) {
  struct Path {
    const char* text;
    int length;
    std::string folder;
  } paths[] = {
      {"\\LOGS", 5, "\\LOGS\\"},
      {"\\LOGS\\", 6, "\\LOGS\\"},
      {"\\LOGS\\MORE", 5, "\\LOGS\\"},
      {"\\X", 0, ""},
      {"\\X", -1, ""},
      {nullptr, 5, ""},
  };
  for (const Path& p : paths) {
    _log_set_folder("\\BEFORE\\");
    emvkrnl_Util_SetKernelLogPath(p.text, p.length);
    EXPECT_EQ(std::string(_log_get_folder()), p.folder) << (p.text ? p.text : "null") << " " << p.length;
  }
  const std::string long230(230, 'A'), long231(231, 'A');
  emvkrnl_Util_SetKernelLogPath(long230.c_str(), 230);
  EXPECT_EQ(std::string(_log_get_folder()), long230 + "\\");
  emvkrnl_Util_SetKernelLogPath(long231.c_str(), 231);
  EXPECT_EQ(std::string(_log_get_folder()), "") << "a length of 231 disables the log file";
  zt4emv_set_debug_path("\\ATM2\\TRACE");
  EXPECT_EQ(std::string(_log_get_folder()), "\\ATM2\\TRACE\\");
  zt4emv_set_debug_path(nullptr);
  EXPECT_EQ(std::string(_log_get_folder()), "");
  zt4emv_set_debug_path(long231.c_str());
  EXPECT_EQ(std::string(_log_get_folder()), "");

  emvkrnl_Util_SetKernelLogType("log", 3);
  EXPECT_EQ(std::string(_log_get_extension()), "log");
  emvkrnl_Util_SetKernelLogType("text", 4);
  EXPECT_EQ(std::string(_log_get_extension()), "log");
  emvkrnl_Util_SetKernelLogType("t", 0);
  EXPECT_EQ(std::string(_log_get_extension()), "log");

  struct Preset {
    int preset;
    uint32_t word;
    int enciphered;
  } presets[] = {{1, 0xFFFDFFFF, 0}, {2, 0xFFFFFFFD, 0}, {3, 0xFFFDFFFF, 1},
                 {4, 0xFFFFFFFD, 1}, {0, 0, 0},          {5, 0, 0}};
  for (const Preset& p : presets) {
    emvkrnl_Util_SetDebugFlag(p.preset);
    EXPECT_EQ(debugFlag, p.word) << p.preset;
    EXPECT_EQ(_log_is_enciphered(), p.enciphered) << p.preset;
  }
  emvkrnl_Util_SetDebugFlag(3);
  zt4emv_set_debug_flag(0x800);
  EXPECT_EQ(debugFlag, 0x800u);
  EXPECT_EQ(_log_is_enciphered(), 1) << "the newer call leaves the encipher flag";
  debugFlag = 0;
}

TEST_F(ApiTest, CandidateRecords) {
  CardSim card;
  auto app = [&card](const std::string& aid, const Bytes& proprietary) {
    CardApplication a;
    a.aid = Unhex(aid);
    a.fci = Tlv("6F", Cat({Tlv("84", aid), Tlv("A5", proprietary)}));
    card.apps.push_back(a);
  };
  app("A0000009991010", Cat({Tlv("50", Text("FIRST")), Tlv("87", "02"), Tlv("9F12", Text("PREFERRED NAME")),
                             Tlv("BF0C", Cat({Tlv("5F55", Text("CH")), Tlv("42", "123456")}))}));
  app("A0000009992020", Cat({Tlv("50", Text("A LABEL OF 17 CHS")), Tlv("87", "01"), Tlv("9F11", "01")}));
  Connect(card);
  const Bytes aid1 = Unhex("A0000009991010"), aid2 = Unhex("A0000009992020");
  emvtest::CardProfile profile;
  profile.aids = {{aid1, false}, {aid2, false}};
  const Bytes blob = kestrinhost::ConfigBlob(profile);
  ASSERT_EQ(zt4emv_set_config(blob.data(), int(blob.size())), 0);
  zt4emv_begin_transaction();
  uint32_t count = 0;
  ASSERT_EQ(zt4emv_build_candidate(&count), 0);
  EXPECT_EQ(count, 2u);
  uint32_t automatic = 77;
  EXPECT_EQ(zt4emv_setup_candidate(nullptr, 5, &automatic), 2);
  EXPECT_EQ(automatic, 77u) << "rows null: the automatic flag is not written";
  ZT4EMV_CANDIDATE_t rows[2];
  std::memset(rows, 0xEE, sizeof rows);
  EXPECT_EQ(zt4emv_setup_candidate(rows, 1, &automatic), 1);
  EXPECT_EQ(automatic, 0u);
  // Priority 1 first; a label longer than 16 characters is empty.
  EXPECT_EQ(rows[0].index, 1);
  EXPECT_EQ(rows[0].dfNameLength, 7);
  EXPECT_EQ(Hex(rows[0].dfName, 7), "A0000009992020");
  EXPECT_EQ(rows[0].codeTableIndex, 1);
  EXPECT_EQ(std::string(rows[0].label), "");
  EXPECT_EQ(rows[1].index, 0xEE) << "one row only";
  EXPECT_EQ(zt4emv_setup_candidate(rows, 2, &automatic), 2);
  EXPECT_EQ(std::string(rows[1].label), "FIRST");
  EXPECT_EQ(std::string(rows[1].preferredName), "PREFERRED NAME");
  EXPECT_EQ(zt4emv_setup_candidate(rows, -1, &automatic), 0) << "a negative count is refused";

  // The older display list over the same candidates.
  std::vector<uint8_t> bytes(8 + 3 * 184, 0xEE);
  auto* list = reinterpret_cast<EmvkrnlDisplayList*>(bytes.data());
  EXPECT_EQ(emvkrnl_Sel_MakeDisplayAppList(nullptr, 3, list), 1);
  EXPECT_EQ(list->count, 2);
  EXPECT_EQ(list->confirmation, 1);
  const EmvkrnlDisplayRow& second = list->rows[1];
  EXPECT_EQ(second.labelLength, 5);
  EXPECT_EQ(std::string(second.label), "FIRST");
  EXPECT_EQ(second.priority, 2);
  EXPECT_EQ(second.preferredNameLength, 14);
  EXPECT_EQ(second.countryCodeLength, 2);
  EXPECT_EQ(std::string(second.countryCode, 2), "CH");
  EXPECT_EQ(Hex(second.iin, 3), "123456");
  EXPECT_EQ(list->rows[0].labelLength, 17);
  EXPECT_EQ(std::string(list->rows[0].label, 17), "A LABEL OF 17 CHS");
  EXPECT_EQ(list->rows[0].countryCodeLength, 0);
  EXPECT_EQ(list->rows[0].unused1[0], 0xEE) << "not written";
  EXPECT_EQ(list->rows[0].unused2[55], 0xEE) << "not written";
  EXPECT_EQ(emvkrnl_Sel_MakeDisplayAppList(nullptr, -1, list), -1);
  EXPECT_EQ(list->count, 0);
}

TEST_F(ApiTest, OlderSelectionFlags) {
  CardSim card;
  for (const char* aid : {"A0000009991010", "A0000009991020"}) {
    CardApplication a;
    a.aid = Unhex(aid);
    a.fci = Tlv("6F", Cat({Tlv("84", aid), Tlv("A5", Tlv("50", Text("APP")))}));
    card.apps.push_back(a);
  }
  card.MakeCurrent();
  g_exchangeCallback = &CardSim::Exchange;
  std::vector<uint8_t> bytes(4 + 2 * 24, 0);
  auto* list = reinterpret_cast<EmvkrnlAidList*>(bytes.data());
  list->count = 2;
  list->rows[0].aidLength = 7;
  std::memcpy(list->rows[0].aid, Unhex("A0000009991010").data(), 7);
  list->rows[1].aidLength = 7;
  std::memcpy(list->rows[1].aid, Unhex("A0000009991020").data(), 7);
  int count = 0;
  emvkrnl_Sel_SetOnlyOneAID('Y');
  ASSERT_EQ(emvkrnl_Sel_ApplicationSelection(nullptr, list, &count), 1);
  EXPECT_EQ(count, 1) << "only one AID";
  // The flags hold for one selection.
  EXPECT_EQ(_api_only_one_aid(), 0);
  EXPECT_EQ(_api_partial_selection(), 1);
  ASSERT_EQ(emvkrnl_Sel_ApplicationSelection(nullptr, list, &count), 1);
  EXPECT_EQ(count, 2);
  // Partial selection off: a 5-byte AID finds nothing; on (8), it finds both.
  list->count = 1;
  list->rows[0].aidLength = 5;
  emvkrnl_Sel_ASI(0);
  EXPECT_EQ(emvkrnl_Sel_ApplicationSelection(nullptr, list, &count), -300);
  emvkrnl_Sel_ASI(8);
  ASSERT_EQ(emvkrnl_Sel_ApplicationSelection(nullptr, list, &count), 1);
  EXPECT_EQ(count, 2);
  // A card that cannot be reached.
  card.failNext = 1;
  card.failWhen = [](const Bytes&) { return true; };
  list->rows[0].aidLength = 7;
  EXPECT_EQ(emvkrnl_Sel_ApplicationSelection(nullptr, list, &count), -200);
  card.failWhen = nullptr;
  // Negative counts and lengths are refused before anything is selected.
  list->count = -1;
  EXPECT_EQ(emvkrnl_Sel_ApplicationSelection(nullptr, list, &count), -1);
  list->count = 1;
  list->rows[0].aidLength = -7;
  EXPECT_EQ(emvkrnl_Sel_ApplicationSelection(nullptr, list, &count), -1);
  EXPECT_EQ(g_kernel.supported.count, 1u) << "nothing of the refused list was loaded";
  // An AID longer than 16 is cut to 16.
  list->rows[0].aidLength = 20;
  emvkrnl_Sel_ApplicationSelection(nullptr, list, &count);
  ASSERT_EQ(g_kernel.supported.count, 1u);
  EXPECT_EQ(static_cast<ZT4EMV_SUPPORT_APP_t*>(g_kernel.supported.head)->aidLength, 16);
}

TEST_F(ApiTest, RefusedCountsAndLengths) {
  const uint8_t aid[] = {0xA0, 0x00, 0x00, 0x09, 0x99};
  // A negative AID length is no "any AID" control.
  EXPECT_EQ(zt4emv_add_tran_control(aid, -1, 0x01, 1, 0x10, 1), 1);
  EXPECT_EQ(emvkrnl_V7_tran_control_add(aid, -5, 0x01, 1, 0x10, 1), 0);
  EXPECT_EQ(g_kernel.controls.count, 0u);
  EXPECT_EQ(zt4emv_add_tran_control(aid, 5, 0x01, 4, 0xFF, 1), 0);
  ASSERT_EQ(g_kernel.controls.count, 1u);
  EXPECT_EQ(static_cast<TranControl*>(g_kernel.controls.head)->flags, 0x74) << "(flags & 0x70) | (mode & 7)";
  emvkrnl_V7_tran_control_clear();
  EXPECT_EQ(g_kernel.controls.count, 0u);

  uint8_t buffer[16];
  EXPECT_EQ(zt4emv_get_tlv(0x9F35, -1, buffer), 0);
  EXPECT_EQ(zt4emv_get_tlv_value(0x9F35, -1, buffer), 0);
  EXPECT_EQ(emvkrnl_V7_Tlv_GetTlv(0x9F35, sizeof buffer, buffer), 4);
  EXPECT_EQ(emvkrnl_V7_Tlv_GetValue(0x9F35, sizeof buffer, buffer), 1);
  int length = -4;
  EXPECT_EQ(emvkrnl_Tlv_GetVal(87, &length, buffer), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(zt4emv_set_config(buffer, -1), 2);
  EXPECT_EQ(zt4emv_set_tlv(-1, buffer), -0xFFFFFF);
  EXPECT_EQ(zt4emv_set_tlv_value(0x9F02, -1, buffer), 1);
  EXPECT_EQ(zt4emv_set_tlv_list(-1, buffer), 5);
  EXPECT_EQ(emvkrnl_V7_Tlv_StoreTlvList(-1, buffer), 0);
  EXPECT_EQ(zt4emv_add_option(0xDFFFFA01, -1, buffer), 1);
  EXPECT_EQ(zt4emv_select_application_by_aid(aid, -5), 1);
}

TEST_F(ApiTest, StartUpAndFinalize) {
  // Initialising again only clears the callbacks.
  CardSim card;
  Connect(card);
  CardProfile profile;
  profile.terminal.push_back({0x9F35, {0x23}});
  const Bytes blob = kestrinhost::ConfigBlob(profile);
  ASSERT_EQ(zt4emv_set_config(blob.data(), int(blob.size())), 0);
  EXPECT_EQ(zt4emv_initialize(), 0);
  EXPECT_EQ(g_exchangeCallback, nullptr);
  EXPECT_EQ(g_logCallback, nullptr);
  uint8_t value[4];
  EXPECT_EQ(zt4emv_get_tlv_value(0x9F35, sizeof value, value), 1);
  EXPECT_EQ(value[0], 0x23) << "the configuration stays";
  // After finalising, initialising builds the kernel's data anew.
  zt4emv_finalize();
  EXPECT_FALSE(_kernel_is_set_up());
  EXPECT_EQ(zt4emv_initialize(), 0);
  ASSERT_TRUE(_kernel_is_set_up());
  EXPECT_EQ(zt4emv_get_tlv_value(0x9F35, sizeof value, value), 1);
  EXPECT_EQ(value[0], 0x14) << "the default terminal type";
  g_stepHandlers = _kernel_step_handlers();
  EXPECT_EQ(Run("online.card", Generation::Newer).outcome, "ONLINE APPROVED");
  // The information block.
  ZT4EMV_INFO_t info;
  std::memset(&info, 0x55, sizeof info);
  zt4emv_get_info(&info);
  EXPECT_EQ(std::string(info.configName), "");
  EXPECT_EQ(std::strlen(info.kernelChecksum), 40u);
  EXPECT_EQ(std::string(info.kernelChecksum), Hex(g_kernel.kernelChecksum, 20));
  EXPECT_EQ(std::string(info.configChecksum), Hex(g_kernel.configChecksum, 20));
  zt4emv_get_info(nullptr);
}

TEST_F(ApiTest, OlderExchangeFunction) {
  struct Row {
    const char* name;
    int rc;          // the host's result
    int length;      // the response length it reports
    int ok;
  } rows[] = {
      {"success", 1, 2, 1},
      {"host failure", 0, 2, 0},
      {"negative length", 1, -3, 0},
      {"281 bytes", 1, 281, 0},
      {"280 bytes", 1, 280, 1},
  };
  static int rc, length;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    rc = r.rc;
    length = r.length;
    emvkrnl_RegistIFMCommFunc([](int slot, unsigned char*, int, unsigned char* response, int* responseLength) {
      if (slot != 0 || *responseLength != 280) return -9;
      std::memset(response, 0x90, 280);
      response[length > 1 && length <= 280 ? length - 1 : 1] = 0x00;
      *responseLength = length;
      return rc;
    });
    EXPECT_EQ(g_apdu.get_data(0x9F36), r.ok);
  }
  emvkrnl_RegistIFMCommFunc(nullptr);
  EXPECT_EQ(g_apdu.get_data(0x9F36), 0) << "no function";
}

TEST_F(ApiTest, FramingOfTheEntryPoints) {
  zt4emv_set_debug_flag(0x800);
  _log_set_sink(&ApiTest::Sink);
  struct Stub {
    int (*call)();
    const char* name;
    int result;
  } stubs[] = {{ORBICS_Chk_AFL, "ORBICS_Chk_AFL - deprecated", -1},
               {ORBICS_Chk_CDOL1Type, "ORBICS_Chk_CDOL1Type - deprecated", -1},
               {ORBICS_Chk_IAD, "ORBICS_Chk_IAD - deprecated", -1},
               {ORBICS_Chk_TagData, "ORBICS_Chk_TagData - deprecated", 0}};
  for (const Stub& s : stubs) {
    KernelLines().clear();
    EXPECT_EQ(s.call(), s.result);
    std::vector<std::string> texts;
    for (std::string t : KernelTexts()) {
      while (!t.empty() && t.back() == '\n') t.pop_back();
      if (!t.empty()) texts.push_back(t);
    }
    ASSERT_EQ(texts.size(), 2u) << s.name;
    EXPECT_EQ(texts[0], std::string("Enter >>>>>> previous(00000000) ") + s.name);
    EXPECT_EQ(texts[1], std::string("Leave <<<<<< current (00000000) ") + s.name);
  }
  // Setters and getters are not framed.
  KernelLines().clear();
  zt4emv_set_tlv_value(0x9F02, 6, reinterpret_cast<const unsigned char*>("\0\0\0\0\x10\0"));
  zt4emv_get_final();
  for (const std::string& t : KernelTexts()) EXPECT_EQ(t.find("Enter"), std::string::npos) << t;
  // The end of a transaction closes the file between its two lines; finalising writes no Leave.
  KernelLines().clear();
  zt4emv_end_transaction();
  EXPECT_TRUE(Logged("Leave <<<<<< current (00000000) zt4emv_end_transaction"));
  KernelLines().clear();
  zt4emv_finalize();
  EXPECT_TRUE(Logged("Enter >>>>>> previous(00000000) zt4emv_finalize"));
  EXPECT_FALSE(Logged("Leave"));
}

}  // namespace
}  // namespace emvtest
