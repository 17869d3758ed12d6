// The published names, values and layouts of the headers; the bounds of the wire between the
// manager and a provider; malformed input on either side costs only its own connection.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

#include "UnixSocket.h"
#include "XfsWire.h"
#include "xfs_test_util.h"

namespace {

using namespace xfstest;

TEST(XfsHeaders, PublishedValues) {
  struct Row {
    const char* name;
    long have, want;
  };
  const Row rows[] = {
      {"WFS_OPEN_COMPLETE", WFS_OPEN_COMPLETE, 0x0401},
      {"WFS_CLOSE_COMPLETE", WFS_CLOSE_COMPLETE, 0x0402},
      {"WFS_LOCK_COMPLETE", WFS_LOCK_COMPLETE, 0x0403},
      {"WFS_UNLOCK_COMPLETE", WFS_UNLOCK_COMPLETE, 0x0404},
      {"WFS_REGISTER_COMPLETE", WFS_REGISTER_COMPLETE, 0x0405},
      {"WFS_DEREGISTER_COMPLETE", WFS_DEREGISTER_COMPLETE, 0x0406},
      {"WFS_GETINFO_COMPLETE", WFS_GETINFO_COMPLETE, 0x0407},
      {"WFS_EXECUTE_COMPLETE", WFS_EXECUTE_COMPLETE, 0x0408},
      {"WFS_EXECUTE_EVENT", WFS_EXECUTE_EVENT, 0x0414},
      {"WFS_SERVICE_EVENT", WFS_SERVICE_EVENT, 0x0415},
      {"WFS_USER_EVENT", WFS_USER_EVENT, 0x0416},
      {"WFS_SYSTEM_EVENT", WFS_SYSTEM_EVENT, 0x0417},
      {"WFS_TIMER_EVENT", WFS_TIMER_EVENT, 0x0464},
      {"SERVICE_EVENTS", SERVICE_EVENTS, 1},
      {"USER_EVENTS", USER_EVENTS, 2},
      {"SYSTEM_EVENTS", SYSTEM_EVENTS, 4},
      {"EXECUTE_EVENTS", EXECUTE_EVENTS, 8},
      {"WFS_SYSE_UNDELIVERABLE_MSG", WFS_SYSE_UNDELIVERABLE_MSG, 1},
      {"WFS_SYSE_HARDWARE_ERROR", WFS_SYSE_HARDWARE_ERROR, 2},
      {"WFS_SYSE_VERSION_ERROR", WFS_SYSE_VERSION_ERROR, 3},
      {"WFS_SYSE_DEVICE_STATUS", WFS_SYSE_DEVICE_STATUS, 4},
      {"WFS_SYSE_APP_DISCONNECT", WFS_SYSE_APP_DISCONNECT, 5},
      {"WFS_SYSE_SOFTWARE_ERROR", WFS_SYSE_SOFTWARE_ERROR, 6},
      {"WFS_SYSE_USER_ERROR", WFS_SYSE_USER_ERROR, 7},
      {"WFS_SYSE_LOCK_REQUESTED", WFS_SYSE_LOCK_REQUESTED, 8},
      {"WFS_ERR_CANCELED", WFS_ERR_CANCELED, -4},
      {"WFS_ERR_INVALID_RESULT", WFS_ERR_INVALID_RESULT, -28},
      {"WFS_ERR_LOCKED", WFS_ERR_LOCKED, -32},
      {"WFS_ERR_NOT_LOCKED", WFS_ERR_NOT_LOCKED, -37},
      {"WFS_ERR_SERVICE_NOT_FOUND", WFS_ERR_SERVICE_NOT_FOUND, -43},
      {"WFS_ERR_TIMEOUT", WFS_ERR_TIMEOUT, -48},
      {"WFS_ERR_UNSUPP_CATEGORY", WFS_ERR_UNSUPP_CATEGORY, -49},
      {"WFS_ERR_UNSUPP_COMMAND", WFS_ERR_UNSUPP_COMMAND, -50},
      {"WFS_ERR_CONNECTION_LOST", WFS_ERR_CONNECTION_LOST, -54},
      {"WFS_ERR_UNSUPP_DATA", WFS_ERR_UNSUPP_DATA, -56},
      {"WFS_INDEFINITE_WAIT", WFS_INDEFINITE_WAIT, 0},
      {"WFS_MEM_SHARE", WFS_MEM_SHARE, 1},
      {"WFS_MEM_ZEROINIT", WFS_MEM_ZEROINIT, 2},
      {"WFS_TRACE_MGR", WFS_TRACE_MGR, 0x10},
      {"WFS_PTR_MEDIARETRACTED", WFS_PTR_MEDIARETRACTED, 6},
      {"WFS_PTR_SUPPLYPARK", WFS_PTR_SUPPLYPARK, 5},
      {"WFS_PTR_LAMPUNKNOWN", WFS_PTR_LAMPUNKNOWN, 4},
      {"WFS_PTR_RETRACTBINOK", WFS_PTR_RETRACTBINOK, 0},
      {"WFS_PTR_RETRACTBINFULL", WFS_PTR_RETRACTBINFULL, 1},
      {"WFS_PTR_RETRACTNOTSUPP", WFS_PTR_RETRACTNOTSUPP, 2},
      {"WFS_PTR_RETRACTUNKNOWN", WFS_PTR_RETRACTUNKNOWN, 3},
      {"WFS_PTR_RETRACTBINHIGH", WFS_PTR_RETRACTBINHIGH, 4},
      {"WFS_PTR_PAPERAUX2", WFS_PTR_PAPERAUX2, 0x20},
      {"WFS_PTR_PAPERPARK", WFS_PTR_PAPERPARK, 0x40},
      {"WFS_ERR_PTR_LAMPINOP", WFS_ERR_PTR_LAMPINOP, -126},
      {"WFS_ERR_PTR_MEDIASIZE", WFS_ERR_PTR_MEDIASIZE, -129},
  };
  for (const Row& r : rows) EXPECT_EQ(r.have, r.want) << r.name;
}

// Byte packing 1, pointers of this platform (8 bytes).
TEST(XfsHeaders, PublishedLayouts) {
  EXPECT_EQ(offsetof(WFSRESULT, hService), 4u);
  EXPECT_EQ(offsetof(WFSRESULT, tsTimestamp), 6u);
  EXPECT_EQ(offsetof(WFSRESULT, hResult), 22u);
  EXPECT_EQ(offsetof(WFSRESULT, u), 26u);
  EXPECT_EQ(offsetof(WFSRESULT, lpBuffer), 30u);
  EXPECT_EQ(sizeof(WFSRESULT), 38u);
  EXPECT_EQ(offsetof(WFSVERSION, szDescription), 6u);
  EXPECT_EQ(offsetof(WFSVERSION, szSystemStatus), 263u);
  EXPECT_EQ(sizeof(WFSVERSION), 520u);
  EXPECT_EQ(offsetof(WFSDEVSTATUS, dwState), 16u);
  EXPECT_EQ(sizeof(WFSAPPDISC), 24u);
  EXPECT_EQ(offsetof(WFSPTRSTATUS, fwPaper), 4u);
  EXPECT_EQ(offsetof(WFSPTRSTATUS, lppRetractBins), 42u);
  EXPECT_EQ(offsetof(WFSPTRSTATUS, usMediaOnStacker), 50u);
  EXPECT_EQ(offsetof(WFSPTRSTATUS, lpszExtra), 52u);
  EXPECT_EQ(offsetof(WFSPTRCAPS, bMediaTaken), 30u);
  EXPECT_EQ(offsetof(WFSPTRCAPS, lpusMaxRetract), 36u);
  EXPECT_EQ(offsetof(WFSPTRCAPS, bDispensePaper), 56u);
  EXPECT_EQ(sizeof(WFSPTRCAPS), 68u);
  EXPECT_EQ(offsetof(WFSPTRRAWDATA, lpbData), 6u);
  EXPECT_EQ(sizeof(WFSPTRRAWDATAIN), 12u);
  EXPECT_EQ(sizeof(WFSPTRRESET), 6u);
  EXPECT_EQ(sizeof(WFSPTRPAPERTHRESHOLD), 4u);
  EXPECT_EQ(offsetof(WFSPTRIMAGE, lpbData), 8u);
  EXPECT_EQ(sizeof(WFSPTRREADFORM), 28u);
}

std::string Frame(uint8_t type, uint32_t req, const std::string& payload) {
  xfswire::Message m;
  m.type = type;
  m.reqId = req;
  m.payload = payload;
  return xfswire::Frame(m);
}

TEST(XfsWire, EveryLengthIsCheckedAgainstTheBytesThere) {
  xfswire::Message m;
  std::string good = Frame(xfswire::kGetInfo, 7, "abc");
  std::string buf = good.substr(0, good.size() - 1);
  EXPECT_EQ(xfswire::Unframe(buf, m), 0) << "incomplete: wait for more";
  buf = good + good;
  EXPECT_EQ(xfswire::Unframe(buf, m), 1);
  EXPECT_EQ(m.reqId, 7u);
  EXPECT_EQ(m.payload, "abc");
  EXPECT_EQ(buf, good);

  struct Row {
    const char* what;
    std::string bytes;
  };
  std::string longer = good;
  longer[0] = char(longer[0] + 1);  // body one byte longer than its fields
  longer += 'x';
  std::string payloadTooLong = good;
  payloadTooLong[18] = 9;  // payload length beyond the body
  const Row rows[] = {
      {"body over 1 MiB", std::string("\x01\x00\x10\x00", 4)},
      {"body shorter than its header", std::string("\x03\x00\x00\x00xyz", 7)},
      {"bytes after the payload", longer},
      {"payload longer than the body", payloadTooLong},
  };
  for (const Row& r : rows) {
    std::string b = r.bytes;
    EXPECT_EQ(xfswire::Unframe(b, m), -1) << r.what;
  }

  // Payload readers stop at the end of their bytes.
  xfswire::Writer w;
  w.U32(0x40000000);  // a count of texts that cannot be there
  xfswire::Reader r(w.Out());
  EXPECT_TRUE(r.Texts().empty());
  EXPECT_FALSE(r.Ok());
  xfswire::Writer w2;
  w2.U32(5);
  w2.U8('a');
  xfswire::Reader r2(w2.Out());
  EXPECT_TRUE(r2.Bytes().empty());
  EXPECT_FALSE(r2.Ok());
  const std::string two("\x02", 1);
  xfswire::Reader r3(two);
  r3.Flag();
  EXPECT_FALSE(r3.Ok()) << "a flag is 0 or 1";
}

TEST(XfsWire, CommandDataTravelsWhole) {
  std::string payload;
  const std::string bytes("\x00\x01\xFE\xFF", 4);
  WFSPTRRAWDATA raw{WFS_PTR_INPUTDATA, 4, reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data()))};
  ASSERT_TRUE(xfswire::EncodeCommand(WFS_CMD_PTR_RAW_DATA, &raw, payload));
  xfswire::CommandData d;
  ASSERT_TRUE(xfswire::DecodeCommand(WFS_CMD_PTR_RAW_DATA, payload, d));
  EXPECT_TRUE(d.present);
  EXPECT_EQ(d.wInputData, WFS_PTR_INPUTDATA);
  EXPECT_EQ(d.data, bytes);
  EXPECT_FALSE(xfswire::DecodeCommand(WFS_CMD_PTR_RESET, payload, d)) << "bytes left over";
  std::string big(xfswire::kMaxRawData + 1, 'x');
  raw.ulSize = ULONG(big.size());
  raw.lpbData = reinterpret_cast<LPBYTE>(&big[0]);
  EXPECT_FALSE(xfswire::EncodeCommand(WFS_CMD_PTR_RAW_DATA, &raw, payload));
  WFSPTRRESET reset{0x20, 3};
  ASSERT_TRUE(xfswire::EncodeCommand(WFS_CMD_PTR_RESET, &reset, payload));
  ASSERT_TRUE(xfswire::DecodeCommand(WFS_CMD_PTR_RESET, payload, d));
  EXPECT_EQ(d.dwMediaControl, 0x20u);
  EXPECT_EQ(d.wValue, 3);
  ASSERT_TRUE(xfswire::EncodeCommand(WFS_CMD_PTR_RESET, nullptr, payload));
  ASSERT_TRUE(xfswire::DecodeCommand(WFS_CMD_PTR_RESET, payload, d));
  EXPECT_FALSE(d.present);
}

