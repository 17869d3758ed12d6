// The zip writer's deflate compressor beside zlib's deflate at the same settings (level 8,
// 32 KiB window, memory level 8, raw stream) and beside libdeflate at level 8, on the files of a
// compression corpus; and the extraction of the corpus archive by our reader beside Info-ZIP unzip.
//
// BENCH_CORPUS names the corpus folder (default: shared/bench-corpus beside the repository); the
// program stops with a message when it holds no file rather than measure nothing. Per file,
// "Ours", "Zlib" and "Libdeflate" report speed and the compressed size as a fraction of the input.
// "Compare" first checks that each of our streams inflates through zlib to the file, then runs
// the three compressors one after the other on every file and reports, against zlib:
// size_ratio (our bytes / zlib's) and speed_ratio (zlib's time / ours), libdeflate_size_ratio and
// libdeflate_speed_ratio (the same for libdeflate). The aim: speed_ratio >= 1.5 with
// size_ratio <= 1.0015. "Extract" writes the corpus into an archive with our writer, then
// extracts all of it into a folder with our reader and with unzip, one after the other, and
// reports time_ratio (our time / unzip's time; below 1: ours is faster).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <libdeflate.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZipArchive.h"
#include "ZipDeflate.h"
#include "win/path.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Our compressor with input from memory and output counted, as the writer feeds it; `kept`
// collects the stream when given.
class Ours {
 public:
  size_t Compress(const std::string& data, std::vector<uint8_t>* kept = nullptr) {
    in_ = &data;
    pos_ = 0;
    kept_ = kept;
    uint16_t flags = 0;
    const size_t n = size_t(state_->Compress(this, Read, Write, buffer_, sizeof buffer_, &flags));
    return state_->Error() ? 0 : n;
  }

 private:
  static int Read(void* link, uint8_t* buf, unsigned size) {
    auto* self = static_cast<Ours*>(link);
    const size_t n = std::min<size_t>(size, self->in_->size() - self->pos_);
    std::memcpy(buf, self->in_->data() + self->pos_, n);
    self->pos_ += n;
    return int(n);
  }
  static unsigned Write(void* link, const uint8_t* buf, unsigned size) {
    auto* self = static_cast<Ours*>(link);
    if (self->kept_) self->kept_->insert(self->kept_->end(), buf, buf + size);
    benchmark::DoNotOptimize(buf[0]);
    return size;
  }

  std::unique_ptr<DeflateState> state_ = std::make_unique<DeflateState>();
  const std::string* in_ = nullptr;
  size_t pos_ = 0;
  std::vector<uint8_t>* kept_ = nullptr;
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

// libdeflate at level 8: whole buffers only, into a buffer of its bound.
class Libdeflate {
 public:
  Libdeflate() : c_(libdeflate_alloc_compressor(8)) {}
  ~Libdeflate() { libdeflate_free_compressor(c_); }
  Libdeflate(const Libdeflate&) = delete;
  Libdeflate& operator=(const Libdeflate&) = delete;
  size_t Compress(const std::string& data) {
    const size_t bound = libdeflate_deflate_compress_bound(c_, data.size());
    if (out_.size() < bound) out_.resize(bound);
    const size_t n = libdeflate_deflate_compress(c_, data.data(), data.size(), out_.data(), out_.size());
    benchmark::DoNotOptimize(out_.data());
    return n;
  }

