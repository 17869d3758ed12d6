// File transfers over loopback TLS: a 10 MB upload (the host pulls it in blocks as large as the
// send buffer allows) and a 10 MB download (the host pushes blocks of 60,000 bytes), each against
// the monitoring-host simulator, with the agent's link read and answered on this thread. Beside
// each the bound that the 10 ms pause of every block step sets: blocks x 10 ms, and the share of
// that bound reached ("of_bound", 1 at the bound).
//
// The simulator is Python and takes a few milliseconds of its own to answer each block (more on
// a loaded machine), which the bound does not allow for. The download runs a second time against
// a host in this process that sends the same frames at once (OpenSSL, TCP_NODELAY): that one
// measures the agent alone against the bound.
//
// Every repetition starts from the same state: a new simulator with a fresh event log, the file to
// upload laid out again (the upload deletes it) and no earlier download in the way.
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bench_ratio.h"
#include "host_sim_bench.h"
#include "Util.h"
#include "hostlink/AgentProc.h"
#include "win/winsock.h"

namespace {

constexpr size_t kFileBytes = 10 * 1024 * 1024;
constexpr int kDownloadBlock = 60000;
constexpr double kPauseSec = 0.010;

class BenchLink : public CAgentProc {
 public:
  BenchLink() : CAgentProc(2, false) {}
};

struct Setup : HostSimBench {
  Setup() : HostSimBench("transfer-bench") {
    data.assign(kFileBytes, '\0');
    uint32_t x = 12345;
    for (auto& c : data) {
      x = x * 1103515245u + 12345u;
      c = char(x >> 24);
    }
    std::ofstream(dir + "/down.bin", std::ios::binary) << data;
  }
  // A simulator of its own for one transfer, with an empty event log.
  void Fresh(const std::string& connection) {
    std::remove((dir + "/sim.jsonl").c_str());
    StartSimulator("{\"connections\": [[" + connection + "]]}", true);
  }
  // Whether the simulator logged `event` yet.
  bool Logged(const std::string& event) const {
    std::ifstream in(dir + "/sim.jsonl");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find("\"event\": \"" + event + "\"") != std::string::npos;
  }
  std::string data;
};

// Ends with the program, and the simulator with it.
Setup& Shared() {
  static Setup s;
  return s;
}

// Connects to `hostPort`, lets the link answer until `finished`; seconds taken, -1 on failure.
double RunAgainst(const std::string& hostPort, int phase, const wchar_t* file, const std::function<bool()>& finished) {
  if (hostPort.empty()) return -1;
  BenchLink link;
  const std::wstring port(hostPort.begin(), hostPort.end());
  if (link.ConnectToServer(nullptr, 0, L"127.0.0.1", port.c_str()) != 1) return -1;
  if (file) link.m_strFilePath = file;
  link.m_nFilePhase = phase;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (link.OnReceive() == 1) continue;
    // Nothing yet: the transfer may be over (the simulator's log says so), else wait for the
    // host's next frame rather than poll.
    if (finished()) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(5)) return -1;
    const SOCKET sock = link.GetSocket();
    if (sock == INVALID_SOCKET) return -1;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(sock, &rd);
    timeval tv = {0, 5000};
    select(0, &rd, nullptr, nullptr, &tv);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  link.Close();
  return secs;
}

// Against the simulator, until it logs `event`.
double Run(int phase, const wchar_t* file, const std::string& event) {
  Setup& s = Shared();
  return RunAgainst(s.port, phase, file, [&s, &event] { return s.Logged(event); });
}

