// The zip reader's second fuzz entry: the same bytes read as an archive file and from memory must
// give the same listing, the same codes and the same bytes, and every entry extracted to memory
// must extract to a file with those bytes. A file goes through the reader's read-ahead windows and
// its backward search for the end record, which memory never does. Used by the libFuzzer program
// zip_file_fuzzer and by the replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zipfuzz {

// The rules broken for these bytes; empty when all held. Needs a device root (the archive is
// written to "\fuzz.zip", entries extracted under "\fuzz-out").
std::vector<std::string> CompareFileAndMemory(const uint8_t* data, size_t size);

}  // namespace zipfuzz
