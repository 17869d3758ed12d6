// Shared scaffolding of the update states' tests: a device root, a manual clock whose pauses can
// trigger actions, the screen engine, registry and NVRAM seeding, and package builders that use
// real peers (Python's zipfile, Info-ZIP zip).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScreenHelper.h"
#include "UpdateStateManager.h"
#include "UpdateStates.h"
#include "maker/Paskin.h"
#include "maker/Tobrel.h"
#include "test_support.h"
#include "win/clock.h"
#include "win/icmp.h"
#include "win/registry.h"
#include "win/text.h"

namespace statestest {

using testsupport::CapturedDebug;
using testsupport::ScopedEnv;
using testsupport::ScopedSetting;

// A manual clock that calls `onSleep` after each pause it takes, with the clock's new reading.
class HookClock : public plat::ManualClock {
 public:
  void SleepMs(uint32_t ms) override {
    plat::ManualClock::SleepMs(ms);
    if (onSleep) onSleep(MonotonicMs());
  }
  std::function<void(uint64_t)> onSleep;
};

// A fresh device root for one row of a table; the fixture's root comes back afterwards.
class RowRoot : public testsupport::TempDir {
 public:
  RowRoot(const std::string& prefix, std::string restore) : TempDir(prefix), restore_(std::move(restore)) {
    plat::SetDeviceRoot(path());
  }
  ~RowRoot() { plat::SetDeviceRoot(restore_); }

 private:
  std::string restore_;
};

// Whether this process may send ICMP echoes at all (a raw socket as root, else the host's ICMP
// datagram socket when its ping group allows it).
inline bool IcmpAvailable() {
  HANDLE h = IcmpCreateFile();
  if (h == INVALID_HANDLE_VALUE) return false;
  IcmpCloseHandle(h);
  return true;
}
#define REQUIRE_ICMP() \
  if (!IcmpAvailable()) GTEST_SKIP() << "no ICMP socket in this environment: the repository host cannot be probed"

// The system's Python (Debian's), else the first on the path.
inline std::string PythonExe() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

inline std::string Narrow(const std::wstring& s) { return plat::WideToUtf8(s); }

// The folders and package names of a Windows CE version: on Windows CE 6 the downloaded-update
// folder lies inside the staging root "\Update" (the file system ignores case).
struct Layout {
  const char* name;
  const char* os;           // the setting OS_VERSION
  const char* dir;          // the downloaded-update folder, relative to the device root
  const wchar_t* winDir;    // ... as the machine names it
  const char* master;       // the package names the run takes
  const char* patch;
  const char* otherMaster;  // those of the other version, which the run never takes
  const char* otherPatch;
};
inline const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {"Windows CE 6", "6.0", "UPDATE/KV4810CE", L"\\UPDATE\\KV4810CE", "MASTER", "PATCH", "MASTER7", "PATCH7"},
      {"Windows CE 7", "7.0", "UPDATE7", L"\\UPDATE7", "MASTER7", "PATCH7", "MASTER", "PATCH"},
  };
  return layouts;
}

class StatesTest : public testsupport::DeviceRootFixture {
 protected:
  StatesTest() : DeviceRootFixture("upstates") {}
  void SetUp() override {
    plat::SetClock(&clock);
    ReloadUpdateConfig();
    CScreenHelper::CreateScreenEngine(nullptr);
    engine = g_screenEngine.load();
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(CScreenHelper::InitScreen());
    TobrelClearLanCalls();
    // The folders of the context as "UP_INIT" would fill them on a Windows CE 7 machine.
    ctx.m_strDownloadPath = ctx.m_strLocalPath = L"\\UPDATE7";
    ctx.m_strUsbPath = L"\\Hard Disk";
    ctx.m_strSdPath = L"\\Storage Card";
  }
  void TearDown() override {
    os_.reset();
    // A test that ran a state taking the packages without reaching "UP_REBOOT" gives them back.
    ReleasePackageFolder();
    clock.onSleep = nullptr;
    plat::SetClock(nullptr);
    CScreenHelper::ReleaseScreenEngine();
    g_functionKeyThread.SetScreen(nullptr);
    delete g_screenEngine.exchange(nullptr);
    ReloadUpdateConfig();
  }

