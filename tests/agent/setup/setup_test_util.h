// Shared pieces of the setup tests: a device root with the main-board stand-in, NVRAM bytes read
// and written in the area files, and the trace log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../agent_test_util.h"
#include "ATMSoftwareInfoAPI.h"
#include "test_support.h"

namespace setuptest {

using Bytes = std::vector<unsigned char>;

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Word(unsigned v) { return Bytes{static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>(v >> 8)}; }
inline Bytes Dword(long long v) {
  const unsigned long long u = static_cast<unsigned long long>(v);
  return Bytes{static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u >> 16),
               static_cast<unsigned char>(u >> 24)};
}

// The NVRAM areas the setup items live in.
constexpr int kAreas[] = {2, 3, 6, 8};
constexpr int kAreaSize = 4096;

class SetupFixture : public agenttest::AgentRootFixture {
 protected:
  SetupFixture() : AgentRootFixture("setup-root") {}

  std::string AreaFile(int area) const {
    char name[64];
    std::snprintf(name, sizeof name, ".platform/nvram/area%02d.bin", area);
    return Host(name);
  }
  // Makes the area file (zero-filled) when missing; writes are seen by mapped windows too.
  void Poke(int area, int offset, const Bytes& bytes) {
    const std::string file = AreaFile(area);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    if (testsupport::HostFileSize(file) < 0) testsupport::WriteHostFile(file, "");
    if (testsupport::HostFileSize(file) < kAreaSize) std::filesystem::resize_file(file, kAreaSize);
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  Bytes Peek(int area, int offset, size_t count) const {
    return testsupport::HostFileBytes(AreaFile(area), offset, count);
  }
  // All four areas, area after area.
  Bytes Areas() const {
    Bytes all;
    for (int area : kAreas) {
      Bytes a = Peek(area, 0, kAreaSize);
      a.resize(kAreaSize);
      all.insert(all.end(), a.begin(), a.end());
    }
    return all;
  }
  // Index of an (area, offset) in Areas().
  static size_t At(int area, int offset) {
    size_t i = 0;
    for (int a : kAreas) {
      if (a == area) return i * kAreaSize + size_t(offset);
      ++i;
    }
    return size_t(-1);
  }
  void FillAreas(unsigned char byte) {
    for (int area : kAreas) Poke(area, 0, Bytes(kAreaSize, byte));
  }

  // The log written since the last call.
  std::string NewLog() {
    const std::string all = ReadLog();
    const std::string fresh = all.size() >= logSeen_ ? all.substr(logSeen_) : all;
    logSeen_ = all.size();
    return fresh;
  }

  testsupport::ScopedSetting lib_{"LIBRARY_DIR", TEST_BIN_DIR};
  testsupport::ScopedSetting debugOut_{"DEBUG_OUTPUT", "none"};
  size_t logSeen_ = 0;
};

// An accessor opened for the scope of a test.
struct OpenInfo {
  OpenInfo() { info.Open(); }
  ~OpenInfo() { info.Close(); }
  CATMSoftwareInfoAPI info;
};

// Bytes as hex, for failure messages.
inline std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Two images of the four areas (see SetupFixture::Areas) compared, naming the first byte that
// differs.
inline ::testing::AssertionResult SameAreas(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size();
  size_t i = 0;
  while (actual[i] == expected[i]) ++i;
  const size_t end = std::min(actual.size(), i + 16);
  return ::testing::AssertionFailure()
         << "area " << kAreas[i / kAreaSize] << " offset " << i % kAreaSize << ": "
         << Hex(Bytes(actual.begin() + long(i), actual.begin() + long(end))) << " instead of "
         << Hex(Bytes(expected.begin() + long(i), expected.begin() + long(end)));
}

}  // namespace setuptest
