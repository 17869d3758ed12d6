// The interface table of tools/kestrin_host filled with the kernel's own functions, for callers
// linked with the kernel (its tests and fuzz targets).
#pragma once

#include "../../tools/kestrin_host/kestrin_driver.h"

namespace emvtest {

inline kestrinhost::KestrinApi DirectKestrin() {
  kestrinhost::KestrinApi api;
#define KESTRIN_DIRECT(name) api.name = &::name;
  KESTRIN_FUNCTIONS(KESTRIN_DIRECT)
#undef KESTRIN_DIRECT
  return api;
}

}  // namespace emvtest
