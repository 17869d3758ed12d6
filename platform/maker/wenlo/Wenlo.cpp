// Stand-in for the maker's update-repository library (see maker/Wenlo.h).
#include "maker/Wenlo.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cwctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>

#include "win/debug.h"
#include "win/file.h"
#include "win/settings.h"
#include "win/sysinfo.h"
#include "win/text.h"

namespace {

constexpr size_t kMaxTextBody = 1 << 20;
const wchar_t kConfigFolder[] = L"\\Wenlo";
const wchar_t kConfigFile[] = L"\\Wenlo\\UpdateRepo.ini";

void Log(const std::wstring& text) { OutputDebugStringW((L"[Wenlo] " + text + L"\n").c_str()); }

std::wstring Trim(const std::wstring& s) {
  const size_t a = s.find_first_not_of(L" \t\r\n");
  if (a == std::wstring::npos) return std::wstring();
  const size_t b = s.find_last_not_of(L" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::vector<std::wstring> SplitLines(const std::wstring& text) {
  std::vector<std::wstring> out;
  std::wistringstream in(text);
  std::wstring line;
  while (std::getline(in, line)) out.push_back(Trim(line));
  return out;
}

// The whole file at a Windows path; false when it cannot be read.
bool ReadWinFile(const std::wstring& path, std::string& bytes) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  bytes.clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < kMaxTextBody) bytes.append(buf, n);
  fclose(f);
  return true;
}

// A plain file name: no folder part, not "." or "..", at most 64 characters.
bool PlainName(const std::wstring& name) {
  if (name.empty() || name.size() > 64 || name == L"." || name == L"..") return false;
  return name.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos;
}

std::string PercentEncode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::wstring StagingFolder() {
  const std::string dir = plat::GetSetting("WENLO_STAGING_DIR");
  return dir.empty() ? plat::UpdateDownloadFolder() : plat::Utf8ToWide(dir);
}

// Creates the folder and the folders above it.
void MakeFolders(const std::wstring& folder) {
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == L'\\' || folder[i] == L'/') CreateDirectoryW(folder.substr(0, i).c_str(), nullptr);
  }
}

// ---- one HTTPS request -----------------------------------------------------------------------

struct Target {
  std::string host;
  int port = 443;
  int timeoutMs = 30000;
};

