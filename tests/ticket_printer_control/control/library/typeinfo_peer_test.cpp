// The control's type information read by a host written in Python's ctypes (typeinfo_peer.py),
// which knows only the published vtable orders and layouts, against Tessaly.idl.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// The sanitizer runtime this program runs with, which Python must load first to load an
// instrumented library; empty without one.
std::string SanitizerRuntime() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.find("/libasan.so", slash) != std::string::npos) return line.substr(slash);
  }
  return SANITIZER_RUNTIME;
}

TEST(TypeInfoPeer, CtypesHostListsAndBindsTheMembersAsTheIdlHasThem) {
  using testsupport::ShellQuote;
  testsupport::TempDir root("typeinfo-peer");
  const std::string driver =
      std::string(TEST_SOURCE_DIR) + "/tests/ticket_printer_control/control/library/typeinfo_peer.py";
  const std::string idl = std::string(TEST_SOURCE_DIR) + "/ticket_printer_control/Tessaly.idl";
  std::string command = "PLATFORM_DEVICE_ROOT=" + ShellQuote(root.path()) +
                        " PLATFORM_LIBRARY_DIR=" + ShellQuote(TEST_BIN_DIR) + " PLATFORM_DEBUG_OUTPUT=none";
  // The interpreter itself, not a launcher script that the runtime would be loaded into as well.
  testsupport::CommandResult python = testsupport::RunCommand("python3 -c 'import sys; print(sys.executable)'");
  ASSERT_EQ(python.status, 0);
  while (!python.out.empty() && python.out.back() == '\n') python.out.pop_back();
  const std::string runtime = SanitizerRuntime();
  // Python's own allocations are not this test's leaks.
  if (!runtime.empty()) command += " LD_PRELOAD=" + ShellQuote(runtime) + " ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"";
  command += " " + ShellQuote(python.out) + " " + ShellQuote(driver) + " " + ShellQuote(TEST_BIN_DIR) + " " +
             ShellQuote(idl) + " 2>&1";
  const testsupport::CommandResult r = testsupport::RunCommand(command);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\n0 failure(s)"), std::string::npos) << r.out;
}

}  // namespace
