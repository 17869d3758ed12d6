#include "setup_fuzz_entry.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "SetupItems.h"
#include "hostlink/AgentProc.h"

namespace setupfuzz {
namespace {

constexpr int kAreas[] = {2, 3, 6, 8};
constexpr int kAreaSize = 4096;
const wchar_t kFile[] = L"\\fuzz-setup.json";

// A link without its socket thread, its accessor open, and windows of its own onto the areas.
struct State {
  CAgentProc link{2, false};
  BYTE* views[4] = {};
  State() {
    link.m_ATMInfo.Open();
    for (int i = 0; i < 4; ++i) views[i] = static_cast<BYTE*>(link.m_ATMInfo.Binding().GetSystemAddr(kAreas[i], kAreaSize));
  }
  ~State() {
    for (BYTE* v : views) link.m_ATMInfo.Binding().FreeSystemAddr(v);
    link.m_ATMInfo.Close();
  }
  bool ok() const {
    for (BYTE* v : views)
      if (!v) return false;
    return true;
  }
};

// Never destroyed at exit: the stand-in library's own state may be gone by then.
State*& Current() {
  static State* state = nullptr;
  return state;
}

// Whether the byte belongs to an item the loader may write.
bool Writable(int area, int offset) {
  for (const SetupItem& item : SetupItemTable) {
    if (item.kind == kSetupUpdateSources || item.readOnly[0] || item.area != area) continue;
    if (offset >= item.offset && offset < item.offset + item.width) return true;
  }
  return false;
}

bool WriteInput(const uint8_t* data, size_t size) {
  HANDLE h = CreateFileW(kFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok = WriteFile(h, data, DWORD(size), &done, nullptr) && done == size;
  CloseHandle(h);
  return ok;
}

}  // namespace

Report Run(const uint8_t* data, size_t size) {
  Report report;
  State*& state = Current();
  if (!state) state = new State;
  if (!state->ok()) {
    report.fault = "the NVRAM areas could not be mapped";
    return report;
  }
  if (!WriteInput(data, size)) {
    report.fault = "the input could not be written";
    return report;
  }
  std::vector<BYTE> before[4];
  for (int i = 0; i < 4; ++i) before[i].assign(state->views[i], state->views[i] + kAreaSize);
  report.result = state->link.LoadSetupInfoFromFile(kFile);
  if (report.result != 0 && report.result != 1) report.fault = "the loader answered neither 0 nor 1";
  for (int i = 0; i < 4; ++i) {
    for (int off = 0; off < kAreaSize; ++off) {
      if (state->views[i][off] == before[i][off]) continue;
      ++report.changed;
      if (report.fault.empty() && !Writable(kAreas[i], off)) {
        char text[96];
        std::snprintf(text, sizeof text, "byte %d of area %d changed outside a writable item", off, kAreas[i]);
        report.fault = text;
      }
    }
  }
  return report;
}

void Release() {
  delete Current();
  Current() = nullptr;
}

}  // namespace setupfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const setupfuzz::Report report = setupfuzz::Run(data, size);
  if (!report.fault.empty()) {
    std::fprintf(stderr, "setup fuzz: %s\n", report.fault.c_str());
    std::abort();
  }
  return 0;
}
