// Shared pieces of the host-link tests: a device root with the agent's certificate files, the
// test PKI (made once per test program with the openssl command line), and peers started as
// child processes: the monitoring-host simulator and openssl s_server.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AgentState.h"
#include "hostlink/AgentProc.h"
#include "win/path.h"

namespace hostlink_test {

inline std::string MakeTempDir(const char* tag) {
  std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return buf.data();
}

inline void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  const std::string cmd = "rm -rf '" + dir + "'";
  (void)!std::system(cmd.c_str());
}

inline bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return in.good() && out.good();
}

// The test PKI: the one ctest made for the whole run (HOSTLINK_TEST_PKI), or else one of this
// process, made on first use and removed at exit.
inline const std::string& Pki() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* dir = [] {
    const char* shared = std::getenv("HOSTLINK_TEST_PKI");
    struct stat st;
    if (shared && *shared && stat((std::string(shared) + "/rootcert_cli.pem").c_str(), &st) == 0)
      return new std::string(shared);
    std::string* d = new std::string(MakeTempDir("hostlink-pki"));
    const std::string cmd =
        "bash '" TEST_SOURCE_DIR "/tools/pki/make_test_pki.sh' '" + *d + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "make_test_pki.sh failed";
    std::atexit([] { RemoveTree(Pki()); });
    return d;
  }();
  return *dir;
}

inline std::string PkiFile(const std::string& name) { return Pki() + "/" + name; }

// A child process whose first output line is read; killed and reaped by the destructor.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { Stop(); }

  // Starts argv; returns the first stdout line that contains `marker` (empty on failure).
  std::string Start(const std::vector<std::string>& argv, const std::string& marker) {
    int fds[2], in[2];
    if (pipe(fds) != 0) return std::string();
    if (pipe(in) != 0) return std::string();
    pid_ = fork();
    if (pid_ == 0) {
      // Standard input stays open and silent for the child's life (s_server ends at its EOF).
      dup2(in[0], 0);
      dup2(fds[1], 1);
      close(in[0]);
      close(in[1]);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    close(in[0]);
    stdin_ = in[1];
    out_ = fdopen(fds[0], "r");
    char line[512];
    while (out_ && fgets(line, sizeof line, out_)) {
      if (std::string(line).find(marker) != std::string::npos) return line;
    }
    return std::string();
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_) fclose(out_);
    out_ = nullptr;
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int stdin_ = -1;
};

// The monitoring-host simulator with a script; frames it received are read from its log.
class HostSim {
 public:
  // `cert` names a host certificate of the PKI ("host_san"); `scriptJson` the per-connection
  // actions; extra arguments go to the simulator as they are.
  int Start(const std::string& dir, const std::string& cert, const std::string& scriptJson,
            std::vector<std::string> extra = {}) {
    script_ = dir + "/script.json";
    log_ = dir + "/sim.jsonl";
    std::ofstream(script_) << scriptJson;
    std::vector<std::string> argv = {"python3", TEST_SOURCE_DIR "/tools/host_sim/host_sim.py",
                                     "--script", script_, "--log", log_, "--lifetime", "600"};
    if (!cert.empty()) {
      argv.insert(argv.end(), {"--cert", PkiFile(cert + ".pem"), "--key", PkiFile(cert + ".key"), "--ca",
                               PkiFile("root.pem")});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string line = peer_.Start(argv, "PORT ");
    port_ = line.empty() ? 0 : std::atoi(line.c_str() + 5);
    return port_;
  }
  int Port() const { return port_; }
  std::wstring PortText() const { return std::to_wstring(port_); }
  // The log lines so far.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
  }
  // Waits (real time, at most `ms`) until a log line contains `text`; returns it or "".
  std::string WaitFor(const std::string& text, int ms = 5000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      for (const auto& l : Log())
        if (l.find(text) != std::string::npos) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return std::string();
  }
  void Stop() { peer_.Stop(); }

 private:
  Peer peer_;
  std::string script_, log_;
  int port_ = 0;
};

// A link whose receive buffer the test fills: Place puts a frame there as received, behind its
// five-digit length.
class PlacingLink : public CAgentProc {
 public:
  using CAgentProc::CAgentProc;
  void Place(const std::string& frame) {
    free(m_pRcvBuff);
    const size_t size = frame.size() + 6 > size_t(kAgtMinRcvBuff) ? frame.size() + 6 : size_t(kAgtMinRcvBuff);
    m_pRcvBuff = static_cast<BYTE*>(calloc(size, 1));
    m_nRcvBuffSize = int(size);
    char prefix[6];
    snprintf(prefix, sizeof prefix, "%05d", int(frame.size()));
    memcpy(m_pRcvBuff, prefix, 5);
    memcpy(m_pRcvBuff + 5, frame.data(), frame.size());
  }
};

// A device root whose program folder \Osprel\ holds the agent's certificate files and ini.
class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("hostlink-root");
    ASSERT_FALSE(root_.empty());
    plat::SetDeviceRoot(root_);
    mkdir((root_ + "/Osprel").c_str(), 0755);
    ASSERT_TRUE(CopyFile(PkiFile("rootcert_cli.pem"), root_ + "/Osprel/rootcert_cli.pem"));
    ASSERT_TRUE(CopyFile(PkiFile("cert_cli.pem"), root_ + "/Osprel/cert_cli.pem"));
    ResetAgentWideState();
    g_strModuleDir.Set(L"\\Osprel\\");
    g_szIniPath.Set("\\Osprel\\VigilonCE.INI");
  }
  void TearDown() override {
    ResetAgentWideState();
    plat::SetDeviceRoot("");
    RemoveTree(root_);
  }
  void WriteIni(const std::string& text) { std::ofstream(root_ + "/Osprel/VigilonCE.INI") << text; }

  std::string root_;
};

// `s` as a JSON string, quoted, with every byte outside printable ASCII as \u00XX.
inline std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// The value of `key` in one JSON line of the simulator's log (strings unescaped, others as text).
inline std::string JsonField(const std::string& line, const std::string& key) {
  const std::string tag = "\"" + key + "\": ";
  size_t p = line.find(tag);
  if (p == std::string::npos) return std::string();
  p += tag.size();
  std::string out;
  if (line[p] != '"') {
    while (p < line.size() && line[p] != ',' && line[p] != '}') out += line[p++];
    return out;
  }
  for (++p; p < line.size() && line[p] != '"'; ++p) {
    if (line[p] != '\\') {
      out += line[p];
      continue;
    }
    const char e = line[++p];
    if (e == 'u') {
      out += char(std::stoi(line.substr(p + 1, 4), nullptr, 16));
      p += 4;
    } else {
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
  }
  return out;
}

// Polls the link's frame reader until it has a result other than "no data yet".
inline int ReadFrame(CAgtSocket& link, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int rc = 2;
  while ((rc = link.OnReceive_CORE()) == 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return rc;
}

}  // namespace hostlink_test
