// The frame reader's fuzz entry, replayed over its seed corpus and a fixed set of inputs derived
// from it, so that every test run covers it even where libFuzzer is not built.
#include <dirent.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/frame_fuzz_entry.h"
#include "test_support.h"

namespace {

using Input = std::string;

std::map<std::string, Input> Seeds() {
  std::map<std::string, Input> seeds;
  const std::string dir = TEST_SOURCE_DIR "/tests/agent/hostlink/fuzz/corpus";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') seeds[e->d_name] = testsupport::ReadHostFile(dir + "/" + e->d_name);
    closedir(d);
  }
  return seeds;
}

framefuzz::Report Replay(const Input& in) {
  return framefuzz::Run(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

class FrameFuzz : public testsupport::DeviceRootFixture {};

TEST_F(FrameFuzz, SeedsGiveTheirAnswers) {
  struct Case {
    const char* seed;
    std::vector<int> results;   // 1 a frame, 2 nothing yet, 0 the link ends
    std::vector<int> bufSizes;  // of the frames read
  } cases[] = {
      {"decimal", {1, 2}, {99999}},
      {"decimal_closed", {1, 0}, {99999}},
      {"two_frames", {1, 1, 2}, {99999, 99999}},
      {"h_form", {1, 2}, {99999}},
      {"leading_blank", {1, 2}, {99999}},
      {"plus_sign", {1, 2}, {99999}},
      {"zero_length", {0}, {}},
      {"negative", {0}, {}},
      {"h_top_bit", {0}, {}},
      {"h_large_short", {0}, {}},
      {"closes_mid_body", {0}, {}},
      {"closes_in_prefix", {0}, {}},
      {"split_prefix", {1, 2}, {99999}},
      {"records_of_3", {1, 1, 2}, {99999, 99999}},
      {"records_of_64", {1, 2}, {99999}},
      {"job_data_m", {1, 2}, {99999}},
      {"job_data_e", {1, 2}, {99999}},
      {"silent", {2}, {}},
      {"closed_empty", {0}, {}},
  };
  const auto seeds = Seeds();
  ASSERT_EQ(seeds.size(), sizeof cases / sizeof cases[0]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const framefuzz::Report r = Replay(seeds.at(c.seed));
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(r.results, c.results);
    EXPECT_EQ(r.bufSizes, c.bufSizes);
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seeds.at(c.seed).data()),
                                     seeds.at(c.seed).size()),
              0);
  }
  // A frame that needs more than the smallest buffer: 'H' 0x000186A0 announces 100,000 bytes
  // (options: the host closes after it, written in one go).
  const Input big = std::string("\x0fH\x00\x01\x86\xa0", 6) + std::string(100000, 'B');
  const framefuzz::Report r = Replay(big);
  EXPECT_EQ(r.fault, "");
  EXPECT_EQ(r.results, (std::vector<int>{1, 0}));
  EXPECT_EQ(r.bufSizes, std::vector<int>{100006});
}

TEST_F(FrameFuzz, DerivedInputsKeepTheRules) {
  std::vector<Input> all;
  for (const auto& kv : Seeds()) all.push_back(kv.second);
  ASSERT_FALSE(all.empty());
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  static const char interesting[] = {'0', '9', ' ', '-', '+', 'H', '\0', '\x7f', '\x80', '\xff', '\t'};
  size_t frames = 0;
  for (int run = 0; run < 600; ++run) {
    Input m = all[pick(all.size())];
    for (int step = 1 + int(pick(3)); step > 0 && m.size() > 1; --step) {
      const size_t at = 1 + pick(m.size() - 1);
      switch (pick(5)) {
        case 0: m[at] = char(m[at] ^ (1 << pick(8))); break;
        case 1: m[at] = interesting[pick(sizeof interesting)]; break;
        case 2: m.erase(at, 1 + pick(8)); break;
        case 3: m.insert(at, all[pick(all.size())].substr(1, 1 + pick(70))); break;
        default: m[0] = char(rng()); break;  // another close and record size
      }
    }
    const framefuzz::Report r = Replay(m);
    ASSERT_EQ(r.fault, "") << "input " << run;
    frames += r.lengths.size();
  }
  EXPECT_GT(frames, 100u);
}

}  // namespace
