// The device library loaded by name, as its callers load it, and driven through its ten exports:
// against a printer thread on a clock that moves only by the library's pauses, and against a bare
// line whose replies the test hands over at chosen pauses. Each test loads the library afresh.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../printer_test_util.h"
#include "Gen5Status.h"
#include "KVTicketPrinterSDK.h"
#include "SerialCommunication.h"
#include "TicketRegistry.h"

namespace {

using ptest::StatusChar;

// The ten exports, resolved by name.
struct VarnickApi {
  HMODULE lib = nullptr;
  int (*CloseConnection)() = nullptr;
  int (*GetEPVersion)(wchar_t*) = nullptr;
  int (*GetLastErrorCode)(wchar_t*, int*) = nullptr;
  int (*GetStatus)(unsigned char*) = nullptr;
  int (*Initialize)() = nullptr;
  int (*OpenConnection)() = nullptr;
  int (*OpenConnectionEx)(uint32_t, uint32_t) = nullptr;
  int (*TestPrint1)() = nullptr;
  int (*TestPrint2)() = nullptr;
  int (*WriteRawData)(const unsigned char*, int) = nullptr;

  template <class F>
  bool Resolve(F& fn, const char* name) {
    fn = reinterpret_cast<F>(GetProcAddress(lib, name));
    return fn != nullptr;
  }
  bool Load() {
    lib = LoadLibraryW(L"varnick.dll");
    return lib && Resolve(CloseConnection, "TicketPrinter_CloseConnection") &&
           Resolve(GetEPVersion, "TicketPrinter_GetEPVersion") &&
           Resolve(GetLastErrorCode, "TicketPrinter_GetLastErrorCode") &&
           Resolve(GetStatus, "TicketPrinter_GetStatus") && Resolve(Initialize, "TicketPrinter_Initialize") &&
           Resolve(OpenConnection, "TicketPrinter_OpenConnection") &&
           Resolve(OpenConnectionEx, "TicketPrinter_OpenConnectionEx") &&
           Resolve(TestPrint1, "TicketPrinter_TestPrint1") && Resolve(TestPrint2, "TicketPrinter_TestPrint2") &&
           Resolve(WriteRawData, "TicketPrinter_WriteRawData");
  }
  void Unload() {
    if (lib) FreeLibrary(lib);
    lib = nullptr;
  }
};

class VarnickBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(trace_.Ok());
    ASSERT_TRUE(SetRegString("SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER", "Comport", "COM21"));
    ASSERT_TRUE(api_.Load());
  }
  void TearDown() override {
    api_.Unload();
    plat::SetClock(nullptr);
  }
  std::string LastError() {
    wchar_t code[8] = {0};
    int length = 0;
    EXPECT_EQ(api_.GetLastErrorCode(code, &length), 1);
    EXPECT_EQ(length, 7);
    return plat::WideToAnsi(std::wstring(code, 7));
  }
  std::vector<std::string> Texts(const std::string& label, const std::string& category = "") {
    std::vector<std::string> out;
    for (const auto& l : trace_.Lines())
      if (l.label == label && (category.empty() || l.category == category)) out.push_back(l.text);
    return out;
  }
  bool Traced(const std::string& label, const std::string& text, const std::string& category = "") {
    for (const auto& t : Texts(label, category))
      if (t == text) return true;
    return false;
  }
  // The status block after one request, or "-14" when it was refused.
  std::string Status() {
    unsigned char s[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    const int rc = api_.GetStatus(s);
    if (rc != 0) return std::to_string(rc);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02X %02X %02X %02X %02X", s[0], s[1], s[2], s[3], s[4]);
    return hex;
  }

  ptest::TempRoot root_;
  ptest::TraceCapture trace_;
  VarnickApi api_;
};

// ---- against a printer thread -------------------------------------------------------------------

class VarnickTest : public VarnickBase {
 protected:
  void SetUp() override {
    plat::SetClock(&clock_);
    VarnickBase::SetUp();
  }

  // What a pause of the library waits for: the printer has nothing of its own left to do and has
  // answered, so that the answer waits at the port, unless it is silent. (A request still on its
  // way is invisible on the printer's side of the line, so an idle printer alone is not enough.)
  // Pauses after which nothing comes, such as the one that tells a short reply has ended, wait out
  // the limit.
  bool Answered() { return printer_.Idle() && (printer_.Silent() || printer_.PortQueued() > 0); }

  ptest::FakePrinter printer_{21};
  ptest::SteppingClock clock_{[this] { return Answered(); }, 10, 20, 3000};
};

