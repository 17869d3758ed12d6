// Helpers shared by the kernel's tests: a private device root, files, hex text, and the openssl
// command line as an independent peer.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emv_bytes.h"
#include "test_support.h"

namespace emvtest {

// Runs a shell command; returns its standard output, and its exit code through `status`.
inline std::string Run(const std::string& cmd, int* status = nullptr) {
  testsupport::CommandResult r = testsupport::RunCommand(cmd);
  if (status) *status = r.status;
  return r.out;
}

// A device root of its own for one test, removed at the end.
class TempRoot : public testsupport::TempDeviceRoot {
 public:
  TempRoot() : TempDeviceRoot("emv-test") {}
  // Creates a folder (and its parents) below the root, given as "a/b".
  std::string MakeDir(const std::string& rel) {
    std::error_code ec;
    std::filesystem::create_directories(Host(rel), ec);
    return Host(rel);
  }
  // Bytes of a scratch file below the root.
  std::string Scratch(const std::string& name, const void* data, size_t n) {
    testsupport::WriteHostFile(Host(name), std::string(static_cast<const char*>(data), n));
    return Host(name);
  }
};

// SHA-256 of a file's bytes as lower-case hex, by the openssl command line.
inline std::string OpensslSha256Hex(const std::string& file) {
  std::string out = Run("openssl dgst -sha256 -r '" + file + "' 2>/dev/null");
  return out.substr(0, out.find(' '));
}

// DES-CBC decryption without padding by the openssl command line (the legacy provider holds DES
// in OpenSSL 3). Empty on failure.
inline Bytes OpensslDesCbcDecrypt(const std::string& dir, const Bytes& cipher, const std::string& keyHex,
                                  const std::string& ivHex) {
  std::string in = dir + "/des-in.bin", out = dir + "/des-out.bin";
  testsupport::WriteHostFile(in, std::string(cipher.begin(), cipher.end()));
  std::remove(out.c_str());
  const std::string args = " enc -d -des-cbc -nopad -K " + keyHex + " -iv " + ivHex + " -in '" + in + "' -out '" +
                           out + "' 2>/dev/null";
  int rc = 0;
  Run("openssl" + args + "", &rc);
  if (rc != 0) Run("openssl" + std::string(" enc -provider legacy -provider default") + args.substr(4), &rc);
  if (rc != 0) return {};
  std::string s = testsupport::ReadHostFile(out);
  return Bytes(s.begin(), s.end());
}

}  // namespace emvtest
