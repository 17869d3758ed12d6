// Device-status reporting: status names, golden bodies built from device data files, bodies that
// reach their capacity, and the batch with its acknowledgement chain against the monitoring-host
// simulator (oldest first, unchanged files not reported, the UTC or local time stamp).
#include <iniparser/iniparser.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AgentLogger.h"
#include "hostlink/DeviceStatus.h"
#include "hostlink_fixture.h"
#include "test_support.h"
#include "win/clock.h"

namespace hostlink_test {
namespace {

using testsupport::ScopedEnv;
using testsupport::ScopedSetting;

constexpr int64_t kMarch2026Unix = 1772359200;  // 2026-03-01 10:00:00 UTC

enum Row { kPtr = 0, kIdc, kCdm, kCashUnit, kPin, kSiu };
const char* const kFiles[] = {"DEV_MONITOR_PTR.dat", "DEV_MONITOR_IDC.dat",  "DEV_MONITOR_CDM.dat",
                              "DEV_MONITOR_CASHUNIT.dat", "DEV_MONITOR_PIN.dat", "DEV_MONITOR_SIU.dat"};

std::string Fields(const std::vector<std::string>& f) {
  std::string s;
  for (const auto& x : f) s += x + "|";
  return s;
}
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class DeviceStatusTest : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    ResetDeviceStatusTables();
    std::filesystem::create_directories(root_ + "/ATM2");
    clock_.reset(new plat::ManualClock((kMarch2026Unix + 3600) * 10000000LL + plat::kEpochDiff100ns, 5000));
    plat::SetClock(clock_.get());
  }
  void TearDown() override {
    CAgentLogger::Flush();
    plat::SetClock(nullptr);
    ResetDeviceStatusTables();
    LinkFixture::TearDown();
  }
  std::string HostFile(Row row) const { return root_ + "/ATM2/" + kFiles[row]; }
  // Writes a device data file with the given last-write time (Unix seconds).
  void WriteDevice(Row row, const std::string& text, int64_t mtime = kMarch2026Unix) {
    std::ofstream(HostFile(row)) << text;
    Touch(row, mtime);
  }
  void Touch(Row row, int64_t mtime) {
    utimbuf t = {time_t(mtime), time_t(mtime)};
    utime(HostFile(row).c_str(), &t);
  }
  std::string Body(Row row, size_t capacity = kDeviceBodyCapacity) {
    dictionary* d = iniparser_load(HostFile(row).c_str());
    EXPECT_NE(d, nullptr);
    CAgentProc link(1, false);
    const std::string body = BuildDeviceBody(link, row, d, capacity);
    iniparser_freedict(d);
    return body;
  }

  ScopedEnv tz_{"TZ", "UTC"};
  ScopedSetting debug_{"DEBUG_OUTPUT", "none"};
  std::unique_ptr<plat::ManualClock> clock_;
};