TEST_F(VarnickTest, OpenTracesAndOpensOnce) {
  EXPECT_EQ(api_.OpenConnectionEx(0, 0), 0);
  const std::vector<std::string> open = Texts("TicketPrinter_OpenConnectionEx");
  ASSERT_EQ(open.size(), 4u);
  EXPECT_EQ(open[0], "Start");
  EXPECT_EQ(open[1].rfind("SDK DLL VERSION = [VV 06.00.03] TIME = [", 0), 0u) << open[1];
  EXPECT_EQ(open[2], "Use Comport=[COM21:] Baudrate=[38400]");
  EXPECT_EQ(open[3], "OpenPort Success COM[COM21:]");
  // The version request and the status request.
  EXPECT_EQ(printer_.Received(), "\x05\x05");
  EXPECT_TRUE(Traced("POLL2", "Status Changed...[00 00 00 00 00] -> [80 80 80 80 80]"));

  // Open again: nothing touches the port.
  trace_.Clear();
  EXPECT_EQ(api_.OpenConnectionEx(7, 9), 0);
  EXPECT_EQ(api_.OpenConnection(), 1);
  EXPECT_EQ(Texts("TicketPrinter_OpenConnectionEx"),
            (std::vector<std::string>{"Start", "Already Opened !!", "Start", "Already Opened !!"}));
  EXPECT_EQ(printer_.Received(), "\x05\x05");

  // After a close the version is traced again, and another caller can have the port meanwhile.
  EXPECT_EQ(api_.CloseConnection(), 0);
  CSerialCommunication other;
  EXPECT_TRUE(other.OpenPort("COM21:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
  other.ClosePort();
  trace_.Clear();
  EXPECT_EQ(api_.OpenConnection(), 1);
  EXPECT_EQ(Texts("TicketPrinter_OpenConnectionEx").size(), 4u);
  EXPECT_EQ(api_.CloseConnection(), 0);
  EXPECT_EQ(api_.CloseConnection(), 0);
}

TEST_F(VarnickTest, PortSettings) {
  struct Row {
    const char* comport;  // null: no value
    DWORD baud;           // 0: no value
    const char* traced;
    int result;
  };
  const Row rows[] = {
      {"COM21:", 9600, "Use Comport=[COM21:] Baudrate=[9600]", 0},
      {nullptr, 0, "Use Comport=[COM5:] Baudrate=[38400]", KVTP_FAIL},
      {"", 0, "Use Comport=[COM5:] Baudrate=[38400]", KVTP_FAIL},
      {"COM21", 0, "Use Comport=[COM21:] Baudrate=[38400]", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.traced);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER");
    if (row.comport) {
      ASSERT_TRUE(SetRegString("SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER", "Comport", row.comport));
    }
    if (row.baud) {
      ASSERT_TRUE(RegSetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ATM\\DEVINFO\\TICKETPRINTER", L"Baudrate", row.baud));
    }
    trace_.Clear();
    EXPECT_EQ(api_.OpenConnectionEx(0, 0), row.result);
    EXPECT_TRUE(Traced("TicketPrinter_OpenConnectionEx", row.traced));
    if (row.result != 0) {
      // No port "COM5:" here; the system's own error number is traced.
      EXPECT_TRUE(Traced("TicketPrinter_OpenConnectionEx", "OpenPort Failed COM[COM5:] GetLastError=[2]"))
          << testing::PrintToString(Texts("TicketPrinter_OpenConnectionEx"));
      EXPECT_EQ(LastError(), "TDN0000");
      EXPECT_EQ(api_.OpenConnection(), 0);
    }
    api_.CloseConnection();
  }
}

// The exported block: paper present instead of paper out, unnamed bits cleared, byte 5 the answer;
// the error code by the printer's priority, kept when no condition applies.
TEST_F(VarnickTest, StatusBlockAndErrorCodes) {
  ASSERT_EQ(api_.OpenConnectionEx(0, 0), 0);
  EXPECT_EQ(LastError(), "0000000");
  struct Row {
    BYTE bits[5];
    const char* block;
    const char* code;
  };
  const Row rows[] = {
      {{0, 0, 0, 0, 0}, "04 00 00 00 01", "0000000"},
      {{0x04, 0, 0, 0, 0}, "00 00 00 00 01", "T010400"},
      {{0, 0, 0, 0x01, 0}, "04 00 00 01 01", "T010400"},  // paper low: no code of its own
      {{0, 0, 0x08, 0, 0x3F}, "04 00 08 00 01", "T010400"},  // ticket at the exit; byte 5 only traced
      {{0, 0, 0x01, 0, 0}, "04 00 01 00 01", "T030100"},
      {{0x04, 0, 0x01, 0, 0}, "00 00 01 00 01", "T010400"},
      {{0x02, 0, 0x01, 0, 0}, "06 00 01 00 01", "T010200"},
      {{0x0A, 0, 0, 0, 0}, "0E 00 00 00 01", "T010800"},
      {{0x04, 0, 0, 0x02, 0}, "00 00 00 02 01", "T040200"},
      {{0x08, 0x20, 0, 0x02, 0}, "0C 20 00 02 01", "T022000"},
      {{0x01, 0x20, 0, 0, 0}, "05 20 00 00 01", "T010100"},
      {{0x01, 0x01, 0, 0, 0}, "05 01 00 00 01", "T020100"},
      {{0, 0x03, 0, 0, 0}, "04 03 00 00 01", "T020200"},
      {{0, 0x02, 0x20, 0, 0}, "04 02 20 00 01", "T032000"},
      {{0, 0, 0x24, 0, 0}, "04 00 24 00 01", "T030400"},
      {{0, 0, 0x14, 0, 0}, "04 00 14 00 01", "T031000"},
      {{0, 0x04, 0x10, 0, 0}, "04 04 10 00 01", "T020400"},
      {{0, 0x14, 0, 0, 0}, "04 14 00 00 01", "T021000"},
      {{0, 0x18, 0, 0, 0}, "04 18 00 00 01", "T020800"},
      {{0x3F, 0x3F, 0x3F, 0x03, 0}, "3B 3F 3F 03 01", "T030200"},
      {{0x10, 0, 0, 0, 0}, "14 00 00 00 01", "T030200"},  // hardware error and busy have no code
      {{0x20, 0, 0, 0, 0}, "24 00 00 00 01", "T030200"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.block);
    printer_.SetStatus(row.bits[0], row.bits[1], row.bits[2], row.bits[3], row.bits[4]);
    EXPECT_EQ(Status(), row.block);
    EXPECT_EQ(LastError(), row.code);
  }
  // Bits the printer sets that have no meaning never reach the block.
  printer_.AnswerNextWith({{"S|GEN5|FW|\xFF|\xFF|\xFF|\xFF|\xFF|", 0}});
  EXPECT_EQ(Status(), "3B 3F 3F 03 01");
  // A reply short of fields is a reply not yet finished: no answer.
  printer_.AnswerNextWith({{std::string("S|GEN5|FW|") + StatusChar(0x04) + "|", 0}});
  EXPECT_EQ(Status(), "-14");
}

TEST_F(VarnickTest, SilentPrinter) {
  // Open succeeds on the port, but the printer is not there.
  printer_.SetSilent(true);
  EXPECT_EQ(api_.OpenConnectionEx(0, 0), 0);
  EXPECT_EQ(LastError(), "TDN0000");
  EXPECT_EQ(Status(), "-14");

  printer_.SetSilent(false);
  printer_.SetStatus(0, 0, 0, 0x01);
  EXPECT_EQ(Status(), "04 00 00 01 01");
  printer_.SetSilent(true);
  unsigned char block[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(api_.GetStatus(block), KVTP_FAIL);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 5), std::string(5, '\x09'));
  EXPECT_EQ(LastError(), "TDN0000");
  // Seven reads, 500 ms apart.
  const int before = printer_.Requests();
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(Status(), "-14");
  EXPECT_EQ(GetTickCount() - t0, 3000u);
  EXPECT_TRUE(testsupport::PollUntil([&] { return printer_.Requests() == before + 1; }, 10000));
  EXPECT_EQ(printer_.Requests(), before + 1);
  printer_.SetSilent(false);
  EXPECT_EQ(Status(), "04 00 00 01 01");
}

TEST_F(VarnickTest, NullPointersAndBadLengthsAreRefused) {
  ASSERT_EQ(api_.OpenConnectionEx(0, 0), 0);
  printer_.Clear();
  EXPECT_EQ(api_.GetStatus(nullptr), KVTP_FAIL);
  EXPECT_EQ(api_.GetEPVersion(nullptr), KVTP_FAIL);
  wchar_t code[8];
  std::wmemset(code, L'#', 8);
  int length = -5;
  EXPECT_EQ(api_.GetLastErrorCode(nullptr, &length), KVTP_FAIL);
  EXPECT_EQ(length, -5);
  EXPECT_EQ(api_.GetLastErrorCode(code, nullptr), KVTP_FAIL);
  EXPECT_EQ(std::wstring(code, 8), std::wstring(8, L'#'));
  const unsigned char data[] = "abc";
  EXPECT_EQ(api_.WriteRawData(nullptr, 3), KVTP_FAIL);
  EXPECT_EQ(api_.WriteRawData(data, 0), KVTP_FAIL);
  EXPECT_EQ(api_.WriteRawData(data, -1), KVTP_FAIL);
  EXPECT_TRUE(printer_.Idle());
  EXPECT_EQ(printer_.Received(), "");
  EXPECT_EQ(api_.WriteRawData(data, 3), 0);
  EXPECT_TRUE(testsupport::PollUntil([&] { return printer_.Received() == "abc"; }, 10000));
  EXPECT_TRUE(Traced("TicketPrinter_WriteRawData", "End, dwRet=[3]"));
}

TEST_F(VarnickTest, NotOpenIsRefused) {
  unsigned char block[5] = {7, 7, 7, 7, 7};
  wchar_t version[20];
  std::wmemset(version, L'#', 20);
  const unsigned char data[] = "abc";
  EXPECT_EQ(api_.GetStatus(block), KVTP_FAIL);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 5), std::string(5, '\x07'));
  EXPECT_EQ(api_.GetEPVersion(version), KVTP_FAIL);
  EXPECT_EQ(std::wstring(version, 20), std::wstring(20, L'#'));
  EXPECT_EQ(api_.WriteRawData(data, 3), KVTP_FAIL);
  EXPECT_EQ(api_.TestPrint1(), KVTP_FAIL);
  EXPECT_EQ(api_.TestPrint2(), KVTP_FAIL);
  EXPECT_EQ(printer_.Received(), "");
  // Before any open the code is the initial one, 7 characters without a terminator.
  wchar_t code[8];
  std::wmemset(code, L'#', 8);
  int length = 0;
  EXPECT_EQ(api_.GetLastErrorCode(code, &length), 1);
  EXPECT_EQ(length, 7);
  EXPECT_EQ(std::wstring(code, 8), L"0000000#");
}

TEST_F(VarnickTest, FirmwareVersion) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  // Never told: nothing to hand out.
  printer_.SetSilent(true);
  ASSERT_EQ(api_.OpenConnectionEx(0, 0), 0);
  wchar_t version[24];
  std::wmemset(version, L'#', 24);
  EXPECT_EQ(api_.GetEPVersion(version), KVTP_FAIL);
  EXPECT_EQ(std::wstring(version, 24), std::wstring(24, L'#'));
  EXPECT_TRUE(Traced("TicketPrinter_GetEPVersion", "Version Read Fail", "ERROR"));

  printer_.SetSilent(false);
  printer_.AnswerNextWith({{ptest::StatusReply(none, "FW 9.9"), 0}});
  EXPECT_EQ(api_.GetEPVersion(version), 0);
  EXPECT_EQ(std::wstring(version, 8), std::wstring(L"FW 9.9\0#", 8));
  EXPECT_TRUE(Traced("TicketPrinter_GetEPVersion", "Version Read Success. Version=[FW 9.9]"));

  // At most 19 characters.
  printer_.AnswerNextWith({{ptest::StatusReply(none, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 0}});
  std::wmemset(version, L'#', 24);
  EXPECT_EQ(api_.GetEPVersion(version), 0);
  EXPECT_EQ(std::wstring(version, 21), std::wstring(L"ABCDEFGHIJKLMNOPQRS\0#", 21));

  // A reply without a third field, or none at all, keeps the version.
  for (const std::string& reply : {std::string("S|GEN5|"), std::string()}) {
    if (reply.empty()) {
      printer_.SetSilent(true);
    } else {
      printer_.AnswerNextWith({{reply, 0}});
    }
    std::wmemset(version, L'#', 24);
    EXPECT_EQ(api_.GetEPVersion(version), 0);
    EXPECT_EQ(std::wstring(version, 20), std::wstring(L"ABCDEFGHIJKLMNOPQRS\0", 20));
  }
  printer_.SetSilent(false);

  // A reply that has ended after its third field still tells the version.
  printer_.AnswerNextWith({{"S|GEN5|FW 7.7|", 0}});
  std::wmemset(version, L'#', 24);
  EXPECT_EQ(api_.GetEPVersion(version), 0);
  EXPECT_EQ(std::wstring(version, 8), std::wstring(L"FW 7.7\0#", 8));
}

