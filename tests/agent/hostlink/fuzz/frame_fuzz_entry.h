// The frame reader's fuzz entry: the input's bytes arrive over a real TLS connection (both ends in
// this process, joined by a memory pair) and CAgtSocket::OnReceive_CORE reads frame after frame
// from them. Every result is checked against the wire form decoded here on its own. The libFuzzer
// program and the replay test share it.
//
// Input: byte 0 holds options, the rest is the stream.
//   bit 0     the peer closes the connection after the stream (else it stays silent)
//   bits 1-3  the size of the TLS records the stream is written in (1, 2, 3, 5, 7, 64, 1024, all)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace framefuzz {

// Frames read per input at most.
constexpr int kMaxFrames = 64;

struct Report {
  std::vector<int> results;   // OnReceive_CORE's answers in order, the last one not 1
  std::vector<int> lengths;   // frame lengths of the answers that were 1
  std::vector<int> bufSizes;  // receive buffer sizes after those answers
  std::string fault;          // the first rule broken; empty when all held
};

Report Run(const uint8_t* data, size_t size);

}  // namespace framefuzz