TEST(DeviceStatusNames, Lookup) {
  struct Case {
    char cls, field;
    const char* name;
    int code;
  } cases[] = {
      {'1', '6', "DEVONLINE", 0},     {'9', '6', "DEVFRAUDATTEMPT", 7}, {'7', '6', "DEVUSERERROR", 5},
      {'D', '6', "DEVONLINE", -1},    {'1', 'A', "PRESENT", 0},         {'6', 'A', "PRESENT", 1},
      {'6', 'A', "LATCHED", 7},       {'1', 'A', "LATCHED", -1},        {'1', 'C', "OUT", 2},
      {'7', 't', "RECYCLING", 12},    {'7', 's', "MISSING", 6},         {'7', 'w', "TRUE", 1},
      {'D', 'O', "SUPERVISOR", 4},    {'D', 'G', "BOLTED", 8},          {'D', 'p', "NOTPRESENT", 2},
      {'1', '6', "devonline", -1},    {'1', '6', "DEVONLINE ", -1},     {'1', '6', "", -1},
      {0, '6', "DEVONLINE", -1},      {'1', 0, "DEVONLINE", -1},        {'1', ' ', "DEVONLINE", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CAgentProc::LookupStatusCode(c.cls, c.field, c.name), c.code) << c.cls << c.field << c.name;
  EXPECT_EQ(CAgentProc::LookupStatusCode('1', '6', nullptr), -1);
}

TEST_F(DeviceStatusTest, GoldenBodies) {
  std::vector<std::string> siu(104);
  siu[0] = "Sensors";
  siu[2] = "32";
  siu[3] = "4";
  siu[8] = "1";
  siu[10] = "2";
  siu[35] = siu[52] = siu[69] = siu[86] = "16";
  siu[36] = "8";
  siu[37] = "2";
  struct Case {
    const char* name;
    Row row;
    std::string file;
    std::string body;
  } cases[] = {
      {"printer", kPtr, "[PTR_DEVICE_DATA]\nDevice_Status=DEVHWERROR\nMedia_Status=NOTPRESENT\n",
       "ReceiptPrinter|4|1|3|" + Repeat("3|", 18) + "0||"},
      {"printer, unknown names", kPtr, "[PTR_DEVICE_DATA]\nDevice_Status=devonline\nMedia_Status=\nPaper_Status=LOW\n",
       "ReceiptPrinter|||1|" + Repeat("3|", 18) + "0||"},
      {"card reader", kIdc, "[IDC_DEVICE_DATA]\nDevice_Status=DEVONLINE\nMedia_Status=LATCHED\n",
       "CardReader|0|7|2|1||6||"},
      {"dispenser", kCdm, "[CDM_DEVICE_DATA]\nDevice_Status=DEVBUSY\nsub_status_count=2\n",
       "CashDispenser|6||||2|" + Repeat("|", 10) + "|"},
      {"dispenser, count not a number", kCdm, "[CDM_DEVICE_DATA]\nsub_status_count=many\n",
       "CashDispenser|||||0||"},
      {"encryptor", kPin, "[PIN_DEVICE_DATA]\nDevice_Status=DEVFRAUDATTEMPT\n", "Encryptor|7|||"},
      {"sensors", kSiu,
       "[SENSORS_DEVICE_DATA]\nOPERATORSWITCH=SUPERVISOR\nPROXIMITY=PRESENT\nENHANCEDAUDIO=NOTPRESENT\n"
       "[DOORS_DEVICE_DATA]\nCABINET=BOLTED\nSAFE=OPEN\n",
       Fields(siu)},
      {"empty file", kPin, "", "Encryptor||||"},
      // Two logical units; their physical units are numbered in one sequence (0; 1 and 2).
      {"cash units", kCashUnit,
       "[CDM_CASHUNIT_DATA]\nLogical_Cassette_Count=2\n"
       "LCU_Number_0=1\nLCU_Type_0=BILLCASSETTE\nLCU_UnitID_0=L0\nLCU_CurrencyID_0=EUR\nLCU_Values_0=50\n"
       "LCU_Count_0=300\nLCU_Status_0=LOW\nPCU_PhysicalNum_0=1\n"
       "LCU_Number_1=2\nLCU_Type_1=REJECTCASSETTE\nLCU_UnitID_1=L1\nLCU_Status_1=OK\nPCU_PhysicalNum_1=2\n"
       "PCU_PositionName_0=P0\nPCU_UnitID_0=U0\nPCU_Count_0=10\nPCU_Status_0=FULL\nPCU_HWSensor_0=TRUE\n"
       "PCU_PositionName_1=P1\nPCU_UnitID_1=U1\nPCU_Status_1=EMPTY\nPCU_HWSensor_1=FALSE\n"
       "PCU_PositionName_2=P2\n",
       "CashDispenser||2|"
       "1|3||L0|EUR|50||300|||||3|1|" "P0|U0||10|||1|1|"
       "2|2||L1|||||||||0|2|" "P1|U1|||||4|0|" "P2||||||||"},
      // No logical unit: the physical-unit rows follow at the top level with index 0.
      {"no logical unit", kCashUnit,
       "[CDM_CASHUNIT_DATA]\nLogical_Cassette_Count=0\nPCU_PositionName_0=P0\nPCU_UnitID_0=U0\nPCU_Count_0=10\n"
       "PCU_Status_0=FULL\nPCU_HWSensor_0=TRUE\nPCU_PositionName_1=P1\n",
       "CashDispenser||0|P0|U0||10|||1|1|"},
      // A value that cannot fit ends the body before it, never inside it.
      {"oversized text", kCashUnit,
       "[CDM_CASHUNIT_DATA]\nLogical_Cassette_Count=1\nLCU_UnitID_0=" + std::string(990, 'Z') + "\n",
       "CashDispenser||1||||"},
  };
  for (const auto& c : cases) {
    WriteDevice(c.row, c.file);
    EXPECT_EQ(Body(c.row), c.body) << c.name;
  }
}

// Counts from the file are bounded by the room in the body: it ends at a whole field.
TEST_F(DeviceStatusTest, CountsBoundedByTheBody) {
  WriteDevice(kCashUnit,
              "[CDM_CASHUNIT_DATA]\nLogical_Cassette_Count=2000000000\nPCU_PhysicalNum_0=2000000000\n"
              "PCU_PositionName_0=POSITION\n");
  const std::string body = Body(kCashUnit);
  ASSERT_FALSE(body.empty());
  EXPECT_LE(body.size(), kDeviceBodyCapacity - 1);
  EXPECT_EQ(body.back(), '|');
  const std::string longer = Body(kCashUnit, 4 * kDeviceBodyCapacity);
  EXPECT_GT(longer.size(), body.size());
  EXPECT_EQ(longer.compare(0, body.size(), body), 0);
  // The next field would not have fitted.
  const size_t next = longer.find('|', body.size());
  EXPECT_GT(next + 1, kDeviceBodyCapacity - 1);
}


std::vector<std::string> Frames(const HostSim& sim) {
  std::vector<std::string> out;
  for (const auto& l : sim.Log())
    if (l.find("\"tran\"") != std::string::npos) out.push_back(l);
  return out;
}

// A link of kind 1 reading its device files from \ATM2\.
class DevLink : public CAgentProc {
 public:
  explicit DevLink(const wchar_t* utc) : CAgentProc(1, false) {
    wcscpy(m_szDeviceFileDir, L"\\ATM2\\");
    wcscpy(m_szSendAsUTC, utc);
    StartSocketThread();
  }
  ~DevLink() override { StopSocketThread(); }
  DWORD Cursor() {
    DeviceStatusLock lock;
    return m_dwDevStatusCursor;
  }
};

template <class F>
bool Eventually(F f, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(DeviceStatusTest, BatchReportsOldestFirstOnePerAcknowledgement) {
  WriteDevice(kPtr, "[PTR_DEVICE_DATA]\nDevice_Status=DEVONLINE\n", kMarch2026Unix + 60);
  WriteDevice(kPin, "[PIN_DEVICE_DATA]\nDevice_Status=DEVONLINE\n", kMarch2026Unix);
  const std::string dir = MakeTempDir("devstatus-sim");
  HostSim sim;
  ASSERT_GT(sim.Start(dir, "host_san",
                      R"({"connections": [[{"recv": 1}, {"sleep": 0.3}, {"reply": {}}, {"serve": true}]]})"),
            0);
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = L"DeviceStatusTest";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, L"DeviceStatusTest", L"Osprel", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  DevLink link(L"0");
  ASSERT_EQ(link.ConnectToServer(hwnd, 0, L"127.0.0.1", sim.PortText().c_str()), 1);

  EXPECT_EQ(link.BizInformationBatchProc(), 1);
  ASSERT_NE(sim.WaitFor("\"tran\": \"0901\""), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Frames(sim).size(), 1u) << "the second report waits for the acknowledgement";
  ASSERT_TRUE(Eventually([&] { return Frames(sim).size() == 2 && link.Cursor() >= 6u && !link.m_bWaitReply.load(); }));
  const auto frames = Frames(sim);
  EXPECT_EQ(JsonField(frames[0], "code"), "0700");
  EXPECT_EQ(JsonField(frames[0], "version"), "03.02");
  EXPECT_EQ(JsonField(frames[0], "scramble"), "1");
  EXPECT_EQ(JsonField(frames[0], "body"), "202603011000000000|Encryptor|0|||");
  EXPECT_EQ(JsonField(frames[1], "tran"), "0101");
  EXPECT_EQ(JsonField(frames[1], "body"), "202603011001000000|ReceiptPrinter|0||3|" + Repeat("3|", 18) + "0||");
  {
    DeviceStatusLock lock;
    EXPECT_STREQ(DeviceStatusRows()[kPin].lastUtc, "20260301100000");
    EXPECT_STREQ(DeviceStatusRows()[kPin].lastBody, "Encryptor|0|||");
    EXPECT_STREQ(DeviceStatusRows()[kPtr].lastLocal, "20260301100100");
  }
  // The last acknowledgement frees the cursor before it sets the next batch's period.
  EXPECT_TRUE(Eventually([&] { return link.m_nBizInfoSec.load() == 60; })) << link.m_nBizInfoSec.load();

  // Nothing new; a newer write time with the same content is not news either.
  EXPECT_EQ(link.BizInformationBatchProc(), 0);
  Touch(kPtr, kMarch2026Unix + 600);
  EXPECT_EQ(link.BizInformationBatchProc(), 0);
  // A changed file is.
  WriteDevice(kPin, "[PIN_DEVICE_DATA]\nDevice_Status=DEVOFFLINE\n", kMarch2026Unix + 700);
  EXPECT_EQ(link.BizInformationBatchProc(), 1);
  ASSERT_TRUE(Eventually([&] { return Frames(sim).size() == 3 && link.Cursor() >= 6u; }));
  EXPECT_EQ(JsonField(Frames(sim)[2], "body"), "202603011011400000|Encryptor|1|||");
  link.Close();
  sim.Stop();
  DestroyWindow(hwnd);
  RemoveTree(dir);
}

// Each device's file is weighed against that device's own last report: a file written in the
// second of another device's report, one dated before it (the clock was set back), and one
// rewritten within the second of its own report all go out; a file that only got an older time
// but has the body already reported does not.
TEST_F(DeviceStatusTest, EachDeviceAgainstItsOwnReport) {
  const int64_t t = kMarch2026Unix + 600;
  const std::string dir = MakeTempDir("devstatus-sim");
  HostSim sim;
  ASSERT_GT(sim.Start(dir, "host_san", R"({"connections": [[{"serve": true}]]})"), 0);
  DevLink link(L"1");
  ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim.PortText().c_str()), 1);
  // Sends one batch; returns the body the host got, or "" when nothing went out.
  auto batch = [&]() -> std::string {
    const size_t before = Frames(sim).size();
    if (link.BizInformationBatchProc() != 1) return std::string();
    EXPECT_TRUE(Eventually([&] { return Frames(sim).size() == before + 1 && link.Cursor() >= 6u; }));
    const auto frames = Frames(sim);
    return frames.size() > before ? JsonField(frames.back(), "body") : std::string();
  };
  WriteDevice(kPin, "[PIN_DEVICE_DATA]\nDevice_Status=DEVONLINE\n", t);
  ASSERT_EQ(batch(), "202603011010000000|Encryptor|0|||");

  struct Case {
    const char* what;
    Row row;
    const char* text;
    int64_t mtime;
    const char* body;  // "" when nothing is reported
  } cases[] = {
      {"another device, same second", kPtr, "[PTR_DEVICE_DATA]\nDevice_Status=DEVONLINE\n", t,
       "202603011010000000|ReceiptPrinter|0||3|"},
      {"clock set back", kIdc, "[IDC_DEVICE_DATA]\nDevice_Status=DEVBUSY\n", t - 3600,
       "202603010910000000|CardReader|6||2|1||6||"},
      {"own second, new content", kPin, "[PIN_DEVICE_DATA]\nDevice_Status=DEVHWERROR\n", t,
       "202603011010000000|Encryptor|4|||"},
      {"older time, same content", kPin, "[PIN_DEVICE_DATA]\nDevice_Status=DEVHWERROR\n", t - 60, ""},
  };
  for (const auto& c : cases) {
    WriteDevice(c.row, c.text, c.mtime);
    const std::string body = batch();
    EXPECT_EQ(body.substr(0, strlen(c.body)), c.body) << c.what;
    EXPECT_EQ(body.empty(), c.body[0] == '\0') << c.what << ": " << body;
  }
  link.Close();
  sim.Stop();
  RemoveTree(dir);
}

