#include "zip_fuzz_entry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zipfuzz {
namespace {

// Deflate turns one input byte into at most 1032 output bytes; more output than that from the
// input means the reader is making up data or going round in circles.
constexpr size_t kMaxExpansion = 1100;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) {
    if (c >= 0x20 && c < 0x7F) {
      s += char(c);
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u%04x", unsigned(c));
      s += hex;
    }
  }
  return s;
}

class Runner {
 public:
  // With a `path`, the archive is that file (holding the same bytes) rather than the memory block.
  Runner(const uint8_t* data, size_t size, const WCHAR* path = nullptr) : size_(size), path_(path) {
    // An exact copy, so that any read past the end is caught, whoever owns the caller's bytes.
    copy_.reset(new uint8_t[size]);
    if (size) std::memcpy(copy_.get(), data, size);
    maxPieces_ = (kMaxExpansion * size) / kPieceSize + 4;
  }

  Report Go() {
    if (size_ > 0xFFFFFFFFu) return std::move(report_);
    ZipHandle* z = path_ ? OpenZip(path_, kPassword) : OpenZipInternal(copy_.get(), DWORD(size_), ZIP_MEMORY, kPassword);
    report_.codes[{kOpen, z ? ZR_OK : ZR_NOFILE}]++;
    if (!z) return std::move(report_);
    report_.opened = true;

    ZipEntryInfo all;
    const DWORD rc = List(z, -1, &all);
    if (rc != ZR_OK) Fault("GetZipItem(-1) answered " + std::string(CodeName(rc)));
    report_.count = rc == ZR_OK ? all.index : 0;
    if (report_.count < 0) Fault("negative entry count " + std::to_string(report_.count));
    const int n = std::max(0, std::min(report_.count, kMaxEntries));

    for (int i = 0; i < n; ++i) {
      EntryResult r;
      ZipEntryInfo e;
      r.listCode = List(z, i, &e);
      if (r.listCode == ZR_OK) {
        CheckEntry(i, e);
        r.name = e.name;
        r.uncompressedSize = e.uncompressedSize;
        r.attributes = e.attributes;
      }
      report_.entries.push_back(std::move(r));
    }
    for (int i = 0; i < n; ++i) Extract(z, i, kPieceSize, maxPieces_, &report_.entries[size_t(i)]);

    if (n > 0) Revisit(z, n);

    // Indexes outside the archive are refused, whatever state the handle is in.
    ZipEntryInfo e;
    for (int bad : {-2, report_.count}) {
      const DWORD got = List(z, bad, &e);
      if (got != ZR_ARGS) Fault("GetZipItem(" + std::to_string(bad) + ") answered " + CodeName(got));
    }
    uint8_t byte;
    const DWORD past = Unzip(z, report_.count, &byte, 1);
    if (past != ZR_ARGS) Fault("extracting entry " + std::to_string(report_.count) + " answered " + CodeName(past));

    const DWORD closed = CloseZipReader(z);
    report_.codes[{kClose, closed}]++;
    if (closed != ZR_OK) Fault("CloseZipReader answered " + std::string(CodeName(closed)));
    return std::move(report_);
  }

 private:
  void Fault(const std::string& what) { report_.faults.push_back(what); }

  void Check(Call call, DWORD code, const char* what) {
    report_.codes[{call, code}]++;
    if (!IsResultCode(code)) {
      char text[96];
      std::snprintf(text, sizeof text, "%s answered 0x%08lx, no result code", what, static_cast<unsigned long>(code));
      Fault(text);
    }
  }

  DWORD List(ZipHandle* z, int index, ZipEntryInfo* e) {
    const DWORD rc = GetZipItem(z, index, e);
    Check(kList, rc, "GetZipItem");
    if (rc == ZR_MORE) Fault("GetZipItem answered ZR_MORE");
    return rc;
  }

  DWORD Unzip(ZipHandle* z, int index, uint8_t* buf, DWORD length) {
    const DWORD rc = UnzipItemInternal(z, index, buf, length, ZIP_MEMORY);
    Check(kExtract, rc, "UnzipItemInternal");
    return rc;
  }

