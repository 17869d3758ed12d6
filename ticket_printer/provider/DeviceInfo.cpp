#include "DeviceInfo.h"

#include <cstdint>
#include <cstring>

namespace {

void Put32(void* block, size_t pos, uint32_t v) { std::memcpy(static_cast<char*>(block) + pos, &v, 4); }
void Put16(void* block, size_t pos, uint16_t v) { std::memcpy(static_cast<char*>(block) + pos, &v, 2); }
void Zero(void* block, size_t first, size_t last) { std::memset(static_cast<char*>(block) + first, 0, last - first + 1); }

}  // namespace

void FillTicketInfoBlockA(void* pBlock) {
  if (!pBlock) return;
  for (size_t pos : {0u, 104u, 168u, 192u, 264u}) Put32(pBlock, pos, 1);
  Put16(pBlock, 156, 0);
  Put16(pBlock, 196, 0);
  Zero(pBlock, 4, 103);
  Zero(pBlock, 108, 123);
  Zero(pBlock, 128, 155);
  Zero(pBlock, 160, 167);
  Zero(pBlock, 172, 183);
  Zero(pBlock, 204, 263);
  Zero(pBlock, 268, 275);
}

void FillTicketInfoBlockB(void* pBlock) {
  if (!pBlock) return;
  static char s_szEmpty[1] = "";
  std::memset(pBlock, 0, DEVINFO_BLOCK_B_SIZE);
  for (size_t pos : {0u, 4u, 20u, 28u, 56u, 76u, 84u, 180u}) Put32(pBlock, pos, 1);
  char* text = s_szEmpty;
  std::memcpy(static_cast<char*>(pBlock) + 208, &text, sizeof text);
}

void FillTicketInfoBlockC(void* pBlock) {
  if (!pBlock) return;
  std::memset(pBlock, 0, DEVINFO_BLOCK_C_SIZE);
  Put32(pBlock, 0, 1);
}
