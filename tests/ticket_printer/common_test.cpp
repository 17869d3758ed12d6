// Trace, registry, publication and main-board loader helpers.
#include <cstring>

#include "TQ6100DllLoader.h"
#include "TicketRegistry.h"
#include "TicketTrace.h"
#include "printer_test_util.h"

namespace {

TEST(TicketRegistry, DefaultsMissingValuesAndCreatedKeys) {
  ptest::TempRoot root;
  const char* a = GetRegString("SOFTWARE\\Nowhere", "Missing", "first");
  EXPECT_STREQ(a, "first");
  const char* b = GetRegString("SOFTWARE\\Nowhere", "Missing", "second");
  EXPECT_EQ(a, b);  // one shared buffer
  EXPECT_STREQ(b, "second");
  DWORD v = 77;
  EXPECT_FALSE(GetRegDword("SOFTWARE\\Nowhere", "Missing", &v));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(SetRegString("SOFTWARE\\New\\Deep", "Name", "value"));
  EXPECT_STREQ(GetRegString("software\\new\\deep", "NAME", "x"), "value");
  ASSERT_TRUE(RegSetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", L"N", 38400));
  EXPECT_TRUE(GetRegDword("SOFTWARE\\New", "n", &v));
  EXPECT_EQ(v, 38400u);
  // Values longer than the 260-byte read are not read.
  std::string longText(200, 'z');
  ASSERT_TRUE(SetRegString("SOFTWARE\\New", "Long", longText.c_str()));
  EXPECT_STREQ(GetRegString("SOFTWARE\\New", "Long", "dflt"), "dflt");
}

TEST(TicketTrace, HexDumpIsBoundedAndFormatsAreCut) {
  ptest::TempRoot root;
  ptest::TraceCapture trace;
  ASSERT_TRUE(trace.Ok());
  std::string data(2000, '\xAB');
  TraceLogHex("INFORMATION", "F", "Data : ", data.data(), unsigned(data.size()));
  TraceLogFormat("INFORMATION", "F", L"%s", std::wstring(3000, L'w').c_str());
  TraceLog("Error", "CQuellitDev::Poll", "plain");
  auto lines = trace.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text.size(), 2048u);
  EXPECT_EQ(lines[0].text.substr(0, 10), "Data : AB ");
  EXPECT_EQ(lines[1].text, std::string(2048, 'w'));
  EXPECT_EQ(lines[2].category, "Error");
  EXPECT_EQ(lines[2].label, "CQuellitDev::Poll");
  // The logger's own file under the device root.
  const std::string file = root.Host("JQTrace/TICKET.log");
  ASSERT_TRUE(testsupport::HostPathExists(file));
  EXPECT_NE(testsupport::ReadHostFile(file).find("[TICKET:SP] [Error] CQuellitDev::Poll: plain"), std::string::npos);
}

TEST(MainBoardLoader, VariantsDecideWhatIsUsable) {
  struct Case {
    const char* dir;
    bool all, nvram;
  } cases[] = {{"", true, true}, {"/maker-variants/none", false, false}, {"/maker-variants/nostore", true, false}};
  for (const Case& c : cases) {
    ptest::TempRoot root;
    testsupport::ScopedSetting dir("LIBRARY_DIR", std::string(TEST_BIN_DIR) + c.dir);
    {
      CTQ6100DllLoader dll;
      EXPECT_EQ(dll.IsAllFunctionsPresent() != FALSE, c.all) << c.dir;
      EXPECT_EQ(dll.IsNvramFunctionsPresent() != FALSE, c.nvram) << c.dir;
      void* area = dll.GetSystemAddr(5, 4096);
      EXPECT_EQ(area != nullptr, c.all) << c.dir;
      char src[4] = {'a', 'b', 'c', 0};
      dll.NvramCopyMemory(nullptr, src, 4);  // ignored
      g_pMainBoardDll = &dll;
      g_pSystemArea = area;
      StoreVersions("TicketPrinter", TICKET_SP_VERSION, "FW 1");
      if (area) {
        EXPECT_STREQ(static_cast<char*>(area) + 1178, "V 06.00.03");
        EXPECT_STREQ(static_cast<char*>(area) + 1194, "FW 1");
        dll.FreeSystemAddr(area);
      }
      EXPECT_STREQ(GetRegString(TICKET_REG_SP_VERSION, "TICKET", ""), "V 06.00.03");
      g_pMainBoardDll = nullptr;
      g_pSystemArea = nullptr;
    }
  }
}

}  // namespace
