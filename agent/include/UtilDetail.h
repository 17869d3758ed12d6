// Pieces of the file and identity helpers that depend on what the host has, split out so that
// their rules can be checked against chosen inputs.
#pragma once

#include <windows.h>

#include "Util.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace util_detail {

// CRC-32 of the rest of `f` read in 4096-byte blocks into `value`; false, with `value` 0, when
// a read fails (also after some blocks were read).
bool StreamCrc32(FILE* f, crc32_ctx* crc, uint32_t& value);

// Adapter types as the system's adapter list numbers them.
constexpr int kAdapterOther = 1;
constexpr int kAdapterEthernet = 6;
constexpr int kAdapterIeee80211 = 71;

struct NetAdapter {
  std::string name;
  int type;
  unsigned char address[8];
  size_t addressLength;
};

// The host's adapters in interface order (or what setting MAC_ADDRESS stands for). Loopback and
// adapters without a hardware address are left out, and so are those switched off while any
// other is up. False when the list cannot be read.
bool ReadNetAdapters(std::vector<NetAdapter>& adapters);
// The adapter GetMacAddress reports: the last Ethernet one, else the last IEEE 802.11 one,
// else the last of the list; -1 for an empty list.
int PickAdapter(const std::vector<NetAdapter>& adapters);
// "%02X-%02X-%02X-%02X-%02X-%02X" of the first six address bytes (missing ones read 0).
std::wstring FormatMacAddress(const NetAdapter& adapter);

// "%02d%02d%02d%02d" of the four version parts: exactly min(8, outSize) characters go into
// `out`, the first of the full text (a part above 99 takes more than its pair).
void FormatFileVersion(const WORD parts[4], char* out, size_t outSize);
// The built-in file version of the running program.
void ProgramFileVersion(WORD parts[4]);

// "%s %d.%d %d %s" of platform name, version, build and service-pack text, trimmed.
std::wstring FormatOSVersion(DWORD platformId, DWORD major, DWORD minor, DWORD build, const std::wstring& servicePack);

// The part of `server` that LookUp_HOST resolves: every "https://" and "http://" removed, then
// cut at the first '/'.
std::wstring HostPart(const std::wstring& server);

}  // namespace util_detail
