// libFuzzer entry for whole transactions against a card whose answers come from the input.
#include <cstdio>
#include <cstdlib>

#include "../kestrin_direct.h"
#include "EmvLog.h"
#include "transaction_fuzz_target.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  _log_set_folder("");
  zt4emv_initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kestrinhost::KestrinApi api = emvtest::DirectKestrin();
  if (const char* fault = txfuzz::RunOne(api, data, size)) {
    std::fprintf(stderr, "invariant failed: %s\n", fault);
    std::abort();
  }
  return 0;
}
