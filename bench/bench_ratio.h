// The console output of a benchmark program, plus what each case measured, so that the program
// can print the ratio of a case against its rival measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
      // With repetitions the fastest one counts: on a shared machine the others mostly measure
      // the neighbours.
      const double real = r.real_accumulated_time / double(r.iterations);
      const double cpu = r.cpu_accumulated_time / double(r.iterations);
      Seen& s = seen_[r.benchmark_name()];
      if (s.realSec > 0 && s.realSec <= real) {
        if (cpu < s.cpuSec) s.cpuSec = cpu;
        continue;
      }
      if (s.cpuSec <= 0 || cpu < s.cpuSec) s.cpuSec = cpu;
      s.realSec = real;
      s.counters.clear();
      for (const auto& kv : r.counters) s.counters[kv.first] = double(kv.second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Real seconds per iteration of the case (the fastest repetition), or 0 when it did not run.
  double RealSec(const std::string& name) const {
    auto it = seen_.find(name);
    return it == seen_.end() ? 0 : it->second.realSec;
  }
  // CPU seconds per iteration of the calling thread, or 0. On a loaded machine the fairer
  // measure of work done on one thread: waits for other processes do not count.
  double CpuSec(const std::string& name) const {
    auto it = seen_.find(name);
    return it == seen_.end() ? 0 : it->second.cpuSec;
  }
  // A counter of the case as reported (rates already divided), or 0.
  double Counter(const std::string& name, const std::string& counter) const {
    auto it = seen_.find(name);
    if (it == seen_.end()) return 0;
    auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? 0 : c->second;
  }

 private:
  struct Seen {
    double realSec = 0;
    double cpuSec = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Seen> seen_;
};

// Runs the benchmarks of the program with a RatioReporter; false when the arguments were wrong.
inline bool RunWithRatios(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

// "name: x / rival = ratio" when both ran.
inline void PrintRatio(const char* what, double ours, double rival, const char* unit) {
  if (ours <= 0 || rival <= 0) {
    std::printf("  %-58s (not measured)\n", what);
    return;
  }
  std::printf("  %-58s %10.4g %s / %10.4g %s = %.3f\n", what, ours, unit, rival, unit, ours / rival);
}