TEST_F(DeviceStatusTest, TimeStampLocalOrUtc) {
  ScopedEnv seoul("TZ", "Asia/Seoul");
  struct Case {
    const wchar_t* sendAsUtc;
    const char* stamp;
  } cases[] = {{L"1", "20260301100000"}, {L"0", "20260301190000"}};
  const std::string dir = MakeTempDir("devstatus-sim");
  HostSim sim;
  ASSERT_GT(sim.Start(dir, "host_san", R"({"connections": [[{"serve": true}]]})"), 0);
  for (const auto& c : cases) {
    ResetDeviceStatusTables();
    WriteDevice(kPin, "[PIN_DEVICE_DATA]\nDevice_Status=DEVONLINE\n");
    DevLink link(c.sendAsUtc);
    ASSERT_EQ(link.ConnectToServer(nullptr, 0, L"127.0.0.1", sim.PortText().c_str()), 1);
    const size_t before = Frames(sim).size();
    EXPECT_EQ(link.BizInformationBatchProc(), 1);
    ASSERT_TRUE(Eventually([&] { return Frames(sim).size() == before + 1; }));
    EXPECT_EQ(JsonField(Frames(sim).back(), "body"), std::string(c.stamp) + "0000|Encryptor|0|||");
    link.Close();
  }
  sim.Stop();
  RemoveTree(dir);
}

}  // namespace
}  // namespace hostlink_test
