#include "UpdateSources.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "AgentLogger.h"
#include "Crypto.h"
#include "KVConfig.h"
#include "Util.h"
#include "win/text.h"

namespace {

const wchar_t kValidate[] = L"ValidateUpdateSourcesList";
const wchar_t kVerify[] = L"PKCS7_verify_one_chain";
const wchar_t kAddCerts[] = L"AddCertsToStore";

// The signer certificate accepted after its expiry, unless the setting names another.
const char kDefaultSignerSha1[] = "3C8F1A6D52B07E94C1D6A28E05F73B9A4D6E21C7";
constexpr size_t kSha1HexLength = 40;

// Lists and bundles are small; anything larger is not one of them.
constexpr size_t kMaxFileBytes = 4u << 20;

// A whole file through the device root, at most kMaxFileBytes.
bool ReadWinFile(const char* path, std::string& bytes) {
  return ReadWholeFile(plat::AnsiToWide(path).c_str(), kMaxFileBytes, bytes);
}

BIO* MemoryBio(const std::string& bytes) { return BIO_new_mem_buf(bytes.data(), int(bytes.size())); }

std::string PinnedSignerSha1() { return GetAgentSetting("UPDATE_SIGNER_SHA1", kDefaultSignerSha1); }

bool HasPinnedThumbprint(X509* cert, const std::string& pin) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (pin.size() != kSha1HexLength || !X509_digest(cert, EVP_sha1(), md, &n) || n * 2 != kSha1HexLength) return false;
  char hex[kSha1HexLength + 1];
  for (unsigned i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02X", md[i]);
  return strcasecmp(hex, pin.c_str()) == 0;
}

// What the verification callback needs and tells.
struct ChainCheck {
  std::string pin;
  bool expiredSignerAllowed = false;
};

// Lets exactly one error through: the expiry of the signer certificate itself (depth 0) when it is
// the pinned one. Every other certificate of the chain, and every other error, still fails; the
// verification goes on after the allowance, so later checks of the chain still run.
int ExpiredSignerCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok) return ok;
  auto* check = static_cast<ChainCheck*>(X509_STORE_CTX_get_app_data(ctx));
  if (!check || X509_STORE_CTX_get_error(ctx) != X509_V_ERR_CERT_HAS_EXPIRED ||
      X509_STORE_CTX_get_error_depth(ctx) != 0)
    return 0;
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (!cert || X509_cmp(cert, X509_STORE_CTX_get0_cert(ctx)) != 0 || !HasPinnedThumbprint(cert, check->pin)) return 0;
  check->expiredSignerAllowed = true;
  return 1;
}

// The signing-time attribute of a signer as seconds since 1970. The UTCTime is UTC: converting
// its fields as local time would move it by the zone's offset.
bool SigningTime(PKCS7_SIGNER_INFO* si, time_t& out) {
  ASN1_TYPE* attr = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
  if (!attr || attr->type != V_ASN1_UTCTIME) return false;
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  if (!ASN1_TIME_to_tm(attr->value.utctime, &tm)) return false;
  const time_t t = timegm(&tm);
  if (t == time_t(-1)) return false;
  out = t;
  return true;
}

bool IsIniBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void TrimRange(const char*& b, const char*& e) {
  while (b < e && IsIniBlank(*b)) ++b;
  while (e > b && IsIniBlank(e[-1])) --e;
}

// Equal ignoring case over exactly [b, e) and the whole of `name`.
bool SameName(const char* b, const char* e, const char* name) {
  const size_t n = std::strlen(name);
  return size_t(e - b) == n && IniStrNCaseCmp(b, name, n) == 0;
}

}  // namespace

// ---- verification ---------------------------------------------------------------------------

