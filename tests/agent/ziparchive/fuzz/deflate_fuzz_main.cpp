// libFuzzer's entry for the compressor (the replay test calls deflatefuzz::Run directly).
#include <cstdio>
#include <cstdlib>

#include "deflate_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string fault = deflatefuzz::Run(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "deflate fuzz: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
