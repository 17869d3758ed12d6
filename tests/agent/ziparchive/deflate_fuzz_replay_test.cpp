// Replays the compressor's fuzz entry over its seeds and over seeded mutations of them, as the
// fuzzer would start, in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "deflate_fuzz_entry.h"

namespace {

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const auto& e : std::filesystem::directory_iterator(TEST_SOURCE_DIR "/tests/agent/ziparchive/fuzz/deflate_seeds")) {
    std::ifstream in(e.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

std::string Check(const std::string& input) {
  return deflatefuzz::Run(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(DeflateFuzzReplay, SeedsInEveryMode) {
  const std::vector<std::string> seeds = Seeds();
  ASSERT_GE(seeds.size(), 4u);
  for (const std::string& seed : seeds) {
    // Every combination of read piece, output buffer and repeat count.
    for (unsigned mode = 0; mode < 64; ++mode) {
      std::string input = seed.empty() ? std::string(1, char(mode)) : seed;
      input[0] = char(mode);
      SCOPED_TRACE("seed of " + std::to_string(seed.size()) + " bytes, mode " + std::to_string(mode));
      EXPECT_EQ(Check(input), "");
    }
  }
}

TEST(DeflateFuzzReplay, SeededMutations) {
  const std::vector<std::string> seeds = Seeds();
  std::mt19937 rng(2024);
  for (int i = 0; i < 400; ++i) {
    std::string input = seeds[rng() % seeds.size()];
    const int edits = 1 + int(rng() % 8);
    for (int k = 0; k < edits; ++k) {
      const size_t at = input.empty() ? 0 : rng() % input.size();
      switch (rng() % 4) {
        case 0: if (!input.empty()) input[at] = char(rng()); break;
        case 1: input.insert(at, std::string(1 + rng() % 300, char(rng()))); break;
        case 2: input.insert(at, input.substr(rng() % (input.size() + 1), 3 + rng() % 300)); break;
        default: input.resize(at); break;
      }
    }
    SCOPED_TRACE("mutation " + std::to_string(i) + ", " + std::to_string(input.size()) + " bytes");
    EXPECT_EQ(Check(input), "");
  }
}

}  // namespace
