// The configuration loader's fuzz target, replayed over its seed corpus and a fixed set of inputs
// derived from it, so that every test run covers it even where libFuzzer is not built.
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "fuzz/config_fuzz_target.h"
#include "fuzz/tlv_fuzz_replay.h"
#include "kernel_fixture.h"

namespace {

using emvtest::KernelTest;

class ConfigFuzz : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    const std::string dir = std::string(TEST_SOURCE_DIR) + "/tests/emv_kernel/fuzz/config_corpus";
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

// The oracle's CRC is CRC-16/XMODEM: its catalogue check value over "123456789".
TEST(ConfigFuzzOracle, Crc16IsXmodem) {
  const std::string check = "123456789";
  EXPECT_EQ(configfuzz::Crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);
}

TEST_F(ConfigFuzz, SeedsGiveTheirAnswers) {
  const std::map<std::string, int> expected = {
      {"terminal", 0},       {"full", 0},       {"applications", 0}, {"empty_elements", 0},
      {"long_name", 0},      {"long_value", 0}, {"nested_app", 0},   {"bad_crc", 2},
      {"bad_length", 2},     {"unparsable", 3}, {"fix_me", 0},       {"tiny", 2},
  };
  ASSERT_EQ(seeds_.size(), expected.size());
  for (const auto& [name, answer] : expected) {
    SCOPED_TRACE(name);
    const tlvfuzz::Input& in = seeds_.at(name);
    int rc = -1;
    EXPECT_EQ(configfuzz::RunOne(in.data(), in.size(), &rc), nullptr);
    EXPECT_EQ(rc, answer);
  }
  // The full seed loads two supported applications, the second AID cut to 16 bytes.
  const tlvfuzz::Input& full = seeds_.at("full");
  ASSERT_EQ(configfuzz::RunOne(full.data(), full.size()), nullptr);
  EXPECT_EQ(g_kernel.supported.count, 2u);
  const auto* second = static_cast<const ZT4EMV_SUPPORT_APP_t*>(g_kernel.supported.head->pNext);
  EXPECT_EQ(second->aidLength, 16);
}

TEST_F(ConfigFuzz, DerivedInputsKeepTheRules) {
  std::vector<tlvfuzz::Input> all;
  for (const auto& kv : seeds_) all.push_back(kv.second);
  std::mt19937 rng(20240611);
  size_t parsed = 0;
  for (int run = 0; run < 4000; ++run) {
    tlvfuzz::Input in = tlvfuzz::Mutate(all[rng() % all.size()], rng);
    if (in.empty()) continue;
    if (run % 2) in[0] |= 1;  // half of them past the CRC, into the parser and the loader
    int rc = -1;
    const char* fault = configfuzz::RunOne(in.data(), in.size(), &rc);
    ASSERT_EQ(fault, nullptr) << fault << " for " << emvtest::Hex(in.data(), in.size());
    if (rc == 0) ++parsed;
  }
  EXPECT_GT(parsed, 200u);
}

}  // namespace
