// File transfers over loopback TLS: a 10 MB upload (the host pulls it in blocks as large as the
// send buffer allows) and a 10 MB download (the host pushes blocks of 60,000 bytes), each against
// the monitoring-host simulator, with the agent's link read and answered on this thread. Beside
// each the bound that the 10 ms pause of every block step sets: blocks x 10 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "host_sim_bench.h"
#include "hostlink/AgentProc.h"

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
    std::string data(kFileBytes, '\0');
    uint32_t x = 12345;
    for (auto& c : data) {
      x = x * 1103515245u + 12345u;
      c = char(x >> 24);
    }
    std::ofstream(dir + "/dev/up.bin", std::ios::binary) << data;
    std::ofstream(dir + "/down.bin", std::ios::binary) << data;
    std::ostringstream script;
    script << "{\"connections\": [[{\"pull\": {\"job\": \"8010\", \"skip_job\": true, \"block\": 0, \"save\": \"" << dir
        << "/pulled.bin\"}}], [{\"push\": {\"job\": \"9010\", \"format\": \"04\", \"block\": " << kDownloadBlock
        << ", \"name\": \"down.bin\", \"file\": \"" << dir << "/down.bin\"}}]]}";
    StartSimulator(script.str(), true);
  }
  // Whether the simulator logged `event` yet.
  bool Logged(const std::string& event) const {
    std::ifstream in(dir + "/sim.jsonl");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find("\"event\": \"" + event + "\"") != std::string::npos;
  }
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
  while (!s.Logged(event)) {
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(5)) return -1;
    if (link.OnReceive() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
}

void BM_Upload10MB(benchmark::State& state) {
  // Blocks as large as the send buffer allows: 16384 - L - 82 with the id block of 9.
  const double blocks = double((kFileBytes + 16293 - 1) / 16293);
  for (auto _ : state) Report(state, Run(2, L"\\up.bin", "pulled"), blocks);
}

void BM_Download10MB(benchmark::State& state) {
  const double blocks = double((kFileBytes + kDownloadBlock - 1) / kDownloadBlock);
  // Format 04: the file is received whole and not applied, so the last answer is '0'.
  for (auto _ : state) Report(state, Run(1, nullptr, "push_failed"), blocks);
}

BENCHMARK(BM_Upload10MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Download10MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
