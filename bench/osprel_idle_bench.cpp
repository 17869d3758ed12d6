// Osprel's footprint while idle: the real main dialog with its three real host links, talking TLS
// on loopback to the monitoring-host simulator, driven through one simulated hour on a manual
// clock. Resident memory after start-up, after the hour and at its peak, and the CPU and wall
// time the hour took. A second hour follows for memory alone: the first holds the first journal
// pull, whose first use of link 3 and of the archive code stays resident; the second shows what an
// hour adds once every path has run.
//
// The clock moves one second at a time, so every timer of the loop fires when it is due: the
// minute's service-mode and device-status checks, the ten-minute memory check and the journal
// pulls of link 3. After a second in which a link talked to the host, the loop keeps pumping in
// real time until the host's answers are in and the link threads have gone quiet, so the clock
// never runs ahead of a reply that is on its way.
//
// A simulated hour passes in far less than an hour of wall time, and the link threads poll on
// real time (a one-second select, a 100 ms pause). Their share of a real idle hour is therefore
// measured apart, as CPU per real second with the clock standing still, and added to an estimate.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AgentLogger.h"
#include "AgentState.h"
#include "VigilonWinCEAgentDlg.h"
#include "win/clock.h"
#include "win/path.h"
#include "win/winsock.h"

namespace {

constexpr int kStartUpSec = 120;       // simulated start-up before the idle hour is measured
constexpr int kIdleSec = 3600;         // the idle hour
constexpr int kHours = 2;              // the measured hour and the one after it
constexpr int kPullIntervalSec = 600;  // the journal-pull schedule the host hands out
constexpr int kFloorMs = 3000;         // real time with the clock standing, for the polling rate
// After a second that reached the host: how long the links must stay unchanged to count as done.
// Longer than the link thread's 100 ms pause between two reads.
constexpr auto kNetQuiet = std::chrono::milliseconds(200);
// A second that never settles is counted and left behind rather than hanging the run.
constexpr auto kStepLimit = std::chrono::seconds(10);

using Steady = std::chrono::steady_clock;

std::string RepoRoot() {
  std::string f = __FILE__;
  f = f.substr(0, f.rfind('/'));
  return f.substr(0, f.rfind('/'));
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// kB of one line of /proc/self/status ("VmRSS", "VmHWM"); for "Threads" the count.
long Status(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return atol(line.c_str() + prefix.size());
  return -1;
}

// Lets VmHWM start again from the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Cpu {
  double user = 0, sys = 0;
  double Total() const { return user + sys; }
};

Cpu CpuNow() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6, ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6};
}

