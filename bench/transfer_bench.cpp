// File transfers over loopback TLS: a 10 MB upload (the host pulls it in blocks as large as the
// send buffer allows) and a 10 MB download (the host pushes blocks of 60,000 bytes), each against
// the monitoring-host simulator, with the agent's link read and answered on this thread. Beside
// each the bound that the 10 ms pause of every block step sets: blocks x 10 ms, and the share of
// that bound reached ("of_bound", 1 at the bound).
//
// Every repetition starts from the same state: a new simulator with a fresh event log, the file to
// upload laid out again (the upload deletes it) and no earlier download in the way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bench_ratio.h"
#include "host_sim_bench.h"
#include "hostlink/AgentProc.h"
#include "win/winsock.h"

namespace {

constexpr size_t kFileBytes = 10 * 1024 * 1024;
constexpr int kDownloadBlock = 60000;
constexpr double kPauseSec = 0.010;

class BenchLink : public CAgentProc {
 public:
  BenchLink() : CAgentProc(2, false) {}
};

struct Setup : HostSimBench {
  Setup() : HostSimBench("transfer-bench") {
    data.assign(kFileBytes, '\0');
    uint32_t x = 12345;
    for (auto& c : data) {
      x = x * 1103515245u + 12345u;
      c = char(x >> 24);
    }
    std::ofstream(dir + "/down.bin", std::ios::binary) << data;
  }
  // A simulator of its own for one transfer, with an empty event log.
  void Fresh(const std::string& connection) {
    std::remove((dir + "/sim.jsonl").c_str());
    StartSimulator("{\"connections\": [[" + connection + "]]}", true);
  }
  // Whether the simulator logged `event` yet.
  bool Logged(const std::string& event) const {
    std::ifstream in(dir + "/sim.jsonl");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find("\"event\": \"" + event + "\"") != std::string::npos;
  }
  std::string data;
};

// Ends with the program, and the simulator with it.
Setup& Shared() {
  static Setup s;
  return s;
}

// Connects, lets the link answer until the simulator logs `event`; seconds taken, -1 on failure.
double Run(int phase, const wchar_t* file, const std::string& event) {
  Setup& s = Shared();
  if (s.port.empty()) return -1;
  BenchLink link;
  const std::wstring port(s.port.begin(), s.port.end());
  if (link.ConnectToServer(nullptr, 0, L"127.0.0.1", port.c_str()) != 1) return -1;
  if (file) link.m_strFilePath = file;
  link.m_nFilePhase = phase;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (link.OnReceive() == 1) continue;
    // Nothing yet: the transfer may be over (the simulator's log says so), else wait for the
    // host's next frame rather than poll.
    if (s.Logged(event)) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(5)) return -1;
    const SOCKET sock = link.GetSocket();
    if (sock == INVALID_SOCKET) return -1;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(sock, &rd);
    timeval tv = {0, 5000};
    select(0, &rd, nullptr, nullptr, &tv);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  link.Close();
  return secs;
}

void Report(benchmark::State& state, double secs, double blocks) {
  if (secs < 0) {
    state.SkipWithError("transfer did not complete");
    return;
  }
  state.SetIterationTime(secs);
  state.counters["MB_per_s"] = double(kFileBytes) / secs / 1e6;
  state.counters["blocks"] = blocks;
  state.counters["pause_bound_s"] = blocks * kPauseSec;
  state.counters["bound_MB_per_s"] = double(kFileBytes) / (blocks * kPauseSec) / 1e6;
  state.counters["of_bound"] = blocks * kPauseSec / secs;
}

void BM_Upload10MB(benchmark::State& state) {
  Setup& s = Shared();
  // Blocks as large as the send buffer allows: 16384 - L - 82 with the id block of 9.
  const double blocks = double((kFileBytes + 16293 - 1) / 16293);
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(s.dir + "/dev/up.bin", std::ios::binary) << s.data;
    std::remove((s.dir + "/pulled.bin").c_str());
    s.Fresh("{\"pull\": {\"job\": \"8010\", \"skip_job\": true, \"block\": 0, \"save\": \"" + s.dir + "/pulled.bin\"}}");
    state.ResumeTiming();
    Report(state, Run(2, L"\\up.bin", "pulled"), blocks);
  }
}

void BM_Download10MB(benchmark::State& state) {
  Setup& s = Shared();
  const double blocks = double((kFileBytes + kDownloadBlock - 1) / kDownloadBlock);
  for (auto _ : state) {
    state.PauseTiming();
    std::remove((s.dir + "/dev/down.bin").c_str());
    s.Fresh("{\"push\": {\"job\": \"9010\", \"format\": \"04\", \"block\": " + std::to_string(kDownloadBlock) +
            ", \"name\": \"down.bin\", \"file\": \"" + s.dir + "/down.bin\"}}");
    state.ResumeTiming();
    // Format 04: the file is received whole and not applied, so the last answer is '0'.
    Report(state, Run(1, nullptr, "push_failed"), blocks);
  }
}

BENCHMARK(BM_Upload10MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Download10MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The debugger copy of each line has no reader here, as on a machine without a debugger.
  setenv("PLATFORM_DEBUG_OUTPUT", "none", 0);
  RatioReporter reporter;
  if (!RunWithRatios(argc, argv, reporter)) return 1;
  std::printf("\ntransfers against the bound of their block pauses (MB/s)\n");
  for (const char* name : {"BM_Upload10MB", "BM_Download10MB"}) {
    const std::string run = std::string(name) + "/iterations:1/manual_time";
    PrintRatio((std::string(name + 3) + " : bound").c_str(), reporter.Counter(run, "MB_per_s"),
               reporter.Counter(run, "bound_MB_per_s"), "MB/s");
  }
  return 0;
}
