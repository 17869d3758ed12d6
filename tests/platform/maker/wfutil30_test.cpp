// Contract of the utility-library stand-in: the trace writer (ordinal 10) and the error-code
// recorder (ordinal 13), loaded by name and imported by ordinal as the control does, and the lines
// they leave below the device root.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "maker/WFUtil30.h"
#include "maker_test_util.h"
#include "win/dll.h"

using namespace makertest;

namespace {

// The lines of a file without their time stamps; a line without its stamp or its CR LF is kept
// whole, so that it shows.
std::vector<std::string> Bodies(const std::string& text) {
  static const std::regex line(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )?([^\r\n]*)(\r\n)?)");
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string whole = text.substr(at, end - at);
    std::smatch m;
    out.push_back(std::regex_match(whole, m, line) && m[1].matched && m[3].matched ? m[2].str() : whole);
    at = end;
  }
  return out;
}

class WFUtil30Test : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = LoadLibraryW(L"WFUtil30.dll");
    ASSERT_NE(lib_, nullptr);
    trace_ = As<PFN_WFUTIL30_TRACE>(GetProcAddress(lib_, MAKEINTRESOURCEA(10)));
    record_ = As<PFN_WFUTIL30_ERRORCODE>(GetProcAddress(lib_, MAKEINTRESOURCEA(13)));
    ASSERT_NE(trace_, nullptr);
    ASSERT_NE(record_, nullptr);
  }
  void TearDown() override {
    if (lib_) FreeLibrary(lib_);
  }
  std::string File(const std::string& rel) const { return testsupport::ReadHostFile(root_.Host(rel)); }

  TempDeviceRoot root_;
  HMODULE lib_ = nullptr;
  PFN_WFUTIL30_TRACE trace_ = nullptr;
  PFN_WFUTIL30_ERRORCODE record_ = nullptr;
};

TEST_F(WFUtil30Test, TraceAndErrorCodeLinesByOrdinal) {
  EXPECT_EQ(trace_(3, "SPR", "ACTIVEX", "INFORMATION", "CService::GetInfo",
                   "Result of WFSGetInfo(dwCategory [%d], ...) = %d", 2, -14),
            0);
  // The text handed over as data stays as it is, '%' included; %S takes a wide text.
  trace_(0, "SPR", "ACTIVEX", "ERROR", "CPTRService::Execute", "%s", "100%d done ==> Line = 412");
  trace_(0, "SPR", "ACTIVEX", "EVENT", "CPTRCtrl::OnMediaTaken", "%S", L"wide");
  EXPECT_EQ(record_("21", "87", "%04d:[%d]", 123, -14), 0);
  record_("21", "0A", "%04d:[NULL]", 7);

  EXPECT_EQ(Bodies(File("WFUtil30/trace.log")),
            (std::vector<std::string>{
                "[3] [SPR:ACTIVEX] [INFORMATION] CService::GetInfo: Result of WFSGetInfo(dwCategory [2], ...) = -14",
                "[0] [SPR:ACTIVEX] [ERROR] CPTRService::Execute: 100%d done ==> Line = 412",
                "[0] [SPR:ACTIVEX] [EVENT] CPTRCtrl::OnMediaTaken: wide"}));
  EXPECT_EQ(Bodies(File("WFUtil30/errorcode.log")),
            (std::vector<std::string>{"21 87 0123:[-14]", "21 0A 0007:[NULL]"}));
}

TEST_F(WFUtil30Test, FolderSettingAndTwoProcesses) {
  {
    ScopedSetting dir("WFUTIL30_DIR", "\\Logs\\Util");
    // Lines of two processes, each written whole.
    ASSERT_EQ(RunInChild([&] {
                for (int i = 0; i < 200; ++i) record_("21", "11", "%04d:[%d]", i, 1);
                return 0;
              }),
              0);
    for (int i = 0; i < 200; ++i) record_("21", "22", "%04d:[%d]", i, 2);
    const std::string codes = File("Logs/Util/errorcode.log");
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} 21 (11 \d{4}:\[1\]|22 \d{4}:\[2\])\r\n)");
    int lines = 0;
    for (std::sregex_iterator it(codes.begin(), codes.end(), line), end; it != end; ++it) ++lines;
    EXPECT_EQ(lines, 400);
    EXPECT_EQ(codes.size(), 400u * 40) << "a line is 40 bytes";
  }
  {
    ScopedSetting dir("WFUTIL30_DIR", "none");
    trace_(1, "SPR", "ACTIVEX", "METHOD", "CPTRCtrl::Reset", "x");
    record_("21", "33", "x");
  }
  EXPECT_FALSE(testsupport::HostPathExists(root_.Host("WFUtil30")));
  EXPECT_FALSE(testsupport::HostPathExists(root_.Host("none")));
}

}  // namespace