double Since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// The simulated machine: test PKI, device root laid out as the demo does, and the host simulator
// playing the monitoring host on loopback.
class Machine {
 public:
  Machine() {
    char tmpl[] = "/tmp/osprel-idle-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    root_ = dir_ + "/root";
    const std::string tools = RepoRoot() + "/tools";
    if (std::system(("bash " + Quote(tools + "/pki/make_test_pki.sh") + " " + Quote(dir_ + "/pki") +
                     " >/dev/null 2>&1").c_str()) != 0)
      return;
    // The demo's host, with a journal pull every ten minutes instead of every ten seconds.
    std::ofstream(dir_ + "/host_script.json")
        << R"({"connections": [[{"host": {"termid": "ATM0001", "headerid": "HDR0001", "pull": ")"
        << kPullIntervalSec << R"(|0|000000|235959", "notice": "060010300RMTJOB-0001-DEMO"}}]]})";
    if (!StartHost(tools)) return;
    // The device root exactly as run_osprel.py lays it out for this port.
    const std::string layout = "import sys; sys.path.insert(0, sys.argv[1]); import run_osprel as r; "
                               "r.build_root(sys.argv[2], int(sys.argv[3]), sys.argv[4])";
    if (std::system(("python3 -c " + Quote(layout) + " " + Quote(tools + "/demo") + " " + Quote(root_) + " " +
                     std::to_string(port_) + " " + Quote(dir_ + "/pki") + " >/dev/null")
                        .c_str()) != 0)
      return;
    ok_ = true;
  }
  ~Machine() {
    if (sim_ > 0) {
      kill(sim_, SIGTERM);
      waitpid(sim_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + Quote(dir_)).c_str());
  }
  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }

  // Frames the host received, counted by "code/tran", and the connections it accepted.
  std::map<std::string, int> HostFrames() const {
    std::map<std::string, int> out;
    std::ifstream in(dir_ + "/host.jsonl");
    std::string line;
    auto field = [&](const char* key) {
      const std::string k = std::string("\"") + key + "\": \"";
      const size_t p = line.find(k);
      return p == std::string::npos ? std::string() : line.substr(p + k.size(), 4);
    };
    while (std::getline(in, line)) {
      if (line.find("\"event\": \"connected\"") != std::string::npos) ++out["connections"];
      if (line.find("\"event\"") != std::string::npos) continue;
      ++out[field("code") + "/" + field("tran")];
    }
    return out;
  }

 private:
  bool StartHost(const std::string& tools) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    sim_ = fork();
    if (sim_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const std::string py = tools + "/host_sim/host_sim.py", pki = dir_ + "/pki/";
      // A link stays silent for the whole idle hour in wall time: no read time-out on the host.
      execlp("python3", "python3", py.c_str(), "--cert", (pki + "host_san.pem").c_str(), "--key",
             (pki + "host_san.key").c_str(), "--ca", (pki + "root.pem").c_str(), "--script",
             (dir_ + "/host_script.json").c_str(), "--log", (dir_ + "/host.jsonl").c_str(), "--io-timeout", "86400",
             "--lifetime", "3600", (char*)nullptr);
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[64] = {0};
    const bool got = fgets(line, sizeof line, out) && strncmp(line, "PORT ", 5) == 0;
    fclose(out);
    port_ = got ? atoi(line + 5) : 0;
    return port_ > 0;
  }

  std::string dir_, root_;
  pid_t sim_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// The agent's main dialog on this thread, its message loop run by hand between clock steps.
class Agent {
 public:
  explicit Agent(plat::ManualClock& clock) : clock_(clock) {}

