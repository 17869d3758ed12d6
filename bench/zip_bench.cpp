// The zip writer's deflate compressor beside zlib's deflate at the same settings (level 8,
// 32 KiB window, memory level 8, raw stream) and beside libdeflate at level 8, on the files of a
// compression corpus and on data sets where the corpus says little; and the extraction of
// archives by our reader beside Info-ZIP unzip.
//
// BENCH_CORPUS names the corpus folder (default: shared/bench-corpus beside the repository); the
// program stops with a message when it holds no file rather than measure nothing. Per file,
// "Ours", "Zlib" and "Libdeflate" report speed and the compressed size as a fraction of the input.
// "Compare" first checks that each of our streams inflates through zlib to the file, then runs
// the three compressors one after the other on every file and reports, against zlib:
// size_ratio (our bytes / zlib's) and speed_ratio (zlib's time / ours), libdeflate_size_ratio and
// libdeflate_speed_ratio (the same for libdeflate). The aim: speed_ratio >= 1.5 with
// size_ratio <= 1.0015. "Compare/<set>" does the same for ours and zlib on one generated or
// system data set: random bytes, already-compressed data (the corpus deflated by zlib) and an
// executable of the system; there the aim is speed_ratio >= 1.0 and size_ratio <= 1.0.
//
// "Extract/<archive>" writes an archive with our writer (the corpus; 783 small files in folders,
// as a setup archive or an update package holds them; one 100 MB file), then extracts all of it
// into a folder with our reader and with unzip, both as whole processes started the same way
// (this program runs our side when started with --extract), one after the other. It reports the
// wall time of each (ours_ms, unzip_ms), time_ratio (ours / unzip's; below 1: ours is faster)
// and cpu_ratio (the same for user and system time of the processes).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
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
#include <random>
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

// ---- data sets beside the corpus ----------------------------------------------------------

// Bytes of a seeded generator: nothing to find for either compressor.
std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(20240301);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// The corpus deflated by zlib at level 9, entry after entry: data already compressed.
std::string CompressedCorpus() {
  std::string all;
  for (const CorpusFile& f : Corpus()) {
    uLongf n = compressBound(uLong(f.data.size()));
    std::string out(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(f.data.data()),
                  uLong(f.data.size()), 9) == Z_OK)
      all.append(out, 0, n);
  }
  return all;
}

std::string ReadFileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return in ? ss.str() : std::string();
}

const std::vector<CorpusFile>& ExtraSets() {
  static const std::vector<CorpusFile> sets = [] {
    std::vector<CorpusFile> v;
    v.push_back({"random", RandomBytes(4 << 20)});
    v.push_back({"compressed", CompressedCorpus()});
    // Programs of the system, small to large.
    for (const char* path : {"/bin/ls", "/bin/bash", "/usr/bin/perl", "/usr/bin/cmake"}) {
      std::string data = ReadFileBytes(path);
      if (!data.empty()) v.push_back({std::string("executable") + path, std::move(data)});
    }
    return v;
  }();
  return sets;
}

void BM_CompareSet(benchmark::State& state, size_t index) {
  const CorpusFile& f = ExtraSets()[index];
  Ours ours;
  Zlib zlib;
  std::vector<uint8_t> stream;
  if (ours.Compress(f.data, &stream) != stream.size() || !InflatesTo(stream, f.data)) {
    state.SkipWithError(("our stream of " + f.name + " does not inflate to the data").c_str());
    return;
  }
  double oursSeconds = 0, zlibSeconds = 0;
  size_t oursBytes = 0, zlibBytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    oursBytes = ours.Compress(f.data);
    const auto t1 = Clock::now();
    zlibBytes = zlib.Compress(f.data);
    const auto t2 = Clock::now();
    oursSeconds += Seconds(t0, t1);
    zlibSeconds += Seconds(t1, t2);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.data.size()));
  state.counters["in_bytes"] = double(f.data.size());
  state.counters["size_ratio"] = zlibBytes ? double(oursBytes) / double(zlibBytes) : 0.0;
  state.counters["speed_ratio"] = oursSeconds > 0 ? zlibSeconds / oursSeconds : 0.0;
}

