// Cost of the trace logger: one log call on the caller's thread (formatting and queueing only;
// the disk is the writer's business), and the writer's throughput with four logging threads
// beside a plain buffered append of the same lines. At the end: both as multiples of the plain
// append's cost per line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "AgentLogger.h"
#include "bench_ratio.h"

namespace {

// A private device root for the run, removed at exit after the logger has drained.
struct BenchRoot {
  BenchRoot() {
    char tmpl[] = "/tmp/log-bench-XXXXXX";
    if (mkdtemp(tmpl)) {
      path = tmpl;
      plat::SetDeviceRoot(path);
    }
    // The debugger copy of each line goes to a sink that drops it, not to the terminal.
    plat::SetDebugSink([](const std::wstring&) {});
  }
  ~BenchRoot() {
    CAgentLogger::Shutdown();
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      (void)!std::system(cmd.c_str());
    }
  }
  std::string path;
};
BenchRoot g_root;

constexpr int kLinesPerThread = 20000;
constexpr int kThreads = 4;

void BM_LogCallOnCaller(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    AGENT_LOG(L"INFO", L"CAgentProc::SendDeviceStatus", L"sent [%s] length %d seq %d", L"0700", 1024, i++);
  }
  CAgentLogger::Flush(60000);  // outside the timed loop
  state.SetItemsProcessed(state.iterations());
}
// Three runs each, of which the fastest counts (see bench_ratio.h): the first run of the process
// also pays for the heap's first growth, and on a shared machine the slower ones mostly measure
// the neighbours.
BENCHMARK(BM_LogCallOnCaller)->Repetitions(3);

// Lines from four threads until they are all in the file.
void BM_WriterThroughput4Threads(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLinesPerThread; ++i)
          AGENT_LOG(L"INFO", L"CAgentProc::SendDeviceStatus", L"sent [%s] length %d seq %d/%d", L"0700", 1024, t, i);
      });
    }
    for (auto& th : threads) th.join();
    CAgentLogger::Flush(60000);
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kLinesPerThread);
}
BENCHMARK(BM_WriterThroughput4Threads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same number of lines of the same shape, formatted and appended with stdio from one thread.
void BM_PlainBufferedFileWrite(benchmark::State& state) {
  const std::string path = g_root.path + "/plain.log";
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) {
      state.SkipWithError("cannot open file");
      break;
    }
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kLinesPerThread; ++i)
        std::fprintf(f, "[03/05 07:08:09.123] [INFO] [%-40.40s] sent [%s] length %d seq %d/%d\n",
                     "CAgentProc::SendDeviceStatus", "0700", 1024, t, i);
    std::fclose(f);
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kLinesPerThread);
}
BENCHMARK(BM_PlainBufferedFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  if (!RunWithRatios(argc, argv, reporter)) return 1;
  const double lines = double(kThreads) * kLinesPerThread;
  const std::string plainName = "BM_PlainBufferedFileWrite/repeats:3/real_time";
  const std::string callName = "BM_LogCallOnCaller/repeats:3";
  const double plain = reporter.RealSec(plainName) / lines;
  std::printf("\nagainst a plain buffered append of the same line (seconds per line, lower is better)\n");
  PrintRatio("one log call on the caller's thread : plain append", reporter.RealSec(callName), plain, "s");
  PrintRatio("  the same in CPU time of the calling thread", reporter.CpuSec(callName),
             reporter.CpuSec(plainName) / lines, "s");
  PrintRatio("four threads until written : plain append",
             reporter.RealSec("BM_WriterThroughput4Threads/real_time") / lines, plain, "s");
  return 0;
}