TEST_F(VarnickTest, Initialize) {
  // Initialize pauses, in order, 500 ms after closing the port, 3000 after opening it, 3000 after
  // writing the reset, 500 after closing, 3000 after opening again, then 500 between the reads of
  // the status request. Each pause here lasts until what it waits for has happened: the reset has
  // reached the printer (closing the port drops bytes still on their way), the status request has
  // reached it and, unless it is silent, its answer the port. The status requests after it wait as
  // every other request does.
  const std::thread::id self = std::this_thread::get_id();
  bool initializing = false;
  int base = 0, resetsBefore = 0, requestsBefore = 0;
  auto resets = [this] {
    const auto commands = printer_.Commands();
    return int(std::count(commands.begin(), commands.end(), std::string(GEN5_CMD_RESET)));
  };
  ptest::SteppingClock* clockOf = nullptr;
  ptest::SteppingClock clock(
      [&] {
        if (!printer_.Idle()) return false;
        if (!initializing) return Answered();
        const int pause = clockOf->SleepsBy(self) - base;
        if (pause == 3) return resets() > resetsBefore;
        if (pause >= 6)
          return printer_.Requests() > requestsBefore && (printer_.Silent() || printer_.PortQueued() > 0);
        return true;
      },
      10, 20, 30000);
  clockOf = &clock;
  plat::SetClock(&clock);
  auto initialize = [&] {
    base = clock.SleepsBy(self);
    resetsBefore = resets();
    requestsBefore = printer_.Requests();
    initializing = true;
    const int rc = api_.Initialize();
    initializing = false;
    return rc;
  };

  // Never opened: no port name yet.
  EXPECT_EQ(initialize(), KVTP_FAIL);
  const std::vector<std::string> failed = Texts("TicketPrinter_Initialize", "Error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("OpenPort Failed COM[] GetLastError=[", 0), 0u) << failed[0];
  EXPECT_EQ(LastError(), "TDN0000");

  ASSERT_EQ(api_.OpenConnectionEx(0, 0), 0);
  struct Row {
    BYTE byte1;
    bool silent;
    int result;
    const char* last;  // last trace line and its category
    const char* category;
    const char* code;
  };
  const Row rows[] = {
      {0x04, false, 0, "Device OK.", "INFORMATION", "0000000"},
      {0, true, KVTP_FAIL, "Device Error.", "ERRROR", "TDN0000"},
      {0x10, false, KVTP_FAIL, "Device in Error State.", "ERROR", "TDN0000"},
      {0x10 | 0x08, false, KVTP_FAIL, "Device in Error State.", "ERROR", "T010800"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.last);
    printer_.SetStatus(row.byte1);
    printer_.SetSilent(row.silent);
    printer_.Clear();
    trace_.Clear();
    const DWORD t0 = GetTickCount();
    EXPECT_EQ(initialize(), row.result);
    EXPECT_GE(GetTickCount() - t0, 10000u);  // 500, 3000, 3000, 500 and 3000 ms of pauses
    EXPECT_EQ(printer_.Received(), "^r|^\x05");
    const std::vector<std::string> texts = Texts("TicketPrinter_Initialize");
    EXPECT_EQ(texts, (std::vector<std::string>{"Start", "First close/open port success",
                                               "Hardware Reset Success...! Port Rconnect.", "OpenPort Success.",
                                               row.last}));
    EXPECT_TRUE(Traced("TicketPrinter_Initialize", row.last, row.category));
    EXPECT_EQ(LastError(), row.code);
    // The port stays usable through the open flag.
    printer_.SetSilent(false);
    EXPECT_NE(Status(), "-14");
  }
  // After a close, a successful Initialize leaves the port open and usable.
  EXPECT_EQ(api_.CloseConnection(), 0);
  printer_.SetStatus(0);
  EXPECT_EQ(initialize(), 0);
  EXPECT_EQ(Status(), "04 00 00 00 01");
  EXPECT_EQ(api_.CloseConnection(), 0);
  CSerialCommunication other;
  EXPECT_TRUE(other.OpenPort("COM21:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
}

// ---- against a bare line -----------------------------------------------------------------------

// A clock that moves by the library's pauses and lets the test act at each one.
class HookClock : public plat::Clock {
 public:
  int64_t UtcNow100ns() override { return sys_.UtcNow100ns(); }
  uint64_t MonotonicMs() override { return mono_.load(); }
  void SleepMs(uint32_t ms) override {
    mono_ += ms;
    const int n = ++sleeps_;
    if (hook_) hook_(n);
  }
  std::function<void(int)> hook_;
  std::atomic<int> sleeps_{0};

 private:
  plat::SystemClock sys_;
  std::atomic<uint64_t> mono_{1000};
};

class VarnickLineTest : public VarnickBase {
 protected:
  void SetUp() override {
    slave_ = open(pty_.SlavePath().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    plat::SetClock(&clock_);
    VarnickBase::SetUp();
  }
  void TearDown() override {
    VarnickBase::TearDown();
    close(slave_);
  }
  // Hands bytes to the library's side of the line and waits until they are there to be read.
  void Deliver(const std::string& bytes) {
    int before = 0;
    ioctl(slave_, FIONREAD, &before);
    pty_.Send(bytes);
    EXPECT_TRUE(testsupport::PollUntil(
        [&] {
          int queued = 0;
          return ioctl(slave_, FIONREAD, &queued) == 0 && queued >= before + int(bytes.size());
        },
        10000, 1));
  }
  // The next `n` bytes the library sent (fewer only when they do not come within 10 s).
  std::string Take(size_t n) {
    std::string got;
    testsupport::PollUntil(
        [&] {
          got += pty_.Drain(0);
          return got.size() >= n;
        },
        10000, 1);
    return got;
  }
  // From the library's `first` pause on, hands over one piece at each pause.
  void AnswerAtPauses(int first, const std::vector<std::string>& pieces) {
    clock_.sleeps_ = 0;
    clock_.hook_ = [this, first, pieces](int n) {
      if (n >= first && n - first < int(pieces.size())) Deliver(pieces[size_t(n - first)]);
    };
  }
  std::string StatusWith(const std::vector<std::string>& pieces) {
    AnswerAtPauses(1, pieces);
    unsigned char s[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    const int rc = api_.GetStatus(s);
    clock_.hook_ = nullptr;
    if (rc != 0) return std::to_string(rc);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02X %02X %02X %02X %02X", s[0], s[1], s[2], s[3], s[4]);
    return hex;
  }
  // Opens the library, answering its version and status requests.
  void Open() {
    const BYTE none[5] = {0, 0, 0, 0, 0};
    clock_.hook_ = [&](int) {
      int queued = 0;
      if (ioctl(slave_, FIONREAD, &queued) == 0 && queued == 0) Deliver(ptest::StatusReply(none));
    };
    ASSERT_EQ(api_.OpenConnectionEx(0, 0), 0);
    clock_.hook_ = nullptr;
  }

  // From now on every request the library sends is answered, at the pause after it, by `reply`.
  void AnswerEachRequest(const std::string& reply) {
    pty_.Drain(0);
    clock_.hook_ = [this, reply](int) {
      for (char c : pty_.Drain(0))
        if (c == GEN5_ENQ) Deliver(reply);
    };
  }
  // The firmware version the library hands out after one version request, or its result.
  std::wstring VersionWith(const std::vector<std::string>& pieces) {
    AnswerAtPauses(1, pieces);
    wchar_t version[24];
    std::wmemset(version, L'#', 24);
    const int rc = api_.GetEPVersion(version);
    clock_.hook_ = nullptr;
    return rc == 0 ? std::wstring(version) : std::to_wstring(rc);
  }

  // A reply of which three pieces come, one at each pause, the last at the last pause: its bytes are
  // still coming when the reads are used up.
  const std::vector<std::string> kStillComing{"S|GEN5|", "FW ", "9"};

  ptest::Pty pty_{21};
  int slave_ = -1;
  HookClock clock_;
};

// A reply that comes in pieces is gathered; one too long for the buffer is not taken, and its tail
// is never read as the next reply.
TEST_F(VarnickLineTest, RepliesInPiecesAndOverlongReplies) {
  Open();
  ASSERT_EQ(LastError(), "0000000");
  const std::string c0(1, StatusChar(0)), jam(1, StatusChar(0x02)), out(1, StatusChar(0x04));
  EXPECT_EQ(StatusWith({"S|GEN5|FW 9.9|" + c0 + "|" + c0 + "|", c0 + "|" + jam + "|" + c0 + "|"}), "04 00 00 02 01");
  EXPECT_EQ(LastError(), "T040200");

  const std::string longReply = "S|GEN5|" + std::string(260, 'v') + "|" + out + "|" + c0 + "|" + c0 + "|" + jam + "|" + c0 + "|";
  EXPECT_EQ(StatusWith({longReply}), "-14");
  EXPECT_EQ(LastError(), "TDN0000");
  EXPECT_EQ(StatusWith({"S|GEN5|FW|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|"}), "04 00 00 00 01");
  EXPECT_EQ(LastError(), "TDN0000");  // nothing applies: the code stays
}

// Replies of the printer's form whatever their first two fields hold: separators in a row count as
// one, a status field gives its first byte. Each answers its own request, and the version is its
// third field.
TEST_F(VarnickLineTest, RepliesOfAnyLeadingFields) {
  const std::string c0(1, StatusChar(0)), out(1, StatusChar(0x04)), low(1, StatusChar(0x01));
  const std::string rest = "|" + c0 + "|" + c0 + "|" + low + "|" + c0 + "|";
  struct Row {
    std::string reply;
    const char* block;
    const wchar_t* version;
  } const rows[] = {
      {"R|TQ|FW 9|" + out + rest, "00 00 00 01 01", L"FW 9"},
      {"S||GEN5|FW 8|" + out + rest, "00 00 00 01 01", L"FW 8"},
      {"s|gen5|FW 7|" + out + rest, "00 00 00 01 01", L"FW 7"},
      {"||S|GEN5||FW 6|" + out + "||" + rest, "00 00 00 01 01", L"FW 6"},
      // Two bytes in a status field: the first is the status byte.
      {"S|GEN5|FW 5|" + out + c0 + rest, "00 00 00 01 01", L"FW 5"},
      {"S|GEN5|FW 4|" + c0 + out + rest, "04 00 00 01 01", L"FW 4"},
      // Status byte 5 left out: the reply has ended once the line falls silent.
      {"A|B|FW 3|" + out + "|" + c0 + "|" + c0 + "|" + low + "|", "00 00 00 01 01", L"FW 3"},
  };
  Open();
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.reply));
    EXPECT_EQ(StatusWith({row.reply}), row.block);
    EXPECT_EQ(LastError(), "T010400");
    AnswerAtPauses(1, {row.reply});
    wchar_t version[24];
    EXPECT_EQ(api_.GetEPVersion(version), 0);
    clock_.hook_ = nullptr;
    EXPECT_EQ(std::wstring(version), row.version);
  }
}

// Bytes after the '|' that closes a reply's eighth field (more fields, CR LF, blanks), up to the
// line's silence, are the reply's own and not used: from a printer that sends them once, and from
// one that always does, for status, version and Initialize.
TEST_F(VarnickLineTest, BytesAfterTheEighthFieldBelongToTheReply) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  const BYTE low[5] = {0, 0, 0, 0x01, 0};
  struct Row {
    const char* name;
    std::string after;
  } const rows[] = {
      {"a ninth field", "X|"},
      {"a ninth field, not closed", "X"},
      {"CR LF", "\r\n"},
      {"a blank", " "},
      {"separators", "||"},
      {"fields, blanks and CR LF", "9|| 10 |11 \r\n"},
      {"eight more fields short of their closing '|'", "1|2|3|4|5|6|7|8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Once.
    Open();
    EXPECT_EQ(StatusWith({ptest::StatusReply(paperOut) + row.after}), "00 00 00 00 01");
    EXPECT_EQ(LastError(), "T010400");
    EXPECT_EQ(StatusWith({ptest::StatusReply(low)}), "04 00 00 01 01");
    EXPECT_EQ(VersionWith({ptest::StatusReply(none, "FW 5.5") + row.after}), L"FW 5.5");
    EXPECT_EQ(StatusWith({ptest::StatusReply(paperOut)}), "00 00 00 00 01");
    AnswerAtPauses(6, {ptest::StatusReply(none) + row.after});
    EXPECT_EQ(api_.Initialize(), 0);
    clock_.hook_ = nullptr;
    EXPECT_EQ(LastError(), "0000000");
    EXPECT_EQ(StatusWith({ptest::StatusReply(low)}), "04 00 00 01 01");
    EXPECT_EQ(api_.CloseConnection(), 0);

    // Always, from the open on.
    trace_.Clear();
    AnswerEachRequest(ptest::StatusReply(paperOut, "FW 6.6") + row.after);
    ASSERT_EQ(api_.OpenConnectionEx(0, 0), 0);
    EXPECT_TRUE(Traced("POLL2", "Status Changed...[80 80 80 81 80] -> [84 80 80 80 80]"))
        << testing::PrintToString(Texts("POLL2"));
    EXPECT_EQ(LastError(), "T010400");
    for (int i = 0; i < 3; ++i) {
      unsigned char block[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
      EXPECT_EQ(api_.GetStatus(block), 0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 5), std::string("\0\0\0\0\x01", 5));
    }
    wchar_t version[24];
    EXPECT_EQ(api_.GetEPVersion(version), 0);
    EXPECT_EQ(std::wstring(version), L"FW 6.6");
    AnswerEachRequest(ptest::StatusReply(none, "FW 6.6") + row.after);
    EXPECT_EQ(api_.Initialize(), 0);
    EXPECT_EQ(LastError(), "0000000");
    clock_.hook_ = nullptr;
    EXPECT_EQ(api_.CloseConnection(), 0);
  }
}

// Once it has ended, nothing owed, a reply with bytes after its eighth field is read alike: whether
// the request before it ended at a silence or after a reply of its own.
TEST_F(VarnickLineTest, BytesAfterTheEighthFieldOnceNothingIsOwed) {
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  Open();
  EXPECT_EQ(StatusWith({}), "-14");
  EXPECT_EQ(StatusWith({ptest::StatusReply(paperOut) + "X|\r\n"}), "00 00 00 00 01");
  EXPECT_EQ(StatusWith({ptest::StatusReply(paperOut) + "X|\r\n"}), "00 00 00 00 01");
}

// Once the printer has shown bytes after a reply's eighth field, a reply that runs straight on from
// an owed reply's eighth field may begin with them: here a ninth field ahead of the next reply
// makes eight fields that end where the read ends (they would put 'F' of the version on status
// byte 1). It is no answer, and the reply after it is read.
TEST_F(VarnickLineTest, AfterBytesBeyondTheEighthFieldAGluedReplyIsNoAnswer) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  const std::string c0(1, StatusChar(0));
  const std::string next = ptest::StatusReply(paperOut) + "X|";
  Open();
  EXPECT_EQ(StatusWith({ptest::StatusReply(none) + "X|"}), "04 00 00 00 01");
  EXPECT_EQ(StatusWith(kStillComing), "-14");
  const std::string rest = ".9|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|X|";
  const size_t split = next.size() - 4;  // the next reply's last status field and its ninth field
  EXPECT_EQ(StatusWith({rest + next.substr(0, split), next.substr(split)}), "-14");
  EXPECT_EQ(StatusWith({next}), "00 00 00 00 01");
  EXPECT_EQ(LastError(), "T010400");
  // The owed reply's own bytes after its eighth field, then a silence, then the current reply.
  EXPECT_EQ(StatusWith({ptest::StatusReply(none) + "X|"}), "04 00 00 00 01");
  EXPECT_EQ(StatusWith(kStillComing), "-14");
  EXPECT_EQ(StatusWith({rest, "", next}), "00 00 00 00 01");
}

// An open forgets the replies owed before it: they may never come, and the replies to the open's
// own requests and to the calls after it are read.
TEST_F(VarnickLineTest, AnOpenForgetsTheRepliesOwed) {
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  Open();
  // Two requests with only noise up to their last reads: neither reply has begun.
  EXPECT_EQ(StatusWith({"x", "y", "z"}), "-14");
  EXPECT_EQ(StatusWith({"x", "y", "z"}), "-14");
  EXPECT_EQ(api_.CloseConnection(), 0);
  AnswerEachRequest(ptest::StatusReply(paperOut, "FW 4.4"));
  ASSERT_EQ(api_.OpenConnectionEx(0, 0), 0);
  EXPECT_EQ(LastError(), "T010400");
  EXPECT_EQ(Status(), "00 00 00 00 01");
  clock_.hook_ = nullptr;
  // The version the open read (the printer does not answer this request).
  EXPECT_EQ(VersionWith({}), L"FW 4.4");
}

// The rest of a reply still owed that is already at the port when the next request goes out is
// read as that reply's rest, not dropped: dropping it would join the reply's start to the next
// reply.
TEST_F(VarnickLineTest, AnOwedRestAlreadyQueuedIsReadAsTheRest) {
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  const std::string c0(1, StatusChar(0));
  Open();
  EXPECT_EQ(StatusWith(kStillComing), "-14");
  Deliver(".9|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|");
  EXPECT_EQ(StatusWith({ptest::StatusReply(paperOut)}), "00 00 00 00 01");
  EXPECT_EQ(LastError(), "T010400");
}

// A reply holds at most 256 bytes: a longer one is no answer, whatever its fields, and the reply
// after it is read from its own start.
TEST_F(VarnickLineTest, AReplyOfMoreThan256BytesIsNoAnswer) {
  const std::string c0(1, StatusChar(0)), out(1, StatusChar(0x04));
  const std::string tail = "|" + out + "|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|";
  auto reply = [&](size_t size) { return "R|TQ|" + std::string(size - 5 - tail.size(), 'v') + tail; };
  Open();
  ASSERT_EQ(reply(256).size(), 256u);
  EXPECT_EQ(StatusWith({reply(256)}), "00 00 00 00 01");
  EXPECT_EQ(StatusWith({reply(257)}), "-14");
  EXPECT_EQ(StatusWith({reply(257).substr(0, 200), reply(257).substr(200)}), "-14");
  EXPECT_EQ(StatusWith({reply(120)}), "00 00 00 00 01");
  // Bytes after the eighth field count: seven of them after 250 bytes, after 249.
  const std::string after = "9|10\r\n ";
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(StatusWith({reply(250) + after}), "-14");
  EXPECT_EQ(StatusWith({reply(249) + after}), "00 00 00 00 01");
}

// A reply cut short, after which the line falls silent, has ended: without its status fields it
// is no answer. Its rest may still come, ahead of the next reply: nothing marks where that reply
// starts, so the request it answers fails rather than read the rest's fields as the reply's (they
// would put the next reply's first fields on status bytes: a jam and paper low). The next reply,
// once the line has fallen silent after it, is read whole. It reports paper out.
TEST_F(VarnickLineTest, TheLateRestOfAReplyIsNeverReadAsTheNextReply) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  const std::string old = ptest::StatusReply(none, "FW 9.9");
  const std::string next = ptest::StatusReply(paperOut, "FW 9.9");
  struct Row {
    size_t cut;        // bytes of the old reply that come in time
    int emptyPolls;    // requests that pass before its rest comes, with nothing at all
    size_t nextFirst;  // bytes of the next reply in the piece with the rest (the others at the next pause)
  } const rows[] = {
      {1, 0, 24}, {3, 1, 24}, {10, 0, 24}, {10, 0, 0}, {16, 0, 24}, {16, 2, 0}, {20, 1, 0},
      // The rest's four fields and the next reply's first four in one piece: eight fields that end
      // where the piece ends.
      {16, 0, 16},
  };
  ASSERT_EQ(old.size(), 24u);
  Open();
  for (const Row& r : rows) {
    const std::string row =
        std::to_string(r.cut) + "/" + std::to_string(r.emptyPolls) + "/" + std::to_string(r.nextFirst);
    EXPECT_EQ(StatusWith({old.substr(0, r.cut)}), "-14") << row;
    EXPECT_EQ(LastError(), "TDN0000") << row;
    for (int i = 0; i < r.emptyPolls; ++i) EXPECT_EQ(StatusWith({}), "-14") << row;
    const std::string rest = old.substr(r.cut);
    std::vector<std::string> pieces{rest + next.substr(0, r.nextFirst)};
    if (r.nextFirst < next.size()) pieces.push_back(next.substr(r.nextFirst));
    EXPECT_EQ(StatusWith(pieces), "-14")
        << row;
    EXPECT_EQ(StatusWith({next}), "00 00 00 00 01") << row;
    EXPECT_EQ(LastError(), "T010400") << row;
  }
}

// The same for replies of seven fields (status byte 5 left out) and for replies with bytes after
// their eighth field: the request whose reply comes behind the late rest fails, the one after it
// is read whole.
TEST_F(VarnickLineTest, AfterALateRestTheNextReplyIsReadWhole) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  auto seven = [](const BYTE bits[5]) {
    const std::string r = ptest::StatusReply(bits);
    return r.substr(0, r.size() - 2);
  };
  struct Row {
    const char* name;
    std::string old, next;
    size_t cut;
  } const rows[] = {
      {"seven fields, cut in the version", seven(none), seven(paperOut), 10},
      {"seven fields, cut in the status fields", seven(none), seven(paperOut), 16},
      {"CR LF after the eighth field, cut in the version", ptest::StatusReply(none) + "\r\n",
       ptest::StatusReply(paperOut) + "\r\n", 10},
      {"a ninth field, cut in the status fields", ptest::StatusReply(none) + "X|", ptest::StatusReply(paperOut) + "X|",
       18},
  };
  Open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StatusWith({row.old.substr(0, row.cut)}), "-14");
    EXPECT_EQ(StatusWith({row.old.substr(row.cut) + row.next}), "-14");
    EXPECT_EQ(LastError(), "TDN0000");
    EXPECT_EQ(StatusWith({row.next}), "00 00 00 00 01");
    EXPECT_EQ(LastError(), "T010400");
    EXPECT_EQ(StatusWith({ptest::StatusReply(none)}), "04 00 00 00 01");
  }
}