STACK_OF(X509) * LoadCertsFromPKCS7File(const char* path) {
  std::string bytes;
  if (!path || !ReadWinFile(path, bytes) || bytes.empty()) return nullptr;
  PKCS7* p7 = nullptr;
  if (BIO* der = MemoryBio(bytes)) {
    p7 = d2i_PKCS7_bio(der, nullptr);
    BIO_free(der);
  }
  if (!p7) {
    ERR_clear_error();  // not DER: the PEM attempt decides
    if (BIO* pem = MemoryBio(bytes)) {
      p7 = PEM_read_bio_PKCS7(pem, nullptr, nullptr, nullptr);
      BIO_free(pem);
    }
  }
  if (!p7) return nullptr;
  STACK_OF(X509)* certs = nullptr;
  switch (OBJ_obj2nid(p7->type)) {
    case NID_pkcs7_signed:
      certs = p7->d.sign ? p7->d.sign->cert : nullptr;
      break;
    case NID_pkcs7_signedAndEnveloped:
      certs = p7->d.signed_and_enveloped ? p7->d.signed_and_enveloped->cert : nullptr;
      break;
    default:
      break;
  }
  STACK_OF(X509)* out = certs && sk_X509_num(certs) > 0 ? X509_chain_up_ref(certs) : nullptr;
  PKCS7_free(p7);
  return out;
}

int AddCertsToStore(X509_STORE* store, STACK_OF(X509) * certs) {
  if (!store || !certs) return 0;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    if (X509_STORE_add_cert(store, sk_X509_value(certs, i))) continue;
    const unsigned long err = ERR_peek_last_error();
    if (ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      AGENT_LOG(L"INFO", kAddCerts, L"X509_STORE_add_cert same certificate");
      ERR_clear_error();
      continue;
    }
    AGENT_LOG(L"EROR", kAddCerts, L"X509_STORE_add_cert error (%d)", int(ERR_GET_REASON(err)));
    print_last_error_openssl();
    return 0;
  }
  return 1;
}

int PKCS7_verify_one_chain(PKCS7* p7, X509_STORE* store, BIO* data, BIO* out) {
  if (!p7 || !store) return 0;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) <= 0) {
    AGENT_LOG(L"EROR", kVerify, L"No signers in pkcs7 data");
    print_last_error_openssl();
    return 0;
  }
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  if (!signers) {
    AGENT_LOG(L"EROR", kVerify, L"PKCS7_get0_signers failed");
    print_last_error_openssl();
    return 0;
  }
  STACK_OF(X509)* untrusted = PKCS7_type_is_signed(p7) ? p7->d.sign->cert : nullptr;
  ChainCheck check;
  check.pin = PinnedSignerSha1();
  int verified = 0;
  for (int i = 0; i < sk_X509_num(signers) && i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    X509* signer = sk_X509_value(signers, i);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!ctx || !X509_STORE_CTX_init(ctx, store, signer, untrusted)) {
      AGENT_LOG(L"EROR", kVerify, L"Could not initialize X509_STORE_CTX");
      print_last_error_openssl();
      X509_STORE_CTX_free(ctx);
      sk_X509_free(signers);
      return 0;
    }
    X509_STORE_CTX_set_default(ctx, "smime_sign");
    time_t at = 0;
    if (SigningTime(sk_PKCS7_SIGNER_INFO_value(infos, i), at)) X509_STORE_CTX_set_time(ctx, 0, at);
    check.expiredSignerAllowed = false;
    X509_STORE_CTX_set_app_data(ctx, &check);
    X509_STORE_CTX_set_verify_cb(ctx, ExpiredSignerCallback);
    if (X509_verify_cert(ctx) > 0) {
      if (check.expiredSignerAllowed)
        AGENT_LOG(L"INFO", kVerify, L"Expired signer allowed by hardcoded thumbprint");
      ++verified;
    } else {
      const int err = X509_STORE_CTX_get_error(ctx);
      AGENT_LOG(L"EROR", kVerify, L"Verify error (%d)[%S] depth(%d)", err, X509_verify_cert_error_string(err),
                X509_STORE_CTX_get_error_depth(ctx));
    }
    X509_STORE_CTX_free(ctx);
  }
  sk_X509_free(signers);
  if (verified == 0) {
    AGENT_LOG(L"EROR", kVerify, L"Verified 0 chains");
    print_last_error_openssl();
    return 0;
  }
  // The chains are checked above, each at its own time; this checks the signatures and the content.
  if (PKCS7_verify(p7, nullptr, store, data, out, PKCS7_NOVERIFY) != 1) {
    AGENT_LOG(L"EROR", kVerify, L"PKCS7 signature verification failed");
    print_last_error_openssl();
    return 0;
  }
  return 1;
}

