// Stand-in for the maker's screen engine (see maker/Paskin.h).
#include "maker/Paskin.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "win/file.h"
#include "win/path.h"
#include "win/text.h"

namespace {

// The whole file at a Windows path as ANSI text; false when it cannot be read.
bool ReadWinFile(const std::wstring& path, std::wstring& text) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  std::string bytes;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  text = plat::AnsiToWide(bytes);
  return true;
}

std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> out;
  std::wistringstream in(text);
  std::wstring line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == L'\r' || line.back() == L' ' || line.back() == L'\t')) line.pop_back();
    size_t start = line.find_first_not_of(L" \t");
    out.push_back(start == std::wstring::npos ? std::wstring() : line.substr(start));
  }
  return out;
}

std::vector<std::wstring> SplitComma(const std::wstring& s) {
  std::vector<std::wstring> parts;
  size_t pos = 0;
  for (;;) {
    const size_t comma = s.find(L',', pos);
    parts.push_back(s.substr(pos, comma == std::wstring::npos ? std::wstring::npos : comma - pos));
    if (comma == std::wstring::npos) break;
    pos = comma + 1;
  }
  return parts;
}

std::string Escape(const std::wstring& w) {
  std::string out;
  for (char c : plat::WideToUtf8(w)) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

}  // namespace

CPaskin* CPaskin::CreateScreenEngine(int screenType, int, int, int width, int height) {
  return new CPaskin(screenType, width, height);
}

CPaskin::CPaskin(int type, int width, int height) : m_type(type), m_width(width), m_height(height) {}

CPaskin::~CPaskin() = default;

BOOL CPaskin::Initialize() {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_initialized = true;
  PublishLocked();
  return TRUE;
}

BOOL CPaskin::LoadScreen(const std::wstring& folder, const std::wstring& section, int width, int height) {
  std::wstring master;
  std::wstring base = folder;
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  if (!ReadWinFile(base + L"\\MasterScreenDesc.dat", master)) return FALSE;

  // The script file named in the section.
  std::wstring script;
  bool inSection = false;
  for (const std::wstring& line : Lines(master)) {
    if (!line.empty() && line[0] == L'[') {
      const size_t end = line.find(L']');
      inSection = end != std::wstring::npos && plat::EqualIgnoringCase(line.substr(1, end - 1), section);
      continue;
    }
    if (inSection && line.size() > 5 && plat::EqualIgnoringCase(line.substr(0, 5), L"File=")) script = line.substr(5);
  }
  std::wstring text;
  if (script.empty() || !ReadWinFile(script, text)) return FALSE;

  std::vector<Screen> screens;
  Screen* cur = nullptr;
  for (const std::wstring& line : Lines(text)) {
    if (line.empty() || line[0] == L';') continue;
    if (line[0] == L'[') {
      cur = nullptr;
      const size_t end = line.find(L']');
      const std::wstring head = end == std::wstring::npos ? std::wstring() : line.substr(1, end - 1);
      if (head.size() > 7 && plat::EqualIgnoringCase(head.substr(0, 7), L"Screen ")) {
        screens.push_back(Screen());
        screens.back().name = head.substr(7);
        cur = &screens.back();
      }
      continue;
    }
    if (!cur) continue;
    const size_t eq = line.find(L'=');
    if (eq == std::wstring::npos) continue;
    const std::wstring key = line.substr(0, eq);
    const std::wstring value = line.substr(eq + 1);
    if (plat::EqualIgnoringCase(key, L"Title")) {
      cur->title = value;
    } else if (plat::EqualIgnoringCase(key, L"Text")) {
      cur->texts.push_back(SplitComma(value)[0]);
    } else if (plat::EqualIgnoringCase(key, L"Button")) {
      const std::vector<std::wstring> p = SplitComma(value);
      if (p.size() < 4) continue;
      Button b;
      b.stateVariable = p[0];
      b.label = p[1];
      b.command = p[2];
      b.keys.assign(p.begin() + 3, p.end());
      cur->buttons.push_back(b);
    } else if (plat::EqualIgnoringCase(key, L"KeyCommand")) {
      const std::vector<std::wstring> p = SplitComma(value);
      if (p.size() == 2) cur->keyCommands.emplace_back(p[0], p[1]);
    }
  }

  std::lock_guard<std::mutex> lk(m_mutex);
  m_scriptPath = script;
  m_screens = std::move(screens);
  m_width = width;
  m_height = height;
  PublishLocked();
  return TRUE;
}

