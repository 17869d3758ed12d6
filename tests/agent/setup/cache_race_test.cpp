// The update-sources cache of the setup items is one for every accessor: the accessors of two
// links (two socket threads) read the repository items at once. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <thread>

#include "setup_test_util.h"

using namespace setuptest;

namespace {

class SetupCache : public SetupFixture {};

TEST_F(SetupCache, AccessorsOfTwoLinksShareTheRepositoryCache) {
  OpenInfo first, second;
  // No list on this machine: every reading of 72 empties the cache and finds nothing to fill it.
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) EXPECT_STREQ(first.info.Get_SetupValue(72), "0");
  });
  for (int i = 0; i < 100; ++i) {
    EXPECT_STREQ(second.info.Get_SetupValue(73), "");
    EXPECT_STREQ(second.info.Get_SetupValue(74), "");
  }
  other.join();
}

}  // namespace
