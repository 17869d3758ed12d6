// libkestrin.so as a host sees it: the names it exports, the records' layout seen from C, whole
// transactions through the loaded library, its enciphered log decrypted by openssl, and the host
// program kestrin_host with the demo scene.
#include <dirent.h>
#include <dlfcn.h>

#include <set>
#include <sstream>

#include "api_fixture.h"
#include "emv_test_util.h"

namespace emvtest {
namespace {

const std::string kBin = TEST_BIN_DIR;
const std::string kSource = TEST_SOURCE_DIR;

// The names of the interface: 34 newer, 30 older and 3 older aliases, 4 stubs.
const char* const kExports[] = {
    "zt4emv_initialize", "zt4emv_set_callback", "zt4emv_set_debug_flag", "zt4emv_set_debug_path",
    "zt4emv_set_config", "zt4emv_clear_tran_controls", "zt4emv_add_tran_control", "zt4emv_clear_options",
    "zt4emv_add_option", "zt4emv_add_options", "zt4emv_begin_transaction", "zt4emv_set_tlv", "zt4emv_set_tlv_value",
    "zt4emv_set_tlv_list", "zt4emv_build_candidate", "zt4emv_setup_candidate", "zt4emv_select_application_by_index",
    "zt4emv_select_application_by_aid", "zt4emv_initiate_application", "zt4emv_read_application",
    "zt4emv_offline_data_authentication", "zt4emv_processing_restrictions", "zt4emv_cardholder_verification",
    "zt4emv_terminal_risk_management", "zt4emv_terminal_action_analysis", "zt4emv_card_action_analysis",
    "zt4emv_completion", "zt4emv_get_final", "zt4emv_get_error", "zt4emv_get_tlv", "zt4emv_get_tlv_value",
    "zt4emv_get_info", "zt4emv_end_transaction", "zt4emv_finalize",
    "emvkrnl_RegistIFMCommFunc", "emvkrnl_Sel_SetOnlyOneAID", "emvkrnl_Sel_ASI", "emvkrnl_Sel_ApplicationSelection",
    "emvkrnl_Sel_MakeDisplayAppList", "emvkrnl_Sel_RemoveCandidateList", "emvkrnl_Sel_FinalAppSelection",
    "emvkrnl_Trans_Initial", "emvkrnl_Trans_InitApplication", "emvkrnl_Trans_ReadAppData",
    "emvkrnl_Trans_OfflineDataAuth", "emvkrnl_Trans_ProcessRestrict", "emvkrnl_V7_Trans_ProcessRestrict",
    "emvkrnl_Trans_CardholderVerify", "emvkrnl_Trans_TerminalRiskMgmt", "emvkrnl_Trans_TerminalActionAnalysis",
    "emvkrnl_V7_Trans_TerminalActionAnalysis", "emvkrnl_Trans_CardActionAnalysis", "emvkrnl_Trans_OnlineProcess",
    "emvkrnl_Trans_Completion", "emvkrnl_Tlv_GetVal", "emvkrnl_Tlv_StoreVal", "emvkrnl_Tlv_StoreValFromRecord",
    "emvkrnl_V7_Tlv_StoreValue", "emvkrnl_V7_Tlv_StoreTlv", "emvkrnl_V7_Tlv_StoreTlvList",
    "emvkrnl_V7_tran_control_add", "emvkrnl_Util_SetKernelLogPath", "emvkrnl_Util_SetKernelLogType",
    "emvkrnl_Util_SetDebugFlag",
    "emvkrnl_V7_Tlv_GetTlv", "emvkrnl_V7_Tlv_GetValue", "emvkrnl_V7_tran_control_clear",
    "ORBICS_Chk_AFL", "ORBICS_Chk_CDOL1Type", "ORBICS_Chk_IAD", "ORBICS_Chk_TagData",
};

TEST(KestrinLibrary, ExportsExactlyTheInterface) {
  int rc = 0;
  const std::string out = emvtest::Run("nm -D --defined-only '" + kBin + "/libkestrin.so'", &rc);
  ASSERT_EQ(rc, 0) << out;
  std::map<std::string, std::string> addresses;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address, kind, name;
    words >> address >> kind >> name;
    if (name.empty()) name = kind, kind = address, address = "";
    addresses[name] = address;
  }
  std::set<std::string> got, want(std::begin(kExports), std::end(kExports));
  for (const auto& kv : addresses) got.insert(kv.first);
  EXPECT_EQ(want.size(), 71u);
  EXPECT_EQ(got, want);
  // Three entry points carry two names each.
  EXPECT_EQ(addresses["emvkrnl_V7_Tlv_GetTlv"], addresses["zt4emv_get_tlv"]);
  EXPECT_EQ(addresses["emvkrnl_V7_Tlv_GetValue"], addresses["zt4emv_get_tlv_value"]);
  EXPECT_EQ(addresses["emvkrnl_V7_tran_control_clear"], addresses["zt4emv_clear_tran_controls"]);
  std::set<std::string> entryPoints;
  for (const auto& kv : addresses) entryPoints.insert(kv.second);
  EXPECT_EQ(entryPoints.size(), 68u);
}

// Sizes and offsets from a C program compiled apart, against the interface's record layouts.
TEST(KestrinLibrary, RecordLayoutSeenFromC) {
  TempRoot root;
  const std::string exe = root.Host("layout_probe");
  int rc = 0;
  const std::string build = emvtest::Run("cc -std=c99 -Wall -Wextra -pedantic -Werror -I'" + kSource + "/emv_kernel' '" + kSource +
                                    "/tests/emv_kernel/layout_probe.c' -o '" + exe + "' 2>&1",
                                &rc);
  ASSERT_EQ(rc, 0) << build;
  const std::string out = emvtest::Run("'" + exe + "'", &rc);
  ASSERT_EQ(rc, 0);
  std::map<std::string, size_t> seen;
  std::istringstream lines(out);
  std::string what, name;
  size_t value;
  while (lines >> what >> name >> value) seen[name] = value;
  const std::map<std::string, size_t> expected = {
      {"ZT4EMV_CALLBACK_t", 2 * sizeof(void*)},   {"ZT4EMV_CALLBACK_t.log", sizeof(void*)},
      {"ZT4EMV_INFO_t", 115},                     {"ZT4EMV_INFO_t.kernelChecksum", 33},
      {"ZT4EMV_INFO_t.configChecksum", 74},       {"ZT4EMV_CANDIDATE_t", 53},
      {"ZT4EMV_CANDIDATE_t.codeTableIndex", 1},   {"ZT4EMV_CANDIDATE_t.dfNameLength", 2},
      {"ZT4EMV_CANDIDATE_t.dfName", 3},           {"ZT4EMV_CANDIDATE_t.label", 19},
      {"ZT4EMV_CANDIDATE_t.preferredName", 36},   {"EmvkrnlAidRow", 24},
      {"EmvkrnlAidRow.aid", 4},                   {"EmvkrnlAidList", 4},
      {"EmvkrnlAidList.rows", 4},                 {"EmvkrnlDisplayRow", 184},
      {"EmvkrnlDisplayRow.label", 1},             {"EmvkrnlDisplayRow.dfNameLength", 33},
      {"EmvkrnlDisplayRow.dfName", 34},           {"EmvkrnlDisplayRow.priority", 50},
      {"EmvkrnlDisplayRow.preferredNameLength", 88}, {"EmvkrnlDisplayRow.preferredName", 89},
      {"EmvkrnlDisplayRow.codeTableIndex", 121},  {"EmvkrnlDisplayRow.countryCodeLength", 122},
      {"EmvkrnlDisplayRow.countryCode", 123},     {"EmvkrnlDisplayRow.iin", 125},
      {"EmvkrnlDisplayList", 8},                  {"EmvkrnlDisplayList.count", 4},
      {"EmvkrnlDisplayList.rows", 8},
  };
  EXPECT_EQ(seen, expected);
}

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>();
    setenv("KESTRIN_LOG_KEY_TEXT", kKeyText, 1);
    handle_ = dlopen((kBin + "/libkestrin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    std::string missing;
    ASSERT_TRUE(kestrinhost::ResolveKestrin(handle_, &api_, &missing)) << missing;
  }
  void TearDown() override {
    if (handle_) dlclose(handle_);
    unsetenv("KESTRIN_LOG_KEY_TEXT");
    root_.reset();
  }
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  static constexpr const char* kKeyText = "Test-Log-Key-016";
  std::unique_ptr<TempRoot> root_;
  void* handle_ = nullptr;
  kestrinhost::KestrinApi api_;
};

TEST_F(LoadedLibrary, TransactionsThroughTheLoadedLibrary) {
  for (auto g : {kestrinhost::Generation::Newer, kestrinhost::Generation::Older}) {
    LoadedProfile p("online.card");
    kestrinhost::Options o;
    o.generation = g;
    const kestrinhost::Result r = kestrinhost::RunTransaction(api_, p.card, p.profile, o);
    EXPECT_EQ(r.outcome, "ONLINE APPROVED") << r.failedStep;
    EXPECT_EQ(Hex(r.elements.at(0xDFFFFF51)), "2000000001" "2000000002");
  }
  // The kernel in the library is its own: the test program's kernel saw nothing of it.
  EXPECT_EQ(g_kernel.hostValues.count, 0u);
}

// The text of an enciphered log file, every record decrypted by openssl with the key derived
// from the setting's text; in one DES-CBC pass over all records, each record's first block then
// taken with its own vector instead of the previous record's last block.
void DecipherLog(TempRoot& root, const std::string& data, const char* keyText, std::string* text, size_t* count) {
  struct Record {
    size_t p;
    Bytes cipher;
  };
  std::vector<Record> records;
  Bytes all;
  for (size_t pos = 0; pos < data.size();) {
    ASSERT_EQ(data[pos], 'E') << pos;
    ASSERT_LE(pos + 2, data.size());
    Record r;
    r.p = uint8_t(data[pos + 1]);
    ASSERT_EQ(r.p % 8, 0u);
    ASSERT_LE(pos + 2 + r.p, data.size());
    r.cipher.assign(data.begin() + long(pos) + 2, data.begin() + long(pos + 2 + r.p));
    all.insert(all.end(), r.cipher.begin(), r.cipher.end());
    records.push_back(r);
    pos += 2 + r.p;
  }
  ASSERT_FALSE(records.empty());
  const std::string keyFile = root.Scratch("key.txt", keyText, std::strlen(keyText));
  const std::string keyHex = OpensslSha256Hex(keyFile).substr(0, 16);
  const std::string firstIv = Hex(Bytes(8, uint8_t(records[0].p)));
  const Bytes plainAll = OpensslDesCbcDecrypt(root.path(), all, keyHex, firstIv);
  ASSERT_EQ(plainAll.size(), all.size());
  size_t offset = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    Bytes plain(plainAll.begin() + long(offset), plainAll.begin() + long(offset + records[i].p));
    if (i > 0) {
      const uint8_t* chained = all.data() + offset - 8;  // what openssl chained with
      for (int b = 0; b < 8; ++b) plain[size_t(b)] ^= uint8_t(chained[b] ^ uint8_t(records[i].p));
    }
    ASSERT_EQ(plain[0], 0x50) << "record " << i;
    const size_t n = plain[1];
    ASSERT_EQ(records[i].p, (n + 9) & ~size_t(7)) << "record " << i;
    for (size_t z = 2 + n; z < plain.size(); ++z) ASSERT_EQ(plain[z], 0) << "record " << i;
    text->append(plain.begin() + 2, plain.begin() + 2 + long(n));
    offset += records[i].p;
  }
  *count = records.size();
}

