// Copy and delete of a tree of 1,000 files by the update program's file manager (pauses at 0),
// beside the same copy and delete done in this process by the C++ library (std::filesystem).
//
// Each iteration runs both one after the other on fresh trees and reports ours_ms, library_ms
// and time_ratio (our time / the library's; below 1: ours is faster).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "FileMgr.h"
#include "win/path.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 10 folders of 100 files of 1 KiB.
const std::string& Root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/update-bench-XXXXXX";
    std::string r = mkdtemp(tmpl) ? tmpl : "/tmp/update-bench";
    const std::string block(1024, 'u');
    for (int d = 0; d < 10; ++d) {
      const std::string dir = r + "/src/dir" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) std::ofstream(dir + "/file" + std::to_string(f) + ".bin") << block;
    }
    plat::SetDeviceRoot(r);
    setenv("UPDATE_COUNT_PAUSE_MS", "0", 1);
    setenv("UPDATE_FILE_PAUSE_MS", "0", 1);
    return r;
  }();
  return root;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void Report(benchmark::State& state, double ours, double library) {
  state.counters["ours_ms"] = ours * 1000 / double(state.iterations());
  state.counters["library_ms"] = library * 1000 / double(state.iterations());
  state.counters["time_ratio"] = library > 0 ? ours / library : 0.0;
  state.counters["files"] = 1000;
}

void BM_Copy(benchmark::State& state) {
  const std::string root = Root();
  CFileMgr mgr;
  double ours = 0, library = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root + "/dst");
    fs::remove_all(root + "/ref");
    fs::create_directories(root + "/dst");
    state.ResumeTiming();
    int done = 0;
    const auto t0 = Clock::now();
    const bool ok = mgr.CopyFileInDirectory(L"\\src", L"*.*", L"\\dst", 0, &done, 1010);
    const auto t1 = Clock::now();
    std::error_code ec;
    fs::copy(root + "/src", root + "/ref", fs::copy_options::recursive, ec);
    const auto t2 = Clock::now();
    if (!ok || ec) {
      state.SkipWithError(ok ? "the library's copy failed" : "copy failed");
      return;
    }
    ours += Seconds(t0, t1);
    library += Seconds(t1, t2);
  }
  Report(state, ours, library);
}

void BM_Delete(benchmark::State& state) {
  const std::string root = Root();
  CFileMgr mgr;
  double ours = 0, library = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root + "/del");
    fs::remove_all(root + "/ref");
    fs::copy(root + "/src", root + "/del", fs::copy_options::recursive);
    fs::copy(root + "/src", root + "/ref", fs::copy_options::recursive);
    state.ResumeTiming();
    int done = 0;
    const auto t0 = Clock::now();
    const bool ok = mgr.DeleteFileInDirectory(L"\\del", L"*.*", 0, &done, 1010);
    const auto t1 = Clock::now();
    std::error_code ec;
    fs::remove_all(root + "/ref", ec);
    const auto t2 = Clock::now();
    if (!ok || ec) {
      state.SkipWithError(ok ? "the library's delete failed" : "delete failed");
      return;
    }
    ours += Seconds(t0, t1);
    library += Seconds(t1, t2);
  }
  Report(state, ours, library);
}

BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Root();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(Root());
  return 0;
}
