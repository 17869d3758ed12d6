// Memory status of the simulated machine, from the host or from settings.
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/error.h"
#include "win/settings.h"
#include "win/sysinfo.h"
#include "win/text.h"

namespace {

constexpr uint64_t kProcessVirtualSpace = 0x80000000ULL;  // 2 GB per process on Windows CE 6 and 7

// A figure of /proc/meminfo in bytes, or 0 when it is not there.
uint64_t MemInfoBytes(const char* key) {
  FILE* f = std::fopen("/proc/meminfo", "re");
  if (!f) return 0;
  char line[256];
  uint64_t value = 0;
  const size_t keyLen = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, keyLen) == 0 && line[keyLen] == ':') {
      unsigned long long kb = 0;
      if (std::sscanf(line + keyLen + 1, "%llu", &kb) == 1) value = uint64_t(kb) * 1024;
      break;
    }
  }
  std::fclose(f);
  return value;
}

void HostPhysical(uint64_t& total, uint64_t& avail) {
  struct sysinfo si;
  if (sysinfo(&si) == 0) {
    const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    total = uint64_t(si.totalram) * unit;
    avail = uint64_t(si.freeram + si.bufferram) * unit;
  }
  // The kernel's own estimate counts reclaimable caches as available, as Windows does.
  if (uint64_t est = MemInfoBytes("MemAvailable")) avail = est;
}

uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  return uint64_t(resident) * uint64_t(page > 0 ? page : 4096);
}

// A setting in bytes; `def` when unset, empty or not a whole non-negative number.
uint64_t SettingBytes(const char* name, uint64_t def) {
  const std::string v = plat::GetSetting(name);
  if (v.empty()) return def;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (end == v.c_str() || *end != '\0' || v[0] == '-') return def;
  return uint64_t(n);
}

DWORD Clamp32(uint64_t v) { return v > 0xFFFFFFFFULL ? DWORD(0xFFFFFFFFUL) : DWORD(v); }

}  // namespace

void GlobalMemoryStatus(LPMEMORYSTATUS lpBuffer) {
  if (!lpBuffer) return;
  uint64_t total = 0, avail = 0;
  HostPhysical(total, avail);
  total = SettingBytes("MEMORY_TOTAL", total);
  avail = SettingBytes("MEMORY_AVAILABLE", avail);
  if (avail > total) avail = total;
  const uint64_t resident = ResidentBytes();

  std::memset(lpBuffer, 0, sizeof *lpBuffer);
  lpBuffer->dwLength = sizeof(MEMORYSTATUS);
  // Whole percent, rounded down; a simulated size too large for the product goes through doubles.
  const uint64_t used = total - avail;
  if (total == 0)
    lpBuffer->dwMemoryLoad = 0;
  else if (used <= UINT64_MAX / 100)
    lpBuffer->dwMemoryLoad = DWORD(used * 100 / total);
  else
    lpBuffer->dwMemoryLoad = DWORD(double(used) * 100.0 / double(total));
  lpBuffer->dwTotalPhys = Clamp32(total);
  lpBuffer->dwAvailPhys = Clamp32(avail);
  lpBuffer->dwTotalVirtual = Clamp32(kProcessVirtualSpace);
  lpBuffer->dwAvailVirtual = Clamp32(resident < kProcessVirtualSpace ? kProcessVirtualSpace - resident : 0);
}

namespace {

// Each region starts with a page of its own that holds the region's size, for its release by
// address alone (no table and no lock, so a forked child can use it too).
size_t HeaderBytes() {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  if (lpAddress || dwSize == 0 || dwSize > SIZE_MAX / 2 || !(flAllocationType & MEM_COMMIT) ||
      (flAllocationType & ~DWORD(MEM_COMMIT | MEM_RESERVE)) || flProtect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t total = HeaderBytes() + dwSize;
  void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  *static_cast<size_t*>(p) = total;
  return static_cast<char*>(p) + HeaderBytes();
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  if (!lpAddress || dwSize != 0 || dwFreeType != MEM_RELEASE ||
      reinterpret_cast<uintptr_t>(lpAddress) % HeaderBytes() != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  void* region = static_cast<char*>(lpAddress) - HeaderBytes();
  munmap(region, *static_cast<size_t*>(region));
  return TRUE;
}

std::wstring plat::DefaultUpdateDownloadFolder(const std::wstring& osVersionText) {
  static const wchar_t kCe6[] = L"Windows CE 6";
  return osVersionText.compare(0, sizeof kCe6 / sizeof kCe6[0] - 1, kCe6) == 0 ? L"\\UPDATE\\KV4810CE" : L"\\UPDATE7";
}

std::wstring plat::UpdateDownloadFolder() {
  const std::string set = plat::GetSetting("UPDATE_DOWNLOAD_DIR");
  if (!set.empty()) return plat::Utf8ToWide(set);
  OSVERSIONINFOW v;
  std::memset(&v, 0, sizeof v);
  v.dwOSVersionInfoSize = sizeof v;
  std::wstring text;
  // Only the platform name and the major version decide; the rest of the text does not matter.
  if (GetVersionExW(&v)) {
    static const wchar_t* const kNames[] = {L"Win32s", L"Windows 9x/ME", L"Windows NT", L"Windows CE"};
    text = std::wstring(v.dwPlatformId < 4 ? kNames[v.dwPlatformId] : L"Unknown") + L" " +
           std::to_wstring(v.dwMajorVersion) + L"." + std::to_wstring(v.dwMinorVersion);
  }
  return DefaultUpdateDownloadFolder(text);
}
