// ICMP echo (win/icmp.h) over a raw ICMP socket or the host's ICMP datagram socket.
#include "win/icmp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "win/clock.h"
#include "win/error.h"
#include "win/kobject.h"
#include "win/settings.h"
#include "win/text.h"

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kUnreachable = 3;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;
// Real time a manual clock's echo waits for its reply (a test whose peer answers from a thread of
// its own under load raises it; a silent host costs this much real time per echo).
long ManualGraceMs() { return plat::GetSettingInt("ICMP_MANUAL_GRACE_MS", 10); }

class IcmpObject : public plat::KObject {
 public:
  IcmpObject(int fd, bool raw, uint16_t id) : fd_(fd), raw_(raw), id_(id) {}
  ~IcmpObject() override { close(fd_); }
  int fd() const { return fd_; }
  bool raw() const { return raw_; }
  uint16_t id() const { return id_; }
  std::mutex& lock() { return lock_; }

 private:
  int fd_;
  bool raw_;
  uint16_t id_;
  std::mutex lock_;  // one echo at a time on a handle
};

std::atomic<uint16_t> g_sequence{0};

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

int OpenSocket(int type) {
  const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  return fd;
}

ULONG StatusOfError(uint8_t type, uint8_t code) {
  if (type == kTimeExceeded) return IP_TTL_EXPIRED_TRANSIT;
  switch (code) {
    case 0: return IP_DEST_NET_UNREACHABLE;
    case 2: return IP_DEST_PROT_UNREACHABLE;
    case 3: return IP_DEST_PORT_UNREACHABLE;
    default: return IP_DEST_HOST_UNREACHABLE;
  }
}

struct Outcome {
  bool matched = false;
  ULONG status = IP_REQ_TIMED_OUT;
  IPAddr from = 0;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
  UCHAR ttl = 0;
  UCHAR tos = 0;
};

// Reads one datagram of a raw socket (IP header first) and tells whether it answers the echo.
Outcome ParseRaw(const uint8_t* b, size_t n, IPAddr dest, uint16_t id, uint16_t seq) {
  Outcome o;
  if (n < 20 || (b[0] >> 4) != 4) return o;
  const size_t ihl = size_t(b[0] & 0x0F) * 4;
  if (ihl < 20 || n < ihl + 8) return o;
  const uint8_t* icmp = b + ihl;
  const size_t icmpLen = n - ihl;
  IPAddr src;
  std::memcpy(&src, b + 12, 4);
  if (icmp[0] == kEchoReply && icmp[1] == 0) {
    if (src != dest || Get16(icmp + 4) != id || Get16(icmp + 6) != seq) return o;
    o.matched = true;
    o.status = IP_SUCCESS;
    o.from = src;
    o.data = icmp + 8;
    o.dataSize = icmpLen - 8;
    o.ttl = b[8];
    o.tos = b[1];
    return o;
  }
  if (icmp[0] != kUnreachable && icmp[0] != kTimeExceeded) return o;
  // The error quotes the request's IP header and the first 8 bytes of its ICMP header.
  const uint8_t* inner = icmp + 8;
  const size_t innerLen = icmpLen - 8;
  if (innerLen < 20 || (inner[0] >> 4) != 4) return o;
  const size_t innerIhl = size_t(inner[0] & 0x0F) * 4;
  if (innerIhl < 20 || innerLen < innerIhl + 8) return o;
  const uint8_t* req = inner + innerIhl;
  IPAddr innerDest;
  std::memcpy(&innerDest, inner + 16, 4);
  if (req[0] != kEchoRequest || innerDest != dest || Get16(req + 4) != id || Get16(req + 6) != seq) return o;
  o.matched = true;
  o.status = StatusOfError(icmp[0], icmp[1]);
  o.from = src;
  o.ttl = b[8];
  o.tos = b[1];
  return o;
}

// A datagram socket delivers the ICMP message alone; the host rewrites the identifier and
// delivers only replies to this socket.
Outcome ParseDatagram(const uint8_t* b, size_t n, IPAddr from, IPAddr dest, uint16_t seq) {
  Outcome o;
  if (n < 8 || b[0] != kEchoReply || from != dest || Get16(b + 6) != seq) return o;
  o.matched = true;
  o.status = IP_SUCCESS;
  o.from = from;
  o.data = b + 8;
  o.dataSize = n - 8;
  return o;
}

DWORD Fail(PICMP_ECHO_REPLY reply, ULONG status) {
  if (reply) reply->Status = status;
  SetLastError(status);
  return 0;
}

}  // namespace

