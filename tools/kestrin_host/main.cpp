// kestrin_host: a host program of the EMV kernel. It loads libkestrin.so with dlopen, runs one
// whole transaction against a card profile of the card simulator through the newer or the older
// interface, and prints the outcome and the data elements, card data masked as the log masks it.
//
//   kestrin_host --card PROFILE [--api new|old] [--issuer approve|decline|unreachable]
//                [--library PATH] [--log-dir DIR [--enciphered]] [--trace]
//
// --log-dir: the kernel's log files go to DIR (the device root; the kernel's folder "\").
// --trace: the kernel's log lines (newer interface) on standard error.
// Exit status: 0 with an outcome, 1 when the transaction ended early, 2 for a usage error.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "kestrin_driver.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: kestrin_host --card PROFILE [--api new|old] [--issuer approve|decline|unreachable]\n"
               "                    [--library PATH] [--log-dir DIR [--enciphered]] [--trace]\n");
}

std::string ProgramFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string s(path);
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

void TraceSink(const char* text, int length) {
  if (text && length > 0) std::fwrite(text, 1, size_t(length), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cardPath, library = ProgramFolder() + "/libkestrin.so", logDir;
  kestrinhost::Options options;
  bool enciphered = false, trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--card" && hasValue) {
      cardPath = argv[++i];
    } else if (a == "--api" && hasValue) {
      const std::string v = argv[++i];
      if (v == "new") options.generation = kestrinhost::Generation::Newer;
      else if (v == "old") options.generation = kestrinhost::Generation::Older;
      else return Usage(), 2;
    } else if (a == "--issuer" && hasValue) {
      const std::string v = argv[++i];
      if (v == "approve") options.issuer = kestrinhost::Issuer::Approve;
      else if (v == "decline") options.issuer = kestrinhost::Issuer::Decline;
      else if (v == "unreachable") options.issuer = kestrinhost::Issuer::Unreachable;
      else return Usage(), 2;
    } else if (a == "--library" && hasValue) {
      library = argv[++i];
    } else if (a == "--log-dir" && hasValue) {
      logDir = argv[++i];
    } else if (a == "--enciphered") {
      enciphered = true;
    } else if (a == "--trace") {
      trace = true;
    } else {
      return Usage(), 2;
    }
  }
  if (cardPath.empty()) return Usage(), 2;

  std::ifstream in(cardPath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kestrin_host: cannot read %s\n", cardPath.c_str());
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  emvtest::CardSim card;
  emvtest::CardProfile profile;
  std::string error;
  if (!emvtest::LoadCardProfile(text, card, profile, &error)) {
    std::fprintf(stderr, "kestrin_host: %s: %s\n", cardPath.c_str(), error.c_str());
    return 2;
  }

  if (!logDir.empty()) {
    // The kernel's files land below the device root, which the library's platform layer reads
    // from the environment when it first needs it.
    setenv("PLATFORM_DEVICE_ROOT", logDir.c_str(), 1);
    options.logFolder = "\\";
    options.debugFlag = 0xFFFDFFFFu;
    options.debugPreset = enciphered ? 3 : 1;
  }
  if (trace) {
    options.logSink = TraceSink;
    if (!options.debugFlag) options.debugFlag = 0xFFFDFFFFu;
  }

  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "kestrin_host: cannot load %s: %s\n", library.c_str(), dlerror());
    return 2;
  }
  kestrinhost::KestrinApi api;
  std::string missing;
  if (!kestrinhost::ResolveKestrin(handle, &api, &missing)) {
    std::fprintf(stderr, "kestrin_host: %s lacks %s\n", library.c_str(), missing.c_str());
    return 2;
  }

  const bool newer = options.generation == kestrinhost::Generation::Newer;
  const kestrinhost::Result r = kestrinhost::RunTransaction(api, card, profile, options);
  std::printf("card: %s  interface: %s\n", cardPath.c_str(), newer ? "newer (zt4emv_)" : "older (emvkrnl_)");
  if (r.failedStep.empty()) {
    std::printf("outcome: %s\n", r.outcome.c_str());
  } else {
    std::printf("outcome: TERMINATED at %s (result %d", r.failedStep.c_str(), r.code);
    if (newer) std::printf(", error %d", r.error);
    std::printf(")\n");
  }
  for (const kestrinhost::ReadBack& e : kestrinhost::ReadBackElements()) {
    auto it = r.elements.find(e.tag);
    if (it == r.elements.end()) continue;
    std::printf("  %-8X %-32s %s\n", unsigned(e.tag), e.name, kestrinhost::MaskedHex(e.tag, it->second).c_str());
  }
  if (newer) api.zt4emv_finalize();
  // The library stays loaded until the process ends, when its unload entry closes the log: the
  // platform layer it brought in keeps process-wide state of its own.
  return r.failedStep.empty() ? 0 : 1;
}
