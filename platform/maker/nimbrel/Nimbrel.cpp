// Stand-in for the maker's network-control library (see maker/Nimbrel.h).
#include "maker/Nimbrel.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "win/debug.h"
#include "win/file.h"
#include "win/settings.h"
#include "win/text.h"

BOOL CNetWork::InstallCAFiles() {
  const std::string bundle = plat::GetSetting("NIMBREL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt");
  std::ifstream in(bundle, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return FALSE;
  if (bytes.empty()) {
    OutputDebugStringW((L"[Nimbrel] no CA bundle at " + plat::Utf8ToWide(bundle) + L"\n").c_str());
    return FALSE;
  }
  FILE* f = _wfopen(L"\\ca.pem", L"wb");
  if (!f) return FALSE;
  const bool whole = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && whole ? TRUE : FALSE;
}
