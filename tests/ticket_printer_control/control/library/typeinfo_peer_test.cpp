// The control's type information read by a host written in Python's ctypes (typeinfo_peer.py),
// which knows only the published vtable orders and layouts, against Tessaly.idl.
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(TypeInfoPeer, CtypesHostListsAndBindsTheMembersAsTheIdlHasThem) {
  using testsupport::ShellQuote;
  testsupport::TempDir root("typeinfo-peer");
  const std::string idl = std::string(TEST_SOURCE_DIR) + "/ticket_printer_control/Tessaly.idl";
  const testsupport::CommandResult r =
      testsupport::RunPythonPeer(root.path(), "tests/ticket_printer_control/control/library/typeinfo_peer.py",
                                 ShellQuote(TEST_BIN_DIR) + " " + ShellQuote(idl));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\n0 failure(s)"), std::string::npos) << r.out;
}

}  // namespace
