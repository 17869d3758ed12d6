// What the XFS manager can tell about its own bookkeeping (for tests and diagnostics).
#pragma once

#include <cstddef>

#include "xfsapi.h"

namespace xfsmgr {

// Results posted (or being built) and not yet freed with WFSFreeResult.
size_t LiveResults();

// Sessions the manager holds a handle for (opening, open or closing).
size_t LiveSessions();

// Internal: a result made by WFMAllocateBuffer becomes one that WFSFreeResult accepts once.
void AdoptResult(LPWFSRESULT result);

}  // namespace xfsmgr