// A late rest glued ahead of the next reply can end where that reply ends: the rest of a
// seven-field reply cut one field short, with a seven-field reply, makes eight fields; the rest of
// a reply with a ninth field cut after two fields, with such a reply, makes twice eight. Nothing is
// left over after an eighth field, and a silence follows, yet the fields are not one reply's (read
// as status they report a head fault the printer does not have, or miss its paper out). That
// request fails, also after requests that heard nothing at all, and the one after it is read
// whole. Each row on a library loaded afresh, opened with replies of the printer's form: nothing
// known yet of bytes after its eighth field.
TEST_F(VarnickLineTest, ALateRestThatEndsWithTheNextReplyIsNoAnswer) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  auto seven = [](const BYTE bits[5]) {
    const std::string r = ptest::StatusReply(bits);
    return r.substr(0, r.size() - 2);
  };
  const std::string eight = ptest::StatusReply(none);
  // A library loaded afresh and opened with replies of `form`; the reads from then on unhooked.
  auto openAnswering = [&](const std::string& form) {
    api_.Unload();
    ASSERT_TRUE(api_.Load());
    AnswerEachRequest(form);
    ASSERT_EQ(api_.OpenConnectionEx(0, 0), 0);
    clock_.hook_ = nullptr;
  };
  struct Row {
    const char* name;
    std::string form;  // the printer's replies to the open, without what follows the eighth field
    std::string old, next;
    size_t cut;      // bytes of the old reply that come in time
    int emptyPolls;  // requests that pass before its rest comes, with nothing at all
  } const rows[] = {
      {"seven fields, cut before the last", seven(none), seven(none), seven(paperOut), 20, 0},
      {"seven fields, cut before the last, a silent request", seven(none), seven(none), seven(paperOut), 20, 1},
      {"seven fields, cut before the last, two silent requests", seven(none), seven(none), seven(paperOut), 20, 2},
      {"a ninth field, cut after two fields", eight, eight + "X|", ptest::StatusReply(paperOut) + "X|", 7, 0},
      {"a ninth field, cut after two fields, a silent request", eight, eight + "X|", ptest::StatusReply(paperOut) + "X|",
       7, 1},
  };
  ASSERT_EQ(seven(none).substr(20), std::string(1, StatusChar(0)) + "|");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(openAnswering(row.form));
    ASSERT_EQ(LastError(), "0000000");
    EXPECT_EQ(StatusWith({row.old.substr(0, row.cut)}), "-14");
    for (int i = 0; i < row.emptyPolls; ++i) EXPECT_EQ(StatusWith({}), "-14");
    EXPECT_EQ(StatusWith({row.old.substr(row.cut) + row.next}), "-14");
    EXPECT_EQ(LastError(), "TDN0000");
    EXPECT_EQ(StatusWith({row.next}), "00 00 00 00 01");
    EXPECT_EQ(LastError(), "T010400");
  }

  // After a reply cut short, also with requests that heard nothing since, or with six fields of a
  // seven-field reply still coming at a close, the rest may come after the reopen, ahead of the
  // reply to the open's version request, whose third field would then be read as the version. The
  // version known before stays, and the open's status request is answered.
  const std::string c0(1, StatusChar(0));
  struct Reopen {
    const char* name;
    std::string form, next;                        // the printer's replies before and after the close
    std::vector<std::vector<std::string>> before;  // requests before the close, the pieces of each
    std::string rest;                              // comes ahead of the first reply after the reopen
  } const reopens[] = {
      {"six fields of a seven-field reply still coming", seven(none), seven(paperOut),
       {{"S|GEN5|", "FW 9.9|" + c0 + "|", c0 + "|" + c0 + "|"}}, c0 + "|"},
      {"a seven-field reply cut one short, a silent request", seven(none), seven(paperOut),
       {{seven(none).substr(0, 20)}, {}}, seven(none).substr(20)},
      {"a reply cut short", eight, ptest::StatusReply(paperOut), {{eight.substr(0, 10)}}, eight.substr(10)},
      {"a reply cut short, a silent request", eight, ptest::StatusReply(paperOut), {{eight.substr(0, 10)}, {}},
       eight.substr(10)},
  };
  for (const Reopen& r : reopens) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(openAnswering(r.form));
    for (const auto& pieces : r.before) EXPECT_EQ(StatusWith(pieces), "-14");
    EXPECT_EQ(api_.CloseConnection(), 0);
    pty_.Drain(0);
    bool first = true;
    clock_.hook_ = [&](int) {
      for (char c : pty_.Drain(0)) {
        if (c != GEN5_ENQ) continue;
        Deliver((first ? r.rest : "") + r.next);
        first = false;
      }
    };
    ASSERT_EQ(api_.OpenConnectionEx(0, 0), 0);
    clock_.hook_ = nullptr;
    EXPECT_EQ(LastError(), "T010400");
    EXPECT_EQ(VersionWith({}), L"FW 9.9");
  }
}

