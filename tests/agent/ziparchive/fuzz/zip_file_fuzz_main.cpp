// The libFuzzer program over the file-and-memory comparison; the device root comes from the
// environment (PLATFORM_DEVICE_ROOT).
#include <cstdio>
#include <cstdlib>

#include "zip_file_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> faults = zipfuzz::CompareFileAndMemory(data, size);
  if (!faults.empty()) {
    for (const std::string& f : faults) std::fprintf(stderr, "zip file fuzz: %s\n", f.c_str());
    std::abort();
  }
  return 0;
}