int ValidateUpdateSourcesList(const char* listPath, const char* bundlePath, char** content, int* length) {
  if (content) *content = nullptr;
  if (length) *length = 0;
  if (!listPath || !bundlePath || !content || !length) return 0;
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                      nullptr);
  auto fail = [](const std::wstring& message) {
    AGENT_LOG(L"EROR", kValidate, L"%s", message.c_str());
    print_last_error_openssl();
    return 0;
  };

  STACK_OF(X509)* roots = LoadCertsFromPKCS7File(bundlePath);
  if (!roots) return fail(plat::FormatW(L"Failed to load certs from p7b [%S]", bundlePath));
  X509_STORE* store = X509_STORE_new();
  if (store) X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  const int added = store ? AddCertsToStore(store, roots) : 0;
  sk_X509_pop_free(roots, X509_free);
  if (!added) {
    X509_STORE_free(store);
    return fail(L"Failed to add certs to X509_STORE");
  }

  std::string list;
  if (!ReadWinFile(listPath, list)) {
    X509_STORE_free(store);
    return fail(plat::FormatW(L"Failed to open update-sources file [%S]", listPath));
  }
  PKCS7* p7 = nullptr;
  if (BIO* in = MemoryBio(list)) {
    p7 = PEM_read_bio_PKCS7(in, nullptr, nullptr, nullptr);
    BIO_free(in);
  }
  if (!p7) {
    X509_STORE_free(store);
    return fail(L"Failed to parse PKCS7 PEM");
  }

  BIO* out = BIO_new(BIO_s_mem());
  const int ok = out ? PKCS7_verify_one_chain(p7, store, nullptr, out) : 0;
  PKCS7_free(p7);
  X509_STORE_free(store);
  if (!ok) {
    BIO_free(out);
    return fail(L"PKCS7_verify_one_chain failed");
  }
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(out, &mem);
  if (!mem || mem->length < 1 || mem->length >= size_t(INT32_MAX)) {
    BIO_free(out);
    return fail(L"Empty update-sources content");
  }
  char* copy = static_cast<char*>(std::malloc(mem->length + 1));
  if (!copy) {
    BIO_free(out);
    return fail(L"Out of memory for update-sources content");
  }
  std::memcpy(copy, mem->data, mem->length);
  copy[mem->length] = '\0';
  *content = copy;
  *length = int(mem->length);
  BIO_free(out);
  return 1;
}

// ---- ini text -------------------------------------------------------------------------------

int IniStrNCaseCmp(const char* a, const char* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int x = std::tolower(static_cast<unsigned char>(a[i]));
    const int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
  return 0;
}

int IniSplitKeyValue(const char* start, const char* end, const char** keyStart, const char** keyEnd,
                     const char** valueStart, const char** valueEnd) {
  if (!start || !end || end < start || !keyStart || !keyEnd || !valueStart || !valueEnd) return 0;
  const char* eq = nullptr;
  bool quoted = false;
  for (const char* p = start; p < end; ++p) {
    if (*p == '"') quoted = !quoted;
    else if (*p == '=' && !quoted) {
      eq = p;
      break;
    }
  }
  if (!eq) return 0;
  const char *kb = start, *ke = eq, *vb = eq + 1, *ve = end;
  TrimRange(kb, ke);
  TrimRange(vb, ve);
  if (kb == ke) return 0;
  if (ve - vb >= 2 && *vb == '"' && ve[-1] == '"') {
    ++vb;
    --ve;
  }
  *keyStart = kb;
  *keyEnd = ke;
  *valueStart = vb;
  *valueEnd = ve;
  return 1;
}

