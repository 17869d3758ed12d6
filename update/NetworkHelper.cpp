#include "NetworkHelper.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "UpdateLog.h"
#include "maker/Tobrel.h"
#include "win/icmp.h"

int ping_host(const char* address) {
  const DWORD replySize = sizeof(ICMP_ECHO_REPLY);
  auto* reply = static_cast<ICMP_ECHO_REPLY*>(std::calloc(1, replySize));
  if (!reply) return 1;
  bool answered = false;
  HANDLE icmp = INVALID_HANDLE_VALUE;
  in_addr dest{};
  // Dotted IPv4 text only: a name or any other form never answers.
  if (address && inet_pton(AF_INET, address, &dest) == 1) {
    icmp = IcmpCreateFile();
    if (icmp != INVALID_HANDLE_VALUE) {
      IP_OPTION_INFORMATION options{};
      options.Ttl = 128;
      const DWORD replies = IcmpSendEcho(icmp, dest.s_addr, nullptr, 0, &options, reply, replySize, 1000);
      answered = replies != 0 && reply->Status == IP_SUCCESS;
    }
  }
  // A time-out has already spent its second waiting.
  if (reply->Status != IP_REQ_TIMED_OUT) Delay_Msg(1000);
  if (icmp != INVALID_HANDLE_VALUE) IcmpCloseHandle(icmp);
  std::memset(reply, 0, replySize);
  std::free(reply);
  return answered ? 0 : 1;
}

int resolve_host(const char* host) {
  hostent* entry = host ? gethostbyname(host) : nullptr;
  if (!entry) {
    // The resolver's h_errno values 1 to 4 are Winsock's 11001 to 11004.
    UPD_ERR(L"resolve_host", L"Hostname resolution for %S failed with error code: %d\r\n", host ? host : "",
            11000 + h_errno);
    return 1;
  }
  if (entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list || !entry->h_addr_list[0]) return 1;
  in_addr first;
  std::memcpy(&first, entry->h_addr_list[0], sizeof first);
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &first, text, sizeof text)) return 1;
  return ping_host(text) == 0 ? 0 : 1;
}

void NetworkHelper::SetStaticNetwork() {
  AtmSetDHCP(FALSE, 0);
  AtmSetIpAddress(MemGetStr(17, 4500, nullptr).c_str());
  AtmSetSubnetMask(MemGetStr(17, 4501, nullptr).c_str());
  AtmSetGateWay(MemGetStr(17, 4502, nullptr).c_str());
  AtmSetDNS(MemGetStr(17, 4503, nullptr).c_str(), MemGetStr(22, 6723, nullptr).c_str());
  ReloadLanCard();
}

void NetworkHelper::EnableDhcp() {
  AtmSetDHCP(TRUE, 0);
  ReloadLanCard();
}

void NetworkHelper::ApplyNvramNetwork() {
  AtmSetIpAddress(MemGetStr(17, 4500, nullptr).c_str());
  AtmSetSubnetMask(MemGetStr(17, 4501, nullptr).c_str());
  AtmSetGateWay(MemGetStr(17, 4502, nullptr).c_str());
  AtmSetDNS(MemGetStr(17, 4503, nullptr).c_str(), MemGetStr(22, 6723, nullptr).c_str());
  AtmSetDHCP(MemGetInt(17, 4504, 0) != 0 ? TRUE : FALSE, 0);
  ReloadLanCard();
}

BOOL NetworkHelper::WaitForIpAddressOrNetworkConnection(DWORD timeoutMs, const std::wstring& host) {
  static const wchar_t kFunc[] = L"NetworkHelper::WaitForIpAddressOrNetworkConnection";
  // The tick count does not jump with the local time; the difference of two counts survives
  // its wrap.
  const DWORD start = GetTickCount();
  auto passed = [&] { return DWORD(GetTickCount() - start) >= timeoutMs; };
  // Room for every character in any code page (up to four bytes each).
  const size_t size = host.size() * 4 + 1;
  std::vector<char> name(size, '\0');
  WideToMulti(name.data(), host.c_str(), int(size));
  if (passed()) {
    UPD_ERR(kFunc, L"IP acquisition timed out\r\n");
    return FALSE;
  }
  for (;;) {
    std::wstring address;
    AtmGetDhcpIpAddress(address, 0);
    if (resolve_host(name.data()) == 0) return TRUE;
    Delay_Msg(1000);
    if (passed()) {
      UPD_ERR(kFunc, L"IP acquisition timed out\r\n");
      return FALSE;
    }
  }
}