// A host that pushes a file as the simulator does for job 9010 (the job with key and CRC-32, 'S'
// with size and name, then the blocks, the last one 'E'), each frame as soon as the agent's reply
// to the one before has been read.
class InstantHost {
 public:
  InstantHost(const std::string& pki, const std::string& data, int block) : data_(data), block_(block) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, (pki + "/host_san.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (pki + "/host_san.key").c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      if (!Serve()) outcome = -1;
    });
  }
  ~InstantHost() {
    if (thread_.joinable()) {
      if (outcome.load() == 0 && listener_ != INVALID_SOCKET) shutdown(listener_, SD_BOTH);
      thread_.join();
    }
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    SSL_CTX_free(ctx_);
    WSACleanup();
  }
  InstantHost(const InstantHost&) = delete;
  InstantHost& operator=(const InstantHost&) = delete;

  std::string port;             // empty when the host could not listen
  std::atomic<int> outcome{0};  // 1 once the last reply came as expected, -1 on a failure

 private:
  static std::string Pad(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }
  static std::string Digits(long v, int n) {
    char b[24];
    std::snprintf(b, sizeof b, "%0*ld", n, v);
    const std::string t(b);
    return t.substr(t.size() - size_t(n));
  }
  // Builds in out_ the frame with its prefix: the header of a job 9010 frame, then the id block,
  // the control block and `n` bytes of `data` from `at`. One buffer for every frame: the
  // host's own allocations stay out of the figures.
  const std::string& JobFrame(char segment, int block, const std::string& data, size_t at = 0,
                              size_t n = std::string::npos) {
    const std::string id = "PUSH-0001";
    n = std::min(n, data.size() - at);
    const size_t frame = 55 + 3 + id.size() + 19 + n;
    out_.clear();
    out_ += Digits(long(frame), 5);
    out_ += "0600" "9010" + Pad("127.0.0.1", 15) + Pad("HOSTSIM", 20) + "1" " " "0" + std::string(5, ' ') + "    ";
    out_ += Digits(long(id.size()), 3) + id;
    out_ += std::string(1, segment) + "04" + "0000" + " " + "00" + Digits(block, 4) + Digits(long(n), 5);
    out_.append(data, at, n);
    return out_;
  }
  bool Write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const int n = SSL_write(ssl_, bytes.data() + off, int(bytes.size() - off));
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  bool Read(char* buf, size_t len) {
    size_t off = 0;
    while (off < len) {
      const int n = SSL_read(ssl_, buf + off, int(len - off));
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // The result character of the agent's next reply, or 0.
  char Reply() {
    char prefix[5];
    if (!Read(prefix, 5)) return 0;
    const long len = std::strtol(std::string(prefix, 5).c_str(), nullptr, 10);
    if (len < 55 || len > 99999) return 0;
    reply_.resize(size_t(len));
    if (!Read(&reply_[0], reply_.size())) return 0;
    return reply_[44];
  }
  bool Serve() {
    const SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return false;
    const BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // Room for a whole block: the write never waits for the agent to read.
    const int room = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&room), sizeof room);
    ssl_ = SSL_new(ctx_);
    bool ok = ssl_ && SSL_set_fd(ssl_, int(s)) == 1 && SSL_accept(ssl_) == 1;
    if (ok) {
      crc32_ctx* crc = crc32_create();
      crc32_make_table(crc, 0xEDB88320u);
      char text[9];
      std::snprintf(text, sizeof text, "%08X", crc32_update(crc, data_.data(), data_.size(), 0));
      crc32_destroy(crc);
      ok = Write(JobFrame('S', 0, std::string("KEY|") + text)) && Reply() == '1';
      const std::string start = Pad(Digits(long(data_.size()), 10), 298) + Pad("down.bin", 32);
      ok = ok && Write(JobFrame('S', block_, start)) && Reply() == '1';
      for (size_t pos = 0; ok && pos < data_.size(); pos += size_t(block_)) {
        const bool last = pos + size_t(block_) >= data_.size();
        ok = Write(JobFrame(last ? 'E' : 'M', block_, data_, pos, size_t(block_)));
        // Format 04 is not applied: the whole file arrives, and the last answer is '0'.
        ok = ok && Reply() == (last ? '0' : '1');
      }
      // Told before the connection ends, which the agent sees at once.
      if (ok) outcome = 1;
    }
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    closesocket(s);
    return ok;
  }

  const std::string& data_;
  const int block_;
  SSL_CTX* ctx_ = nullptr;
  SOCKET listener_ = INVALID_SOCKET;
  SSL* ssl_ = nullptr;
  std::string out_, reply_;
  std::thread thread_;
};

