// The compressor's fuzz entry: the first byte chooses how the input arrives and leaves (read
// piece size, output buffer size, how often the rest is repeated); the rest is compressed and
// must come back byte for byte through zlib. The libFuzzer program and the replay test share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace deflatefuzz {

// One run; the fault found, or an empty text when everything held.
std::string Run(const uint8_t* data, size_t size);

}  // namespace deflatefuzz
