// Cases the earlier suites left open: a host list whose last element fails, the transaction pool
// after its reset, and the whole tag dictionary against its table.
#include <cstring>

#include "EmvRandom.h"
#include "TagDict.h"
#include "kernel_fixture.h"

namespace emvtest {
namespace {

class GapsTest : public KernelTest {};

TEST_F(GapsTest, TlvListWhoseLastElementFails) {
  // 9F02 is stored; 9F03 has no value and cannot be.
  const Bytes list = Unhex("9F02060000000010009F0300");
  EXPECT_EQ(_store_put_tlv_list(int(list.size()), list.data(), 1, 0), STORE_OK);
  EXPECT_EQ(Value(_find_tag(0x9F02, 0, 0)), "000000001000");
  EXPECT_EQ(_find_tag(0x9F03, 0, 0), nullptr);
  EXPECT_EQ(emvk::_list_count(&g_kernel.hostValues), 1u);
  // Only the failing element: its own result comes back.
  const Bytes empty = Unhex("9F0300");
  EXPECT_EQ(_store_put_tlv_list(int(empty.size()), empty.data(), 1, 0), STORE_EMPTY);
}

TEST_F(GapsTest, TransactionPoolIsZeroAfterItsReset) {
  KernelContext& k = g_kernel;
  const Bytes ones(200, 0xA5);
  for (int i = 0; i < 20; ++i) ASSERT_NE(_tlv_node_new(&k.transactionPool, 0x9F02, 200, ones.data()), nullptr);
  k.reset_transaction();
  // Taken without zeroing: what the pool hands out after the reset reads as zeros.
  for (int i = 0; i < 20; ++i) {
    const uint8_t* p = static_cast<const uint8_t*>(k.transactionPool.alloc(200, 0));
    ASSERT_NE(p, nullptr);
    for (int j = 0; j < 200; ++j) ASSERT_EQ(p[j], 0) << i << "/" << j;
  }
}

struct DictRow {
  uint32_t tag;
  int format;
  int origin;
  const char* name;
};
const DictRow kDictionary[] = {
#include "tag_dictionary_fixture.inc"
};

TEST(TagDictionary, EveryEntryAsItsTableGivesIt) {
  const size_t rows = sizeof kDictionary / sizeof kDictionary[0];
  EXPECT_EQ(_tag_dict_size(), rows);
  for (const DictRow& r : kDictionary) {
    SCOPED_TRACE(r.name);
    const TagInfo* info = _tag_dict_find(r.tag);
    ASSERT_NE(info, nullptr) << std::hex << r.tag;
    EXPECT_EQ(std::string(info->name), r.name);
    EXPECT_EQ(_tag_format(r.tag), r.format);
    EXPECT_EQ(_tag_origin(r.tag), r.origin);
    char name[TAG_NAME_BUFFER];
    const int n = _tag_name(r.tag, name);
    const bool option = r.tag == 0xDFFFFA01 || r.tag == 0xDFFFFA02;
    EXPECT_EQ(n, option ? 35 : 25);
    EXPECT_EQ(std::string(name).substr(0, std::strlen(r.name)), r.name);
  }
  // Every dictionary entry is in the table.
  for (size_t i = 0; i < _tag_dict_size(); ++i) {
    const uint32_t tag = _tag_dict_at(i).tag;
    bool found = false;
    for (const DictRow& r : kDictionary) found = found || r.tag == tag;
    EXPECT_TRUE(found) << std::hex << tag;
  }
}

}  // namespace
}  // namespace emvtest

namespace emvtest {
namespace {

// Run as its own process (as CTest runs every case), the generator has never been seeded here:
// it still answers, with a word other than 0.
TEST(GapsRandom, UnseededGeneratorAnswers) {
  EXPECT_NE(_well_next(), 0u);
  EXPECT_NE(_well_next_byte(), 0);
}

}  // namespace
}  // namespace emvtest
