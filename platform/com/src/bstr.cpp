// BSTR: the length word in bytes before the first character, a zero character after the last.
#include <cstdlib>
#include <limits>

#include <oleauto.h>

namespace {

// The block starts 8 bytes before the string, so the string is 8-aligned; the length word is the
// 4 bytes just before it.
constexpr size_t kHeader = 8;

DWORD* LengthWord(BSTR s) { return reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(s) - sizeof(DWORD)); }

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* pch, UINT ui) {
  const size_t bytes = size_t(ui) * sizeof(OLECHAR);
  if (bytes > std::numeric_limits<DWORD>::max() - sizeof(OLECHAR)) return nullptr;
  BYTE* block = static_cast<BYTE*>(std::malloc(kHeader + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  BSTR s = reinterpret_cast<BSTR>(block + kHeader);
  *LengthWord(s) = DWORD(bytes);
  if (pch)
    std::memcpy(s, pch, bytes);
  else
    std::memset(s, 0, bytes);
  s[ui] = 0;
  return s;
}

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  const size_t n = wcslen(psz);
  if (n > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(psz, UINT(n));
}

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(reinterpret_cast<BYTE*>(bstr) - kHeader);
}

UINT SysStringByteLen(BSTR bstr) { return bstr ? UINT(*LengthWord(bstr)) : 0; }

UINT SysStringLen(BSTR bstr) { return bstr ? UINT(*LengthWord(bstr) / sizeof(OLECHAR)) : 0; }
