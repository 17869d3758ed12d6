// Contract of the common-library stand-in: NVRAM parameters, the key queue, LAN calls and zip
// extraction.
#include <gtest/gtest.h>

#include <string>

#include "maker/Tobrel.h"
#include "maker_test_util.h"

using namespace makertest;

namespace {

TEST(TobrelNvram, ParametersReadBackBySectionAndId) {
  TempDeviceRoot root;
  EXPECT_FALSE(CheckNVRam());  // no parameters at all
  ASSERT_NE(GetMemoryAddress(), nullptr);
  ASSERT_TRUE(TobrelSetNvramParam(17, 4500, L"10.1.2.3"));
  ASSERT_TRUE(TobrelSetNvramParam(22, 6723, L"10.1.2.9"));
  ASSERT_TRUE(TobrelSetNvramParam(17, 4504, L"1"));
  ASSERT_TRUE(TobrelSetNvramParam(20, 1093, L"Kappa"));
  EXPECT_TRUE(CheckNVRam());
  EXPECT_EQ(MemGetStr(17, 4500, nullptr), L"10.1.2.3");
  EXPECT_EQ(MemGetStr(22, 6723, nullptr), L"10.1.2.9");
  EXPECT_EQ(MemGetStr(20, 1093, nullptr), L"Kappa");
  EXPECT_EQ(MemGetStr(17, 4501, nullptr), L"");
  EXPECT_EQ(MemGetStr(17, 4501, L"none"), L"none");
  EXPECT_EQ(MemGetInt(17, 4504, 0), 1);
  EXPECT_EQ(MemGetInt(17, 4505, 7), 7);
  EXPECT_EQ(MemGetInt(20, 1093, 3), 3);  // not a number
  ASSERT_TRUE(TobrelSetNvramParam(17, 4500, L"10.1.2.4"));
  EXPECT_EQ(MemGetStr(17, 4500, nullptr), L"10.1.2.4");
  ASSERT_TRUE(TobrelSetNvramValid(FALSE));
  EXPECT_FALSE(CheckNVRam());
  EXPECT_EQ(MemGetStr(17, 4500, nullptr), L"10.1.2.4");
  EXPECT_FALSE(TobrelSetNvramParam(1, 1, L"two\nlines"));
}

TEST(TobrelKeys, TheQueueGivesKeysInOrderThenZero) {
  TempDeviceRoot root;
  EXPECT_EQ(GetFunctionKeyCode(), 0);
  ASSERT_TRUE(TobrelPressFunctionKey(18));
  ASSERT_TRUE(TobrelPressFunctionKey(27));
  ASSERT_TRUE(TobrelPressFunctionKey(20));
  EXPECT_EQ(GetFunctionKeyCode(), 18);
  EXPECT_EQ(GetFunctionKeyCode(), 27);
  EXPECT_EQ(GetFunctionKeyCode(), 20);
  EXPECT_EQ(GetFunctionKeyCode(), 0);
  ASSERT_TRUE(TobrelPressFunctionKey(16));
  ClearFunctionKeyBuffer();
  EXPECT_EQ(GetFunctionKeyCode(), 0);
  // Another process presses; this one reads.
  EXPECT_EQ(RunInChild([] { return TobrelPressFunctionKey(25) ? 0 : 1; }), 0);
  EXPECT_EQ(GetFunctionKeyCode(), 25);
}

TEST(TobrelLan, CallsAreRecordedInOrder) {
  TempDeviceRoot root;
  TobrelClearLanCalls();
  AtmSetDHCP(FALSE, 0);
  AtmSetIpAddress(L"10.0.0.5");
  AtmSetSubnetMask(L"255.255.255.0");
  AtmSetGateWay(L"10.0.0.1");
  AtmSetDNS(L"10.0.0.2", L"10.0.0.3");
  ReloadLanCard();
  std::wstring address;
  EXPECT_TRUE(AtmGetDhcpIpAddress(address, 0));
  EXPECT_EQ(address, L"10.0.0.5");
  const std::vector<std::wstring> want = {L"AtmSetDHCP(0)", L"AtmSetIpAddress(10.0.0.5)",
                                          L"AtmSetSubnetMask(255.255.255.0)", L"AtmSetGateWay(10.0.0.1)",
                                          L"AtmSetDNS(10.0.0.2,10.0.0.3)", L"ReloadLanCard",
                                          L"AtmGetDhcpIpAddress"};
  EXPECT_EQ(TobrelLanCalls(), want);
  {
    ScopedSetting lease("TOBREL_DHCP_ADDRESS", "192.0.2.7");
    AtmSetDHCP(TRUE, 0);
    ReloadLanCard();
    EXPECT_TRUE(AtmGetDhcpIpAddress(address, 0));
    EXPECT_EQ(address, L"192.0.2.7");
  }
  char out[6];
  EXPECT_EQ(WideToMulti(out, L"repo.example", sizeof out), 5);
  EXPECT_STREQ(out, "repo.");
}

class TobrelZipTest : public ::testing::Test {
 protected:
  // An archive of three items made by Python's zipfile; item "b.txt" deflated.
  void MakeZip(const char* name) {
    const std::string script =
        "import zipfile,sys\n"
        "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
        "  z.writestr('dir/a.txt','first item')\n"
        "  z.writestr(zipfile.ZipInfo('b.txt'),'second item '*50,compress_type=zipfile.ZIP_DEFLATED)\n"
        "  z.writestr('../escape.txt','third')\n";
    ASSERT_EQ(testsupport::RunCommand("python3 -c " + testsupport::ShellQuote(script) + " " +
                                      testsupport::ShellQuote(root.Host(name)))
                  .status,
              0);
  }
  TempDeviceRoot root;
};

TEST_F(TobrelZipTest, ItemCountNamesAndExtraction) {
  MakeZip("pkg.zip");
  HUZIP z = uzOpenZip(L"\\pkg.zip", nullptr);
  ASSERT_NE(z, nullptr);
  UZ_ZIPENTRY e{};
  ASSERT_EQ(uzGetZipItem(z, -1, &e), 0u);
  EXPECT_EQ(e.index, 3);
  const wchar_t* names[] = {L"dir/a.txt", L"b.txt", L"escape.txt"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(uzGetZipItem(z, i, &e), 0u) << i;
    EXPECT_STREQ(e.name, names[i]) << i;  // cleaned: nothing climbs above the target
    EXPECT_EQ(uzUnzipItem(z, i, (std::wstring(L"\\out\\") + e.name).c_str()), 0u) << i;
  }
  EXPECT_EQ(testsupport::ReadHostFile(root.Host("out/dir/a.txt")), "first item");
  EXPECT_EQ(testsupport::ReadHostFile(root.Host("out/escape.txt")), "third");
  EXPECT_EQ(uzCloseZip(z), 0u);
  EXPECT_EQ(uzOpenZip(L"\\missing.zip", nullptr), nullptr);
  ASSERT_TRUE(testsupport::WriteHostFile(root.Host("text.zip"), "no archive here"));
  EXPECT_EQ(uzOpenZip(L"\\text.zip", nullptr), nullptr);
}

TEST_F(TobrelZipTest, ACorruptItemGivesNonZero) {
  MakeZip("bad.zip");
  // Damage the deflated data of "b.txt": its text is found after its local header.
  std::string bytes = testsupport::ReadHostFile(root.Host("bad.zip"));
  const size_t at = bytes.find("b.txt");
  ASSERT_NE(at, std::string::npos);
  for (size_t i = at + 5 + 4; i < at + 5 + 12; ++i) bytes[i] = char(bytes[i] ^ 0x5A);
  ASSERT_TRUE(testsupport::WriteHostFile(root.Host("bad.zip"), bytes));
  HUZIP z = uzOpenZip(L"\\bad.zip", nullptr);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(uzUnzipItem(z, 0, L"\\out\\a.txt"), 0u);
  EXPECT_NE(uzUnzipItem(z, 1, L"\\out\\b.txt"), 0u);
  EXPECT_EQ(uzCloseZip(z), 0u);
  EXPECT_NE(uzGetZipItem(nullptr, -1, nullptr), 0u);
}

}  // namespace
