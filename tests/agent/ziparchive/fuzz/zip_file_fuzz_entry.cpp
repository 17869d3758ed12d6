#include "zip_file_fuzz_entry.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "zip_fuzz_entry.h"

namespace zipfuzz {
namespace {

const WCHAR* const kArchive = L"\\fuzz.zip";
const WCHAR* const kTarget = L"\\fuzz-out\\entry";

bool WriteWhole(const WCHAR* path, const uint8_t* data, size_t size) {
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = size == 0 || (WriteFile(h, data, DWORD(size), &written, nullptr) && written == size);
  CloseHandle(h);
  return ok;
}

// The file's bytes, or false when it cannot be read.
bool ReadWhole(const WCHAR* path, std::string* out) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out->clear();
  char buf[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr) != 0) && got) out->append(buf, got);
  CloseHandle(h);
  return ok;
}

std::string At(size_t index) { return "entry " + std::to_string(index) + ": "; }

// An entry may be extracted read-only, and a read-only file cannot be deleted: each extraction
// starts with no target, whatever the entry or the input before it left.
void RemoveTarget() {
  SetFileAttributesW(kTarget, FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(kTarget);
}

}  // namespace

std::vector<std::string> CompareFileAndMemory(const uint8_t* data, size_t size) {
  std::vector<std::string> faults;
  if (size > 0xFFFFFFFFu) return faults;
  CreateDirectoryW(L"\\fuzz-out", nullptr);
  if (!WriteWhole(kArchive, data, size)) {
    faults.push_back("the archive file cannot be written");
    return faults;
  }
  const Report memory = Run(data, size);
  const Report file = RunFile(data, size, kArchive);
  for (const std::string& f : memory.faults) faults.push_back("memory: " + f);
  for (const std::string& f : file.faults) faults.push_back("file: " + f);
  if (memory.opened != file.opened) {
    faults.push_back(std::string("opened from ") + (memory.opened ? "memory" : "the file") + " only");
    return faults;
  }
  if (memory.count != file.count) {
    faults.push_back("memory lists " + std::to_string(memory.count) + " entries, the file " + std::to_string(file.count));
    return faults;
  }
  for (size_t i = 0; i < memory.entries.size() && i < file.entries.size(); ++i) {
    const EntryResult& m = memory.entries[i];
    const EntryResult& f = file.entries[i];
    if (m.listCode != f.listCode) faults.push_back(At(i) + "listed " + CodeName(m.listCode) + " from memory, " + CodeName(f.listCode) + " from the file");
    if (m.name != f.name || m.uncompressedSize != f.uncompressedSize || m.attributes != f.attributes)
      faults.push_back(At(i) + "listed differently from memory and from the file");
    if (m.extractCode != f.extractCode) faults.push_back(At(i) + "extracted " + CodeName(m.extractCode) + " from memory, " + CodeName(f.extractCode) + " from the file");
    else if (m.data != f.data) faults.push_back(At(i) + "extracted different bytes from memory and from the file");
  }
  if (!file.opened) return faults;

  // Extraction to a file gives what extraction to memory gave, and fails where it failed.
  ZipHandle* z = OpenZip(kArchive, kPassword);
  if (!z) {
    faults.push_back("the file no longer opens");
    return faults;
  }
  for (size_t i = 0; i < memory.entries.size(); ++i) {
    const EntryResult& m = memory.entries[i];
    if (m.listCode != ZR_OK || (m.attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    RemoveTarget();
    const DWORD rc = UnzipItem(z, int(i), kTarget);
    if (!IsResultCode(rc)) faults.push_back(At(i) + "UnzipItem answered no result code");
    if (m.extractCode != ZR_OK) {
      if (rc == ZR_OK) faults.push_back(At(i) + "extracts to a file, but not to memory (" + CodeName(m.extractCode) + ")");
      continue;
    }
    if (m.data.size() != size_t(m.uncompressedSize)) continue;  // more than the runner keeps
    std::string written;
    if (rc != ZR_OK) faults.push_back(At(i) + "extracts to memory, but to a file " + CodeName(rc));
    else if (!ReadWhole(kTarget, &written) || written != m.data) faults.push_back(At(i) + "the file extracted holds other bytes");
  }
  const DWORD closed = CloseZipReader(z);
  if (closed != ZR_OK) faults.push_back(std::string("CloseZipReader answered ") + CodeName(closed));
  RemoveTarget();
  return faults;
}

}  // namespace zipfuzz