// ---- extraction --------------------------------------------------------------------------

// The files an archive is made of: (path below the folder, bytes).
using FileSet = std::vector<std::pair<std::string, std::string>>;

FileSet CorpusFiles() {
  FileSet v;
  for (const CorpusFile& f : Corpus()) v.emplace_back(f.name, f.data);
  return v;
}

// 783 files of 100 bytes to 6 KB in 3 levels of folders, text and binary mixed, as in a setup
// archive or an update package.
FileSet SmallFiles() {
  std::mt19937 rng(783);
  const std::string& text = Corpus().front().data;
  FileSet v;
  for (int i = 0; i < 783; ++i) {
    const std::string dir = "app" + std::to_string(i % 7) + "/part" + std::to_string(i % 13) + "/";
    const size_t size = 100 + rng() % 6000;
    std::string data;
    if (i % 3 == 0) {
      data = RandomBytes(size);
    } else {
      const size_t from = text.size() > size ? rng() % (text.size() - size) : 0;
      data = text.substr(from, size);
    }
    v.emplace_back(dir + "file" + std::to_string(i) + (i % 3 == 0 ? ".bin" : ".txt"), data);
  }
  return v;
}

// One file of 100 MB: the corpus text over and over, each copy a little changed.
FileSet LargeFile() {
  std::string data;
  data.reserve(100u << 20);
  const std::string& text = Corpus().front().data;
  for (unsigned n = 0; data.size() < (100u << 20); ++n) {
    data += text;
    data += std::to_string(n);
  }
  data.resize(100u << 20);
  return {{"large.bin", data}};
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string benchRoot;  // removed at the end when the extraction made it

// A device root for every archive, made once.
const std::string& BenchRoot() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/zip-bench-XXXXXX";
    std::string r = mkdtemp(tmpl) ? tmpl : "";
    if (!r.empty()) plat::SetDeviceRoot(r);
    benchRoot = r;
    return r;
  }();
  return root;
}

struct Archive {
  std::string name;   // \<name>.zip in the device root
  FileSet files;
  std::string error;  // empty when the archive was written
};

// Writes the files below \<name>-src, then the archive of them with our writer.
void WriteArchive(Archive& a) {
  const std::string root = BenchRoot();
  if (root.empty()) {
    a.error = "no temporary folder";
    return;
  }
  for (const auto& f : a.files) {
    const fs::path p = root + "/" + a.name + "-src/" + f.first;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << f.second;
  }
  ZipHandle* z = zCreateZip(Wide("\\" + a.name + ".zip").c_str(), nullptr);
  if (!z) {
    a.error = "the archive cannot be created";
    return;
  }
  for (const auto& f : a.files) {
    std::string win = "\\" + a.name + "-src\\" + f.first;
    std::replace(win.begin(), win.end(), '/', '\\');
    if (zZipAdd(z, Wide(f.first).c_str(), Wide(win).c_str()) != ZR_OK && a.error.empty())
      a.error = "adding " + f.first + " failed";
  }
  if (ZipWriterClose(z) != ZR_OK && a.error.empty()) a.error = "the archive cannot be completed";
  fs::remove_all(root + "/" + a.name + "-src");
}

const Archive& ArchiveOf(const std::string& name) {
  static std::vector<std::unique_ptr<Archive>> made;
  for (const auto& a : made)
    if (a->name == name) return *a;
  auto a = std::make_unique<Archive>();
  a->name = name;
  a->files = name == "corpus" ? CorpusFiles() : name == "small" ? SmallFiles() : LargeFile();
  WriteArchive(*a);
  made.push_back(std::move(a));
  return *made.back();
}

