/*
 * Keeps the state registry, the cached machine configuration and the shared pause event, and
 * drives the states. States register into a lazily made mailbox during static initialisation,
 * while FindState returns null until g_bRegistryReady is set. Run chains OnEnter, Process and
 * OnExit, following each returned name until none is found.
 */
#include "UpdateStateManager.h"

#include <memory>
#include <mutex>

#include "NamedMailbox.h"
#include "ScreenHelper.h"
#include "UpdateLog.h"
#include "UpdateState.h"
#include "win/clock.h"

namespace {

// Created by the first registration and never freed: states register during static
// initialisation, in any order relative to the manager.
CNamedMailbox* g_pRegistry = nullptr;

// Manual-reset and initially unset, and not set here, so a wait on it lasts its full timeout; it
// is never freed, so it stays usable from any static destructor.
CSyncEvent& DelayEvent() {
  static CSyncEvent* ev = [] {
    auto* e = new CSyncEvent();
    e->Create(TRUE, FALSE, nullptr);
    return e;
  }();
  return *ev;
}

// Heap objects that are never freed, for the same reason as the event above.
std::mutex& ConfigMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::unique_ptr<CKVConfig>& Config() {
  static auto* c = new std::unique_ptr<CKVConfig>;
  return *c;
}

}  // namespace

std::atomic<bool> g_bRegistryReady{false};

// The configuration is probed on the first call under the lock; each caller gets its own copy, so
// a later ReloadUpdateConfig leaves copies already handed out unchanged.
CKVConfig UpdateConfig() {
  std::lock_guard<std::mutex> lk(ConfigMutex());
  if (!Config()) Config().reset(new CKVConfig());
  return *Config();
}

void ReloadUpdateConfig() {
  std::lock_guard<std::mutex> lk(ConfigMutex());
  Config().reset(new CKVConfig());
}

CUpdateStateManager::CUpdateStateManager() : m_nResult(0), m_nUpdateMode(-1), m_nPackageType(-1) {}

CUpdateStateManager::~CUpdateStateManager() { ResetContext(); }

BOOL CUpdateStateManager::Init(HINSTANCE hInstance) { return CScreenHelper::CreateScreenEngine(hInstance); }

BOOL CUpdateStateManager::RegisterState(const std::wstring& name, CUpdateState* state) {
  if (!g_pRegistry) g_pRegistry = new (std::nothrow) CNamedMailbox();
  if (!g_pRegistry) return FALSE;
  MailboxItem item;
  item.name = name;
  item.state = state;
  return g_pRegistry->Put(name, item);
}

CUpdateState* CUpdateStateManager::FindState(const std::wstring& name) {
  if (!g_bRegistryReady.load() || !g_pRegistry) return nullptr;
  MailboxItem item;
  if (!g_pRegistry->Get(name, item, 0)) return nullptr;
  return item.state;
}

void CUpdateStateManager::ResetContext() {
  m_nResult = 0;
  m_nUpdateMode = -1;
  m_nPackageType = -1;
}

void CUpdateStateManager::Run(const std::wstring& first) {
  ResetContext();
  std::wstring name = first;
  CUpdateState* state = FindState(name);
  // The run ends when a returned name has no registered state, the empty name included; the log
  // line below is written at each such end.
  while (state) {
    state->OnEnter();
    name = state->Process(this);
    state->OnExit(name);
    state = FindState(name);
  }
  UPD_ERR(L"CUpdateStateManager::Run", L"<CUpdateStateManager::Run> Can't find state(%s) !!\n", name.c_str());
}

void UpdateDelayOn(CSyncEvent& event, DWORD milliseconds) {
  if (!event.IsValid() || plat::GetClock().IsManual()) {
    Sleep(milliseconds);
    return;
  }
  // The wait result is dropped: running out the timeout is the expected outcome.
  event.Wait(milliseconds);
}

void UpdateDelay(DWORD milliseconds) { UpdateDelayOn(DelayEvent(), milliseconds); }

CUpdateStateManager g_stateManager;