TEST(XfsWire, ServiceFileNames) {
  EXPECT_EQ(xfswire::ServiceStem(L"TicketPrinter"), "ticketprinter");
  EXPECT_EQ(xfswire::ServiceStem(L"TICKETprinter"), "ticketprinter");
  EXPECT_EQ(xfswire::ServiceStem(L"a/../b c"), "a%2F%2E%2E%2Fb%20c");
  EXPECT_EQ(xfswire::ServiceStem(L"\u00fcber"), xfswire::ServiceStem(L"\u00dcBER"));
  EXPECT_EQ(xfswire::ServiceStem(L""), "");
  EXPECT_EQ(xfswire::ServiceStem(std::wstring(256, L'a')), "");
  EXPECT_EQ(xfswire::ServiceStem(std::wstring(100, L'/')), "") << "its file name would be too long";
}

// ---- malformed input ------------------------------------------------------------------------------

class MalformedTest : public XfsFixture {};

// Each row on a connection of its own: the provider drops it and goes on serving the others.
TEST_F(MalformedTest, TheProviderDropsOnlyTheConnectionThatSentIt) {
  Start();
  Inbox& in = NewInbox();
  HSERVICE h = Open(in);
  ASSERT_NE(h, 0);
  const std::string path = xfswire::ServiceFile(L"TestPrinter", "sock");
  xfswire::Writer open;
  open.U32(0x0103);
  open.Text("");
  open.U32(0);
  xfswire::Writer shortOpen;
  shortOpen.U32(0x0103);
  std::string badLength = Frame(xfswire::kOpen, 1, open.Out());
  badLength[0] = '\xFF';
  badLength[3] = '\x7F';
  struct Row {
    const char* what;
    std::string bytes;
  };
  const Row rows[] = {
      {"a length over the limit", badLength},
      {"an unknown type", Frame(99, 1, "")},
      {"a request before the open", Frame(xfswire::kGetInfo, 1, "")},
      {"an open whose payload is cut short", Frame(xfswire::kOpen, 1, shortOpen.Out())},
      {"two opens", Frame(xfswire::kOpen, 1, open.Out()) + Frame(xfswire::kOpen, 2, open.Out())},
      {"a request id used twice",
       Frame(xfswire::kOpen, 1, open.Out()) + Frame(xfswire::kGetInfo, 2, "") + Frame(xfswire::kGetInfo, 2, "")},
      {"command data that does not parse",
       Frame(xfswire::kOpen, 1, open.Out()) + Frame(xfswire::kExecute, 2, std::string("\x01\x00", 2))},
  };
  for (const Row& row : rows) {
    const int fd = xfswire::UnixConnect(path);
    ASSERT_GE(fd, 0) << row.what;
    ASSERT_EQ(xfswire::SendSome(fd, row.bytes.data(), row.bytes.size()), ssize_t(row.bytes.size()));
    // The provider closes it: the read ends (after at most an open's answer).
    EXPECT_TRUE(testsupport::PollUntil([&] {
      char b[4096];
      return xfswire::RecvSome(fd, b, sizeof b) == 0;
    }, kWaitMs)) << row.what;
    close(fd);
  }
  LPWFSRESULT r = GetInfo(in, h, WFS_INF_PTR_STATUS);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(+r->hResult, WFS_SUCCESS);
  EXPECT_EQ(CountCalls("WriteRawData 0 null"), 0u);
  EXPECT_EQ(Close(in, h), WFS_SUCCESS);
}

