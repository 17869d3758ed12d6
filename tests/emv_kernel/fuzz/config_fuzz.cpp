// libFuzzer entry for the configuration loader.
#include <cstdio>
#include <cstdlib>

#include "StepRunner.h"
#include "config_fuzz_target.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  _log_set_folder("");
  _kernel_data_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* fault = configfuzz::RunOne(data, size)) {
    std::fprintf(stderr, "invariant failed: %s\n", fault);
    std::abort();
  }
  return 0;
}