class Connection {
 public:
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  int Open(const Target& t) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(t.port);
    if (getaddrinfo(t.host.c_str(), port.c_str(), &hints, &list) != 0 || !list) {
      Log(L"cannot resolve " + plat::Utf8ToWide(t.host));
      return WENLO_NAME_NOT_RESOLVED;
    }
    int rc = WENLO_CANNOT_CONNECT;
    for (addrinfo* a = list; a && fd_ < 0; a = a->ai_next) {
      const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      int r = connect(fd, a->ai_addr, a->ai_addrlen);
      if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
          n = poll(&p, 1, t.timeoutMs);
        } while (n < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof err;
        if (n == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
        if (n == 0) rc = WENLO_TIMEOUT;
      }
      if (r == 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval tv{t.timeoutMs / 1000, (t.timeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        fd_ = fd;
      } else {
        close(fd);
      }
    }
    freeaddrinfo(list);
    if (fd_ < 0) {
      Log(L"cannot connect to " + plat::Utf8ToWide(t.host) + L":" + std::to_wstring(t.port));
      return rc;
    }
    return Handshake(t);
  }

  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const int n = SSL_write(ssl_, data.data() + done, int(data.size() - done));
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  // Bytes read; 0 at the end of the stream, -1 on failure.
  int Read(char* buf, int size) {
    const int n = SSL_read(ssl_, buf, size);
    if (n > 0) return n;
    const int e = SSL_get_error(ssl_, n);
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }

 private:
  int Handshake(const Target& t) {
    // Read as opened through the device root: the TLS library gets the open file's own name.
    std::string ca;
    const std::wstring caWin = plat::Utf8ToWide(plat::GetSetting("WENLO_CA_FILE", "\\ca.pem"));
    const HANDLE caFile = plat::OpenForHostName(caWin, ca);
    const DWORD openError = GetLastError();
    if (caFile == INVALID_HANDLE_VALUE && openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND) {
      Log(L"no CA file " + caWin);
      return WENLO_SECURE_FAILURE;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    const bool loaded =
        ctx_ && caFile != INVALID_HANDLE_VALUE && SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) == 1;
    if (caFile != INVALID_HANDLE_VALUE) CloseHandle(caFile);
    if (!ctx_) return WENLO_SECURE_FAILURE;
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!loaded) {
      Log(L"cannot read the CA file " + caWin);
      return WENLO_SECURE_FAILURE;
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return WENLO_SECURE_FAILURE;
    in6_addr ip6;
    in_addr ip4;
    const bool literal = inet_pton(AF_INET, t.host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, t.host.c_str(), &ip6) == 1;
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, t.host.c_str());
      SSL_set1_host(ssl_, t.host.c_str());
    }
    if (SSL_connect(ssl_) != 1) {
      const long verify = SSL_get_verify_result(ssl_);
      Log(L"TLS handshake with " + plat::Utf8ToWide(t.host) + L" failed (verify " + std::to_wstring(verify) + L")");
      ERR_clear_error();
      return WENLO_SECURE_FAILURE;
    }
    return WENLO_OK;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Receives the answer to one GET: the body goes to `sink` (false from it ends the transfer).
template <class Sink>
int Get(const Target& t, const std::string& path, int64_t maxBody, Sink sink) {
  Connection c;
  int rc = c.Open(t);
  if (rc != WENLO_OK) return rc;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + t.host + "\r\nUser-Agent: Wenlo\r\n\r\n";
  if (!c.Send(request)) return WENLO_HTTP_ERROR;
  std::string head;
  char buf[16384];
  size_t headEnd = std::string::npos;
  int n = 0;
  while (headEnd == std::string::npos) {
    n = c.Read(buf, sizeof buf);
    if (n <= 0) return n == 0 ? WENLO_HTTP_ERROR : WENLO_TIMEOUT;
    head.append(buf, size_t(n));
    headEnd = head.find("\r\n\r\n");
    if (headEnd == std::string::npos && head.size() > 65536) return WENLO_HTTP_ERROR;
  }
  std::string body = head.substr(headEnd + 4);
  head.resize(headEnd);
  int status = 0;
  if (std::sscanf(head.c_str(), "HTTP/%*d.%*d %d", &status) != 1) return WENLO_HTTP_ERROR;
  if (status == 404) {
    Log(L"not found: " + plat::Utf8ToWide(path));
    return WENLO_NOT_FOUND;
  }
  if (status != 200) {
    Log(L"HTTP " + std::to_wstring(status) + L" for " + plat::Utf8ToWide(path));
    return WENLO_HTTP_ERROR;
  }
  int64_t length = -1;
  {
    std::string lower = head;
    for (char& ch : lower) ch = char(std::tolower((unsigned char)ch));
    const size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::strtoll(lower.c_str() + at + 17, nullptr, 10);
  }
  if (length < 0 || length > maxBody) {
    Log(L"answer without a usable length for " + plat::Utf8ToWide(path));
    return WENLO_HTTP_ERROR;
  }
  int64_t got = 0;
  auto take = [&](const char* p, size_t k) {
    if (int64_t(k) > length - got) k = size_t(length - got);
    got += int64_t(k);
    return k == 0 || sink(p, k);
  };
  if (!take(body.data(), body.size())) return WENLO_STAGING_FAILED;
  while (got < length) {
    n = c.Read(buf, sizeof buf);
    if (n <= 0) {
      Log(L"answer cut short for " + plat::Utf8ToWide(path));
      return WENLO_HTTP_ERROR;
    }
    if (!take(buf, size_t(n))) return WENLO_STAGING_FAILED;
  }
  return WENLO_OK;
}

Target TargetOf(const UpdateSourceInfo& s) {
  Target t;
  t.host = plat::WideToUtf8(s.strHost);
  t.port = s.nPort > 0 ? s.nPort : int(plat::GetSettingInt("WENLO_PORT", 443));
  const long sec = s.nTimeoutSec > 0 ? s.nTimeoutSec : plat::GetSettingInt("WENLO_TIMEOUT_SEC", 30);
  t.timeoutMs = int(sec > 0 && sec < 3600 ? sec * 1000 : 30000);
  return t;
}

std::string ComponentPath(const UpdateSourceInfo& s, const std::wstring& component) {
  std::string path = "/";
  for (const std::wstring& part : s.arrPath) path += PercentEncode(plat::WideToUtf8(part)) + "/";
  return path + PercentEncode(plat::WideToUtf8(component)) + "/";
}

int GetText(const UpdateSourceInfo& s, const std::string& path, std::wstring& text) {
  std::string bytes;
  const int rc = Get(TargetOf(s), path, int64_t(kMaxTextBody), [&](const char* p, size_t n) {
    bytes.append(p, n);
    return true;
  });
  if (rc == WENLO_OK) text = plat::Utf8ToWide(bytes);
  return rc;
}

bool IsHex64(const std::wstring& s) {
  if (s.size() != 64) return false;
  for (wchar_t c : s)
    if (!std::iswxdigit(c)) return false;
  return true;
}

int ParseManifest(const std::wstring& text, const std::wstring& component, const std::string& base, Manifest& m) {
  Manifest out;
  out.strComponent = component;
  for (const std::wstring& line : SplitLines(text)) {
    const size_t eq = line.find(L'=');
    if (line.empty() || line[0] == L'#' || eq == std::wstring::npos) continue;
    const std::wstring key = Trim(line.substr(0, eq));
    const std::wstring value = Trim(line.substr(eq + 1));
    if (_wcsicmp(key.c_str(), L"file") == 0) out.strFile = value;
    else if (_wcsicmp(key.c_str(), L"size") == 0) out.nSize = _wtoi64(value.c_str());
    else if (_wcsicmp(key.c_str(), L"sha256") == 0) out.strSha256 = value;
    else if (_wcsicmp(key.c_str(), L"version") == 0) out.strVersion = value;
  }
  if (!PlainName(out.strFile) || out.nSize < 0 || !IsHex64(out.strSha256)) {
    Log(L"unusable manifest");
    return WENLO_BAD_DATA;
  }
  out.strBaseUrl = plat::Utf8ToWide(base);
  m = out;
  return WENLO_OK;
}

}  // namespace