// A provider of the test's own: it answers the open, then the first query with the row's bytes.
// Executes, closes and cancels it leaves unanswered, as a provider that is alive but silent.
class FakeProvider {
 public:
  explicit FakeProvider(const std::string& path) : listen_(xfswire::UnixListen(path)) {
    EXPECT_GE(listen_, 0);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeProvider() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::atomic<int> answer{0};     // the row to answer the next query with
  std::atomic<int> dropOpens{0};  // opens still to be answered by closing the connection
  std::atomic<bool> garbleOpen{false};
  std::atomic<int> accepted{0};
  // The next query on a connection is preceded by late answers (success) to the executes it
  // left unanswered there.
  std::atomic<bool> answerLate{false};
  // The cancels it was sent, as "<request id> <hResult>".
  std::vector<std::string> Cancels() {
    std::lock_guard<std::mutex> lk(m_);
    return cancels_;
  }

  static std::string Answer(int row, uint32_t reqId) {
    xfswire::Writer status;
    for (int i = 0; i < 21; ++i) status.U16(0);
    status.U32(0);
    status.U16(0);
    status.U8(0);
    xfswire::Message m;
    m.type = xfswire::kComplete;
    m.reqId = reqId;
    m.code = WFS_INF_PTR_STATUS;
    m.payload = status.Out();
    switch (row) {
      case 0:
        return xfswire::Frame(m);  // well formed
      case 1:
        m.payload.pop_back();  // cut short
        return xfswire::Frame(m);
      case 2:
        m.payload += 'x';  // a byte too many
        return xfswire::Frame(m);
      case 3:
        m.payload[42] = '\x10';  // more retract bins than bytes
        return xfswire::Frame(m);
      case 4: {
        std::string f = xfswire::Frame(m);
        f[2] = '\x20';  // a length over the limit
        return f;
      }
      case 5:
        m.type = 77;  // an unknown type
        return xfswire::Frame(m);
      case 6: {
        m.type = xfswire::kEvent;  // an event of no class
        m.eventClass = 3;
        m.payload.clear();
        return xfswire::Frame(m);
      }
      default: {
        m.type = xfswire::kEvent;  // a device-status event whose text runs past the end
        m.eventClass = SYSTEM_EVENTS;
        m.code = WFS_SYSE_DEVICE_STATUS;
        xfswire::Writer w;
        w.U32(1000);
        w.Text("x");
        m.payload = w.Out();
        return xfswire::Frame(m);
      }
    }
  }

 private:
  struct Conn {
    int fd;
    std::string in;              // bytes not yet framed
    std::vector<uint32_t> held;  // executes not answered
  };

  void Loop() {
    std::vector<Conn> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      if (fds[0].revents) {
        int fd = xfswire::UnixAccept(listen_);
        if (fd >= 0) {
          ++accepted;
          conns.push_back({fd, std::string(), {}});
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto& c = conns[i - 1];
        char b[4096];
        ssize_t n = xfswire::RecvSome(c.fd, b, sizeof b);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          close(c.fd);
          c.fd = -1;  // poll passes over it
        }
        if (n <= 0) continue;
        c.in.append(b, size_t(n));
        xfswire::Message m;
        while (xfswire::Unframe(c.in, m) == 1) {
          std::string reply;
          if (m.type == xfswire::kOpen && dropOpens > 0) {
            --dropOpens;
            ::shutdown(c.fd, SHUT_RDWR);  // as a provider that ends would
            break;
          }
          if (m.type == xfswire::kOpen && garbleOpen) {
            reply = Frame(xfswire::kComplete, m.reqId, "xx");
          } else if (m.type == xfswire::kOpen) {
            xfswire::Writer w;
            WFSVERSION v{};
            v.wVersion = 3;
            xfswire::EncodeVersion(w, v);
            xfswire::EncodeVersion(w, v);
            xfswire::Message ok;
            ok.type = xfswire::kComplete;
            ok.reqId = m.reqId;
            ok.payload = w.Out();
            reply = xfswire::Frame(ok);
          } else if (m.type == xfswire::kGetInfo) {
            if (answerLate) {
              for (uint32_t id : c.held) reply += Frame(xfswire::kComplete, id, "");
              c.held.clear();
            }
            reply += Answer(answer, m.reqId);
          } else if (m.type == xfswire::kExecute) {
            c.held.push_back(m.reqId);
          } else if (m.type == xfswire::kCancel) {
            std::lock_guard<std::mutex> lk(m_);
            cancels_.push_back(std::to_string(m.reqId) + " " + std::to_string(m.hResult));
          }
          xfswire::SendSome(c.fd, reply.data(), reply.size());
        }
      }
    }
    for (auto& c : conns) {
      if (c.fd >= 0) close(c.fd);
    }
  }

