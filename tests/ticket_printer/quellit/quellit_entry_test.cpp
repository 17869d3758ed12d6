// Quellit's program entry in-process, with a run entry of the test's own in place of the
// framework's: the command line, the registration, the choice of the device class and a device
// that cannot be built.
#include <string>
#include <vector>

#include <windows.h>

#include "QuellitDev.h"
#include "QuellitEntry.h"
#include "QuellitEpicDev.h"
#include "TicketRegistry.h"
#include "../printer_test_util.h"

namespace {

// What the run entry was handed.
struct RunCall {
  int calls = 0;
  HINSTANCE instance = nullptr;
  std::string provider, service;
  CWFPrinter* device = nullptr;
};
RunCall g_run;
int g_runResult = 0;

int FakeRun(HINSTANCE instance, const char* providerName, char* serviceName, CWFPrinter* device) {
  ++g_run.calls;
  g_run.instance = instance;
  g_run.provider = providerName ? providerName : "(null)";
  g_run.service = serviceName ? serviceName : "(null)";
  g_run.device = device;
  return g_runResult;
}

HINSTANCE const kInstance = reinterpret_cast<HINSTANCE>(0x5150);

struct RegValue {
  std::wstring name;
  DWORD type;
  std::wstring text;  // REG_SZ
  DWORD number;       // REG_DWORD
  DWORD size;
};

// The values of a key in the order they were made; empty when the key is missing.
std::vector<RegValue> Values(HKEY root, const wchar_t* key) {
  std::vector<RegValue> out;
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameLen = 256, type = 0;
    BYTE data[1024] = {};
    DWORD size = sizeof data;
    if (RegEnumValueW(h, i, name, &nameLen, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    RegValue v{name, type, L"", 0, size};
    if (type == REG_SZ) v.text = reinterpret_cast<const wchar_t*>(data);
    if (type == REG_DWORD) std::memcpy(&v.number, data, 4);
    out.push_back(v);
  }
  RegCloseKey(h);
  return out;
}

bool KeyExists(HKEY root, const wchar_t* key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

class QuellitEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(trace_.Ok());
    g_run = RunCall();
    g_runResult = 0;
    plat::ClearMessageBoxRecords();
  }
  void TearDown() override { DropDevice(); }
  // The program never deletes its device; the test does, once it has looked at it.
  void DropDevice() {
    delete g_pQuellitDevice;
    g_pQuellitDevice = nullptr;
  }
  std::vector<std::string> DeviceTraces() {
    std::vector<std::string> out;
    for (const auto& l : trace_.Lines())
      if (l.label == "CQuellitDev::DeviceOpen") out.push_back(l.category + "|" + l.text);
    return out;
  }

  testsupport::CapturedDebug debug_;  // the message box's line
  ptest::TraceCapture trace_;
};

TEST_F(QuellitEntryTest, CommandLineTable) {
  const std::wstring longTail(300, L'B');
  struct Row {
    std::wstring commandLine;
    bool service;
    std::string name;
  } rows[] = {
      {L"SERVICE:TicketPrinter", true, "TicketPrinter"},
      {L"-x /y SERVICE:TicketPrinter", true, "TicketPrinter"},  // text before the tag is ignored
      {L"SERVICE:Ticket Printer  ", true, "Ticket Printer  "},  // the rest stays as it is
      {L"SERVICE:", true, ""},
      {L"SERVICE:SERVICE:X", true, "SERVICE:X"},
      {L"SERVICE:Drucker\u00C4\u20AC\u4E2D", true, "Drucker\xC4\x80?"},  // code page 1252; '?' for the rest
      // 256 bytes and more are cut to 255: a tag that ends at byte 255 is found, one a byte later not.
      {std::wstring(247, L'a') + L"SERVICE:X", true, ""},
      {std::wstring(248, L'a') + L"SERVICE:X", false, ""},
      {L"SERVICE:" + longTail, true, std::string(247, 'B')},
      {L"", false, ""},
      {L"TicketPrinter", false, ""},
      {L"service:TicketPrinter", false, ""},
      {L"SERVICE TicketPrinter", false, ""},
      {L"SERVICE;TicketPrinter", false, ""},
  };
  int row = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << row++);
    ptest::TempRoot root;
    g_run = RunCall();
    g_runResult = 40 + row;
    plat::ClearMessageBoxRecords();
    trace_.Clear();

    const int rc = QuellitWinMain(kInstance, r.commandLine.c_str(), FakeRun);
    const auto boxes = plat::MessageBoxRecords();
    if (r.service) {
      EXPECT_EQ(rc, 40 + row) << "the run entry's result is the exit code";
      ASSERT_EQ(g_run.calls, 1);
      EXPECT_EQ(g_run.instance, kInstance);
      EXPECT_EQ(g_run.provider, "Quellit");
      EXPECT_EQ(g_run.service, r.name);
      ASSERT_NE(g_run.device, nullptr);
      EXPECT_EQ(g_run.device, g_pQuellitDevice);
      EXPECT_EQ(g_run.device->ServiceName(), r.name);
      EXPECT_TRUE(boxes.empty());
      EXPECT_FALSE(KeyExists(HKEY_USERS, L".DEFAULT\\XFS\\LOGICAL_SERVICES\\TicketPrinter"));
      EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\XFS"));
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(g_run.calls, 0);
      EXPECT_EQ(g_pQuellitDevice, nullptr);
      EXPECT_TRUE(DeviceTraces().empty()) << "no device is made";
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].caption, L"Quellit");
      EXPECT_EQ(boxes[0].text, L"Cannot launch command console.");
      EXPECT_EQ(Values(HKEY_USERS, L".DEFAULT\\XFS\\LOGICAL_SERVICES\\TicketPrinter").size(), 4u);
    }
    DropDevice();
  }
}

