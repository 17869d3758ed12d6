// The framework's three information blocks as a ticket-printer device fills them: the GEN5 and
// the EPIC class fill them alike.
#pragma once

#include "WFPrinter.h"

// Block A (276 bytes): 32-bit 1 at 0, 104, 168, 192 and 264, 16-bit 0 at 156 and 196, zero at the
// other positions the device owns; 124-127, 158-159, 184-191 and 198-203 are not written.
void FillTicketInfoBlockA(void* pBlock);
// Block B (236 bytes): 32-bit 1 at 0, 4, 20, 28, 56, 76, 84 and 180, a pointer to an empty text
// at 208, zero elsewhere.
void FillTicketInfoBlockB(void* pBlock);
// Block C (28 bytes): 32-bit 1 at 0, zero elsewhere.
void FillTicketInfoBlockC(void* pBlock);