 private:
  libdeflate_compressor* c_;
  std::vector<uint8_t> out_;
};

bool InflatesTo(const std::vector<uint8_t>& stream, const std::string& want) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  std::string out(want.size() + 1, '\0');
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = uInt(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == want.size() &&
                  std::memcmp(out.data(), want.data(), want.size()) == 0;
  inflateEnd(&z);
  return ok;
}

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
  Libdeflate libdeflate;
  for (const CorpusFile& f : Corpus()) {
    std::vector<uint8_t> stream;
    if (ours.Compress(f.data, &stream) != stream.size() || !InflatesTo(stream, f.data)) {
      state.SkipWithError(("our stream of " + f.name + " does not inflate to the file").c_str());
      return;
    }
  }
  double oursSeconds = 0, zlibSeconds = 0, libdeflateSeconds = 0;
  size_t oursBytes = 0, zlibBytes = 0, libdeflateBytes = 0, inBytes = 0;
  for (auto _ : state) {
    oursBytes = zlibBytes = libdeflateBytes = inBytes = 0;
    for (const CorpusFile& f : Corpus()) {
      const auto t0 = Clock::now();
      oursBytes += ours.Compress(f.data);
      const auto t1 = Clock::now();
      zlibBytes += zlib.Compress(f.data);
      const auto t2 = Clock::now();
      libdeflateBytes += libdeflate.Compress(f.data);
      const auto t3 = Clock::now();
      oursSeconds += Seconds(t0, t1);
      zlibSeconds += Seconds(t1, t2);
      libdeflateSeconds += Seconds(t2, t3);
      inBytes += f.data.size();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(inBytes));
  state.counters["ours_bytes"] = double(oursBytes);
  state.counters["zlib_bytes"] = double(zlibBytes);
  state.counters["libdeflate_bytes"] = double(libdeflateBytes);
  state.counters["size_ratio"] = zlibBytes ? double(oursBytes) / double(zlibBytes) : 0.0;
  state.counters["speed_ratio"] = oursSeconds > 0 ? zlibSeconds / oursSeconds : 0.0;
  state.counters["libdeflate_size_ratio"] = zlibBytes ? double(libdeflateBytes) / double(zlibBytes) : 0.0;
  state.counters["libdeflate_speed_ratio"] = libdeflateSeconds > 0 ? zlibSeconds / libdeflateSeconds : 0.0;
}

// A device root of its own, holding the corpus and the archive our writer makes of it.
struct ExtractSetup {
  std::string root;     // host folder of the device root
  std::string archive;  // host path of the archive
  std::string error;    // empty when the archive was written
};

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string extractRoot;  // removed at the end when the extraction made it

const ExtractSetup& Extraction() {
  static const ExtractSetup setup = [] {
    ExtractSetup s;
    char tmpl[] = "/tmp/zip-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      s.error = "no temporary folder";
      return s;
    }
    s.root = tmpl;
    extractRoot = s.root;
    s.archive = s.root + "/corpus.zip";
    plat::SetDeviceRoot(s.root);
    fs::create_directories(s.root + "/corpus");
    for (const CorpusFile& f : Corpus()) std::ofstream(s.root + "/corpus/" + f.name, std::ios::binary) << f.data;
    ZipHandle* z = zCreateZip(L"\\corpus.zip", nullptr);
    if (!z) {
      s.error = "the archive cannot be created";
      return s;
    }
    for (const CorpusFile& f : Corpus()) {
      const DWORD rc = zZipAdd(z, Wide(f.name).c_str(), Wide("\\corpus\\" + f.name).c_str());
      if (rc != ZR_OK && s.error.empty()) s.error = "adding " + f.name + " failed";
    }
    if (ZipWriterClose(z) != ZR_OK && s.error.empty()) s.error = "the archive cannot be completed";
    return s;
  }();
  return setup;
}

// Our reader: every entry to a file below \ours.
bool ExtractWithOurReader() {
  ZipHandle* z = OpenZip(L"\\corpus.zip", nullptr);
  if (!z) return false;
  ZipEntryInfo all{};
  bool ok = GetZipItem(z, -1, &all) == ZR_OK;
  for (int i = 0; ok && i < all.index; ++i) {
    ZipEntryInfo e{};
    ok = GetZipItem(z, i, &e) == ZR_OK && UnzipItem(z, i, (std::wstring(L"\\ours\\") + e.name).c_str()) == ZR_OK;
  }
  CloseZipReader(z);
  return ok;
}

bool SameAsCorpus(const std::string& folder) {
  for (const CorpusFile& f : Corpus()) {
    std::ifstream in(folder + "/" + f.name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in || ss.str() != f.data) return false;
  }
  return true;
}

void BM_Extract(benchmark::State& state) {
  const ExtractSetup& s = Extraction();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  if (std::system("command -v unzip >/dev/null 2>&1") != 0) {
    state.SkipWithError("Info-ZIP unzip is not installed");
    return;
  }
  const std::string unzip = "unzip -qq -o '" + s.archive + "' -d '" + s.root + "/unzip'";
  double oursSeconds = 0, unzipSeconds = 0;
  bool checked = false;
  for (auto _ : state) {
    fs::remove_all(s.root + "/ours");
    fs::remove_all(s.root + "/unzip");
    const auto t0 = Clock::now();
    const bool oursOk = ExtractWithOurReader();
    const auto t1 = Clock::now();
    const bool unzipOk = std::system(unzip.c_str()) == 0;
    const auto t2 = Clock::now();
    if (!oursOk || !unzipOk) {
      state.SkipWithError(oursOk ? "unzip failed" : "our reader failed");
      return;
    }
    if (!checked && !(SameAsCorpus(s.root + "/ours") && SameAsCorpus(s.root + "/unzip"))) {
      state.SkipWithError("an extracted file differs from the corpus");
      return;
    }
    checked = true;
    oursSeconds += Seconds(t0, t1);
    unzipSeconds += Seconds(t1, t2);
  }
  state.counters["ours_ms"] = oursSeconds * 1000 / double(state.iterations());
  state.counters["unzip_ms"] = unzipSeconds * 1000 / double(state.iterations());
  state.counters["time_ratio"] = unzipSeconds > 0 ? oursSeconds / unzipSeconds : 0.0;
}

void RegisterAll() {
  const auto& files = Corpus();
  if (files.empty()) {
    std::fprintf(stderr, "zip_bench: no corpus files in %s (set BENCH_CORPUS to the compression corpus folder)\n",
                 CorpusDir().c_str());
    std::exit(2);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    benchmark::RegisterBenchmark(("Ours/" + files[i].name).c_str(), BM_File<Ours>, i)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Zlib/" + files[i].name).c_str(), BM_File<Zlib>, i)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Libdeflate/" + files[i].name).c_str(), BM_File<Libdeflate>, i)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("Compare", BM_Compare)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Extract", BM_Extract)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!extractRoot.empty()) fs::remove_all(extractRoot);
  return 0;
}