void Report(benchmark::State& state, double secs, double blocks) {
  if (secs < 0) {
    state.SkipWithError("transfer did not complete");
    return;
  }
  state.SetIterationTime(secs);
  state.counters["MB_per_s"] = double(kFileBytes) / secs / 1e6;
  state.counters["blocks"] = blocks;
  state.counters["pause_bound_s"] = blocks * kPauseSec;
  state.counters["bound_MB_per_s"] = double(kFileBytes) / (blocks * kPauseSec) / 1e6;
  state.counters["of_bound"] = blocks * kPauseSec / secs;
}

void BM_Upload10MB(benchmark::State& state) {
  Setup& s = Shared();
  // Blocks as large as the send buffer allows: 16384 - L - 82 with the id block of 9.
  const double blocks = double((kFileBytes + 16293 - 1) / 16293);
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(s.dir + "/dev/up.bin", std::ios::binary) << s.data;
    std::remove((s.dir + "/pulled.bin").c_str());
    s.Fresh("{\"pull\": {\"job\": \"8010\", \"skip_job\": true, \"block\": 0, \"save\": \"" + s.dir + "/pulled.bin\"}}");
    state.ResumeTiming();
    Report(state, Run(2, L"\\up.bin", "pulled"), blocks);
  }
}

void BM_Download10MB(benchmark::State& state) {
  Setup& s = Shared();
  const double blocks = double((kFileBytes + kDownloadBlock - 1) / kDownloadBlock);
  for (auto _ : state) {
    state.PauseTiming();
    std::remove((s.dir + "/dev/down.bin").c_str());
    s.Fresh("{\"push\": {\"job\": \"9010\", \"format\": \"04\", \"block\": " + std::to_string(kDownloadBlock) +
            ", \"name\": \"down.bin\", \"file\": \"" + s.dir + "/down.bin\"}}");
    state.ResumeTiming();
    // Format 04: the file is received whole and not applied, so the last answer is '0'.
    Report(state, Run(1, nullptr, "push_failed"), blocks);
  }
}

void BM_Download10MBInstantHost(benchmark::State& state) {
  Setup& s = Shared();
  const double blocks = double((kFileBytes + kDownloadBlock - 1) / kDownloadBlock);
  for (auto _ : state) {
    state.PauseTiming();
    std::remove((s.dir + "/dev/down.bin").c_str());
    InstantHost host(s.dir + "/pki", s.data, kDownloadBlock);
    state.ResumeTiming();
    const double secs = RunAgainst(host.port, 1, nullptr, [&host] { return host.outcome.load() != 0; });
    Report(state, host.outcome.load() == 1 ? secs : -1, blocks);
  }
}

BENCHMARK(BM_Upload10MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Download10MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Download10MBInstantHost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The debugger copy of each line has no reader here, as on a machine without a debugger.
  setenv("PLATFORM_DEBUG_OUTPUT", "none", 0);
  RatioReporter reporter;
  if (!RunWithRatios(argc, argv, reporter)) return 1;
  std::printf("\ntransfers against the bound of their block pauses (MB/s)\n");
  for (const char* name : {"BM_Upload10MB", "BM_Download10MB", "BM_Download10MBInstantHost"}) {
    const std::string run = std::string(name) + "/iterations:1/manual_time";
    PrintRatio((std::string(name + 3) + " : bound").c_str(), reporter.Counter(run, "MB_per_s"),
               reporter.Counter(run, "bound_MB_per_s"), "MB/s");
  }
  return 0;
}
