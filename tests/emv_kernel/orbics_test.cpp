// ORBICS cards: the stricter FCI and record rules once option DFFFFA02 is on.
#include "steps_fixture.h"

namespace emvtest {
namespace {

const char kOrbicsAid[] = "A0000006021010";
const char kCdol1[] = "9F02069F03069F1A0295055F2A029A039C019F3704";

class OrbicsTest : public StepsTest {
 protected:
  void SetUp() override {
    StepsTest::SetUp();
    const uint8_t on = 1;
    ASSERT_EQ(_store_put_value(0xDFFFFA02, 1, &on, 0, 1), STORE_OK);
    Terminal(0xDFFFFF11, "00");
    AddSupported(kOrbicsAid);
  }
};

TEST_F(OrbicsTest, FciLengthsAreEnforcedWhileSelecting) {
  struct Row {
    const char* name;
    Bytes more;
    int result;
    uint32_t error;
  } rows[] = {
      {"valid", Tlv("5F2D", Text("koen")), 0, 0},
      {"language of 2 bytes", Tlv("5F2D", Text("ko")), 1, 49},
      {"code table index of 2 bytes", Tlv("9F11", "0101"), 1, 49},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    CardApp(kOrbicsAid, "ORB", 1, r.more);
    EXPECT_EQ(_step_build_candidates(nullptr), r.result);
    EXPECT_EQ(Error(), r.error);
    TearDown();
  }
  SetUp();
  CardApp(kOrbicsAid, "ORB").selectStatus = 0x6283;
  EXPECT_EQ(_step_build_candidates(nullptr), 1);
  EXPECT_EQ(Error(), 18u);
  // Every supported AID is an ORBICS one and the card does not have it: error 153.
  SetUp();
  EXPECT_EQ(_step_build_candidates(nullptr), 1);
  EXPECT_EQ(Error(), 153u);
}

TEST_F(OrbicsTest, RecordsOfAnOrbicsTransaction) {
  struct Row {
    const char* name;
    const char* country;  // 9F1A
    Bytes record;
    int result;
    uint32_t error;
  } rows[] = {
      {"valid", "0410", Tlv("70", Cat({Tlv("8C", kCdol1), Tlv("5F28", "0410")})), 0, 0},
      {"other CDOL1", "0410", Tlv("70", Tlv("8C", "9F0206")), 1, 73},
      {"no country code", "0000", Tlv("70", Tlv("8C", kCdol1)), 1, 73},
      {"issuer country of 3 bytes", "0410", Tlv("70", Tlv("5F28", "000410")), 1, 49},
      {"9F2E of 2 bytes", "0410", Tlv("70", Tlv("9F2E", "0001")), 1, 49},
      {"CVM list of odd length", "0410", Tlv("70", Tlv("8E", "000000000000000042")), 1, 49},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    CardApplication& app = CardApp(kOrbicsAid, "ORB");
    app.gpo = Unhex("80065C0008010100");
    app.records[{1, 1}] = r.record;
    ASSERT_EQ(_step_build_candidates(nullptr), 0);
    ASSERT_EQ(_step_finalise_candidates(nullptr, nullptr), 0);
    ASSERT_EQ(_sel_select_by_index(1, 1), 0);
    EXPECT_EQ(g_kernel.mode, KERNEL_MODE_ORBICS);
    Host(0x9F1A, r.country);
    ASSERT_EQ(_step_initiate_application(), 0);
    // Valid records still lack the mandatory data of an EMV card: 72 rather than an ORBICS error.
    EXPECT_EQ(_step_read_application(), 1);
    EXPECT_EQ(Error(), r.result ? r.error : 72u);
    TearDown();
  }
}

}  // namespace
}  // namespace emvtest
