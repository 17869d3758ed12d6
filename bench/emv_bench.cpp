// The EMV kernel: parsing a card response and finding the elements a step needs; log lines per
// second to a plain file, to an enciphered file and to the host's sink alone, beside a raw
// buffered write (and a raw write flushed per line, as the log flushes) of the same lines; and
// the kernel's CPU time per whole transaction against the card simulator in this process, with the
// log off, plain and enciphered.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>

#include "../tests/emv_kernel/kestrin_direct.h"
#include "BlockPool.h"
#include "EmvLog.h"
#include "KernelApi.h"
#include "KernelSteps.h"
#include "TlvParser.h"
#include "win/path.h"

namespace {

struct BenchRoot {
  BenchRoot() {
    char tmpl[] = "/tmp/emv-bench-XXXXXX";
    if (mkdtemp(tmpl)) {
      path = tmpl;
      plat::SetDeviceRoot(path);
      mkdir((path + "/ATM2").c_str(), 0755);
      mkdir((path + "/ATM2/LOG").c_str(), 0755);
    }
  }
  ~BenchRoot() {
    debugFlag = 0;
    _log_reset_settings();
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      (void)!std::system(cmd.c_str());
    }
  }
  std::string path;
};
BenchRoot g_root;

std::vector<uint8_t> Unhex(const char* hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (const char* p = hex; *p; ++p) {
    int v = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// A READ RECORD response of a typical debit card: track 2, PAN, dates, CDOLs, CVM list, IACs.
const std::vector<uint8_t> kRecord = Unhex(
    "70 81 B4"
    "57 13 9990001234567890D22122011143804400000F"
    "5F20 1B 544553542F43415244484F4C444552204E45555452414C20303120"
    "5A 08 9990001234567890"
    "5F24 03 221231  5F25 03 950701  5F28 02 0840  5F34 01 01"
    "8C 15 9F02069F03069F1A0295055F2A029A039C019F3704"
    "8D 17 8A029F02069F03069F1A0295055F2A029A039C019F3704"
    "8E 0E 000000000000000042031E031F03"
    "9F07 02 FF00  9F08 02 008C  9F0D 05 F040008800  9F0E 05 0010000000  9F0F 05 F040009800");

const TlvPath kNeeded[] = {
    {2, "000000700000005A", 1, 10, {0, 0}}, {2, "0000007000005F24", 3, 3, {0, 0}},
    {2, "0000007000000057", 1, 19, {0, 0}}, {2, "000000700000008C", 1, 252, {0, 0}},
    {2, "000000700000008E", 10, 252, {0, 0}}, {2, "0000007000009F0D", 5, 5, {0, 0}},
};

void BM_ParseAndFind(benchmark::State& state) {
  BlockPool pool;
  pool.init(128);
  TlvParser parser;
  parser.attach_pool(&pool);
  debugFlag = 0;
  {
    int rc = parser.parse(kRecord.data(), int(kRecord.size()), 1, 0, 0);
    int found = 0;
    for (const auto& row : kNeeded) found += parser.find(row);
    if (rc != 0 || found != int(sizeof kNeeded / sizeof kNeeded[0])) {
      state.SkipWithError("the record does not parse as expected");
      return;
    }
  }
  for (auto _ : state) {
    int rc = parser.parse(kRecord.data(), int(kRecord.size()), 1, 0, 0);
    int found = 0;
    for (const auto& row : kNeeded) found += parser.find(row);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("card responses");
}
BENCHMARK(BM_ParseAndFind)->Unit(benchmark::kMicrosecond);

const char kFormat[] = "APDU RECV OK. SW(%04X) data length(%d) tag(%08X) %s";

void QuietSink(const char*, int) {}

enum LogTarget { kPlain, kEnciphered, kSinkOnly };

void BM_LogLine(benchmark::State& state) {
  const LogTarget target = LogTarget(state.range(0));
  _log_reset_settings();
  debugFlag = 0xFFFDFFFF;
  _log_set_sink(QuietSink);
  _log_set_enciphered(target == kEnciphered);
  if (target == kSinkOnly) _log_set_folder("");
  _log_open();
  int i = 0;
  for (auto _ : state) _log_printf(kFormat, 0x9000, i++, 0x9F02u, "read record");
  _log_close();
  debugFlag = 0;
  _log_reset_settings();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(target == kPlain ? "plain file" : target == kEnciphered ? "enciphered file" : "sink only");
}
BENCHMARK(BM_LogLine)->Arg(kPlain)->Arg(kEnciphered)->Arg(kSinkOnly);

// The same lines (time prefix included) written by the C library, buffered or flushed per line.
void BM_RawWrite(benchmark::State& state) {
  const bool flushEach = state.range(0) != 0;
  std::string file = g_root.path + "/raw.txt";
  FILE* f = std::fopen(file.c_str(), "a");
  if (!f) {
    state.SkipWithError("cannot open the raw file");
    return;
  }
  int i = 0;
  char line[256];
  for (auto _ : state) {
    int n = std::snprintf(line, sizeof line, "[%02d:%02d:%02d.%03d]   " "APDU RECV OK. SW(%04X) data length(%d) tag(%08X) %s\n",
                          12, 34, 56, 789, 0x9000, i++, 0x9F02u, "read record");
    std::fwrite(line, 1, size_t(n), f);
    if (flushEach) std::fflush(f);
  }
  std::fclose(f);
  std::remove(file.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(flushEach ? "raw, flushed per line" : "raw, buffered");
}
BENCHMARK(BM_RawWrite)->Arg(0)->Arg(1);

enum TransactionLog { kLogOff, kLogPlain, kLogEnciphered };

// One whole online transaction (selection to completion with issuer authentication and two
// scripts) through the exported interface against tools/kestrin_host/profiles/online.card. The
// card simulator answers in this process; its time is a small part of what is measured.
void BM_Transaction(benchmark::State& state) {
  const TransactionLog log = TransactionLog(state.range(0));
  std::ifstream in(std::string(BENCH_SOURCE_DIR) + "/tools/kestrin_host/profiles/online.card");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const kestrinhost::KestrinApi api = emvtest::DirectKestrin();
  _log_reset_settings();
  zt4emv_initialize();
  g_stepHandlers = _kernel_step_handlers();
  kestrinhost::Options o;
  if (log != kLogOff) {
    o.debugFlag = 0xFFFDFFFF;
    o.logFolder = "\\ATM2\\LOG\\";
    o.logSink = QuietSink;
  }
  _log_set_enciphered(log == kLogEnciphered);
  for (auto _ : state) {
    state.PauseTiming();
    emvtest::CardSim card;
    emvtest::CardProfile profile;
    if (!emvtest::LoadCardProfile(text, card, profile, nullptr)) {
      state.SkipWithError("online.card does not load");
      return;
    }
    state.ResumeTiming();
    const kestrinhost::Result r = kestrinhost::RunTransaction(api, card, profile, o);
    if (r.outcome != "ONLINE APPROVED") {
      state.SkipWithError(("the transaction ended with " + r.outcome + " " + r.failedStep).c_str());
      return;
    }
  }
  zt4emv_finalize();
  _log_reset_settings();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(log == kLogOff ? "log off (target: under 1 ms)" : log == kLogPlain ? "plain log" : "enciphered log");
}
BENCHMARK(BM_Transaction)->Arg(kLogOff)->Arg(kLogPlain)->Arg(kLogEnciphered)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