// Our reader: every entry of the archive to a file below the folder (both Windows paths).
bool ExtractWithOurReader(const std::wstring& archive, const std::wstring& folder) {
  ZipHandle* z = OpenZip(archive.c_str(), nullptr);
  if (!z) return false;
  ZipEntryInfo all{};
  bool ok = GetZipItem(z, -1, &all) == ZR_OK;
  for (int i = 0; ok && i < all.index; ++i) {
    ZipEntryInfo e{};
    ok = GetZipItem(z, i, &e) == ZR_OK && UnzipItem(z, i, (folder + L"\\" + e.name).c_str()) == ZR_OK;
  }
  CloseZipReader(z);
  return ok;
}

bool SameFiles(const std::string& folder, const FileSet& files) {
  for (const auto& f : files) {
    std::ifstream in(folder + "/" + f.first, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in || ss.str() != f.second) return false;
  }
  return true;
}

// Runs a program without a shell and waits for it: its exit status and its user + system time.
bool RunProcess(const std::vector<std::string>& args, double& cpuSeconds) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string SelfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

void BM_Extract(benchmark::State& state, const std::string& name) {
  const Archive& a = ArchiveOf(name);
  if (!a.error.empty()) {
    state.SkipWithError(a.error.c_str());
    return;
  }
  double cpu = 0;
  if (!RunProcess({"unzip", "-v"}, cpu)) {
    state.SkipWithError("Info-ZIP unzip is not installed");
    return;
  }
  const std::string root = BenchRoot();
  const std::string archive = root + "/" + name + ".zip";
  const std::vector<std::string> ours = {SelfPath(), "--extract", root, "\\" + name + ".zip", "\\ours"};
  const std::vector<std::string> unzip = {"unzip", "-qq", "-o", archive, "-d", root + "/unzip"};
  double oursSeconds = 0, unzipSeconds = 0, oursCpu = 0, unzipCpu = 0;
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root + "/ours");
    fs::remove_all(root + "/unzip");
    state.ResumeTiming();
    double c1 = 0, c2 = 0;
    const auto t0 = Clock::now();
    const bool oursOk = RunProcess(ours, c1);
    const auto t1 = Clock::now();
    const bool unzipOk = RunProcess(unzip, c2);
    const auto t2 = Clock::now();
    if (!oursOk || !unzipOk) {
      state.SkipWithError(oursOk ? "unzip failed" : "our reader failed");
      return;
    }
    if (!checked) {
      state.PauseTiming();
      const bool same = SameFiles(root + "/ours", a.files) && SameFiles(root + "/unzip", a.files);
      state.ResumeTiming();
      if (!same) {
        state.SkipWithError("an extracted file differs from the original");
        return;
      }
      checked = true;
    }
    oursSeconds += Seconds(t0, t1);
    unzipSeconds += Seconds(t1, t2);
    oursCpu += c1;
    unzipCpu += c2;
  }
  state.counters["entries"] = double(a.files.size());
  state.counters["ours_ms"] = oursSeconds * 1000 / double(state.iterations());
  state.counters["unzip_ms"] = unzipSeconds * 1000 / double(state.iterations());
  state.counters["time_ratio"] = unzipSeconds > 0 ? oursSeconds / unzipSeconds : 0.0;
  state.counters["cpu_ratio"] = unzipCpu > 0 ? oursCpu / unzipCpu : 0.0;
}

// The child process of BM_Extract: zip_bench --extract <device root> <archive> <folder>.
int ExtractMain(int argc, char** argv) {
  if (argc != 5) return 2;
  plat::SetDeviceRoot(argv[2]);
  return ExtractWithOurReader(Wide(argv[3]), Wide(argv[4])) ? 0 : 1;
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
  for (size_t i = 0; i < ExtraSets().size(); ++i)
    benchmark::RegisterBenchmark(("Compare/" + ExtraSets()[i].name).c_str(), BM_CompareSet, i)
        ->Unit(benchmark::kMillisecond);
  for (const char* name : {"corpus", "small", "large"})
    benchmark::RegisterBenchmark((std::string("Extract/") + name).c_str(), BM_Extract, std::string(name))
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--extract") == 0) return ExtractMain(argc, argv);
  benchmark::Initialize(&argc, argv);
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!benchRoot.empty()) fs::remove_all(benchRoot);
  return 0;
}