// A printer that drops the rest of a reply costs only that request.
TEST_F(VarnickLineTest, ARestThatNeverComesCostsOneRequest) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  const BYTE low[5] = {0, 0, 0, 0x01, 0};
  Open();
  EXPECT_EQ(StatusWith({ptest::StatusReply(none).substr(0, 10)}), "-14");
  EXPECT_EQ(StatusWith({ptest::StatusReply(low)}), "04 00 00 01 01");
}

// A reply whose bytes are still coming when the reads are used up (a piece at each of the three
// pauses, the last read right after the last piece) is no answer, and stays owed: its rest comes
// ahead of the next reply and is skipped. Where the rest's fields leave the next reply's start in
// doubt (a field too many, or a reply that has ended short of fields so that the next reply's first
// field would be read as its eighth), that request fails; it never reads one reply's fields as
// another's. The reply after it is read whole.
TEST_F(VarnickLineTest, AReplyStillComingStaysOwed) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  const std::string c0(1, StatusChar(0));
  const std::string status5 = c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|";
  const std::string next = ptest::StatusReply(paperOut);
  struct Row {
    const char* name;
    std::vector<std::string> first, second;  // pieces of the two requests, one at each pause
    const char* answer;                      // to the second request
  };
  const Row rows[] = {
      {"the rest ahead of the next reply", kStillComing, {".9|" + status5 + next}, "00 00 00 00 01"},
      {"the rest and the next reply apart", kStillComing, {".9|" + status5, next}, "00 00 00 00 01"},
      {"the next reply split inside its fields", kStillComing, {".9|" + status5 + next.substr(0, 9), next.substr(9)},
       "00 00 00 00 01"},
      {"the rest with one '|' too many", kStillComing, {".|9|" + status5 + next}, "-14"},
      {"the rest with a field too many", kStillComing, {".9|" + c0 + "|" + status5 + next}, "-14"},
      {"seven fields so far", {"S|GEN5|FW 9.9|", c0 + "|" + c0 + "|", c0 + "|" + c0 + "|"}, {next}, "-14"},
      // The last of seven fields and the next reply's first bytes in one read.
      {"seven fields, the next reply's start in the same read",
       {"S|GEN5|", "FW 9.9|" + c0 + "|", c0 + "|" + c0 + "|"},
       {c0 + "|" + next.substr(0, 4), next.substr(4)},
       "-14"},
      {"a cut reply after it", {"S|GEN5|", "FW 9.9|", c0 + "|"}, {next}, "-14"},
  };
  Open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StatusWith(row.first), "-14");
    EXPECT_EQ(StatusWith(row.second), row.answer);
    EXPECT_EQ(StatusWith({next}), "00 00 00 00 01");
    EXPECT_EQ(LastError(), "T010400");
    EXPECT_EQ(StatusWith({ptest::StatusReply(none)}), "04 00 00 00 01");
  }
  // Replies short of the status fields, each answering its request.
  for (const std::string& bad : {std::string("S|GEN5|FW|") + c0 + "|" + c0 + "|" + c0 + "|", std::string("S|GEN")}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_EQ(StatusWith({bad}), "-14");
    EXPECT_EQ(StatusWith({next}), "00 00 00 00 01");
  }
}

