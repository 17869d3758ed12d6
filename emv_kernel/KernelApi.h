// The kernel's start-up and the state of its exported interface (kestrin.h) that lies outside the
// kernel context: the older generation's exchange function and selection flags.
#pragma once

#include <cstdint>

#include "kestrin.h"

// Once per process (later calls do nothing): log folder and extension, the log key, the kernel
// data and the random generator's seed.
void _kernel_startup();
bool _kernel_started();

// The older generation's exchange behind the newer callback: slot 0, 1 is success; a missing
// function, a negative length or one beyond the capacity is a failure.
int _ifm_exchange_adapter(unsigned char* command, uint32_t length, unsigned char* response, uint32_t* responseLength);

// Selection flags of the older generation, for one emvkrnl_Sel_ApplicationSelection.
uint8_t _api_only_one_aid();
uint8_t _api_partial_selection();