  // Makes the machine one of `layout`'s version: the folders of the context as "UP_INIT" fills
  // them there.
  void UseLayout(const Layout& layout) {
    layout_ = &layout;
    os_.reset();
    os_.reset(new ScopedSetting("OS_VERSION", layout.os));
    ReloadUpdateConfig();
    ctx.m_strDownloadPath = ctx.m_strLocalPath = layout.winDir;
  }
  // `text` with the names of the Windows CE 7 layout (the folder "UPDATE7" or "\UPDATE7", the
  // package names "MASTER7" and "PATCH7") as the layout in use names them.
  std::string Named(std::string text) const {
    auto swap = [&](const std::string& from, const std::string& to) {
      for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    };
    swap("\\UPDATE7", Narrow(layout_->winDir));
    swap("UPDATE7", layout_->dir);
    swap("MASTER7", layout_->master);
    swap("PATCH7", layout_->patch);
    return text;
  }
  std::wstring WNamed(const std::string& text) const { return plat::Utf8ToWide(Named(text)); }

  uint64_t Now() { return clock.MonotonicMs(); }
  std::wstring Var(const std::wstring& name) const { return engine->GetScreenVariable(name); }

  // ---- files ----
  void MakeDir(const std::string& rel) { std::filesystem::create_directories(Host(rel)); }
  void Put(const std::string& rel, const std::string& bytes) { PutHost(Host(rel), bytes); }
  static void PutHost(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(testsupport::WriteHostFile(path, bytes)) << path;
  }
  bool Exists(const std::string& rel) const { return testsupport::HostPathExists(Host(rel)); }
  std::string Read(const std::string& rel) const { return testsupport::ReadHostFile(Host(rel)); }
  // Every file below the folder, relative, sorted, with '/' separators.
  std::vector<std::string> Tree(const std::string& rel) const {
    std::vector<std::string> out;
    std::error_code ec;
    const std::filesystem::path base(Host(rel));
    for (std::filesystem::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), base).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // ---- registry ----
  static void SetMode(DWORD mode) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, UPDATE_REG_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, UPDATE_REG_MODE, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), sizeof mode),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void SetText(const std::wstring& name, const std::wstring& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, UPDATE_REG_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             DWORD((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // ---- packages ----
  // Runs Python with the script; the script sees the device root as ROOT.
  void Python(const std::string& script) {
    const auto r = testsupport::RunCommand("ROOT=" + testsupport::ShellQuote(Root()) + " " + PythonExe() + " -c " +
                                           testsupport::ShellQuote(script) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // A zip made by Python's zipfile at `rel`, holding the named entries with their contents.
  void PyZip(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string list = "[";
    for (const auto& e : entries) list += "(" + PyStr(e.first) + "," + PyStr(e.second) + "),";
    list += "]";
    std::filesystem::create_directories(std::filesystem::path(Host(rel)).parent_path());
    Python("import os, zipfile\n"
           "with zipfile.ZipFile(os.path.join(os.environ['ROOT'], " + PyStr(rel) + "), 'w', zipfile.ZIP_DEFLATED) as z:\n"
           "    for n, d in " + list + ":\n"
           "        z.writestr(n, d)\n");
  }
  static std::string PyStr(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\\' || c == '\'') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      if (c == '\r') {
        out += "\\r";
        continue;
      }
      out += c;
    }
    return out + "'";
  }

  const Layout* layout_ = &Layouts().back();
  std::unique_ptr<ScopedSetting> os_;
  HookClock clock;
  CPaskin* engine = nullptr;
  CUpdateStateManager ctx;
  CapturedDebug debug;
  // Pauses of the file walks cost no clock time here.
  ScopedEnv countPause{"UPDATE_COUNT_PAUSE_MS", "0"};
  ScopedEnv filePause{"UPDATE_FILE_PAUSE_MS", "0"};
};

}  // namespace statestest