// A printer two replies behind: the replies of both earlier requests come first, however many
// requests their bytes run across, and only the third answers the third request.
TEST_F(VarnickLineTest, APrinterTwoRepliesBehind) {
  const BYTE jam[5] = {0, 0, 0, 0x02, 0};
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  const std::string c0(1, StatusChar(0));
  Open();
  EXPECT_EQ(StatusWith(kStillComing), "-14");
  EXPECT_EQ(StatusWith({".9|" + c0 + "|", c0 + "|", c0 + "|"}), "-14");
  EXPECT_EQ(StatusWith({c0 + "|" + c0 + "|" + ptest::StatusReply(jam) + ptest::StatusReply(paperOut)}),
            "00 00 00 00 01");
  EXPECT_EQ(LastError(), "T010400");
}

// Replies that come glued in one read: the printer answers in order, so the last one is the
// current request's, whether the one ahead of it was owed or not.
TEST_F(VarnickLineTest, RepliesGluedInOneRead) {
  const BYTE jam[5] = {0, 0, 0, 0x02, 0};
  const BYTE low[5] = {0, 0, 0, 0x01, 0};
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  Open();
  // A busy printer holds its answer to one request (which fails after its reads) and sends it
  // ahead of the next answer.
  EXPECT_EQ(StatusWith({}), "-14");
  EXPECT_EQ(StatusWith({ptest::StatusReply(jam) + ptest::StatusReply(paperOut)}), "00 00 00 00 01");
  EXPECT_EQ(LastError(), "T010400");
  // Three at once, the first of them owed.
  EXPECT_EQ(StatusWith(kStillComing), "-14");
  const std::string c0(1, StatusChar(0));
  EXPECT_EQ(StatusWith({".9|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|" + ptest::StatusReply(jam) +
                        ptest::StatusReply(low)}),
            "04 00 00 01 01");
}

// After a silence, replies of earlier requests that never began will not come: the first reply
// after it answers the current request, even with two replies owed.
TEST_F(VarnickLineTest, RepliesNeverBegunAreWrittenOffAtASilence) {
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  const std::string c0(1, StatusChar(0));
  Open();
  // Seven fields of a reply, still coming at the end of the second request (a piece at each of
  // its three pauses).
  EXPECT_EQ(StatusWith({"S|GEN5|", "FW 9.9|", c0 + "|"}), "-14");
  EXPECT_EQ(StatusWith({c0 + "|", c0 + "|", c0 + "|"}), "-14");
  // The line falls silent (nothing at the first pause), then the reply comes.
  EXPECT_EQ(StatusWith({"", ptest::StatusReply(paperOut)}), "00 00 00 00 01");
}

// With nothing owed, what was kept from the last read (here a field after the current request's
// reply, which the reads ran out on: that reply answers) is dropped before the next request.
TEST_F(VarnickLineTest, NothingOwedDropsWhatWasKept) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  const BYTE low[5] = {0, 0, 0, 0x01, 0};
  Open();
  // A piece at each of the three pauses; the last read follows the last piece at once.
  const std::string reply = ptest::StatusReply(none);
  EXPECT_EQ(StatusWith({reply.substr(0, 8), reply.substr(8, 8), reply.substr(16) + "x|"}), "04 00 00 00 01");
  EXPECT_EQ(StatusWith({ptest::StatusReply(low)}), "04 00 00 01 01");
}

// A reply that begins in the sixth or the last of a request's seven reads has no reads left for
// the silence after it. Once it has ended at its eighth field it answers, whatever follows that
// field, as long as nothing is owed and no late rest may have come ahead of it; bytes after the
// field count toward its 256 bytes.
TEST_F(VarnickLineTest, AReplyThatBeginsInTheLastReadsAnswers) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  const std::string reply = ptest::StatusReply(paperOut);
  ASSERT_EQ(reply.size(), 24u);
  // The request's pauses come after its first six reads: a piece at the fifth pause is read by the
  // sixth read, one at the sixth pause by the last.
  struct Row {
    const char* name;
    int pause;
    std::string after;
    const char* answer;
  } const rows[] = {
      {"a ninth field, the sixth read", 5, "X|", "00 00 00 00 01"},
      {"a ninth field, the last read", 6, "X|", "00 00 00 00 01"},
      {"CR LF, the last read", 6, "\r\n", "00 00 00 00 01"},
      {"a blank, the sixth read", 5, " ", "00 00 00 00 01"},
      {"nothing, the last read", 6, "", "00 00 00 00 01"},
      // Read 256 bytes at a time: the sixth read and the last.
      {"256 bytes with what follows", 5, std::string(232, 'X'), "00 00 00 00 01"},
      {"257 bytes with what follows", 5, std::string(233, 'X'), "-14"},
  };
  Open();
  // Where its start is in doubt it is no answer, and the reply after it is read: behind a cut
  // reply whose rest may have come ahead of it, and right behind the eighth field of an owed reply
  // (first, while nothing is known yet of bytes after the printer's eighth field: once it is, such
  // a reply is no answer in any case).
  const std::string c0(1, StatusChar(0));
  struct Doubt {
    const char* name;
    std::vector<std::string> first, second;  // pieces of the request before and of the request
  } const doubts[] = {
      {"a cut reply before it", {reply.substr(0, 10)}, {"", "", "", "", "", reply + "X|"}},
      // The owed reply's rest comes at each pause, without a silence; the last piece, with the
      // reply, is read by the sixth read.
      {"an owed reply's rest ahead of it", kStillComing,
       {".9|" + c0 + "|", c0 + "|" + c0 + "|", c0 + "|" + c0 + "|" + reply + "X|"}},
  };
  for (const Doubt& d : doubts) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(StatusWith(d.first), "-14");
    EXPECT_EQ(StatusWith(d.second), "-14");
    EXPECT_EQ(StatusWith({ptest::StatusReply(none)}), "04 00 00 00 01");
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> pieces(size_t(row.pause - 1), "");
    pieces.push_back(reply + row.after);
    EXPECT_EQ(StatusWith(pieces), row.answer);
  }
}

