// The zip writer's deflate compressor against zlib's deflate at the same settings (level 8,
// 32 KiB window, memory level 8, raw stream), on the files of a compression corpus.
//
// BENCH_CORPUS names the corpus folder (default: shared/bench-corpus beside the repository); the
// program stops with a message when it holds no file rather than measure nothing. Per file, "Ours" and
// "Zlib" report speed and the compressed size as a fraction of the input; "Compare" runs both on
// the whole corpus and reports size_ratio (our bytes / zlib's bytes) and speed_ratio (zlib's time
// / our time): the aim is size_ratio <= 1.01 and speed_ratio >= 1.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZipDeflate.h"

namespace {

struct CorpusFile {
  std::string name;
  std::string data;
};

std::string CorpusDir() {
  const char* env = std::getenv("BENCH_CORPUS");
  return env && *env ? env : BENCH_SOURCE_DIR "/../shared/bench-corpus";
}

std::vector<CorpusFile> LoadCorpus() {
  const std::string dir = CorpusDir();
  std::vector<CorpusFile> files;
  DIR* d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name[0] == '.' || name == "README.md" || name == "COPYING") continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    files.push_back({name, ss.str()});
  }
  closedir(d);
  std::sort(files.begin(), files.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

const std::vector<CorpusFile>& Corpus() {
  static const std::vector<CorpusFile> files = LoadCorpus();
  return files;
}

// Our compressor with input from memory and output counted, as the writer feeds it.
class Ours {
 public:
  size_t Compress(const std::string& data) {
    in_ = &data;
    pos_ = 0;
    uint16_t flags = 0;
    return size_t(state_->Compress(this, Read, Write, buffer_, sizeof buffer_, &flags));
  }

 private:
  static int Read(void* link, uint8_t* buf, unsigned size) {
    auto* self = static_cast<Ours*>(link);
    const size_t n = std::min<size_t>(size, self->in_->size() - self->pos_);
    std::memcpy(buf, self->in_->data() + self->pos_, n);
    self->pos_ += n;
    return int(n);
  }
  static unsigned Write(void*, const uint8_t* buf, unsigned size) {
    benchmark::DoNotOptimize(buf[0]);
    return size;
  }

  std::unique_ptr<DeflateState> state_ = std::make_unique<DeflateState>();
  const std::string* in_ = nullptr;
  size_t pos_ = 0;
  uint8_t buffer_[16384];
};

// zlib with the same settings, writing through a buffer of the same size.
class Zlib {
 public:
  Zlib() { deflateInit2(&z_, 8, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  ~Zlib() { deflateEnd(&z_); }
  size_t Compress(const std::string& data) {
    deflateReset(&z_);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = uInt(data.size());
    int rc;
    do {
      z_.next_out = buffer_;
      z_.avail_out = sizeof buffer_;
      rc = deflate(&z_, Z_FINISH);
      benchmark::DoNotOptimize(buffer_[0]);
    } while (rc == Z_OK);
    return size_t(z_.total_out);
  }

 private:
  z_stream z_{};
  uint8_t buffer_[16384];
};

template <class Compressor>
void BM_File(benchmark::State& state, size_t index) {
  const CorpusFile& f = Corpus()[index];
  Compressor c;
  size_t out = 0;
  for (auto _ : state) out = c.Compress(f.data);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.data.size()));
  state.counters["ratio"] = f.data.empty() ? 0.0 : double(out) / double(f.data.size());
}

void BM_Compare(benchmark::State& state) {
  Ours ours;
  Zlib zlib;
  double oursSeconds = 0, zlibSeconds = 0;
  size_t oursBytes = 0, zlibBytes = 0, inBytes = 0;
  for (auto _ : state) {
    oursBytes = zlibBytes = inBytes = 0;
    for (const CorpusFile& f : Corpus()) {
      auto t0 = std::chrono::steady_clock::now();
      oursBytes += ours.Compress(f.data);
      auto t1 = std::chrono::steady_clock::now();
      zlibBytes += zlib.Compress(f.data);
      auto t2 = std::chrono::steady_clock::now();
      oursSeconds += std::chrono::duration<double>(t1 - t0).count();
      zlibSeconds += std::chrono::duration<double>(t2 - t1).count();
      inBytes += f.data.size();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(inBytes));
  state.counters["ours_bytes"] = double(oursBytes);
  state.counters["zlib_bytes"] = double(zlibBytes);
  state.counters["size_ratio"] = zlibBytes ? double(oursBytes) / double(zlibBytes) : 0.0;
  state.counters["speed_ratio"] = oursSeconds > 0 ? zlibSeconds / oursSeconds : 0.0;
}

int RegisterAll() {
  const auto& files = Corpus();
  if (files.empty()) {
    std::fprintf(stderr, "zip_bench: no corpus files in %s (set BENCH_CORPUS to the compression corpus folder)\n",
                 CorpusDir().c_str());
    std::exit(2);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    benchmark::RegisterBenchmark(("Ours/" + files[i].name).c_str(), BM_File<Ours>, i)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Zlib/" + files[i].name).c_str(), BM_File<Zlib>, i)->Unit(benchmark::kMillisecond);
  }
  if (!files.empty()) benchmark::RegisterBenchmark("Compare", BM_Compare)->Unit(benchmark::kMillisecond);
  return 0;
}

const int registered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