TEST_F(LoadedLibrary, EncipheredLogDecryptedByOpenssl) {
  const std::string dir = root_->MakeDir("ENC");
  LoadedProfile p("online.card");
  kestrinhost::Options o;
  o.generation = kestrinhost::Generation::Older;
  o.debugPreset = 3;
  o.logFolder = "\\ENC\\";
  ASSERT_EQ(kestrinhost::RunTransaction(api_, p.card, p.profile, o).outcome, "ONLINE APPROVED");
  const std::vector<std::string> files = Files(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].substr(files[0].size() - 4), ".enc");
  std::string text;
  size_t records = 0;
  const std::string data = testsupport::ReadHostFile(dir + "/" + files[0]);
  ASSERT_NO_FATAL_FAILURE(DecipherLog(*root_, data, kKeyText, &text, &records));
  ASSERT_GT(records, 100u);
  EXPECT_NE(text.find("EMV Kernel Name   : EMV Contact Level 2 Kernel"), std::string::npos);
  EXPECT_NE(text.find("Enter >>>>>> previous(00000000) emvkrnl_Trans_Completion"), std::string::npos);
  EXPECT_NE(text.find("FINAL : ONLINE APPROVED"), std::string::npos);
  // Without the masking bit the enciphered file keeps card data as it is.
  EXPECT_NE(text.find("n.9990001234567890"), std::string::npos);
}

