// The template converter's fuzz target, replayed over its seed corpus and a fixed set of inputs
// derived from it, so that every test run covers it even where libFuzzer is not built.
#include <dirent.h>

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "fuzz/template_fuzz_target.h"
#include "test_support.h"

namespace {

class TemplateFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = std::string(TEST_SOURCE_DIR) + "/tests/ticket_printer/template/fuzz/corpus";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string bytes = testsupport::ReadHostFile(dir + "/" + e->d_name);
        seeds_[e->d_name] = templatefuzz::Input(bytes.begin(), bytes.end());
      }
      closedir(d);
    }
  }
  testsupport::TempDeviceRoot root_;
  testsupport::ScopedSetting quiet_{"JQTRACE_DIR", "none"};
  std::map<std::string, templatefuzz::Input> seeds_;
};

TEST_F(TemplateFuzz, SeedsGiveTheirAnswers) {
  const std::map<std::string, int> expected = {
      {"testprint2", TRUE},  {"layout_r9", TRUE},       {"layout_r_blank", TRUE}, {"layout_s4", TRUE},
      {"layout_sa", TRUE},   {"layout_sd_blank", TRUE}, {"layout_e", TRUE},       {"layout_t", TRUE},
      {"passthrough", TRUE}, {"reset", FALSE},          {"short", FALSE},         {"long_field", TRUE},
  };
  ASSERT_EQ(seeds_.size(), expected.size());
  for (const auto& [name, answer] : expected) {
    SCOPED_TRACE(name);
    const templatefuzz::Input& in = seeds_.at(name);
    int got = -1;
    EXPECT_EQ(templatefuzz::RunOne(in.data(), in.size(), &got), nullptr);
    EXPECT_EQ(got, answer);
  }
}

// The oracle's rules themselves catch what they are for.
TEST(TemplateFuzzOracle, TokensSkipEmptyFieldsAndEndAtZero) {
  const std::string text("^P||0|1|\0|x", 11);
  const auto tokens = templatefuzz::Tokens(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(tokens, (std::vector<std::string>{"^P", "0", "1"}));
}

TEST_F(TemplateFuzz, DerivedInputsKeepTheRules) {
  std::vector<templatefuzz::Input> all;
  for (const auto& kv : seeds_) all.push_back(kv.second);
  ASSERT_FALSE(all.empty());
  std::mt19937 rng(20240521);
  size_t accepted = 0, refused = 0;
  for (int run = 0; run < 4000; ++run) {
    const templatefuzz::Input in = templatefuzz::Mutate(all[rng() % all.size()], rng);
    int answer = -1;
    const char* fault = templatefuzz::RunOne(in.data(), in.size(), &answer);
    ASSERT_EQ(fault, nullptr) << fault << " for " << std::string(in.begin(), in.end());
    (answer ? accepted : refused)++;
  }
  EXPECT_GT(accepted, 400u);
  EXPECT_GT(refused, 400u);
}

}  // namespace
