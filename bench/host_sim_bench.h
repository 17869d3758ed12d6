// For the host-link benchmarks: a temporary folder with a test PKI, a device root that holds the
// agent's client certificates, and the monitoring-host simulator on a loopback port.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "AgentState.h"
#include "win/path.h"

class HostSimBench {
 public:
  explicit HostSimBench(const char* name) {
    std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
    dir = mkdtemp(&tmpl[0]);
    std::system(("bash '" BENCH_SOURCE_DIR "/tools/pki/make_test_pki.sh' '" + dir + "/pki' >/dev/null 2>&1").c_str());
    mkdir((dir + "/dev").c_str(), 0755);
    mkdir((dir + "/dev/Osprel").c_str(), 0755);
    std::system(("cp '" + dir + "/pki/rootcert_cli.pem' '" + dir + "/pki/cert_cli.pem' '" + dir + "/dev/Osprel/'").c_str());
    plat::SetDeviceRoot(dir + "/dev");
    g_strModuleDir.Set(L"\\Osprel\\");
  }
  ~HostSimBench() {
    StopSimulator();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  HostSimBench(const HostSimBench&) = delete;
  HostSimBench& operator=(const HostSimBench&) = delete;

  // Ends the simulator, so that the next one starts from nothing.
  void StopSimulator() {
    if (sim > 0) {
      kill(sim, SIGTERM);
      waitpid(sim, nullptr, 0);
    }
    if (simOut) fclose(simOut);
    simOut = nullptr;
    sim = -1;
    port.clear();
  }

  // Runs the simulator on `script` (logging its events to dir/sim.jsonl when `log`); `port` stays
  // empty when it does not come up.
  void StartSimulator(const std::string& script, bool log) {
    StopSimulator();
    std::ofstream(dir + "/script.json") << script;
    int fds[2];
    if (pipe(fds) != 0) return;
    sim = fork();
    if (sim == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      const std::string cert = dir + "/pki/host_san.pem", key = dir + "/pki/host_san.key",
                        scriptFile = dir + "/script.json", logFile = dir + "/sim.jsonl";
      if (log)
        execlp("python3", "python3", BENCH_SOURCE_DIR "/tools/host_sim/host_sim.py", "--cert", cert.c_str(), "--key",
               key.c_str(), "--script", scriptFile.c_str(), "--log", logFile.c_str(), "--lifetime", "600",
               (char*)nullptr);
      else
        execlp("python3", "python3", BENCH_SOURCE_DIR "/tools/host_sim/host_sim.py", "--cert", cert.c_str(), "--key",
               key.c_str(), "--script", scriptFile.c_str(), "--lifetime", "600", (char*)nullptr);
      _exit(127);
    }
    close(fds[1]);
    simOut = fdopen(fds[0], "r");
    char line[128] = {0};
    if (fgets(line, sizeof line, simOut)) port = std::to_string(atoi(line + 5));
    // The pipe stays open while the simulator runs: it may print more, and must not die of a
    // closed pipe.
  }

  std::string dir, port;
  pid_t sim = -1;
  FILE* simOut = nullptr;
};