BOOL CPaskin::StartScreen() {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_started = true;
  PublishLocked();
  return TRUE;
}

BOOL CPaskin::CreateScreenWindow(int, int, int width, int height, int) {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_windowCreated = true;
  m_width = width;
  m_height = height;
  return TRUE;
}

BOOL CPaskin::SetScreenVariable(const std::wstring& name, const std::wstring& value) {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_vars[name] = value;
  if (plat::EqualIgnoringCase(name, L"APCenterMovie")) {
    const Screen* s = FindScreenLocked(value);
    m_current = s ? s->name : value;
  } else if (plat::EqualIgnoringCase(name, L"PrevSetScreenNo")) {
    const Screen* s = FindScreenLocked(value);
    m_preset = s ? s->name : value;
  } else if (plat::EqualIgnoringCase(name, L"APUpdate") && plat::EqualIgnoringCase(value, L"SCREEN")) {
    ++m_redraws;
  }
  PublishLocked();
  return TRUE;
}

BOOL CPaskin::InjectKey(const std::wstring& keyName) {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_keys.push_back(keyName);
  const Screen* s = FindScreenLocked(m_current);
  if (!s) return TRUE;
  for (const Button& b : s->buttons) {
    bool listed = false;
    for (const std::wstring& k : b.keys) listed = listed || plat::EqualIgnoringCase(k, keyName);
    if (!listed) continue;
    auto it = m_vars.find(b.stateVariable);
    if (it != m_vars.end() && plat::EqualIgnoringCase(it->second, L"off")) continue;
    m_commands.emplace_back(s->name, b.command);
  }
  for (const auto& kc : s->keyCommands) {
    if (plat::EqualIgnoringCase(kc.first, keyName)) m_commands.emplace_back(s->name, kc.second);
  }
  PublishLocked();
  return TRUE;
}

int CPaskin::CheckCommand(int) {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_commands.empty() ? 0 : 1;
}

BOOL CPaskin::GetCommand(std::wstring& screen, std::wstring& command) {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (m_commands.empty()) return FALSE;
  screen = m_commands.front().first;
  command = m_commands.front().second;
  m_commands.pop_front();
  PublishLocked();
  return TRUE;
}

BOOL CPaskin::ActivateScreen() {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_active = true;
  return TRUE;
}

std::wstring CPaskin::GetScreenVariable(const std::wstring& name) const {
  std::lock_guard<std::mutex> lk(m_mutex);
  auto it = m_vars.find(name);
  return it == m_vars.end() ? std::wstring() : it->second;
}

std::map<std::wstring, std::wstring> CPaskin::Variables() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_vars;
}

std::wstring CPaskin::CurrentScreen() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_current;
}

std::wstring CPaskin::PresetScreen() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_preset;
}

int CPaskin::RedrawCount() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_redraws;
}

std::vector<std::wstring> CPaskin::InjectedKeys() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_keys;
}

void CPaskin::RaiseCommand(const std::wstring& command) {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_commands.emplace_back(m_current, command);
  PublishLocked();
}

std::vector<std::wstring> CPaskin::ScreenNames() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  std::vector<std::wstring> names;
  for (const Screen& s : m_screens) names.push_back(s.name);
  return names;
}

bool CPaskin::Started() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_started;
}

const CPaskin::Screen* CPaskin::FindScreenLocked(const std::wstring& name) const {
  for (const Screen& s : m_screens) {
    if (plat::EqualIgnoringCase(s.name, name)) return &s;
  }
  return nullptr;
}

void CPaskin::PublishLocked() const {
  std::ostringstream out;
  out << "screen=" << Escape(m_current) << "\n";
  out << "preset=" << Escape(m_preset) << "\n";
  out << "script=" << Escape(m_scriptPath) << "\n";
  out << "started=" << (m_started ? 1 : 0) << "\n";
  out << "redraws=" << m_redraws << "\n";
  std::wstring cmds;
  for (const auto& c : m_commands) cmds += (cmds.empty() ? L"" : L"|") + c.second;
  out << "commands=" << Escape(cmds) << "\n";
  for (const auto& kv : m_vars) out << "var." << Escape(kv.first) << "=" << Escape(kv.second) << "\n";
  // Replaced whole, so a reader never sees half a state.
  const std::string path = plat::PlatformStateDir("paskin") + "/screen.txt";
  const std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(uintptr_t(this));
  std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
  f << out.str();
  f.close();
  if (f) std::rename(tmp.c_str(), path.c_str());
}
