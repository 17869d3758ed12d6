#include "frame_fuzz_entry.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AgSocket.h"

namespace framefuzz {
namespace {

constexpr long kDefaultMaxFrame = 4L * 1024 * 1024;  // the reader's bound on the 'H' form
constexpr size_t kRecordSizes[8] = {1, 2, 3, 5, 7, 64, 1024, 0};  // 0: the whole stream at once
constexpr size_t kPairBuffer = 1u << 20;

// A link whose TLS connection is handed in, without a socket: the reader's waits end at once and
// a silent peer ends the frame at the first would-block.
class Link : public CAgtSocket {
 public:
  Link() {
    m_nRecvRetryLimit = 0;
    m_nAgentID = 3;
  }
  ~Link() override { m_pSSL = nullptr; }  // the connection stays with its owner
  void Attach(SSL* ssl) { m_pSSL = ssl; }
};

// Both ends of one TLS connection, handshake done.
class Connection {
 public:
  Connection() {
    static SSL_CTX* server = ServerContext();
    static SSL_CTX* client = ClientContext();
    BIO *cb = nullptr, *sb = nullptr;
    if (!server || !client || !BIO_new_bio_pair(&cb, kPairBuffer, &sb, kPairBuffer)) return;
    client_ = SSL_new(client);
    server_ = SSL_new(server);
    SSL_set_bio(client_, cb, cb);
    SSL_set_bio(server_, sb, sb);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
    for (int i = 0; i < 20 && !(SSL_is_init_finished(client_) && SSL_is_init_finished(server_)); ++i) {
      SSL_do_handshake(client_);
      SSL_do_handshake(server_);
    }
    ok_ = SSL_is_init_finished(client_) && SSL_is_init_finished(server_);
  }
  ~Connection() {
    SSL_free(client_);
    SSL_free(server_);
  }
  bool ok() const { return ok_; }
  SSL* client() { return client_; }

  // The host's side: the stream in records of `piece` bytes (0: one write), then its close.
  bool Send(const uint8_t* data, size_t size, size_t piece, bool close) {
    for (size_t at = 0; at < size;) {
      const size_t n = piece ? std::min(piece, size - at) : size - at;
      if (SSL_write(server_, data + at, int(n)) != int(n)) return false;
      at += n;
    }
    if (close) {
      SSL_shutdown(server_);
      closed_ = true;
    }
    return true;
  }
  bool closed() const { return closed_; }
  void Abandon() { closed_ = true; }

  // Reads and drops what the reader left, so that the next input starts on an empty stream.
  void Drain() {
    char sink[4096];
    while (SSL_read(client_, sink, sizeof sink) > 0) {
    }
  }

 private:
  static SSL_CTX* ServerContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) return nullptr;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz host"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
  }
  static SSL_CTX* ClientContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
  }

  SSL* client_ = nullptr;
  SSL* server_ = nullptr;
  bool ok_ = false;
  bool closed_ = false;
};

// The largest 'H' length the reader takes: its setting, read the way the agent reads settings.
long MaxFrame() {
  const char* text = std::getenv("OSPREL_MAX_FRAME_LEN");
  if (!text || !*text) return kDefaultMaxFrame;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < 99999 || v > 0x7FFFFFF0L) return kDefaultMaxFrame;
  return v;
}

// What the reader must answer for the stream from `at`: 1 with the frame's length, or 0 / 2.
int Expect(const std::string& s, size_t at, bool closed, long* length) {
  if (at == s.size()) return closed ? 0 : 2;
  if (s.size() - at < 5) return 0;
  long n;
  if (s[at] == 'H') {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at + 1);
    const uint32_t v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    n = v >= 0x80000000u ? -1 : long(v);
  } else {
    n = std::strtol(s.substr(at, 5).c_str(), nullptr, 10);  // atoi's reading of the five bytes
  }
  if (n < 1 || n > MaxFrame() || s.size() - at - 5 < size_t(n)) return 0;
  *length = n;
  return 1;
}

}  // namespace

Report Run(const uint8_t* data, size_t size) {
  Report r;
  if (size == 0) return r;
  const uint8_t options = data[0];
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool close = options & 1;

  // One connection serves every input whose host stays silent; a closed one is made anew.
  static Connection* conn = nullptr;
  if (!conn || conn->closed()) {
    delete conn;
    conn = new Connection;
  }
  if (!conn->ok()) {
    r.fault = "no TLS connection between the two ends";
    return r;
  }
  if (!conn->Send(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), kRecordSizes[(options >> 1) & 7],
                  close)) {
    // More records than the memory pair holds (a long stream in tiny records): not the reader's
    // concern. The connection is made anew for the next input.
    conn->Abandon();
    return r;
  }

  // One link for the process: building one loads its TLS context from files each time.
  static Link* link = new Link;
  link->Attach(conn->client());
  size_t at = 0;
  for (int i = 0; i < kMaxFrames; ++i) {
    long length = 0;
    const int want = Expect(stream, at, close, &length);
    const int got = link->OnReceive_CORE();
    r.results.push_back(got);
    char what[160];
    if (got != want) {
      std::snprintf(what, sizeof what, "frame %d at byte %zu: read answered %d, the wire form says %d", i, at, got,
                    want);
      r.fault = what;
      break;
    }
    if (got != 1) break;
    const BYTE* b = link->RcvBuffer();
    const int bufSize = link->RcvBufferSize();
    r.lengths.push_back(int(length));
    r.bufSizes.push_back(bufSize);
    const long wantSize = std::max(length + 6, long(kAgtMinRcvBuff));
    if (!b || bufSize != wantSize) {
      std::snprintf(what, sizeof what, "frame %d: receive buffer of %d bytes for a frame of %ld", i, bufSize, length);
      r.fault = what;
      break;
    }
    if (std::memcmp(b, stream.data() + at, size_t(length) + 5) != 0) {
      std::snprintf(what, sizeof what, "frame %d: the buffer differs from the bytes sent", i);
      r.fault = what;
      break;
    }
    static const std::vector<BYTE> zeros(size_t(kAgtMinRcvBuff), 0);
    bool zero = true;  // compared piece by piece: the buffer can be larger than `zeros`
    for (long at = 5 + length; zero && at < bufSize; at += long(zeros.size()))
      zero = std::memcmp(b + at, zeros.data(), size_t(std::min(long(zeros.size()), bufSize - at))) == 0;
    if (!zero) {
      std::snprintf(what, sizeof what, "frame %d: bytes after the frame are not zero", i);
      r.fault = what;
      break;
    }
    at += size_t(length) + 5;
  }
  conn->Drain();
  link->Attach(nullptr);
  return r;
}

}  // namespace framefuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const framefuzz::Report r = framefuzz::Run(data, size);
  if (!r.fault.empty()) {
    std::fprintf(stderr, "frame reader: %s\n", r.fault.c_str());
    std::abort();
  }
  return 0;
}