TEST_F(QuellitEntryTest, RegistrationWritesTheTwelveValues) {
  ptest::TempRoot root;
  // Settings already there: ComPort is written again, the other settings stay.
  ASSERT_TRUE(SetRegString("SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER", "comport", "COM7"));
  ASSERT_TRUE(SetRegString("SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER", "TicketDevice", "EPIC"));

  EXPECT_EQ(QuellitWinMain(kInstance, L"", FakeRun), 0);
  EXPECT_EQ(g_run.calls, 0);

  auto sz = [](const wchar_t* name, const wchar_t* text) {
    return RegValue{name, REG_SZ, text, 0, DWORD((std::wcslen(text) + 1) * sizeof(wchar_t))};
  };
  auto dword = [](const wchar_t* name, DWORD n) { return RegValue{name, REG_DWORD, L"", n, 4}; };
  struct Key {
    HKEY root;
    const wchar_t* key;
    std::vector<RegValue> values;  // in the order written
  } keys[] = {
      {HKEY_USERS,
       L".DEFAULT\\XFS\\LOGICAL_SERVICES\\TicketPrinter",
       {sz(L"Class", L"PTR"), sz(L"Type", L"PTR"), sz(L"Provider", L"Quellit"), dword(L"port", 8015)}},
      {HKEY_LOCAL_MACHINE,
       L"SOFTWARE\\XFS\\SERVICE_PROVIDERS\\Quellit",
       {sz(L"exec", L"\\ATM\\Quellit.exe"), sz(L"version", L"3.00"), sz(L"vendor_name", L"corvane"),
        sz(L"dllname", L"WFSPI30.dll"), sz(L"class", L"PTR")}},
      {HKEY_LOCAL_MACHINE,
       L"SOFTWARE\\ATM\\DEVINFO\\TicketPrinter",
       {sz(L"comport", L"COM5"), sz(L"TicketDevice", L"EPIC")}},  // the name keeps its first spelling
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tolvia", {dword(L"TraceType", 2), dword(L"TraceLevel", 5)}},
  };
  for (const Key& k : keys) {
    const auto have = Values(k.root, k.key);
    ASSERT_EQ(have.size(), k.values.size()) << plat::WideToUtf8(k.key);
    for (size_t i = 0; i < have.size(); ++i) {
      SCOPED_TRACE(plat::WideToUtf8(k.key + std::wstring(L" ") + k.values[i].name));
      EXPECT_EQ(have[i].name, k.values[i].name);
      EXPECT_EQ(have[i].type, k.values[i].type);
      EXPECT_EQ(have[i].text, k.values[i].text);
      EXPECT_EQ(have[i].number, k.values[i].number);
      EXPECT_EQ(have[i].size, k.values[i].size);
    }
  }
  // Each key under its own root only.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L".DEFAULT"));
  EXPECT_FALSE(KeyExists(HKEY_USERS, L"SOFTWARE"));
  ASSERT_EQ(plat::MessageBoxRecords().size(), 1u);
  EXPECT_NE(debug_.Text().find(L"Cannot launch command console."), std::wstring::npos);
}

TEST_F(QuellitEntryTest, TicketDeviceTable) {
  struct Row {
    const char* value;  // nullptr: no value
    bool epic;
  } rows[] = {
      {"EPIC", true},   {"GEN5", false},     {"", false},         {nullptr, false},    {"Other", false},
      {"epic", true},   {" EPIC ", true},    {"\tEpic\r\n", true}, {"EPIC2", false},    {"EP IC", false},
      {"GEN5 EPIC", false}, {"XEPIC", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value ? std::string("[") + r.value + "]" : std::string("no value"));
    ptest::TempRoot root;
    if (r.value) {
      ASSERT_TRUE(SetRegString("SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER", "TicketDevice", r.value));
    }
    trace_.Clear();
    g_run = RunCall();
    g_runResult = 0;
    EXPECT_EQ(QuellitWinMain(kInstance, L"SERVICE:TicketPrinter", FakeRun), 0);
    ASSERT_EQ(g_run.calls, 1);
    CWFPrinter* dev = g_run.device;
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dynamic_cast<CQuellitEpicDev*>(dev) != nullptr, r.epic);
    EXPECT_EQ(dynamic_cast<CQuellitDev*>(dev) != nullptr, !r.epic);
    EXPECT_EQ(DeviceTraces(),
              std::vector<std::string>{std::string("INFORMATION|Use Registry=[") + (r.value ? r.value : "GEN5") + "]"});
    DropDevice();
  }
}

TEST_F(QuellitEntryTest, NoDeviceEndsWithoutTheFramework) {
  ptest::TempRoot root;
  char name[] = "TicketPrinter";
  g_runResult = 0;
  const int rc = QuellitRun(kInstance, name, nullptr, FakeRun);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(rc, 8) << "ERROR_NOT_ENOUGH_MEMORY";
  EXPECT_EQ(g_run.calls, 0);
  EXPECT_EQ(trace_.Count("Device allocation failed."), 1);
}

}  // namespace
