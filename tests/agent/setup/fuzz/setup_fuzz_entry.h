// The setup-file loader's fuzz entry: the input is the downloaded JSON file, which
// CAgentProc::LoadSetupInfoFromFile writes into NVRAM. Whatever the input, the loader answers 0
// or 1 and changes no NVRAM byte outside the places of the items it may write. The libFuzzer
// program and the replay test share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace setupfuzz {

struct Report {
  int result = -1;    // the loader's answer
  int changed = 0;    // NVRAM bytes it changed
  std::string fault;  // the first rule broken; empty when all held
};

// Runs one input in the device root of the process (set before the first call).
Report Run(const uint8_t* data, size_t size);
// Drops the link and its NVRAM windows, so that the next Run starts over in the current root.
void Release();

}  // namespace setupfuzz
