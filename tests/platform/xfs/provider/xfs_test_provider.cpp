// A provider program for the XFS manager's tests: a scripted printer device served by the
// framework's run entry (loaded by name and ordinal, as a provider program does).
//
// Started with "SERVICE:<name>" as its one argument. It is scripted through files in
// "<device root>/xfstest/":
//   calls            every device operation appends a line: its name and arguments
//   pid              written at start
//   status           "device media paper0 [paper1 ...]" (decimal) returned by GetStatus
//   getstatus        the number of GetStatus calls so far
//   result.<Op>      the operation's result (default 0, and 1 for the Can* operations)
//   gate.<Op>        while it exists, the operation waits (after its line is written)
//   exit_code        the program ends at once with this code, without serving
//   hang             the program waits, without serving, while it exists
// It ends by itself when the process named by XFS_TEST_OWNER_PID has gone.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "WFPrinter.h"
#include "owner_alive.h"
#include "win/dll.h"
#include "win/path.h"

namespace {

typedef int (*RunEntry)(HINSTANCE, const char*, char*, CWFPrinter*);

std::string Dir() { return plat::DeviceRoot() + "/xfstest"; }
std::string File(const std::string& name) { return Dir() + "/" + name; }

bool Exists(const std::string& name) {
  struct stat st;
  return stat(File(name).c_str(), &st) == 0;
}

std::string Read(const std::string& name) {
  std::ifstream in(File(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAtomically(const std::string& name, const std::string& text) {
  const std::string tmp = File(name + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  rename(tmp.c_str(), File(name).c_str());
}

std::mutex g_log;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_log);
  std::ofstream out(File("calls"), std::ios::app);
  out << line << "\n";
}

int ResultOf(const std::string& op, int def) {
  const std::string text = Read("result." + op);
  return text.empty() ? def : std::atoi(text.c_str());
}

void Gate(const std::string& op) {
  while (Exists("gate." + op)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int Op(const std::string& op, const std::string& args = std::string(), int def = DEVRESULT_SUCCESS) {
  Log(args.empty() ? op : op + " " + args);
  Gate(op);
  return ResultOf(op, def);
}

std::string Hex(const char* p, DWORD n) {
  std::string out;
  char b[3];
  for (DWORD i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(p[i]));
    out += b;
  }
  return out;
}

void Put32(void* block, size_t pos, uint32_t v) { std::memcpy(static_cast<char*>(block) + pos, &v, sizeof v); }

class ScriptedPrinter : public CWFPrinter {
 public:
  explicit ScriptedPrinter(const char* name) : CWFPrinter(name) {}

  int DeviceOpen() override { return Op("DeviceOpen"); }
  int DeviceClose() override { return Op("DeviceClose"); }
  void GetStatus(DeviceStatusBlock* b) override {
    const unsigned n = ++statusCalls_;
    WriteAtomically("getstatus", std::to_string(n));
    std::istringstream in(Read("status"));
    DWORD v;
    if (in >> v) b->dwDevice = v;
    if (in >> v) b->dwMedia = v;
    for (int i = 0; i < WFS_PTR_SUPPLYSIZE && (in >> v); ++i) b->dwPaper[i] = v;
    b->dwToner = WFS_PTR_TONERNOTSUPP;
    b->dwInk = WFS_PTR_INKNOTSUPP;
    b->dwLamp = WFS_PTR_LAMPNOTSUPP;
    b->usMediaOnStacker = 3;
  }
  // Every field of the capabilities at its own position, with a value of its own.
  void FillInfoBlockA(void* a) override {
    Log("FillInfoBlockA");
    Put32(a, 0, 0x0001);    // fwType
    Put32(a, 4, 1);         // bCompound
    Put32(a, 12, 0x0040);   // fwReadForm
    Put32(a, 16, 0x0003);   // fwWriteForm
    Put32(a, 20, 0x0002);   // fwExtents
    Put32(a, 24, 7);        // usMaxMediaOnStacker
    Put32(a, 28, 1);        // bAcceptMedia
    Put32(a, 32, 0);        // bMultiPage
    Put32(a, 36, 0x0006);   // fwPaperSources
    Put32(a, 40, 0x0004);   // fwImageType
    Put32(a, 44, 0x0002);   // fwFrontImageColorFormat
    Put32(a, 48, 0x0001);   // fwBackImageColorFormat
    Put32(a, 52, 0x0004);   // fwCodelineFormat
    Put32(a, 56, 0x0003);   // fwImageSource
    Put32(a, 60, 1);        // bDispensePaper
    Put32(a, 104, 0x2015);  // fwControl
    const uint16_t bins = 2;
    std::memcpy(static_cast<char*>(a) + 156, &bins, sizeof bins);
    const USHORT* list = maxRetract_;
    std::memcpy(static_cast<char*>(a) + 160, &list, sizeof list);
    Put32(a, 168, 1);       // bMediaTaken
    Put32(a, 192, 0x0001);  // fwCharSupport
    Put32(a, 264, 0x0005);  // wResolution
  }
  void FillInfoBlockB(void* b) override {
    Log("FillInfoBlockB");
    const char* extra = extra_;
    std::memcpy(static_cast<char*>(b) + 208, &extra, sizeof extra);
  }
  void FillInfoBlockC(void*) override { Log("FillInfoBlockC"); }
  int Flush() override { return Op("Flush"); }
  int Eject() override { return Op("Eject"); }
  int Perforate() override { return Op("Perforate"); }
  int Cut() override { return Op("Cut"); }
  int Skip() override { return Op("Skip"); }
  int Stack() override { return Op("Stack"); }
  int PartialCut() override { return Op("PartialCut"); }
  int Alarm() override { return Op("Alarm"); }
  int ForwardPage() override { return Op("ForwardPage"); }
  int BackwardPage() override { return Op("BackwardPage"); }
  int TurnMedia() override { return Op("TurnMedia"); }
  int Stamp() override { return Op("Stamp"); }
  int Park() override { return Op("Park"); }
  int RetractMedia(DWORD bin, DWORD flags) override {
    return Op("RetractMedia", std::to_string(bin) + " " + std::to_string(flags));
  }
  int ReadForm(DWORD v) override { return Op("ReadForm", std::to_string(v)); }
  int ReadImage(DWORD v) override { return Op("ReadImage", std::to_string(v)); }
  int MediaExtents(DWORD v) override { return Op("MediaExtents", std::to_string(v)); }
  int WriteRawData(const char* data, DWORD size) override {
    return Op("WriteRawData", std::to_string(size) + " " + (data ? Hex(data, size) : std::string("null")));
  }
  int ResetCount(DWORD v) override { return Op("ResetCount", std::to_string(v)); }
  int DispensePaper(DWORD v) override { return Op("DispensePaper", std::to_string(v)); }
  int Reset(DWORD* control) override { return Op("Reset", control ? std::to_string(*control) : "null"); }
  int BeginJob() override { return Op("BeginJob"); }
  int EndJob() override { return Op("EndJob"); }
  int CanPrintRaw() override { return Op("CanPrintRaw", std::string(), 1); }
  int CanEject() override { return Op("CanEject", std::string(), 1); }
  int CanReset() override { return Op("CanReset", std::string(), 1); }

 private:
  std::atomic<unsigned> statusCalls_{0};
  USHORT maxRetract_[2] = {50, 60};
  char extra_[16] = "A=1\0B=2\0";
};

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the test that started us, whatever state we or the service are in.
  std::thread([] {
    while (testsupport::OwnerAlive("XFS_TEST_OWNER_PID")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    _exit(0);
  }).detach();

  mkdir(Dir().c_str(), 0777);
  WriteAtomically("pid", std::to_string(getpid()));
  if (Exists("exit_code")) return std::atoi(Read("exit_code").c_str());
  while (Exists("hang")) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::string line = argc > 1 ? argv[1] : "";
  const size_t at = line.find("SERVICE:");
  if (at == std::string::npos) return 4;
  std::string service = line.substr(at + 8);

  HMODULE lib = LoadLibraryW(L"WFPtr30.dll");
  if (!lib) return 5;
  auto run = reinterpret_cast<RunEntry>(GetProcAddress(lib, MAKEINTRESOURCEA(1)));
  if (!run) return 6;
  ScriptedPrinter device(service.c_str());
  return run(nullptr, "TestProvider", &service[0], &device);
}
