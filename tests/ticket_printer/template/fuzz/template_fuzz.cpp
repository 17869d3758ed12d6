// libFuzzer entry for the GEN5 template converter.
#include <cstdio>
#include <cstdlib>

#include "template_fuzz_target.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("PLATFORM_JQTRACE_DIR", "none", 1);  // trace lines are not what is fuzzed
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* fault = templatefuzz::RunOne(data, size)) {
    std::fprintf(stderr, "invariant failed: %s\n", fault);
    std::abort();
  }
  return 0;
}