  // What every listed entry must be: its own index, and a name that stays below the target.
  void CheckEntry(int index, const ZipEntryInfo& e) {
    const std::string at = "entry " + std::to_string(index) + ": ";
    if (e.index != index) Fault(at + "reports index " + std::to_string(e.index));
    const WCHAR* end = std::find(e.name, e.name + MAX_PATH, L'\0');
    if (end == e.name + MAX_PATH) {
      Fault(at + "name not terminated within MAX_PATH");
      return;
    }
    const std::wstring name(e.name, end);
    if (!name.empty() && IsSeparator(name[0])) Fault(at + "name starts at the root: " + Narrow(name));
    if (name.size() >= 2 && name[1] == L':') Fault(at + "name has a drive: " + Narrow(name));
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
      if (i == name.size() || IsSeparator(name[i])) {
        if (name.compare(start, i - start, L"..") == 0) Fault(at + "name climbs: " + Narrow(name));
        start = i + 1;
      }
    }
  }

  // Extracts entry `index` in pieces of `piece` bytes, at most `maxPieces` of them.
  void Extract(ZipHandle* z, int index, DWORD piece, size_t maxPieces, EntryResult* r) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[piece]);
    r->data.clear();
    size_t pieces = 0;
    DWORD rc;
    for (;;) {
      rc = Unzip(z, index, buf.get(), piece);
      ++pieces;
      if (rc != ZR_MORE) break;
      if (r->data.size() + piece <= kMaxKeptBytes) r->data.append(reinterpret_cast<char*>(buf.get()), piece);
      if (pieces >= maxPieces) {
        Fault("entry " + std::to_string(index) + ": still more after " + std::to_string(pieces) + " pieces from " +
              std::to_string(size_) + " input bytes");
        break;
      }
    }
    r->extractCode = rc;
    if (rc != ZR_OK || r->listCode != ZR_OK || r->uncompressedSize < 0) return;
    // Success means the entry's size came out: full pieces, then what remains in the last one.
    const int64_t before = int64_t(pieces - 1) * piece;
    const int64_t last = int64_t(r->uncompressedSize) - before;
    if (last < 0 || last > int64_t(piece) || (last == 0 && pieces > 1)) {
      Fault("entry " + std::to_string(index) + ": ZR_OK after " + std::to_string(pieces) + " pieces of " +
            std::to_string(piece) + " bytes, but the entry holds " + std::to_string(r->uncompressedSize));
      return;
    }
    if (r->data.size() + size_t(last) <= kMaxKeptBytes) r->data.append(reinterpret_cast<char*>(buf.get()), size_t(last));
  }

  // Moves about the archive: an extraction left half-way, the last entry, then the first one
  // again from the start; a second extraction must give what the first gave.
  void Revisit(ZipHandle* z, int n) {
    uint8_t small[13];
    for (int k = 0; k < 4 && Unzip(z, 0, small, sizeof small) == ZR_MORE; ++k) {
    }
    ZipEntryInfo e;
    List(z, n - 1, &e);
    for (int index : {n - 1, 0}) {
      EntryResult again = report_.entries[size_t(index)];
      Extract(z, index, kPieceSize, maxPieces_, &again);
      const EntryResult& first = report_.entries[size_t(index)];
      if (again.extractCode != first.extractCode) {
        Fault("entry " + std::to_string(index) + ": extracted twice, answered " + CodeName(first.extractCode) +
              " then " + CodeName(again.extractCode));
      } else if (again.extractCode == ZR_OK && again.data != first.data) {
        Fault("entry " + std::to_string(index) + ": extracted twice, gave different bytes");
      }
    }
  }

  size_t size_;
  const WCHAR* path_;
  std::unique_ptr<uint8_t[]> copy_;
  size_t maxPieces_ = 0;
  Report report_;
};

}  // namespace

bool IsResultCode(DWORD code) { return std::strcmp(CodeName(code), "?") != 0; }

const char* CodeName(DWORD code) {
  switch (code) {
    case ZR_OK: return "ZR_OK";
    case ZR_NOFILE: return "ZR_NOFILE";
    case ZR_NOALLOC: return "ZR_NOALLOC";
    case ZR_WRITE: return "ZR_WRITE";
    case ZR_MORE: return "ZR_MORE";
    case ZR_CORRUPT: return "ZR_CORRUPT";
    case ZR_READ: return "ZR_READ";
    case ZR_PASSWORD: return "ZR_PASSWORD";
    case ZR_ARGS: return "ZR_ARGS";
    case ZR_MEMSIZE: return "ZR_MEMSIZE";
    case ZR_FAILED: return "ZR_FAILED";
    case ZR_ENDED: return "ZR_ENDED";
    case ZR_ZMODE: return "ZR_ZMODE";
    case ZR_NOTINITED: return "ZR_NOTINITED";
    case ZR_SEEK: return "ZR_SEEK";
    case ZR_NOCHANGE: return "ZR_NOCHANGE";
    case ZR_FLATE: return "ZR_FLATE";
    default: return "?";
  }
}

Report Run(const uint8_t* data, size_t size) { return Runner(data, size).Go(); }

Report RunFile(const uint8_t* data, size_t size, const WCHAR* path) { return Runner(data, size, path).Go(); }

}  // namespace zipfuzz

// The file-and-memory fuzzer links this file for Run and brings its own entry.
#ifndef ZIP_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zipfuzz::Report r = zipfuzz::Run(data, size);
  if (!r.faults.empty()) {
    for (const std::string& f : r.faults) std::fprintf(stderr, "zip fuzz: %s\n", f.c_str());
    std::abort();
  }
  return 0;
}
#endif