// A reply still coming when the port is closed does not disturb the reopen: the open's version
// request gets its own reply, once the line has fallen silent after it (the rest of the earlier
// reply might still have come ahead of it).
TEST_F(VarnickLineTest, AReplyCutByACloseIsSkippedAfterTheReopen) {
  Open();
  EXPECT_EQ(StatusWith(kStillComing), "-14");
  EXPECT_EQ(api_.CloseConnection(), 0);
  const BYTE paperOut[5] = {0x04, 0, 0, 0, 0};
  const std::string reply = ptest::StatusReply(paperOut, "FW 4.4");
  const std::string c0(1, StatusChar(0));
  struct Row {
    const char* name;
    std::string ahead;  // comes ahead of the first reply after the reopen
    size_t first;       // bytes of that reply in the same piece (the others at the next pause)
  } const rows[] = {
      {"nothing more of it", "", reply.size()},
      // Its six last fields, and the reply's first two, end together.
      {"its rest", ".9|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|", 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Open();
    EXPECT_EQ(StatusWith(kStillComing), "-14");
    EXPECT_EQ(api_.CloseConnection(), 0);
    // One reply to each request.
    std::string later;
    bool first = true;
    clock_.hook_ = [&](int) {
      if (!later.empty()) Deliver(later);
      later.clear();
      for (char c : pty_.Drain(0)) {
        if (c != GEN5_ENQ) continue;
        if (first) {
          Deliver(row.ahead + reply.substr(0, row.first));
          later = reply.substr(row.first);
        } else {
          Deliver(reply);
        }
        first = false;
      }
    };
    ASSERT_EQ(api_.OpenConnectionEx(0, 0), 0);
    clock_.hook_ = nullptr;
    // The open's status request was answered, whatever became of its version request.
    EXPECT_EQ(LastError(), "T010400");
    AnswerAtPauses(1, {reply});
    wchar_t version[24];
    EXPECT_EQ(api_.GetEPVersion(version), 0);
    clock_.hook_ = nullptr;
    EXPECT_EQ(std::wstring(version), L"FW 4.4");
    EXPECT_EQ(api_.CloseConnection(), 0);
  }
}

// The firmware version is the third field of a reply that has ended, status fields or not. A reply
// still coming when the reads are used up tells nothing, nor does a short one right after a reply
// cut short (it may be that reply's rest): the version known before stays.
TEST_F(VarnickLineTest, VersionOnlyFromAReplyThatHasEnded) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  const std::string c0(1, StatusChar(0));
  Open();
  wchar_t version[24];
  auto versionWith = [&](const std::vector<std::string>& pieces) {
    AnswerAtPauses(1, pieces);
    std::wmemset(version, L'#', 24);
    const int rc = api_.GetEPVersion(version);
    clock_.hook_ = nullptr;
    return rc == 0 ? std::wstring(version) : std::to_wstring(rc);
  };
  EXPECT_EQ(versionWith({"S|GEN5|", "FW 8.8|", c0 + "|"}), L"FW 9.9");
  // Its rest, then the next reply.
  EXPECT_EQ(versionWith({c0 + "|" + c0 + "|" + c0 + "|" + c0 + "|" + ptest::StatusReply(none, "FW 7.1")}), L"FW 7.1");
  EXPECT_EQ(versionWith({"S|GEN5|FW 6.5|"}), L"FW 6.5");
  EXPECT_EQ(versionWith({"S|GEN5|FW 6.4"}), L"FW 6.5");
  EXPECT_EQ(versionWith({ptest::StatusReply(none, "FW 6.3")}), L"FW 6.3");
  EXPECT_EQ(versionWith({"S|GEN5|FW 6.2"}), L"FW 6.2");
}

// A reset printer starts afresh: a reply still owed before Initialize is not owed after it,
// so the printer's first reply answers the status request that ends Initialize. (Its pauses: 500,
// 3000, 3000, 500 and 3000 ms, then 500 between the reads of that request.)
TEST_F(VarnickLineTest, InitializeForgetsAnUnfinishedReply) {
  const BYTE none[5] = {0, 0, 0, 0, 0};
  Open();
  // Only noise up to the last read: the reply has not even begun.
  EXPECT_EQ(StatusWith({"x", "y", "z"}), "-14");
  AnswerAtPauses(6, {ptest::StatusReply(none)});
  EXPECT_EQ(api_.Initialize(), 0);
  clock_.hook_ = nullptr;
  EXPECT_TRUE(Traced("TicketPrinter_Initialize", "Device OK."));
  EXPECT_EQ(LastError(), "0000000");
}

// Data sent only in part is a failure.
TEST_F(VarnickLineTest, PartialWriteFails) {
  Open();
  // The line takes some of it, then nothing more: no one reads the other end.
  const std::vector<unsigned char> data(1 << 20, 'x');
  EXPECT_EQ(api_.WriteRawData(data.data(), int(data.size())), KVTP_FAIL);
  const std::vector<std::string> texts = Texts("TicketPrinter_WriteRawData");
  ASSERT_EQ(texts.size(), 2u);
  const long written = std::stol(texts[1].substr(std::strlen("End, dwRet=[")));
  EXPECT_GT(written, 0);
  EXPECT_LT(written, long(data.size()));
}

// A port that cannot be opened again leaves the library closed, so that the next open really opens.
TEST_F(VarnickLineTest, InitializeThatLosesThePortClosesTheLibrary) {
  Open();
  CSerialCommunication other;
  // Another caller takes the port in the pause after the library closed it.
  clock_.sleeps_ = 0;
  clock_.hook_ = [&](int n) {
    if (n == 1) {
      EXPECT_TRUE(other.OpenPort("COM21:", 38400, 8, NOPARITY, ONESTOPBIT, FALSE));
    }
  };
  EXPECT_EQ(api_.Initialize(), KVTP_FAIL);
  clock_.hook_ = nullptr;
  EXPECT_TRUE(Traced("TicketPrinter_Initialize", "OpenPort Failed COM[COM21:] GetLastError=[5]", "Error"))
      << testing::PrintToString(Texts("TicketPrinter_Initialize"));
  EXPECT_EQ(LastError(), "TDN0000");
  EXPECT_EQ(StatusWith({}), "-14");
  trace_.Clear();
  EXPECT_EQ(api_.OpenConnectionEx(0, 0), KVTP_FAIL);
  EXPECT_FALSE(Traced("TicketPrinter_OpenConnectionEx", "Already Opened !!"));

  other.ClosePort();
  Open();
  EXPECT_EQ(StatusWith({ptest::StatusReply(std::vector<BYTE>(5, 0).data())}), "04 00 00 00 01");
}

// After printing, the library pauses 5 s and judges the printer's status.
TEST_F(VarnickLineTest, TestPrintsJudgeTheStatusAfterPrinting) {
  Open();
  ASSERT_EQ(Take(2), "\x05\x05");
  struct Row {
    BYTE byte1, byte4;  // status after the print
    int result;
    const char* traced;
  };
  const Row rows[] = {
      {0, 0, 0, "After Print, Device OK and Not JAM!!!"},
      {0x01, 0x01, 0, "After Print, Device OK and Not JAM!!!"},
      {0x10, 0, KVTP_FAIL, "After Print, Device NG!!! bError=[1], bJam=[0], dwRet=[%d]"},
      {0, 0x02, KVTP_FAIL, "After Print, Device NG!!! bError=[0], bJam=[1], dwRet=[%d]"},
      {0x10, 0x02, KVTP_FAIL, "After Print, Device NG!!! bError=[1], bJam=[1], dwRet=[%d]"},
  };
  for (int print = 1; print <= 2; ++print) {
    const size_t size = print == 1 ? 1024 : 235;
    const std::string label = "TicketPrinter_TestPrint" + std::to_string(print);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(print) + ": " + row.traced);
      const BYTE bits[5] = {row.byte1, 0, 0, row.byte4, 0};
      // The first pause is the printing time; the status request follows it.
      AnswerAtPauses(2, {ptest::StatusReply(bits)});
      trace_.Clear();
      const DWORD t0 = GetTickCount();
      EXPECT_EQ(print == 1 ? api_.TestPrint1() : api_.TestPrint2(), row.result);
      clock_.hook_ = nullptr;
      EXPECT_GE(GetTickCount() - t0, 5000u);
      char text[128];
      std::snprintf(text, sizeof text, row.traced, int(size));
      EXPECT_EQ(Texts(label), (std::vector<std::string>{"Start", text}));
      const std::string wire = Take(size + 1);
      ASSERT_EQ(wire.size(), size + 1);
      EXPECT_EQ(wire.substr(size), "\x05");
    }
  }
}