  int listen_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> cancels_;
  std::thread thread_;
};

TEST_F(MalformedTest, TheManagerDropsOnlyTheConnectionThatSentIt) {
  RegisterService(L"FakePrinter", L"Fake", L"\\ATM\\NoSuchProgram.exe");
  FakeProvider fake(xfswire::ServiceFile(L"FakePrinter", "sock"));
  Start();
  Inbox& in = NewInbox();
  HSERVICE good = Open(in, "FakePrinter");
  ASSERT_NE(good, 0);
  for (int row = 1; row <= 7; ++row) {
    HSERVICE h = Open(in, "FakePrinter");
    ASSERT_NE(h, 0);
    ASSERT_EQ(Register(in, h, SYSTEM_EVENTS), WFS_SUCCESS);
    fake.answer = row;
    LPWFSRESULT r = GetInfo(in, h, WFS_INF_PTR_STATUS);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(+r->hResult, WFS_ERR_CONNECTION_LOST) << "row " << row;
    ASSERT_NE(in.WaitEvent(WFS_SYSTEM_EVENT, WFS_SYSE_APP_DISCONNECT, size_t(row)), nullptr) << "row " << row;
    REQUESTID id;
    EXPECT_EQ(WFSAsyncClose(h, in.hwnd(), &id), WFS_ERR_CONNECTION_LOST);
    // The other session goes on.
    fake.answer = 0;
    r = GetInfo(in, good, WFS_INF_PTR_STATUS);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(+r->hResult, WFS_SUCCESS) << "row " << row;
  }
}

