// CEN/XFS 3.00 support functions: the result buffers of the XFS manager.
//
// WFMAllocateBuffer makes a buffer; WFMAllocateMore chains further buffers to the first one
// (lpvOriginal may be any buffer of the chain); WFMFreeBuffer of the first frees the whole chain.
// WFSFreeResult of a result built this way frees everything its lpBuffer reaches.
#pragma once

#include "xfsapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// ulFlags of WFMAllocateBuffer.
#define WFS_MEM_SHARE 0x00000001
#define WFS_MEM_ZEROINIT 0x00000002

// WFS_ERR_INVALID_POINTER for a null lppvData; WFS_ERR_OUT_OF_MEMORY when it cannot allocate.
HRESULT WINAPI WFMAllocateBuffer(ULONG ulSize, ULONG ulFlags, LPVOID* lppvData);
// WFS_ERR_INVALID_ADDRESS when lpvOriginal is no live buffer. The new buffer is zero-filled.
HRESULT WINAPI WFMAllocateMore(ULONG ulSize, LPVOID lpvOriginal, LPVOID* lppvData);
// Only the first buffer of a chain can be freed (WFS_ERR_INVALID_BUFFER otherwise).
HRESULT WINAPI WFMFreeBuffer(LPVOID lpvData);

#ifdef __cplusplus
}
#endif