int GetIniValueFromBuffer(const char* text, const char* section, const char* key, char** value) {
  if (value) *value = nullptr;
  if (!text || !section || !key || !value) return 0;
  bool inSection = false;
  for (const char* line = text; *line;) {
    const char* next = std::strchr(line, '\n');
    const char* end = next ? next : line + std::strlen(line);
    // A comment starts at ';' or '#' outside double quotes.
    bool quoted = false;
    for (const char* p = line; p < end; ++p) {
      if (*p == '"') quoted = !quoted;
      else if ((*p == ';' || *p == '#') && !quoted) {
        end = p;
        break;
      }
    }
    const char* b = line;
    TrimRange(b, end);
    if (b < end) {
      if (*b == '[') {
        const char* close = static_cast<const char*>(std::memchr(b, ']', size_t(end - b)));
        inSection = close && SameName(b + 1, close, section);
      } else if (inSection) {
        const char *kb, *ke, *vb, *ve;
        if (IniSplitKeyValue(b, end, &kb, &ke, &vb, &ve) && SameName(kb, ke, key)) {
          char* copy = static_cast<char*>(std::malloc(size_t(ve - vb) + 1));
          if (!copy) return 0;
          std::memcpy(copy, vb, size_t(ve - vb));
          copy[ve - vb] = '\0';
          *value = copy;
          return 1;
        }
      }
    }
    if (!next) break;
    line = next + 1;
  }
  return 0;
}

// ---- hives placeholders ---------------------------------------------------------------------

void CopyStringBounded(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  std::memset(buffer, 0, size);
  if (!text) return;
  std::memcpy(buffer, text, strnlen(text, size - 1));
}

void CopyCStringBounded(char* buffer, size_t size, const std::wstring& text) {
  CopyStringBounded(buffer, size, plat::WideToAnsi(text).c_str());
}

void GetHivesPlaceholderValues(const CKVConfig* config, char lineageByte, char* os, size_t osSize, char* territory,
                               size_t territorySize, char* lineage, size_t lineageSize, char* model,
                               size_t modelSize) {
  CopyStringBounded(os, osSize, config && config->GetCEVersion() == KV_CE_VERSION_6 ? "RX60" : "RX70");
  CopyStringBounded(territory, territorySize, "US");
  const char letter[2] = {lineageByte ? lineageByte : 'V', '\0'};
  CopyStringBounded(lineage, lineageSize, letter);
  if (config) {
    const std::string type = plat::WideToAnsi(config->GetMachineType()).substr(0, 10);
    CopyStringBounded(model, modelSize, type.c_str());
  } else {
    CopyStringBounded(model, modelSize, "UNKNOWN");
  }
}

bool IsHivesNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

const char* MatchHivesPlaceholder(const char* text, size_t* length, const char* os, const char* territory,
                                  const char* lineage, const char* model) {
  if (!text || *text != '$') return nullptr;
  const struct {
    const char* name;
    const char* value;
  } placeholders[] = {{"$territory", territory}, {"$lineage", lineage}, {"$model", model}, {"$os", os}};
  for (const auto& ph : placeholders) {
    const size_t n = std::strlen(ph.name);
    if (std::strncmp(text, ph.name, n) == 0 && !IsHivesNameChar(text[n])) {
      if (length) *length = n;
      return ph.value ? ph.value : "";
    }
  }
  return nullptr;
}

int ExpandHivesPlaceholders(const char* pattern, char* out, size_t size, const char* os, const char* territory,
                            const char* lineage, const char* model) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  if (!pattern) return 0;
  size_t used = 0;
  auto append = [&](const char* piece, size_t n) {
    if (used + n > size - 1) {
      const size_t room = size - 1 - used;
      std::memcpy(out + used, piece, room);
      out[size - 1] = '\0';
      return false;
    }
    std::memcpy(out + used, piece, n);
    used += n;
    out[used] = '\0';
    return true;
  };
  for (const char* p = pattern; *p;) {
    size_t n = 0;
    const char* value = *p == '$' ? MatchHivesPlaceholder(p, &n, os, territory, lineage, model) : nullptr;
    if (value) {
      if (!append(value, std::strlen(value))) return 0;
      p += n;
    } else {
      if (!append(p, 1)) return 0;
      ++p;
    }
  }
  return 1;
}
