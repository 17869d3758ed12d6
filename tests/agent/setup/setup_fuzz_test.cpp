// The setup-file loader's fuzz entry, replayed over its seed corpus and a fixed set of inputs
// derived from it, so that every test run covers it even where libFuzzer is not built.
#include <dirent.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/setup_fuzz_entry.h"
#include "setup_test_util.h"

namespace {

std::map<std::string, std::string> Seeds() {
  std::map<std::string, std::string> seeds;
  const std::string dir = TEST_SOURCE_DIR "/tests/agent/setup/fuzz/corpus";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') seeds[e->d_name] = testsupport::ReadHostFile(dir + "/" + e->d_name);
    closedir(d);
  }
  return seeds;
}

setupfuzz::Report Replay(const std::string& in) {
  return setupfuzz::Run(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

class SetupFuzz : public setuptest::SetupFixture {
 protected:
  void TearDown() override {
    setupfuzz::Release();
    SetupFixture::TearDown();
  }
};

TEST_F(SetupFuzz, SeedsGiveTheirAnswersAndInputsDerivedFromThemKeepTheRules) {
  struct Case {
    const char* seed;
    int result;
    bool changes;  // NVRAM bytes change
  } cases[] = {
      {"scalars", 1, true},    {"arrays", 0, true},       {"mixed", 0, true},
      {"texts", 0, true},      {"truncated", 0, false},   {"not_object", 0, false},
  };
  const auto seeds = Seeds();
  ASSERT_EQ(seeds.size(), sizeof cases / sizeof cases[0]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    FillAreas(0);
    const setupfuzz::Report r = Replay(seeds.at(c.seed));
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.changed > 0, c.changes) << r.changed;
  }

  std::vector<std::string> all;
  for (const auto& kv : seeds) all.push_back(kv.second);
  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  static const char* const pieces[] = {"\"value\": [\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\"]",
                                       "\"value\": \"65536\"", "\"trans_adv_flag\": {\"value\": [\"1\",\"1\",\"1\",\"1\",\"1\",\"1\",\"1\"]}",
                                       "\"terminal_id\": {\"value\": \"X\"}", "\"value\": null", "{", "}", "[", "]",
                                       ",", "\"", "\\u0000", "\xff", "\"value\": \"\xc3\xa9\"", "99999999999999999999"};
  int loaded = 0;
  for (int run = 0; run < 300; ++run) {
    std::string m = all[pick(all.size())];
    for (int step = 1 + int(pick(3)); step > 0 && !m.empty(); --step) {
      const size_t at = pick(m.size());
      switch (pick(4)) {
        case 0: m[at] = char(m[at] ^ (1 << pick(8))); break;
        case 1: m.erase(at, 1 + pick(8)); break;
        case 2: m.insert(at, pieces[pick(sizeof pieces / sizeof pieces[0])]); break;
        default: m.insert(at, all[pick(all.size())].substr(0, pick(80))); break;
      }
    }
    FillAreas(0);
    const setupfuzz::Report r = Replay(m);
    ASSERT_EQ(r.fault, "") << "input " << run << ": " << m;
    if (r.changed) ++loaded;
  }
  EXPECT_GT(loaded, 20);
}

}  // namespace
