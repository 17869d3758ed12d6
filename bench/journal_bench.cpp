// The host export of a full journal (100 files of about 32 KB, one calendar day) without the
// per-record pause, beside the same work done plainly in this process: reading the journal files
// and the journal block, cutting them into records, converting each record's text from the ANSI
// code page to UTF-16 and writing it with its line end to a file.
//
// "Compare" runs both one after the other in every iteration and reports export_ms, plain_ms and
// speed_ratio (plain time / export time; the aim is >= 0.8).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "JnlDB.h"
#include "TQ6100DLLAPi.h"
#include "win/path.h"
#include "win/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One device root for the whole run, laid out by the device-root builder.
const std::string& Root() {
  // Never destroyed: the clean-up at exit still needs it.
  static const std::string* root = [] {
    char tmpl[] = "/tmp/journal-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    const std::string source = fs::path(__FILE__).parent_path().parent_path().string();
    const std::string cmd = "/usr/bin/python3 " + source + "/tools/devroot/build_devroot.py " + dir +
                            " --journal 1:9999:20240301000000:1 --journal-text-size 285 >/dev/null";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "journal layout failed\n");
    plat::SetDeviceRoot(dir);
    setenv("OSPREL_JNL_EXPORT_PAUSE_MS", "0", 1);
    std::atexit([] { fs::remove_all(Root()); });
    return new std::string(dir);
  }();
  return *root;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The same records done plainly: every journal file in name order, then the journal block; a
// record runs to the separator 0x58 0x1C, its text is its bytes up to the last one.
size_t PlainExport(const tag_JnlSaveBlock* block, const std::string& outPath) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Root() + "/ATM2/JNL")) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  FILE* out = std::fopen(outPath.c_str(), "wb");
  if (!out) return 0;
  std::fwrite("\xFF\xFE", 1, 2, out);
  size_t records = 0;
  auto cut = [&](const char* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
      const char* sep = static_cast<const char*>(memmem(data + pos, size - pos, "\x58\x1C", 2));
      const size_t end = sep ? size_t(sep - data) : size;
      if (end > pos + 1) {
        const std::string line = plat::WideToUtf16Le(plat::AnsiToWide(std::string(data + pos, end - pos - 1)) + L"\r\n");
        std::fwrite(line.data(), 1, line.size(), out);
        ++records;
      }
      pos = end + 2;
    }
  };
  for (const std::string& name : names) {
    const std::string data = ReadAll(name);
    cut(data.data(), data.size());
  }
  cut(reinterpret_cast<const char*>(block->data), size_t(block->nNextOffset));
  std::fclose(out);
  return records;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_Compare(benchmark::State& state) {
  Root();
  CTQ6100DLLAPi api;
  CJnlDB db;
  if (!db.Initialize(&api)) {
    state.SkipWithError("journal not mapped (is libTQ6100DLL.so next to the benchmark?)");
    return;
  }
  const auto* block = static_cast<const tag_JnlSaveBlock*>(api.GetJNLAddr(0));
  const std::string plainOut = Root() + "/plain.txt";
  double exportSeconds = 0, plainSeconds = 0;
  for (auto _ : state) {
    std::wstring index, when, name;
    const auto t0 = Clock::now();
    const char result = db.SearchByDate2(0, 0, index, when, name);
    const auto t1 = Clock::now();
    const size_t records = PlainExport(block, plainOut);
    const auto t2 = Clock::now();
    if (result != '1' || index != L"9999") {
      state.SkipWithError("export incomplete");
      return;
    }
    if (records != 9999) {
      state.SkipWithError("the plain pass did not find every record");
      return;
    }
    exportSeconds += Seconds(t0, t1);
    plainSeconds += Seconds(t1, t2);
  }
  if (ReadAll(plainOut) != ReadAll(Root() + "/vg_ej_20240301.txt")) {
    state.SkipWithError("the export differs from the plain pass");
    return;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 9999 * 324);
  state.counters["export_ms"] = exportSeconds * 1000 / double(state.iterations());
  state.counters["plain_ms"] = plainSeconds * 1000 / double(state.iterations());
  state.counters["speed_ratio"] = exportSeconds > 0 ? plainSeconds / exportSeconds : 0.0;
}
BENCHMARK(BM_Compare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
