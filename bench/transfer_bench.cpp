// File transfers over loopback TLS: a 10 MB upload (the host pulls it in blocks as large as the
// send buffer allows) and a 10 MB download (the host pushes blocks of 60,000 bytes), each against
// the monitoring-host simulator, with the agent's link read and answered on this thread. Beside
// each the bound that the 10 ms pause of every block step sets: blocks x 10 ms.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "AgentState.h"
#include "hostlink/AgentProc.h"
#include "win/path.h"

namespace {

constexpr size_t kFileBytes = 10 * 1024 * 1024;
constexpr int kDownloadBlock = 60000;
constexpr double kPauseSec = 0.010;

std::string RepoRoot() {
  std::string f = __FILE__;
  f = f.substr(0, f.rfind('/'));
  return f.substr(0, f.rfind('/'));
}

class BenchLink : public CAgentProc {
 public:
  BenchLink() : CAgentProc(2, false) {}
};

struct Setup {
  std::string dir, port;
  pid_t sim = -1;

  Setup() {
    char tmpl[] = "/tmp/transfer-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string root = RepoRoot();
    std::system(("bash '" + root + "/tools/pki/make_test_pki.sh' '" + dir + "/pki' >/dev/null 2>&1").c_str());
    mkdir((dir + "/dev").c_str(), 0755);
    mkdir((dir + "/dev/Osprel").c_str(), 0755);
    std::system(("cp '" + dir + "/pki/rootcert_cli.pem' '" + dir + "/pki/cert_cli.pem' '" + dir + "/dev/Osprel/'").c_str());
    plat::SetDeviceRoot(dir + "/dev");
    g_strModuleDir.Set(L"\\Osprel\\");
    std::string data(kFileBytes, '\0');
    uint32_t x = 12345;
    for (auto& c : data) {
      x = x * 1103515245u + 12345u;
      c = char(x >> 24);
    }
    std::ofstream(dir + "/dev/up.bin", std::ios::binary) << data;
    std::ofstream(dir + "/down.bin", std::ios::binary) << data;
    std::ofstream(dir + "/script.json")
        << "{\"connections\": [[{\"pull\": {\"job\": \"8010\", \"skip_job\": true, \"block\": 0, \"save\": \"" << dir
        << "/pulled.bin\"}}], [{\"push\": {\"job\": \"9010\", \"format\": \"04\", \"block\": " << kDownloadBlock
        << ", \"name\": \"down.bin\", \"file\": \"" << dir << "/down.bin\"}}]]}";
    int fds[2];
    if (pipe(fds) != 0) return;
    sim = fork();
    if (sim == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      const std::string py = root + "/tools/host_sim/host_sim.py";
      execlp("python3", "python3", py.c_str(), "--cert", (dir + "/pki/host_san.pem").c_str(), "--key",
             (dir + "/pki/host_san.key").c_str(), "--script", (dir + "/script.json").c_str(), "--log",
             (dir + "/sim.jsonl").c_str(), "--lifetime", "600", (char*)nullptr);
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {0};
    if (fgets(line, sizeof line, out)) port = std::to_string(atoi(line + 5));
  }
  ~Setup() {
    if (sim > 0) {
      kill(sim, SIGTERM);
      waitpid(sim, nullptr, 0);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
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