HANDLE IcmpCreateFile() {
  const std::string mode = plat::GetSetting("ICMP_SOCKET", "auto");
  int fd = -1;
  bool raw = false;
  if (_stricmp(mode.c_str(), "auto") == 0 || _stricmp(mode.c_str(), "raw") == 0) {
    fd = OpenSocket(SOCK_RAW);
    raw = fd >= 0;
  }
  if (fd < 0 && (_stricmp(mode.c_str(), "auto") == 0 || _stricmp(mode.c_str(), "datagram") == 0))
    fd = OpenSocket(SOCK_DGRAM);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  std::random_device rd;
  return plat::HandleNew(std::make_shared<IcmpObject>(fd, raw, uint16_t(rd())));
}

BOOL IcmpCloseHandle(HANDLE IcmpHandle) {
  if (!plat::HandleAs<IcmpObject>(IcmpHandle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return plat::HandleClose(IcmpHandle) ? TRUE : FALSE;
}

DWORD IcmpSendEcho(HANDLE IcmpHandle, IPAddr DestinationAddress, LPVOID RequestData, WORD RequestSize,
                   PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout) {
  auto icmp = plat::HandleAs<IcmpObject>(IcmpHandle);
  if (!icmp) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!ReplyBuffer || (RequestSize && !RequestData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (ReplySize < sizeof(ICMP_ECHO_REPLY)) {
    SetLastError(IP_BUF_TOO_SMALL);
    return 0;
  }
  auto* reply = static_cast<PICMP_ECHO_REPLY>(ReplyBuffer);
  std::memset(reply, 0, sizeof *reply);
  reply->Address = DestinationAddress;
  if (ReplySize < sizeof(ICMP_ECHO_REPLY) + RequestSize) return Fail(reply, IP_BUF_TOO_SMALL);

  std::lock_guard<std::mutex> lk(icmp->lock());
  const int fd = icmp->fd();
  const int ttl = RequestOptions && RequestOptions->Ttl ? RequestOptions->Ttl : 128;
  const int tos = RequestOptions ? RequestOptions->Tos : 0;
  setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);

  const uint16_t seq = ++g_sequence;
  std::vector<uint8_t> packet(8 + RequestSize);
  packet[0] = kEchoRequest;
  packet[4] = uint8_t(icmp->id() >> 8);
  packet[5] = uint8_t(icmp->id());
  packet[6] = uint8_t(seq >> 8);
  packet[7] = uint8_t(seq);
  if (RequestSize) std::memcpy(packet.data() + 8, RequestData, RequestSize);
  const uint16_t sum = Checksum(packet.data(), packet.size());
  packet[2] = uint8_t(sum >> 8);
  packet[3] = uint8_t(sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = DestinationAddress;
  plat::Clock& clock = plat::GetClock();
  const uint64_t start = clock.MonotonicMs();
  const auto realStart = std::chrono::steady_clock::now();
  ssize_t sent;
  do {
    sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent != ssize_t(packet.size())) {
    const int err = sent < 0 ? errno : EIO;
    return Fail(reply, err == ENETUNREACH ? IP_DEST_NET_UNREACHABLE
                       : err == EHOSTUNREACH ? IP_DEST_HOST_UNREACHABLE
                                             : IP_GENERAL_FAILURE);
  }

  const bool manual = clock.IsManual();
  const long graceMs = manual ? ManualGraceMs() : 0;
  std::vector<uint8_t> buf(65536);
  Outcome got;
  for (;;) {
    long waitMs;
    if (manual) {
      const long real = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - realStart)
                                 .count());
      waitMs = std::min<long>(long(Timeout), graceMs) - real;
    } else {
      waitMs = long(Timeout) - long(clock.MonotonicMs() - start);
    }
    if (waitMs < 0) waitMs = 0;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, int(waitMs));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t len = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    got = icmp->raw() ? ParseRaw(buf.data(), size_t(len), DestinationAddress, icmp->id(), seq)
                      : ParseDatagram(buf.data(), size_t(len), from.sin_addr.s_addr, DestinationAddress, seq);
    if (got.matched) break;
  }
  if (!got.matched) {
    if (manual) {
      const uint64_t spent = clock.MonotonicMs() - start;
      if (spent < Timeout) clock.SleepMs(uint32_t(Timeout - spent));
    }
    return Fail(reply, IP_REQ_TIMED_OUT);
  }
  reply->Address = got.from;
  reply->Status = got.status;
  reply->RoundTripTime = ULONG(clock.MonotonicMs() - start);
  reply->Options.Ttl = got.ttl;
  reply->Options.Tos = got.tos;
  if (got.status != IP_SUCCESS) return Fail(reply, got.status);
  const size_t copy = std::min<size_t>(got.dataSize, RequestSize);
  auto* data = static_cast<uint8_t*>(ReplyBuffer) + sizeof(ICMP_ECHO_REPLY);
  if (copy) std::memcpy(data, got.data, copy);
  reply->Data = data;
  reply->DataSize = USHORT(copy);
  return 1;
}
