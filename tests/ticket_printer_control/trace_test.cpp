// The control's trace helpers and error-code recorder, through the utility library's lines.
#include "TraceHelper.h"
#include "control_test_util.h"

namespace {

class TraceHelpers : public ctltest::ControlFixture {};

TEST_F(TraceHelpers, CategoriesLevelsAndBounds) {
  TraceInformation(2, "CTest::Info", "value %d of %s", 5, "five");
  TraceEvent("CTest::Event", "wide %S", L"text");
  TraceMethod("CTest::Method", "Invoked");
  TraceProperty("CTest::Property", "X = %d", 1);
  TraceError(321, "CTest::Error", "failed {%d}", -14);
  RecordErrorCode("87", "%04d:[%d]", 42, -14);
  // Texts are handed on as data: a directive in an argument stays as it is.
  TraceEvent("CTest::Data", "%s", "100%n%s");
  // Longer than 4096 bytes: cut to 4095 and a terminator; an error keeps no more either.
  const std::string big(6000, 'x');
  TraceMethod("CTest::Big", "%s", big.c_str());
  TraceError(7, "CTest::BigError", "%s", big.c_str());

  const auto lines = Traces();
  auto find = [&](const std::string& needle) -> std::string {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return std::string();
  };
  EXPECT_NE(find("[2] [SPR:ACTIVEX] [INFORMATION] CTest::Info: value 5 of five"), "");
  EXPECT_NE(find("[0] [SPR:ACTIVEX] [EVENT] CTest::Event: wide text"), "");
  EXPECT_NE(find("[0] [SPR:ACTIVEX] [METHOD] CTest::Method: Invoked"), "");
  EXPECT_NE(find("[0] [SPR:ACTIVEX] [PROPERTY] CTest::Property: X = 1"), "");
  EXPECT_NE(find("[0] [SPR:ACTIVEX] [ERROR] CTest::Error: failed {-14} ==> Line = 321"), "");
  EXPECT_NE(find("CTest::Data: 100%n%s"), "");
  const std::string bigLine = find("CTest::Big: ");
  EXPECT_EQ(bigLine.substr(bigLine.find("CTest::Big: ") + 12), std::string(4095, 'x'));
  const std::string bigError = find("CTest::BigError: ");
  EXPECT_EQ(bigError.substr(bigError.find("CTest::BigError: ") + 17).size(), 4095u);
  EXPECT_EQ(CountErrorCodes("87", "[-14]"), 1u);
  EXPECT_NE(find("CTest::Error"), "");
  bool recorded = false;
  for (const auto& l : ErrorCodes()) recorded = recorded || l.find(" 21 87 0042:[-14]") != std::string::npos;
  EXPECT_TRUE(recorded);
}

}  // namespace