  bool Start() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    wsa_ = true;
    // What DoModal does, without handing the loop over.
    if (!dlg_->CreateEx(0, NULL, L"Osprel", 0, 0, 0, 1, 1, NULL, NULL)) return false;
    dlg_->SendMessage(WM_INITDIALOG);
    return dlg_->m_pAgentJNL && dlg_->m_pRMTCMD && dlg_->m_pEJPULL;
  }

  ~Agent() {
    if (dlg_->m_hWnd) {
      dlg_->SendMessage(WM_CLOSE);
      Pump();
      if (dlg_->m_hWnd) dlg_->DestroyWindow();
    }
    // The links go before the logger and the sockets layer they use.
    dlg_.reset();
    CAgentLogger::Shutdown();
    if (wsa_) WSACleanup();
  }

  // Moves the clock one second at a time and lets the agent react to each.
  void Run(int seconds) {
    for (int s = 0; s < seconds; ++s) {
      clock_.Advance(1000);
      Settle();
    }
  }

  CAgentProc* Link(int kind) const {
    return kind == 1 ? dlg_->m_pAgentJNL : kind == 2 ? dlg_->m_pRMTCMD : dlg_->m_pEJPULL;
  }
  int Connected() const {
    int n = 0;
    for (int k = 1; k <= 3; ++k) n += Link(k)->IsConnected() ? 1 : 0;
    return n;
  }
  bool StartUpDone() const {
    const CAgentProc* jnl = Link(1);
    return jnl->m_bLoggedIn && jnl->m_bSWVersionAcked && !g_bRmtCmdPending;
  }
  int dispatched() const { return dispatched_; }
  int stalls() const { return stalls_; }

 private:
  int Pump() {
    MSG msg;
    int n = 0;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      ++n;
    }
    dispatched_ += n;
    return n;
  }
  // Three digits per link: reply wait, job phase (while connected: it outlives the job on link 3)
  // and connection. A change means the link threads are still at work.
  int LinkState() const {
    int state = 0;
    for (int k = 1; k <= 3; ++k) {
      const CAgentProc* link = Link(k);
      const int phase = link->IsConnected() ? link->m_nFilePhase.load() % 10 * 10 + 1 : 0;
      state = state * 1000 + (link->m_bWaitReply ? 100 : 0) + phase;
    }
    return state;
  }
  // A link with a request out or a job conversation open is talking to the host.
  static bool Talking(int state) {
    for (; state; state /= 1000)
      if (state % 1000 >= 10) return true;
    return false;
  }
  // Pumps until what this second set off is done. Local work ends with an empty queue; once a
  // link talks to the host, the links must also stay unchanged for kNetQuiet. A request the host
  // never answers (a job reply) is left to its time-out on the clock.
  void Settle() {
    const auto start = Steady::now();
    auto last = start;
    int state = LinkState();
    bool net = Talking(state);
    for (;;) {
      const bool fired = Pump() > 0;
      const int now = LinkState();
      net = net || Talking(now);
      if (fired || now != state) last = Steady::now();
      state = now;
      if (!net) {
        if (!fired) return;
        continue;
      }
      if (Steady::now() - last >= kNetQuiet) return;
      if (Steady::now() - start > kStepLimit) {
        ++stalls_;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  plat::ManualClock& clock_;
  std::unique_ptr<CVigilonWinCEAgentDlg> dlg_ = std::make_unique<CVigilonWinCEAgentDlg>();
  bool wsa_ = false;
  int dispatched_ = 0;
  int stalls_ = 0;
};

struct Figures {
  long baseKb = 0, startKb = 0, peakKb = 0, threads = 0;
  // Resident after each hour and after each ten minutes: the first ten hold the first journal
  // pull, which touches for the first time what every later pull reuses.
  std::vector<long> hourKb, tenMinuteKb;
  Cpu hourCpu;
  double hourWall = 0, floorCpuPerSec = 0;
  int connected = 0, stalls = 0, timerTicks = 0;
  std::map<std::string, int> frames;
  std::string error;
};
Figures g_figures;

void BM_OsprelIdleHour(benchmark::State& state) {
  // The agent leaves process-wide state behind (agent-wide globals, the journal search block,
  // the device-status cursors, the logger): a second hour in the same process would not start
  // where the first did. One hour per process; repeat by running the program again.
  static int hours = 0;
  if (hours++ > 0) {
    state.SkipWithError("one idle hour per process: run the program again to repeat it");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Figures f;
    Machine machine;
    if (!machine.ok()) {
      state.SkipWithError("no test PKI, device root or host simulator");
      break;
    }
    setenv("PLATFORM_DEVICE_ROOT", machine.root().c_str(), 1);
    plat::SetDeviceRoot(machine.root());
    ResetAgentWideState();
    // The host certificates are checked against the real date: the clock starts from it.
    plat::ManualClock clock(plat::SystemClock().UtcNow100ns());
    plat::SetClock(&clock);
    f.baseKb = Status("VmRSS");
    ResetPeak();
    {
      Agent agent(clock);
      if (!agent.Start()) {
        f.error = "the dialog did not start its links";
      } else {
        agent.Run(kStartUpSec);
        if (!agent.StartUpDone()) f.error = "start-up did not finish with the host";
        f.startKb = Status("VmRSS");

        const int ticksBefore = agent.dispatched();
        const Cpu c0 = CpuNow();
        const auto t0 = Steady::now();
        state.ResumeTiming();
        for (int hour = 0; hour < kHours; ++hour) {
          for (int done = 0; done < kIdleSec; done += kPullIntervalSec) {
            agent.Run(std::min(kPullIntervalSec, kIdleSec - done));
            f.tenMinuteKb.push_back(Status("VmRSS"));
          }
          f.hourKb.push_back(Status("VmRSS"));
          if (hour > 0) continue;
          state.PauseTiming();
          f.hourWall = Since(t0);
          const Cpu c1 = CpuNow();
          f.hourCpu = {c1.user - c0.user, c1.sys - c0.sys};
          f.peakKb = Status("VmHWM");
          f.timerTicks = agent.dispatched() - ticksBefore;
        }
        f.threads = Status("Threads");

        // What the link threads cost per real second while nothing moves.
        const Cpu p0 = CpuNow();
        const auto w0 = Steady::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(kFloorMs));
        f.floorCpuPerSec = (CpuNow().Total() - p0.Total()) / Since(w0);

        f.connected = agent.Connected();
        f.stalls = agent.stalls();
      }
    }
    plat::SetClock(nullptr);
    f.frames = machine.HostFrames();
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      g_figures = f;
      break;
    }
    state.counters["rss_start_kB"] = double(f.startKb);
    state.counters["rss_end_kB"] = double(f.hourKb.front());
    state.counters["rss_hour2_kB"] = double(f.hourKb.back());
    state.counters["rss_peak_kB"] = double(f.peakKb);
    state.counters["cpu_s"] = f.hourCpu.Total();
    state.counters["wall_s"] = f.hourWall;
    state.counters["floor_cpu_ms_per_s"] = f.floorCpuPerSec * 1000;
    g_figures = f;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OsprelIdleHour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void PrintTable(const Figures& f) {
  if (!f.error.empty()) {
    std::printf("\nosprel idle hour: %s\n", f.error.c_str());
    return;
  }
  const double realHourCpu = f.hourCpu.Total() + f.floorCpuPerSec * (kIdleSec - f.hourWall);
  std::printf("\nosprel, idle with three links, a simulated hour and one more (in-process dialog, manual clock)\n");
  std::printf("  %-44s %10ld kB\n", "resident before the agent started", f.baseKb);
  std::printf("  %-44s %10ld kB\n", "resident after start-up", f.startKb);
  const size_t perHour = kIdleSec / kPullIntervalSec;
  static const char* const kHourNames[] = {"resident after the hour", "resident after the hour after it"};
  for (size_t h = 0; h < f.hourKb.size() && h < std::size(kHourNames); ++h) {
    const long before = h == 0 ? f.startKb : f.hourKb[h - 1];
    std::printf("  %-44s %10ld kB  (%+ld kB)\n", kHourNames[h], f.hourKb[h], f.hourKb[h] - before);
    std::string steps;
    for (size_t i = h * perHour; i < (h + 1) * perHour && i < f.tenMinuteKb.size(); ++i)
      steps += " " + std::to_string(f.tenMinuteKb[i]);
    std::printf("  %-44s%s kB\n", "  after each ten minutes", steps.c_str());
    if (h == 0 && f.tenMinuteKb.size() > 1)
      std::printf("  %-44s %10ld kB  (%+ld kB over the last %zu)\n", "  resident after the first ten minutes",
                  f.tenMinuteKb.front(), f.hourKb[0] - f.tenMinuteKb.front(), perHour - 1);
  }
  std::printf("  %-44s %10ld kB\n", "peak resident (start-up and hour)", f.peakKb);
  std::printf("  %-44s %10.3f s   (user %.3f, system %.3f)\n", "CPU for the simulated hour", f.hourCpu.Total(),
              f.hourCpu.user, f.hourCpu.sys);
  std::printf("  %-44s %10.3f s\n", "wall time for the simulated hour", f.hourWall);
  std::printf("  %-44s %10.3f ms\n", "link-thread polling, CPU per real second", f.floorCpuPerSec * 1000);
  std::printf("  %-44s %10.3f s   (%.4f %% of one core)\n", "estimated CPU for a real idle hour", realHourCpu,
              realHourCpu / kIdleSec * 100);
  std::printf("  %-44s %10ld\n", "threads at the end", f.threads);
  std::printf("  %-44s %10d\n", "timer ticks and messages in the hour", f.timerTicks);
  std::printf("  %-44s %10d of 3\n", "links connected at the end", f.connected);
  if (f.stalls) std::printf("  %-44s %10d\n", "seconds the host did not settle", f.stalls);
  std::string frames;
  for (const auto& kv : f.frames) frames += " " + kv.first + "=" + std::to_string(kv.second);
  std::printf("  host saw, both hours:%s\n", frames.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The agent's debug copy of every log line has no reader here (as on a machine without a
  // debugger attached); PLATFORM_DEBUG_OUTPUT=stderr shows it.
  setenv("PLATFORM_DEBUG_OUTPUT", "none", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable(g_figures);
  return 0;
}
