// The whole-transaction fuzz target, replayed over its seed corpus and a fixed set of inputs
// derived from it, so that every test run covers it even where libFuzzer is not built.
#include <map>
#include <random>
#include <string>

#include "api_fixture.h"
#include "fuzz/tlv_fuzz_replay.h"
#include "fuzz/transaction_fuzz_target.h"

namespace emvtest {
namespace {

class TransactionFuzz : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    const std::string dir = std::string(TEST_SOURCE_DIR) + "/tests/emv_kernel/fuzz/transaction_corpus";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::vector<tlvfuzz::Input> one;
        tlvfuzz::LoadCorpus(dir + "/" + e->d_name, one);
        seeds_[e->d_name] = one.at(0);
      }
      closedir(d);
    }
  }
  std::map<std::string, tlvfuzz::Input> seeds_;
};

TEST_F(TransactionFuzz, SeedsGiveTheirOutcomes) {
  const std::map<std::string, std::string> expected = {
      {"newer_online", "ONLINE APPROVED"},
      {"older_online", "ONLINE APPROVED"},
      {"issuer_declines", "ONLINE DECLINED"},
      {"issuer_unreachable", "UNABLE TO GO ONLINE, DECLINED (Z3)"},
      {"logged_older", "ONLINE APPROVED"},
      {"terminal_22", "ONLINE APPROVED"},
      {"terminal_23", "OFFLINE DECLINED"},
      {"terminal_11_format2", "ONLINE APPROVED"},
      {"pse", "ONLINE APPROVED"},
      {"first_ac_tc", "TERMINATED"},  // a TC when an ARQC was asked for: error 115
      {"changed_record", "TERMINATED"},
      {"failed_gpo", "TERMINATED"},
      {"issuer_side", "ONLINE APPROVED"},
  };
  ASSERT_EQ(seeds_.size(), expected.size());
  for (const auto& [name, outcome] : expected) {
    SCOPED_TRACE(name);
    const tlvfuzz::Input& in = seeds_.at(name);
    std::string got;
    EXPECT_EQ(txfuzz::RunOne(api, in.data(), in.size(), &got), nullptr);
    EXPECT_EQ(got, outcome);
  }
}

TEST_F(TransactionFuzz, DerivedInputsKeepTheRules) {
  std::vector<tlvfuzz::Input> all;
  for (const auto& kv : seeds_) all.push_back(kv.second);
  std::mt19937 rng(20250615);
  std::map<std::string, int> outcomes;
  for (int run = 0; run < 800; ++run) {
    tlvfuzz::Input in = tlvfuzz::Mutate(all[rng() % all.size()], rng);
    if (run % 3 == 0) {  // more exchanges tampered with than the seeds hold
      for (int k = 0; k < 12; ++k) in.push_back(uint8_t(rng()));
    }
    std::string outcome;
    const char* fault = txfuzz::RunOne(api, in.data(), in.size(), &outcome);
    ASSERT_EQ(fault, nullptr) << fault << " for " << Hex(in.data(), in.size());
    ++outcomes[outcome];
  }
  // The inputs reach every kind of end.
  EXPECT_GT(outcomes["ONLINE APPROVED"], 30);
  EXPECT_GT(outcomes["TERMINATED"], 30);
  EXPECT_GT(outcomes["OFFLINE DECLINED"] + outcomes["ONLINE DECLINED"], 10);
}

}  // namespace
}  // namespace emvtest
