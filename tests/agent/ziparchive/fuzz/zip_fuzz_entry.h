// The zip reader's fuzz entry: it opens bytes as an in-memory archive, lists every entry, extracts
// each to memory and closes, checking what must hold whatever the bytes are. The libFuzzer program
// and the replay test share it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ZipArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace zipfuzz {

// Archives are opened with this password, so that encrypted entries go through the decryption.
constexpr const char* kPassword = "fuzz";
// Entries listed and extracted per input; an archive may claim far more than it holds.
constexpr int kMaxEntries = 256;
// Piece size of the extraction to memory.
constexpr DWORD kPieceSize = 4096;
// Extracted bytes kept per entry for the caller to compare.
constexpr size_t kMaxKeptBytes = 1u << 20;

enum Call { kOpen, kList, kExtract, kClose };

struct EntryResult {
  DWORD listCode = ZR_OK;     // GetZipItem
  DWORD extractCode = ZR_OK;  // the last UnzipItemInternal of the full extraction
  std::wstring name;
  int32_t uncompressedSize = 0;
  DWORD attributes = 0;
  std::string data;  // what was extracted, whole only when extractCode is ZR_OK
};

struct Report {
  bool opened = false;
  int32_t count = 0;  // entries the archive claims
  std::vector<EntryResult> entries;
  std::map<std::pair<Call, DWORD>, size_t> codes;  // how often each call answered each code
  std::vector<std::string> faults;                 // rules broken, empty when all held
};

// One run over `size` bytes at `data` (may be null when size is 0).
Report Run(const uint8_t* data, size_t size);
// The same run over the archive file at `path`, which holds those bytes.
Report RunFile(const uint8_t* data, size_t size, const WCHAR* path);
bool IsResultCode(DWORD code);
const char* CodeName(DWORD code);

}  // namespace zipfuzz