std::vector<std::string> g_hostLines;
void HostSink(const char* text, int length) { g_hostLines.emplace_back(text, size_t(length)); }

// Hex digits of the card's PAN, track 2 and cardholder name wherever they stand in a log text: as
// value texts, or in hex dumps whose lines break the bytes apart ("    %08X  " and 16 bytes).
std::vector<std::string> ClearCardData(const std::string& text) {
  std::string dumped;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 17 + 14 || line.compare(17, 4, "    ") != 0 || line[29] != ' ' || line[30] != ' ') continue;
    if (line.compare(21, 8, "00000000") == 0) dumped += '|';  // a dump's lines join, two dumps do not
    for (size_t i = 31; i + 1 < line.size() && i < 31 + 48; i += 3) dumped += line.substr(i, 2);
  }
  const struct {
    const char* what;
    std::string hex;
  } secrets[] = {
      {"PAN", "9990001234567890"},
      {"track 2", "9990001234567890D3012201000000000F"},
      {"cardholder name", Hex(Bytes{'T', 'E', 'S', 'T', '/', 'C', 'A', 'R', 'D', 'H', 'O', 'L', 'D', 'E', 'R'})},
  };
  std::vector<std::string> found;
  for (const auto& s : secrets) {
    if (text.find(s.hex) != std::string::npos || dumped.find(s.hex) != std::string::npos)
      found.push_back(s.what);
  }
  if (text.find("TEST/CARDHOLDER") != std::string::npos) found.push_back("cardholder name as text");
  return found;
}

