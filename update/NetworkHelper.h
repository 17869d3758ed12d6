// The third level of the state classes: the network bring-up. The LAN card is set from the
// network parameters kept in NVRAM (or switched to DHCP) through Tobrel, and the wait for the
// network resolves the repository host's name and sends it an ICMP echo until it answers.
#pragma once

#include <windows.h>

#include <string>

#include "ScreenHelper.h"

// 0 when the host at the dotted IPv4 address answered one echo (1000 ms time-out); non-zero
// otherwise. Pauses 1000 ms afterwards unless the echo timed out.
int ping_host(const char* address);
// 0 when the name resolves and its first address answers ping_host; 1 otherwise.
int resolve_host(const char* host);

class NetworkHelper : public CScreenHelper {
 public:
  using CScreenHelper::CScreenHelper;

  // DHCP off, then the static settings from NVRAM.
  void SetStaticNetwork();
  void EnableDhcp();
  // The static settings from NVRAM, then DHCP on or off as NVRAM says.
  void ApplyNvramNetwork();
  // Until the time-out (on the monotonic clock) has passed: refresh the DHCP address, then
  // TRUE as soon as the host resolves and answers; else pause 1000 ms and try again.
  BOOL WaitForIpAddressOrNetworkConnection(DWORD timeoutMs, const std::wstring& host);
};
