// A device root with the journal laid out by the device-root builder, the main-board stand-ins
// loaded from the test programs' folder and the export pause off.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../platform/maker/maker_test_util.h"
#include "TQ6100DLLAPi.h"
#include "win/text.h"

class JournalFixture : public ::testing::Test {
 protected:
  JournalFixture() : dir_("LIBRARY_DIR", TEST_BIN_DIR), pause_("OSPREL_JNL_EXPORT_PAUSE_MS", "0") {}

  // The Debian python3 whatever comes first on the path: a version manager's launcher there starts
  // far slower, and these tests start Python many times.
  static std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

  void Build(const std::string& args) {
    const std::string cmd = Python() + " " TEST_SOURCE_DIR "/tools/devroot/build_devroot.py " + root_.path() + " " + args +
                            " >/dev/null";
    ASSERT_EQ(testsupport::RunCommand(cmd).status, 0) << cmd;
  }
  std::string JnlDir() const { return root_.path() + "/ATM2/JNL"; }
  // The journal file of number n; files whose name holds "STALE" are left aside.
  std::string JnlFile(int n) const {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "JNL%02d_", n);
    for (const auto& e : std::filesystem::directory_iterator(JnlDir())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && name.find("STALE") == std::string::npos) return e.path().string();
    }
    return std::string();
  }
  // The export decoded by Python's utf-16 codec (which also checks and drops the byte-order mark).
  std::string Decoded(const std::wstring& name) const {
    const std::string in = root_.path() + "/" + plat::WideToUtf8(name);
    const std::string out = in + ".utf8";
    const std::string cmd = Python() + " -c \"import sys; d=open(sys.argv[1],'rb').read(); assert d[:2]==b'\\xff\\xfe'; "
                            "open(sys.argv[2],'w',encoding='utf-8',newline='').write(d.decode('utf-16'))\" " +
                            in + " " + out;
    if (testsupport::RunCommand(cmd).status != 0) return "<undecodable>";
    return testsupport::ReadHostFile(out);
  }

  makertest::TempDeviceRoot root_;
  makertest::ScopedSetting dir_;
  testsupport::ScopedEnv pause_;
  makertest::CapturedDebug dbg_;
  CTQ6100DLLAPi api_;
};