// ---- against the printer simulator, in real time -------------------------------------------------

// The printer simulator on the line, reporting paper out (a status with an error code of its own).
// The library's pauses last as long as they are meant to: how a slow printer's bytes fall between
// them is what some of the rows are about.
class VarnickSimTest : public VarnickBase {
 protected:
  enum Outcome { kAnswer, kFail, kEither };
  struct Row {
    const char* name;
    std::vector<std::string> setup;  // simulator commands for the row
    std::vector<Outcome> calls;
  };
  const std::vector<Outcome> slow = std::vector<Outcome>(8, kEither);

  void SetUp() override {
    ASSERT_TRUE(sim_.Ok());
    ASSERT_EQ(sim_.Command("paperout on"), "OK");
    VarnickBase::SetUp();
  }

  // Line behaviours, one row each, on one connection: how each call of the row may end, with the
  // printer's status or with -14, and never with anything else; then, once the printer behaves,
  // the line is read right. `drained`: the recovery starts once the printer has answered every
  // request whole: a printer that sends bytes after the eighth field and lags behind runs its
  // replies together, and those are no answer until the line falls silent.
  void RunRows(const std::vector<Row>& rows, bool drained = false) {
    const std::string answer = "00 00 00 00 01";
    ASSERT_EQ(api_.OpenConnectionEx(0, 0), 0);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      for (const std::string& cmd : row.setup) ASSERT_EQ(sim_.Command(cmd), "OK") << cmd;
      for (size_t i = 0; i < row.calls.size(); ++i) {
        const std::string got = Status();
        const std::string code = LastError();
        SCOPED_TRACE("call " + std::to_string(i + 1) + ": " + got + " " + code);
        if (got == "-14") {
          EXPECT_NE(row.calls[i], kAnswer);
          EXPECT_EQ(code, "TDN0000");
        } else {
          EXPECT_NE(row.calls[i], kFail);
          EXPECT_EQ(got, answer);
          EXPECT_EQ(code, "T010400");
        }
      }
      ASSERT_EQ(sim_.Command("pace 0 0"), "OK");
      ASSERT_EQ(sim_.Command("fields 8"), "OK");
      ASSERT_EQ(sim_.Command("delay 0"), "OK");
      if (drained) ASSERT_EQ(sim_.Command("idle"), "OK");
      // Replies still on their way are skipped, never read as the answer to a later request.
      std::string got;
      for (int i = 0; i < 4 && got != answer; ++i) {
        got = Status();
        EXPECT_TRUE(got == answer || got == "-14") << got;
      }
      EXPECT_EQ(got, answer);
      EXPECT_EQ(LastError(), "T010400");
      ASSERT_EQ(sim_.Command("trail off"), "OK");
    }
  }

  ptest::Simulator sim_{21, {"--busy-ms", "0", "--version", "FW 1.2"}};
};

// The rows pace the line in real time: two tests, which ctest runs side by side.
TEST_F(VarnickSimTest, LineBehaviours) {
  // "S|GEN5|FW 1.2|" is 14 bytes: a cut at 10 falls inside the version, one at 17 after two
  // status fields.
  RunRows({
      {"whole replies", {}, {kAnswer, kAnswer}},
      // Each reply whole and in order, one byte every 100 to 110 ms: replies run across calls.
      {"slow", {"pace 100 110"}, slow},
      // Status byte 5, only traced, left out: a reply that has ended without it.
      {"seven fields", {"fields 7"}, {kAnswer, kAnswer, kAnswer}},
      {"seven fields, slow", {"fields 7", "pace 100 110"}, {kEither, kEither, kEither, kEither}},
      {"noise ahead of a reply", {"answer status noise 40"}, {kAnswer, kAnswer}},
      {"cut, the rest never comes", {"answer status cut 10"}, {kFail, kAnswer}},
      // A late rest comes ahead of the next reply, which then has no start to be read from.
      {"cut, the rest late", {"answer status late 10"}, {kFail, kFail, kAnswer}},
      {"cut, the rest late with one '|' too many", {"answer status garble 10"}, {kFail, kFail, kAnswer}},
      {"cut in the status fields, the rest late", {"answer status late 17"}, {kFail, kFail, kAnswer}},
      {"seven fields, cut, the rest late", {"fields 7", "answer status late 10"}, {kFail, kFail, kAnswer}},
  });
}

// Bytes after the eighth field, up to the line's silence, are the reply's own.
TEST_F(VarnickSimTest, LineBehavioursWithBytesAfterTheEighthField) {
  RunRows({
      {"a ninth field and CR LF once",
       {"answer status hex 537c47454e357c465720312e327c 847c807c807c807c807c 587c0d0a"},
       {kAnswer, kAnswer}},
      {"a ninth field after every reply", {"trail 587c"}, {kAnswer, kAnswer, kAnswer}},
      {"CR LF after every reply", {"trail 0d0a"}, {kAnswer, kAnswer}},
      {"a blank after every reply", {"trail 20"}, {kAnswer, kAnswer}},
      {"a ninth field and CR LF after every reply, slow", {"trail 587c0d0a", "pace 100 110"}, slow},
      {"CR LF after every reply, cut, the rest late", {"trail 0d0a", "answer status late 10"},
       {kFail, kFail, kAnswer}},
      // The request's reads come 500 ms apart: a reply that comes 2.3 s after its request has
      // begun by the sixth of the seven reads, and no silence follows it before they run out.
      {"a ninth field after every reply, each 2.3 s after its request", {"trail 587c", "delay 2300"},
       {kAnswer, kAnswer}},
  }, true);
}

// ---- the printer simulator's own line commands ------------------------------------------------

// The simulator's line commands change what goes over the line, byte for byte, so that the rows
// above cannot pass with a command that does nothing: `trail` puts its bytes after the eighth
// field of every status reply, `delay` holds every answer back. Read straight from the line.
TEST(PrinterSimulator, TrailAndDelayShapeEveryStatusReply) {
  ptest::Simulator sim{22, {"--busy-ms", "0", "--version", "FW 1.2"}};
  ASSERT_TRUE(sim.Ok());
  ASSERT_EQ(sim.Command("paperout on"), "OK");
  const int fd = open(sim.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Sends a status request and reads its answer: `size` bytes, and nothing more once the
  // simulator has answered every request. Also how long the first byte took.
  auto ask = [&](size_t size, long* firstMs) {
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(write(fd, "\x05", 1), 1);
    std::string got;
    testsupport::PollUntil(
        [&] {
          char buf[512];
          const ssize_t n = read(fd, buf, sizeof buf);
          if (n > 0) {
            if (got.empty())
              *firstMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - sent).count());
            got.append(buf, size_t(n));
          }
          return got.size() >= size;
        },
        10000, 1);
    EXPECT_EQ(sim.Command("idle"), "OK");
    char more[512];
    const ssize_t n = read(fd, more, sizeof more);
    if (n > 0) got.append(more, size_t(n));
    return got;
  };
  const std::string reply = "S|GEN5|FW 1.2|\x84|\x80|\x80|\x80|\x80|";
  struct Row {
    std::vector<std::string> setup;
    std::string answer;
    long atLeastMs;  // before its first byte
  } const rows[] = {
      {{}, reply, 0},
      {{"trail 587c0d0a"}, reply + "X|\r\n", 0},
      {{"trail 20"}, reply + " ", 0},
      {{"trail 587c", "delay 300"}, reply + "X|", 300},
      {{"trail off"}, reply, 300},
      {{"delay 0"}, reply, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.setup));
    for (const std::string& cmd : row.setup) ASSERT_EQ(sim.Command(cmd), "OK") << cmd;
    long firstMs = -1;
    EXPECT_EQ(ask(row.answer.size(), &firstMs), row.answer);
    EXPECT_GE(firstMs, row.atLeastMs);
  }
  EXPECT_EQ(sim.Command("trail 5"), "ERR trail <hex>|off");
  EXPECT_EQ(sim.Command("delay -1"), "ERR delay <ms>");
  close(fd);
}

}  // namespace
