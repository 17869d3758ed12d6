// Copy and delete of a tree of 1,000 files by the update program's file manager (pauses at 0),
// beside cp -r and rm -r on the same tree.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "FileMgr.h"
#include "win/path.h"

namespace {

namespace fs = std::filesystem;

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

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

void BM_FileMgrCopy(benchmark::State& state) {
  const std::string root = Root();
  CFileMgr mgr;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root + "/dst");
    fs::create_directories(root + "/dst");
    state.ResumeTiming();
    int done = 0;
    if (!mgr.CopyFileInDirectory(L"\\src", L"*.*", L"\\dst", 0, &done, 1010)) state.SkipWithError("copy failed");
  }
  state.counters["files"] = 1000;
}

void BM_CpR(benchmark::State& state) {
  const std::string root = Root();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root + "/ref");
    state.ResumeTiming();
    if (Shell("cp -r '" + root + "/src' '" + root + "/ref'") != 0) state.SkipWithError("cp failed");
  }
}

void BM_FileMgrDelete(benchmark::State& state) {
  const std::string root = Root();
  CFileMgr mgr;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root + "/del");
    fs::copy(root + "/src", root + "/del", fs::copy_options::recursive);
    state.ResumeTiming();
    int done = 0;
    if (!mgr.DeleteFileInDirectory(L"\\del", L"*.*", 0, &done, 1010)) state.SkipWithError("delete failed");
  }
}

void BM_RmR(benchmark::State& state) {
  const std::string root = Root();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root + "/del");
    fs::copy(root + "/src", root + "/del", fs::copy_options::recursive);
    state.ResumeTiming();
    if (Shell("rm -r '" + root + "/del'") != 0) state.SkipWithError("rm failed");
  }
}

BENCHMARK(BM_FileMgrCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileMgrDelete)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RmR)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Root();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(Root());
  return 0;
}
