// The configuration loader's fuzz target: one input through _cfg_set_config on a set-up kernel.
// Returns null, or the rule that did not hold. Byte 0 holds options, the rest is the blob:
//   bit 0  the blob's length word and CRC are set right first, so that its templates are parsed
//   bit 1  every log switch on (tree dumps, configuration dumps)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "EmvLog.h"
#include "EmvkList.h"
#include "KernelApps.h"
#include "KernelContext.h"
#include "UserConfig.h"

namespace configfuzz {

// CRC-16/XMODEM, bit by bit: polynomial 0x1021, start 0, no reflection, no final XOR.
inline uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The blob as it stands: a length word that counts all but the CRC, and the CRC of those bytes.
inline bool BlobValid(const std::vector<uint8_t>& b) {
  if (b.size() < 4) return false;
  const size_t stated = size_t(b[0]) << 8 | b[1];
  if (b.size() != stated + 2) return false;
  return Crc16(b.data(), stated) == uint16_t(b[stated] << 8 | b[stated + 1]);
}

inline const char* CheckList(const EmvkList& list) {
  uint32_t n = 0;
  for (const EmvkNode* e = list.head; e; e = e->pNext) {
    if (++n > list.count) return "a list holds more nodes than it counts";
    if (static_cast<const TlvNode*>(e)->length == 0) return "an empty element was stored";
  }
  return n == list.count ? nullptr : "a list holds fewer nodes than it counts";
}

inline void QuietSink(const char*, int) {}

// `answer`, when given, receives _cfg_set_config's answer (-1 when it was not called).
inline const char* RunOne(const uint8_t* data, size_t size, int* answer = nullptr) {
  if (answer) *answer = -1;
  if (size == 0 || size > 0xFFFF) return nullptr;
  const uint8_t options = data[0];
  std::vector<uint8_t> blob(data + 1, data + size);
  if ((options & 1) && blob.size() >= 4 && blob.size() - 2 <= 0xFFFF) {
    const size_t stated = blob.size() - 2;
    blob[0] = uint8_t(stated >> 8);
    blob[1] = uint8_t(stated);
    const uint16_t crc = Crc16(blob.data(), stated);
    blob[stated] = uint8_t(crc >> 8);
    blob[stated + 1] = uint8_t(crc);
  }
  _log_set_folder("");
  _log_set_sink(QuietSink);
  debugFlag = (options & 2) ? 0xFFFFFFFFu : 0;
  // A copy of exactly the blob's size, so that any read past its end is caught.
  std::vector<uint8_t> exact(blob);
  const int rc = _cfg_set_config(exact.empty() ? nullptr : exact.data(), int(exact.size()));
  debugFlag = 0;
  if (answer) *answer = rc;

  const KernelContext& k = g_kernel;
  if (rc != 0 && rc != 2 && rc != 3) return "an answer other than 0, 2 or 3";
  if (!BlobValid(blob) && rc != 2) return "a blob of wrong length or CRC was not refused with 2";
  if (BlobValid(blob) && rc == 2) return "a blob of right length and CRC was refused with 2";
  if (rc != 0) {
    if (k.terminal.count || k.supported.count) return "a refused blob left configuration behind";
    if (k.configName[0]) return "a refused blob left a configuration name";
    return nullptr;
  }
  if (std::memchr(k.configName, 0, CONFIG_NAME_SIZE) == nullptr) return "configuration name not terminated";
  if (const char* f = CheckList(k.terminal)) return f;
  uint32_t index = 0;
  for (const EmvkNode* e = k.supported.head; e; e = e->pNext) {
    const auto* app = static_cast<const ZT4EMV_SUPPORT_APP_t*>(e);
    if (++index > k.supported.count) return "more supported applications than counted";
    if (app->index != uint8_t(index)) return "supported applications out of load order";
    if (app->aidLength > 16) return "an AID longer than 16 bytes";
    if (const char* f = CheckList(app->elements)) return f;
    // The AID is the start of the application's last 9F06 element, found first in its list.
    const TlvNode* aid = nullptr;
    for (const EmvkNode* n = app->elements.head; n && !aid; n = n->pNext)
      if (static_cast<const TlvNode*>(n)->tag == 0x9F06) aid = static_cast<const TlvNode*>(n);
    if (!aid && app->aidLength) return "an AID without its element";
    if (aid && (app->aidLength != (aid->length > 16 ? 16 : aid->length) ||
                std::memcmp(app->aid, aid->value(), app->aidLength) != 0))
      return "the AID differs from its element";
  }
  if (index != k.supported.count) return "fewer supported applications than counted";
  return nullptr;
}

}  // namespace configfuzz