// ---- configuration ---------------------------------------------------------------------------

CUpdateRepoConfigurationManager::CUpdateRepoConfigurationManager() = default;
CUpdateRepoConfigurationManager::~CUpdateRepoConfigurationManager() = default;

void CUpdateRepoConfigurationManager::InstallDefaultConfigurationFiles() {
  CreateDirectoryW(kConfigFolder, nullptr);
  const std::wstring path = std::wstring(kConfigFolder) + L"\\UpdateRepo.ini.default";
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) return;
  static const char kTemplate[] =
      "; Copy to UpdateRepo.ini and fill in to name the site's update repository.\r\n"
      "[Source]\r\n"
      "; Host=repository.example\r\n"
      "; Port=443\r\n"
      "; Path=retail/RX70/US/V/KV4810\r\n"
      "; LibraryDefault=0\r\n";
  fwrite(kTemplate, 1, sizeof kTemplate - 1, f);
  fclose(f);
}

int CUpdateRepoConfigurationManager::GetConfiguration(UpdateSourceInfo* info) {
  if (!info) return WENLO_BAD_CONFIG;
  std::string bytes;
  if (!ReadWinFile(kConfigFile, bytes)) return WENLO_NO_CONFIG;
  UpdateSourceInfo s;
  bool inSource = false, library = false;
  for (const std::wstring& line : SplitLines(plat::Utf8ToWide(bytes))) {
    if (line.empty() || line[0] == L';' || line[0] == L'#') continue;
    if (line[0] == L'[') {
      inSource = _wcsicmp(line.c_str(), L"[Source]") == 0;
      continue;
    }
    const size_t eq = line.find(L'=');
    if (!inSource || eq == std::wstring::npos) continue;
    const std::wstring key = Trim(line.substr(0, eq));
    const std::wstring value = Trim(line.substr(eq + 1));
    if (_wcsicmp(key.c_str(), L"Host") == 0) {
      s.strHost = value;
    } else if (_wcsicmp(key.c_str(), L"Port") == 0) {
      s.nPort = _wtoi(value.c_str());
    } else if (_wcsicmp(key.c_str(), L"Path") == 0) {
      size_t start = 0;
      while (start <= value.size()) {
        size_t slash = value.find(L'/', start);
        if (slash == std::wstring::npos) slash = value.size();
        if (slash > start) s.arrPath.push_back(value.substr(start, slash - start));
        start = slash + 1;
      }
    } else if (_wcsicmp(key.c_str(), L"LibraryDefault") == 0) {
      library = _wtoi(value.c_str()) != 0;
    }
  }
  if (s.strHost.empty()) return WENLO_BAD_CONFIG;
  *info = s;
  return library ? WENLO_LIBRARY_CONFIG : WENLO_OK;
}

