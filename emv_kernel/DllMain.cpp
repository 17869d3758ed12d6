// The library's entry: start-up when it is loaded into a process, the log file closed when it is
// unloaded. Built into libkestrin.so only, so that the kernel's tests start it themselves.
#include <cstdint>

#include "EmvLog.h"
#include "KernelApi.h"

namespace {

constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;

int DllMain(void* /*instance*/, uint32_t reason, void* /*reserved*/) {
  if (reason == kProcessAttach) _kernel_startup();
  if (reason == kProcessDetach) _log_close();
  return 1;
}

__attribute__((constructor)) void OnLoad() { DllMain(nullptr, kProcessAttach, nullptr); }
__attribute__((destructor)) void OnUnload() { DllMain(nullptr, kProcessDetach, nullptr); }

}  // namespace