// The masking bit masks card data in every output: the enciphered file then holds exactly the
// lines the host's sink got. Without it the enciphered file keeps card data whole.
TEST_F(LoadedLibrary, MaskingBitMasksTheEncipheredLogToo) {
  const std::vector<std::string> all = {"PAN", "track 2", "cardholder name", "cardholder name as text"};
  const struct {
    const char* what;
    kestrinhost::Generation generation;
    uint32_t debugFlag;  // newer generation, after the older preset 3 switched enciphering on
    int preset;          // older generation
    std::vector<std::string> clear;
  } rows[] = {
      {"every bit", kestrinhost::Generation::Newer, 0xFFFFFFFF, 0, {}},
      {"preset 4", kestrinhost::Generation::Older, 0, 4, {}},
      {"every bit but masking", kestrinhost::Generation::Newer, 0xFFFDFFFF, 0, all},
  };
  int folder = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "ENC" + std::to_string(++folder);
    const std::string dir = root_->MakeDir(name);
    LoadedProfile p("online.card");
    kestrinhost::Options o;
    o.generation = r.generation;
    o.debugFlag = r.debugFlag;
    o.debugPreset = r.preset;
    o.logFolder = "\\" + name + "\\";
    o.logSink = HostSink;
    api_.emvkrnl_Util_SetDebugFlag(3);
    g_hostLines.clear();
    ASSERT_EQ(kestrinhost::RunTransaction(api_, p.card, p.profile, o).outcome, "ONLINE APPROVED");
    const std::vector<std::string> files = Files(dir);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files[0].substr(files[0].size() - 4), ".enc");
    std::string text;
    size_t records = 0;
    const std::string data = testsupport::ReadHostFile(dir + "/" + files[0]);
    ASSERT_NO_FATAL_FAILURE(DecipherLog(*root_, data, kKeyText, &text, &records));
    EXPECT_EQ(ClearCardData(text), r.clear) << text;
    std::string sink;
    for (const auto& l : g_hostLines) sink += l;
    EXPECT_TRUE(ClearCardData(sink).empty());
    // The PAN's value text stands in the file either way, masked or whole.
    EXPECT_NE(text.find(r.clear.empty() ? "n.9990********7890" : "n.9990001234567890"), std::string::npos);
    if (r.clear.empty()) EXPECT_NE(sink.find(text), std::string::npos) << "the file's lines are not the sink's";
  }
}

