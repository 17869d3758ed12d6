// The object-store division (win/sysmem.h).
#include "win/sysmem.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "win/error.h"
#include "win/path.h"
#include "win/settings.h"
#include "win/text.h"

namespace {

struct Division {
  unsigned long long store = 0, ram = 0, page = 0;
};

// Reads "store,ram,page" as decimals, such as "8192,24576,4096". It fails on a missing comma, a
// negative value or one above 0xFFFFFFFF, and then leaves d unchanged.
bool Parse(const std::string& text, Division& d) {
  std::istringstream in(text);
  char c1 = 0, c2 = 0;
  long long s = -1, r = -1, p = -1;
  if (!(in >> s >> c1 >> r >> c2 >> p) || c1 != ',' || c2 != ',' || s < 0 || r < 0 || p < 0) return false;
  if (s > 0xFFFFFFFFll || r > 0xFFFFFFFFll || p > 0xFFFFFFFFll) return false;
  d.store = (unsigned long long)s;
  d.ram = (unsigned long long)r;
  d.page = (unsigned long long)p;
  return true;
}

std::string StatePath() { return plat::PlatformStateDir("sysmem") + "/division"; }

// The "none" setting turns the division off. A division saved by SetSystemMemoryDivision wins over
// the setting. The setting, or its default when unset, is used only when that file is missing or
// does not parse.
bool Current(Division& d) {
  const std::string setting = plat::GetSetting("MEMORY_DIVISION", "8192,24576,4096");
  if (_stricmp(setting.c_str(), "none") == 0) return false;
  std::ifstream in(StatePath());
  std::string saved;
  if (in && std::getline(in, saved) && Parse(saved, d)) return true;
  return Parse(setting, d);
}

}  // namespace

BOOL GetSystemMemoryDivision(LPDWORD lpdwStorePages, LPDWORD lpdwRamPages, LPDWORD lpdwPageSize) {
  if (!lpdwStorePages || !lpdwRamPages || !lpdwPageSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Division d;
  if (!Current(d)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *lpdwStorePages = DWORD(d.store);
  *lpdwRamPages = DWORD(d.ram);
  *lpdwPageSize = DWORD(d.page);
  return TRUE;
}

// The store and RAM total stays the same. With the default total of 32768 and dwStorePages 10000,
// it writes "10000,22768,4096". The store must be from 1 to total-1.
DWORD SetSystemMemoryDivision(DWORD dwStorePages) {
  Division d;
  if (!Current(d)) return SYSMEM_FAILED;
  const unsigned long long total = d.store + d.ram;
  if (dwStorePages == 0 || dwStorePages >= total) return SYSMEM_FAILED;
  const std::string path = StatePath();
  // Writes a temporary file and renames it into place, so a reader sees either the old line or the
  // whole new one.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << dwStorePages << "," << (total - dwStorePages) << "," << d.page << "\n";
    // Flushes before the stream check so that a failed write returns an error before the rename.
    out.flush();
    if (!out) return SYSMEM_FAILED;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return SYSMEM_FAILED;
  return SYSMEM_CHANGED;
}
