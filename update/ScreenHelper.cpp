#include "ScreenHelper.h"

#include <cstdio>

#include "KVConfig.h"
#include "UpdateStateManager.h"
#include "win/file.h"

std::atomic<CPaskin*> g_screenEngine{nullptr};
HINSTANCE g_hModuleInstance = nullptr;

BOOL CScreenHelper::CreateScreenEngine(HINSTANCE hInstance) {
  g_hModuleInstance = hInstance;
  g_bRegistryReady = true;
  const KV_SCR_CONFIG cfg = UpdateConfig().GetScreenConfig(KV_SCR_UPDATE);
  CPaskin* engine = CPaskin::CreateScreenEngine(cfg.nScrType, 0, 0, cfg.nWidth, cfg.nHeight);
  if (engine) {
    engine->Initialize();
    engine->CreateScreenWindow(cfg.nX, cfg.nY, cfg.nWidth, cfg.nHeight, 1);
  }
  g_screenEngine = engine;
  return 1;
}

void CScreenHelper::ReleaseScreenEngine() { g_bRegistryReady = false; }

BOOL CScreenHelper::ExtractResourceToFile(int resourceId, const std::wstring& path) {
  DeleteFileW(path.c_str());
  const char* data = nullptr;
  size_t size = 0;
  if (!FindUpdateResource(resourceId, "TXT", &data, &size)) return FALSE;
  FILE* f = _wfopen(path.c_str(), L"w+t");
  if (!f) return FALSE;
  const bool whole = fwrite(data, 1, size, f) == size;
  const bool flushed = fflush(f) == 0;
  const bool closed = fclose(f) == 0;
  return whole && flushed && closed ? TRUE : FALSE;
}

BOOL CScreenHelper::InitScreen() {
  ExtractResourceToFile(IDR_MASTER_SCREEN_DESC, L"\\MasterScreenDesc.dat");
  ExtractResourceToFile(IDR_UPDATE_SCRIPT, L"\\Update.dat");
  UpdateDelay(100);
  CPaskin* engine = g_screenEngine.load();
  if (engine) {
    const KV_SCR_CONFIG cfg = UpdateConfig().GetScreenConfig(KV_SCR_UPDATE);
    engine->LoadScreen(cfg.strReserved, cfg.strName, cfg.nWidth, cfg.nHeight);
    engine->CheckCommand(-1);
    engine->ActivateScreen();
    engine->StartScreen();
  }
  return 1;
}

void CScreenHelper::PresetScreen(const std::wstring& name) {
  if (CPaskin* e = g_screenEngine.load()) e->SetScreenVariable(L"PrevSetScreenNo", name);
}

void CScreenHelper::ShowScreen(const std::wstring& name) {
  if (CPaskin* e = g_screenEngine.load()) e->SetScreenVariable(L"APCenterMovie", name);
}

void CScreenHelper::UpdateScreen() {
  if (CPaskin* e = g_screenEngine.load()) e->SetScreenVariable(L"APUpdate", L"SCREEN");
}

void CScreenHelper::SetValue(int n, const std::wstring& text) {
  if (CPaskin* e = g_screenEngine.load()) e->SetScreenVariable(L"APValue" + std::to_wstring(n), text);
}

void CScreenHelper::SetButtonState(int n, BOOL on) {
  if (CPaskin* e = g_screenEngine.load()) e->SetScreenVariable(L"APState" + std::to_wstring(n), on ? L"on" : L"off");
}

std::wstring CScreenHelper::WaitScreenCommand(int seconds) {
  const uint64_t limitMs = uint64_t(seconds == -1 ? 900 : (seconds < 0 ? 0 : seconds)) * 1000;
  // The tick count wraps after 49 days; the difference of two counts does not.
  const DWORD start = GetTickCount();
  std::wstring screen, command;
  CPaskin* e = g_screenEngine.load();
  if (e && e->CheckCommand(5) && e->GetCommand(screen, command)) return command;
  for (;;) {
    Delay_Msg(10);
    if (uint64_t(DWORD(GetTickCount() - start)) > limitMs) return L"TIMEOVER";
    e = g_screenEngine.load();
    if (e && e->CheckCommand(5) && e->GetCommand(screen, command)) return command;
  }
}

// ---- function-key thread ----------------------------------------------------------------------

CFunctionKeyThread g_functionKeyThread;

CFunctionKeyThread::CFunctionKeyThread() : m_pScreen(nullptr), m_nEnable(0), m_bStop(false) {
  m_timer.Create(TRUE, FALSE, nullptr);
}

CFunctionKeyThread::~CFunctionKeyThread() { Stop(); }

BOOL CFunctionKeyThread::Start() {
  if (IsRunning()) return FALSE;
  FDKInit();
  SIUInit();
  m_bStop = false;
  m_timer.Create(TRUE, FALSE, nullptr);  // afresh: a stop sets it
  return Resume();
}

void CFunctionKeyThread::Stop() {
  m_bStop = true;
  m_timer.Set();
  Join();
}

LPCWSTR CFunctionKeyThread::KeyName(BYTE code) {
  switch (code) {
    case 16: return L"F1";
    case 17: return L"F3";
    case 18: return L"F5";
    case 19: return L"F7";
    case 24: return L"F8";
    case 25: return L"F6";
    case 26: return L"F4";
    case 27: return L"F2";
    default: return nullptr;
  }
}

DWORD CFunctionKeyThread::Run() {
  const KV_OS_VERSION kind = CKVConfig().GetOSVersion();
  if (kind == KV_OS_KV4810_L || kind == KV_OS_KV4810_T_T) return 0;
  ClearFunctionKeyBuffer();
  while (!m_bStop) {
    if (m_timer.IsValid())
      m_timer.Wait(50);
    else
      Sleep(50);
    if (m_bStop) break;
    CPaskin* engine = m_pScreen.load();
    if (m_nEnable && engine) {
      if (LPCWSTR name = KeyName(GetFunctionKeyCode())) engine->InjectKey(name);
    }
  }
  return 0;
}