// ---- service ---------------------------------------------------------------------------------

CUpdateRepoService::CUpdateRepoService(UpdateSourceInfo* info) {
  if (info) m_source = *info;
}

CUpdateRepoService::~CUpdateRepoService() = default;

int CUpdateRepoService::GetLatestPackageManifest(const std::wstring& component, Manifest& manifest) {
  if (m_source.strHost.empty()) return WENLO_BAD_CONFIG;
  const std::string base = ComponentPath(m_source, component);
  std::wstring text;
  const int rc = GetText(m_source, base + "latest.manifest", text);
  return rc == WENLO_OK ? ParseManifest(text, component, base, manifest) : rc;
}

int CUpdateRepoService::GetComponentContents(const std::wstring& component, std::vector<Package>& packages) {
  if (m_source.strHost.empty()) return WENLO_BAD_CONFIG;
  std::wstring text;
  const int rc = GetText(m_source, ComponentPath(m_source, component) + "packages.txt", text);
  if (rc != WENLO_OK) return rc;
  std::vector<Package> list;
  for (const std::wstring& line : SplitLines(text)) {
    if (line.empty() || line[0] == L'#') continue;
    const size_t a = line.find(L'|');
    const size_t b = a == std::wstring::npos ? a : line.find(L'|', a + 1);
    Package p;
    p.strComponent = component;
    p.strVersion = Trim(line.substr(0, a));
    p.strManifest = a == std::wstring::npos ? std::wstring() : Trim(line.substr(a + 1, b == std::wstring::npos ? b : b - a - 1));
    p.strDescription = b == std::wstring::npos ? std::wstring() : Trim(line.substr(b + 1));
    if (p.strVersion.empty() || !PlainName(p.strManifest)) {
      Log(L"unusable package line: " + line);
      return WENLO_BAD_DATA;
    }
    list.push_back(p);
  }
  packages = list;
  return WENLO_OK;
}

int CUpdateRepoService::GetPackageManifest(const Package& package, Manifest& manifest) {
  if (m_source.strHost.empty()) return WENLO_BAD_CONFIG;
  if (!PlainName(package.strManifest)) return WENLO_NOT_FOUND;
  const std::string base = ComponentPath(m_source, package.strComponent);
  std::wstring text;
  const int rc = GetText(m_source, base + PercentEncode(plat::WideToUtf8(package.strManifest)), text);
  return rc == WENLO_OK ? ParseManifest(text, package.strComponent, base, manifest) : rc;
}

int CUpdateRepoService::StageAndValidateSoftwareUpgrade(const Manifest& manifest, PreStagingResult& result) {
  if (m_source.strHost.empty()) return WENLO_BAD_CONFIG;
  if (!PlainName(manifest.strFile) || manifest.nSize < 0 || !IsHex64(manifest.strSha256)) return WENLO_BAD_DATA;
  const std::wstring folder = StagingFolder();
  MakeFolders(folder);
  const std::wstring target = folder + L"\\" + manifest.strFile;
  const std::wstring work = target + L".part";
  FILE* f = _wfopen(work.c_str(), L"wb");
  if (!f) {
    Log(L"cannot write " + work);
    return WENLO_STAGING_FAILED;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  int64_t written = 0;
  const std::string path = plat::WideToUtf8(manifest.strBaseUrl) + PercentEncode(plat::WideToUtf8(manifest.strFile));
  int rc = Get(TargetOf(m_source), path, manifest.nSize, [&](const char* p, size_t n) {
    EVP_DigestUpdate(md.get(), p, n);
    written += int64_t(n);
    return fwrite(p, 1, n, f) == n;
  });
  const bool closed = fclose(f) == 0;
  if (rc == WENLO_OK && !closed) rc = WENLO_STAGING_FAILED;
  if (rc == WENLO_OK) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    std::wstring hex;
    for (unsigned i = 0; i < len; ++i) hex += plat::FormatW(L"%02x", digest[i]);
    if (written != manifest.nSize || _wcsicmp(hex.c_str(), manifest.strSha256.c_str()) != 0) {
      Log(L"staged file does not match its manifest: " + manifest.strFile);
      rc = WENLO_VERIFY_FAILED;
    }
  }
  if (rc == WENLO_OK && !MoveFileExW(work.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) rc = WENLO_STAGING_FAILED;
  if (rc != WENLO_OK) {
    DeleteFileW(work.c_str());
    return rc;
  }
  result.strFolder = folder;
  return WENLO_OK;
}