TEST(KestrinHost, ProfilesMaskedOutputAndLog) {
  TempRoot root;
  // Each profile through one generation (the kernel's own tests compare the two in-process).
  struct Row {
    const char* profile;
    const char* api;
    const char* outcome;
  } rows[] = {
      {"approved.card", "new", "outcome: OFFLINE APPROVED"},
      {"declined.card", "old", "outcome: OFFLINE DECLINED"},
      {"online.card", "old", "outcome: ONLINE APPROVED"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.profile) + " " + r.api);
    int rc = -1;
    const std::string out = emvtest::Run("'" + kBin + "/kestrin_host' --card '" + ProfilePath(r.profile) + "' --api " +
                                             r.api + " 2>&1",
                                         &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(r.outcome), std::string::npos) << out;
    // Card data masked as the log masks it.
    EXPECT_NE(out.find("9990********7890"), std::string::npos) << out;
    EXPECT_EQ(out.find("9990001234567890"), std::string::npos) << out;
    EXPECT_EQ(out.find("301231"), std::string::npos) << "expiry date shown";
  }
  // The plain log file of a run: card data masked there too.
  const std::string logs = root.MakeDir("logs");
  int rc = -1;
  const std::string out = emvtest::Run("'" + kBin + "/kestrin_host' --card '" + ProfilePath("online.card") + "' --log-dir '" +
                                  logs + "' 2>&1",
                              &rc);
  ASSERT_EQ(rc, 0) << out;
  std::string all;
  if (DIR* d = opendir(logs.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') all += testsupport::ReadHostFile(logs + "/" + e->d_name);
    closedir(d);
  }
  EXPECT_NE(all.find("FINAL : ONLINE APPROVED"), std::string::npos);
  EXPECT_NE(all.find("9990********7890"), std::string::npos);
  EXPECT_EQ(all.find("9990001234567890"), std::string::npos);
  // A profile that cannot be read, and a card the transaction cannot finish with.
  EXPECT_NE(emvtest::Run("'" + kBin + "/kestrin_host' --card /nonexistent 2>&1", &rc).find("cannot read"), std::string::npos);
  EXPECT_EQ(rc, 2);
  // No answer to GET PROCESSING OPTIONS: back to selection, and no other application.
  const std::string profile = "app A0000009991010\nlabel X\naid A0000009991010\n";
  const std::string broken = root.Scratch("broken.card", profile.data(), profile.size());
  const std::string terminated = emvtest::Run("'" + kBin + "/kestrin_host' --card '" + broken + "' 2>&1", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(terminated.find("outcome: TERMINATED at zt4emv_setup_candidate"), std::string::npos) << terminated;
}

TEST(KestrinHost, DemoScene) {
  int rc = -1;
  const std::string out = emvtest::Run("bash '" + kSource + "/tools/demo/emv.sh' '" + kBin + "/..' 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  for (const char* outcome : {"OFFLINE APPROVED", "OFFLINE DECLINED", "ONLINE APPROVED"})
    EXPECT_NE(out.find(std::string("outcome: ") + outcome), std::string::npos) << out;
}

}  // namespace
}  // namespace emvtest
