// The test control driven from Python's ctypes (com_peer.py): a client and event sink that know
// only the published vtable orders and layouts.
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(ComPeer, CtypesClientAndSinkAgainstTheTestControl) {
  testsupport::TempDir root("com-peer");
  const testsupport::CommandResult r = testsupport::RunPythonPeer(root.path(), "tests/platform/com/com_peer.py",
                                                                  testsupport::ShellQuote(TEST_BIN_DIR));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\n0 failure(s)"), std::string::npos) << r.out;
}

}  // namespace
