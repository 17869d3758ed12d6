// One host link over loopback TLS: frames and bytes per second through SendFrame (framing, the
// link lock, Send_CORE's pieces and its log line) against a raw SSL_write loop of the same frames
// on the same connection. The peer is the monitoring-host simulator reading without answering.
// At the end: SendFrame's frame rate as a share of the raw loop's, per frame size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_ratio.h"
#include "host_sim_bench.h"
#include "hostlink/AgentProc.h"

namespace {

class BenchLink : public CAgentProc {
 public:
  BenchLink() : CAgentProc(1, false) {}
  SSL* Ssl() { return m_pSSL; }
};

struct Setup : HostSimBench {
  std::unique_ptr<BenchLink> link;

  Setup() : HostSimBench("hostlink-bench") {
    StartSimulator(R"({"connections": [[{"drain": true}]]})", false);
    if (port.empty()) return;
    const std::wstring wport(port.begin(), port.end());
    link.reset(new BenchLink);
    if (link->ConnectToServer(nullptr, 0, L"127.0.0.1", wport.c_str()) != 1) link.reset();
  }
  ~Setup() { link.reset(); }
};

Setup& Shared() {
  static Setup s;
  return s;
}

void BM_SendFrame(benchmark::State& state) {
  BenchLink* link = Shared().link.get();
  if (!link) {
    state.SkipWithError("no link to the simulator");
    return;
  }
  const std::wstring header = link->MakeHeader(L"0400", L"1020", 0, L'0');
  const std::wstring body(size_t(state.range(0)) - kAgtHeaderLen, L'x');
  for (auto _ : state) {
    if (link->SendFrame(header, body, 2) != 1) {
      state.SkipWithError("send failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (state.range(0) + kAgtPrefixLen));
}

void BM_RawSslWrite(benchmark::State& state) {
  BenchLink* link = Shared().link.get();
  if (!link) {
    state.SkipWithError("no link to the simulator");
    return;
  }
  const int len = int(state.range(0));
  std::string frame(size_t(len) + kAgtPrefixLen, 'x');
  char prefix[6];
  snprintf(prefix, sizeof prefix, "%05d", len);
  frame.replace(0, 5, prefix);
  const std::string header = "04001020127.0.0.1                          1 0         ";
  frame.replace(5, header.size(), header);
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> lock(link->LinkLock());
    size_t off = 0;
    while (off < frame.size()) {
      const int n = SSL_write(link->Ssl(), frame.data() + off, int(frame.size() - off));
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      const int e = SSL_get_error(link->Ssl(), n);
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) {
        state.SkipWithError("SSL_write failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(frame.size()));
}

BENCHMARK(BM_SendFrame)->Arg(256)->Arg(4096)->Arg(16379);
BENCHMARK(BM_RawSslWrite)->Arg(256)->Arg(4096)->Arg(16379);

}  // namespace

int main(int argc, char** argv) {
  // The debugger copy of each line has no reader here, as on a machine without a debugger.
  setenv("PLATFORM_DEBUG_OUTPUT", "none", 0);
  RatioReporter reporter;
  if (!RunWithRatios(argc, argv, reporter)) return 1;
  std::printf("\nSendFrame against SSL_write of the same frame on the same connection (frames per second)\n");
  for (const char* size : {"256", "4096", "16379"}) {
    const std::string what = std::string("SendFrame/") + size + " : SSL_write";
    const double ours = reporter.RealSec(std::string("BM_SendFrame/") + size);
    const double rival = reporter.RealSec(std::string("BM_RawSslWrite/") + size);
    PrintRatio(what.c_str(), ours > 0 ? 1 / ours : 0, rival > 0 ? 1 / rival : 0, "/s");
  }
  std::printf("the same in CPU time of the sending thread\n");
  for (const char* size : {"256", "4096", "16379"}) {
    const std::string what = std::string("SendFrame/") + size + " : SSL_write";
    const double ours = reporter.CpuSec(std::string("BM_SendFrame/") + size);
    const double rival = reporter.CpuSec(std::string("BM_RawSslWrite/") + size);
    PrintRatio(what.c_str(), ours > 0 ? 1 / ours : 0, rival > 0 ? 1 / rival : 0, "/s");
  }
  return 0;
}
