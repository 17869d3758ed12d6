// The device library driven from Python's ctypes (varnick_driver.py) against the printer
// simulator, in a device root of its own; a second Python process contends for port and mutex.
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(VarnickFromPython, CtypesAgainstTheSimulator) {
  using testsupport::ShellQuote;
  testsupport::TempDir root("varnick-py");
  const std::string sim = std::string(TEST_SOURCE_DIR) + "/tools/printer_sim/printer_sim.py";
  const testsupport::CommandResult r =
      testsupport::RunPythonPeer(root.path(), "tests/ticket_printer/varnick/varnick_driver.py",
                                 ShellQuote(TEST_BIN_DIR) + " " + ShellQuote(sim), 100000);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("0 failure(s)"), std::string::npos) << r.out;
}

}  // namespace