// A connection taken by a provider that ends before it answers: the open starts over. An open
// answered with something malformed ends at once.
TEST_F(MalformedTest, AnOpenStartsOverWhenItsConnectionEndsUnanswered) {
  RegisterService(L"FakePrinter", L"Fake", L"\\ATM\\NoSuchProgram.exe");
  FakeProvider fake(xfswire::ServiceFile(L"FakePrinter", "sock"));
  Start();
  Inbox& in = NewInbox();
  fake.dropOpens = 2;
  HSERVICE h = Open(in, "FakePrinter");
  EXPECT_NE(h, 0);
  EXPECT_EQ(fake.accepted.load(), 3);
  fake.garbleOpen = true;
  EXPECT_EQ(Open(in, "FakePrinter", WFS_ERR_CONNECTION_LOST), 0);
  EXPECT_EQ(fake.accepted.load(), 4);
}

// A provider that is alive but never answers a time-out or a cancel: the manager asks it, waits
// XFS_CANCEL_CONFIRM_MS on the platform clock, then completes the request itself, once; the
// provider's late answers are dropped and the session goes on.
class SilentProviderTest : public XfsFixture {};

TEST_F(SilentProviderTest, TheManagerEndsWhatTheProviderNeverConfirms) {
  testsupport::ScopedSetting bound("XFS_CANCEL_CONFIRM_MS", "4000");
  RegisterService(L"FakePrinter", L"Fake", L"\\ATM\\NoSuchProgram.exe");
  FakeProvider fake(xfswire::ServiceFile(L"FakePrinter", "sock"));
  Start();
  Inbox& in = NewInbox();
  HSERVICE h = Open(in, "FakePrinter");
  HSERVICE other = Open(in, "FakePrinter");
  ASSERT_NE(h, 0);
  ASSERT_NE(other, 0);
  ASSERT_EQ(Register(in, h, SYSTEM_EVENTS), WFS_SUCCESS);
  plat::ManualClock manual;
  plat::SetClock(&manual);
  // A query answered on the other session: the manager's thread has seen the clock as it is now.
  auto sync = [&] { EXPECT_EQ(+GetInfo(in, other, WFS_INF_PTR_STATUS)->hResult, WFS_SUCCESS); };
  auto none = [&](UINT msg, REQUESTID id) { return in.Completions(msg, id).empty(); };
  auto result = [&](UINT msg, REQUESTID id) {
    LPWFSRESULT r = in.Wait(msg, id);
    return r ? HRESULT(r->hResult) : HRESULT(1);
  };

  DWORD flush = WFS_PTR_CTRLFLUSH;
  REQUESTID timed = 0, cancelled = 0;
  ASSERT_EQ(WFSAsyncExecute(h, WFS_CMD_PTR_CONTROL_MEDIA, &flush, 1000, in.hwnd(), &timed), WFS_SUCCESS);
  ASSERT_EQ(WFSAsyncExecute(h, WFS_CMD_PTR_CONTROL_MEDIA, &flush, 0, in.hwnd(), &cancelled), WFS_SUCCESS);
  ASSERT_EQ(WFSCancelAsyncRequest(h, cancelled), WFS_SUCCESS);
  sync();                // 0: the cancel has gone out
  manual.Advance(1000);  // 1000: the time-out goes out
  sync();
  // The provider was asked first.
  ASSERT_TRUE(testsupport::PollUntil([&] { return fake.Cancels().size() >= 2; }, kWaitMs));
  EXPECT_EQ(fake.Cancels(), (std::vector<std::string>{std::to_string(cancelled) + " -4",
                                                      std::to_string(timed) + " -48"}));
  manual.Advance(2999);  // 3999
  sync();
  EXPECT_TRUE(none(WFS_EXECUTE_COMPLETE, cancelled));
  EXPECT_TRUE(none(WFS_EXECUTE_COMPLETE, timed));
  manual.Advance(1);  // 4000: the cancel's bound
  EXPECT_EQ(result(WFS_EXECUTE_COMPLETE, cancelled), WFS_ERR_CANCELED);
  manual.Advance(999);  // 4999
  sync();
  EXPECT_TRUE(none(WFS_EXECUTE_COMPLETE, timed));
  manual.Advance(1);  // 5000: the time-out's bound
  EXPECT_EQ(result(WFS_EXECUTE_COMPLETE, timed), WFS_ERR_TIMEOUT);

  // The provider answers both at last: dropped, and the session goes on.
  fake.answerLate = true;
  EXPECT_EQ(+GetInfo(in, h, WFS_INF_PTR_STATUS)->hResult, WFS_SUCCESS);
  EXPECT_EQ(in.Completions(WFS_EXECUTE_COMPLETE, cancelled).size(), 1u);
  EXPECT_EQ(in.Completions(WFS_EXECUTE_COMPLETE, timed).size(), 1u);
  EXPECT_EQ(in.Count(WFS_SYSTEM_EVENT), 0u) << "no disconnection";

  // A cancelled close that is never answered ends the session, as an answered one does.
  REQUESTID closing = 0;
  ASSERT_EQ(WFSAsyncClose(h, in.hwnd(), &closing), WFS_SUCCESS);
  ASSERT_EQ(WFSCancelAsyncRequest(h, closing), WFS_SUCCESS);
  sync();
  manual.Advance(3999);
  sync();
  EXPECT_TRUE(none(WFS_CLOSE_COMPLETE, closing));
  manual.Advance(1);
  EXPECT_EQ(result(WFS_CLOSE_COMPLETE, closing), WFS_ERR_CANCELED);
  EXPECT_EQ(WFSCancelAsyncRequest(h, 0), WFS_ERR_INVALID_HSERVICE) << "the handle has gone";
  plat::SetClock(nullptr);
  for (const auto& g : in.got()) EXPECT_EQ(in.Completions(g.msg, g.res->RequestID).size(), 1u);
}

}  // namespace
