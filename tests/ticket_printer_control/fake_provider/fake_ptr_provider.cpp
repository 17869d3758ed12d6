// A scripted printer service for the control's tests, behind the real XFS manager: it speaks the
// manager's wire format itself and answers each request as the test's script says.
//
// Started by the manager with "SERVICE:<name>". Its folder is "<device root>/fakeptr/". The test
// drives it with command files "cmd.<n>" (n = 1, 2, ... without gaps, each written whole by a
// rename); each is carried out, in order, before any request that arrives after it was written,
// and then renamed "done.<n>". Commands, one a line:
//   rule [once] <kind> <code|*> [hold|twice|die] [hr=<n>] [events=<class>:<id>[:<hr>],...] [payload]
//       kind: open close lock unlock getinfo execute; the newest matching rule wins; "once" rules
//       go after their first use. hold: never answer (a cancel from the manager answers it);
//       twice: answer twice; die: end the process instead of answering; events: sent before the
//       answer (class svc usr sys exe; an execute event carries the request's id).
//       payload: raw=<hex> (also raw= for no bytes), nopayload, ext=<x>,<y>, bin=<n>,
//       fields=<a|b|...>, names=<a|b|...>
//   status <key>=<value>...   the status answered: dev media toner ink lamp stacker,
//       paper=<16 values>, bins=<state>:<count>,... or bins=none, extra=<a|b> or extra=none
//   caps <key>=<value>...     the capabilities answered: any WFSPTRCAPS member name,
//       maxretract=<n>,... or maxretract=none, extra=<a|b> or extra=none
//   inject <class> <id> [hr=<n>]   an event to every open session now
//   release                   answers every held request as if no rule matched it
//   die                       ends the process
// Every request is logged to "requests": "<kind> <code> <request id> <payload in hex>".
// The process ends by itself when the process named by FAKEPTR_OWNER_PID has gone.
//
// Started with "CONTEXTWINDOW" instead, it stands for another process hosting the control: a
// window of the control's context-window class that appends "refresh" to "<folder>/refreshes"
// for each WM_REFRESH_STATUS (20000) it gets.
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "UnixSocket.h"
#include "owner_alive.h"
#include "XfsWire.h"
#include "win/path.h"
#include "win/text.h"
#include "win/window.h"

namespace {

using xfswire::Message;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

std::string Dir() { return plat::DeviceRoot() + "/fakeptr"; }
std::string File(const std::string& name) { return Dir() + "/" + name; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

long Num(const std::string& s) { return std::strtol(s.c_str(), nullptr, 0); }

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

uint8_t EventClass(const std::string& name) {
  if (name == "svc") return SERVICE_EVENTS;
  if (name == "usr") return USER_EVENTS;
  if (name == "sys") return SYSTEM_EVENTS;
  if (name == "exe") return EXECUTE_EVENTS;
  return 0;
}

struct Rule {
  std::string kind, code;
  bool once = false;
  std::map<std::string, std::string> args;  // hold, twice, die, hr, events, payload keys
};

struct Status {
  WORD dev = 0, media = 1, toner = 0, ink = 3, lamp = 3, stacker = 0;
  WORD paper[16] = {0};
  std::vector<std::pair<WORD, WORD>> bins;
  bool hasExtra = true;
  std::vector<std::string> extra{"Firmware=1.0"};
};

const char* const kCapsNames[] = {"wClass",      "fwType",         "bCompound",     "wResolution",
                                  "fwReadForm",  "fwWriteForm",    "fwExtents",     "fwControl",
                                  "usMaxMediaOnStacker", "bAcceptMedia", "bMultiPage", "fwPaperSources",
                                  "bMediaTaken", "usRetractBins",  "fwImageType",   "fwFrontImageColorFormat",
                                  "fwBackImageColorFormat", "fwCodelineFormat", "fwImageSource", "fwCharSupport",
                                  "bDispensePaper"};

struct Caps {
  std::map<std::string, long> v{{"wClass", WFS_SERVICE_CLASS_PTR}, {"fwType", WFS_PTR_TYPERECEIPT},
                                {"fwControl", WFS_PTR_CTRLEJECT | WFS_PTR_CTRLCUT}, {"bMediaTaken", 1}};
  bool hasMax = false;
  std::vector<WORD> maxRetract;
  bool hasExtra = true;
  std::vector<std::string> extra{"Model=Fake"};
};

struct Session {
  int fd = -1;
  bool opened = false;
  std::string in, out;
};

struct Held {
  int fd;
  Message request;
};

class Fake {
 public:
  Fake(int listenFd) : listen_(listenFd) {}

  void Run() {
    for (;;) {
      if (g_stop) return;
      ReadCommands();
      if (Owner() == false) return;
      std::vector<pollfd> fds;
      fds.push_back({listen_, POLLIN, 0});
      for (auto& s : sessions_) fds.push_back({s.fd, short(POLLIN | (s.out.empty() ? 0 : POLLOUT)), 0});
      const int n = poll(fds.data(), fds.size(), 5);
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = xfswire::UnixAccept(listen_);
        if (fd >= 0) {
          Session s;
          s.fd = fd;
          sessions_.push_back(s);
        }
      }
      // Commands written before these requests were sent come first.
      ReadCommands();
      for (size_t i = 1; i < fds.size(); ++i) {
        Session* s = Find(fds[i].fd);
        if (!s) continue;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Receive(*s);
      }
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        Flush(*it);
        if (it->fd < 0)
          it = sessions_.erase(it);
        else
          ++it;
      }
    }
  }

 private:
  bool Owner() { return testsupport::OwnerAlive("FAKEPTR_OWNER_PID"); }

  Session* Find(int fd) {
    for (auto& s : sessions_) {
      if (s.fd == fd) return &s;
    }
    return nullptr;
  }

  void Drop(Session& s) {
    if (s.fd >= 0) close(s.fd);
    for (auto it = held_.begin(); it != held_.end();) it = it->fd == s.fd ? held_.erase(it) : std::next(it);
    s.fd = -1;
  }

  void Flush(Session& s) {
    while (s.fd >= 0 && !s.out.empty()) {
      const ssize_t n = xfswire::SendSome(s.fd, s.out.data(), s.out.size());
      if (n > 0) {
        s.out.erase(0, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      Drop(s);
    }
  }

  void Send(Session& s, const Message& m) {
    s.out += xfswire::Frame(m);
    Flush(s);
  }

  void Receive(Session& s) {
    char buf[65536];
    for (;;) {
      const ssize_t n = xfswire::RecvSome(s.fd, buf, sizeof buf);
      if (n > 0) {
        s.in.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Drop(s);
      return;
    }
    for (;;) {
      Message m;
      const int got = xfswire::Unframe(s.in, m);
      if (got == 0) return;
      if (got < 0) {
        Drop(s);
        return;
      }
      Handle(s, m);
      if (s.fd < 0) return;
    }
  }

  static const char* KindName(uint8_t type) {
    switch (type) {
      case xfswire::kOpen: return "open";
      case xfswire::kClose: return "close";
      case xfswire::kLock: return "lock";
      case xfswire::kUnlock: return "unlock";
      case xfswire::kGetInfo: return "getinfo";
      case xfswire::kExecute: return "execute";
      case xfswire::kCancel: return "cancel";
      default: return "?";
    }
  }

  void Log(const Message& m) {
    std::ofstream out(File("requests"), std::ios::app);
    out << KindName(m.type) << " " << m.code << " " << m.reqId << " " << Hex(m.payload) << "\n";
  }

  void Handle(Session& s, const Message& m) {
    Log(m);
    if (m.type == xfswire::kCancel) {
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->fd == s.fd && (m.reqId == 0 || it->request.reqId == m.reqId)) {
          Complete(s, it->request, m.hResult, std::string());
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
      return;
    }
    const std::string kind = KindName(m.type);
    const Rule* rule = Match(kind, m.code);
    Rule used = rule ? *rule : Rule{};
    if (rule && rule->once) Remove(rule);
    if (used.args.count("die")) _exit(0);
    if (used.args.count("events")) {
      for (const std::string& e : Split(used.args["events"], ',')) {
        const auto parts = Split(e, ':');
        if (parts.size() < 2) continue;
        Message ev;
        ev.type = xfswire::kEvent;
        ev.eventClass = EventClass(parts[0]);
        ev.code = uint32_t(Num(parts[1]));
        ev.hResult = parts.size() > 2 ? int32_t(Num(parts[2])) : 0;
        if (ev.eventClass == EXECUTE_EVENTS) ev.reqId = m.reqId;
        Send(s, ev);
      }
    }
    if (used.args.count("hold")) {
      held_.push_back({s.fd, m});
      return;
    }
    const int32_t hr = used.args.count("hr") ? int32_t(Num(used.args["hr"])) : 0;
    std::string payload = Payload(m, used, hr);
    if (m.type == xfswire::kOpen && hr == 0) s.opened = true;
    Complete(s, m, hr, payload);
    if (used.args.count("twice")) Complete(s, m, hr, payload);
    if (m.type == xfswire::kClose) s.opened = false;
  }

  void Complete(Session& s, const Message& request, int32_t hr, const std::string& payload) {
    Message m;
    m.type = xfswire::kComplete;
    m.reqId = request.reqId;
    m.code = request.type == xfswire::kOpen ? 0 : request.code;
    m.hResult = hr;
    m.payload = payload;
    Send(s, m);
  }

  std::string Payload(const Message& m, Rule& r, int32_t hr) {
    xfswire::Writer w;
    if (m.type == xfswire::kOpen) {
      WFSVERSION v{};
      v.wVersion = v.wLowVersion = v.wHighVersion = WFS_SERVICE_CLASS_VERSION_PTR;
      std::strcpy(v.szDescription, "fake printer service");
      xfswire::EncodeVersion(w, v);
      xfswire::EncodeVersion(w, v);
      return w.Out();
    }
    if (hr != 0 || r.args.count("nopayload")) return std::string();
    if (m.type == xfswire::kGetInfo) {
      if (m.code == WFS_INF_PTR_STATUS) return StatusPayload();
      if (m.code == WFS_INF_PTR_CAPABILITIES) return CapsPayload();
      if (m.code == WFS_INF_PTR_FORM_LIST || m.code == WFS_INF_PTR_MEDIA_LIST) {
        std::vector<std::string> names;
        if (r.args.count("names") && !r.args["names"].empty()) names = Split(r.args["names"], '|');
        w.Texts(names);
        return w.Out();
      }
      return std::string();
    }
    if (m.type == xfswire::kExecute) {
      if (r.args.count("raw")) {
        w.Text(Unhex(r.args["raw"]));
      } else if (r.args.count("ext")) {
        const auto xy = Split(r.args["ext"], ',');
        w.U32(uint32_t(Num(xy[0])));
        w.U32(uint32_t(Num(xy.size() > 1 ? xy[1] : "0")));
      } else if (r.args.count("bin")) {
        w.U16(uint16_t(Num(r.args["bin"])));
      } else if (r.args.count("fields")) {
        w.Texts(Split(r.args["fields"], '|'));
      } else {
        return std::string();
      }
      return w.Out();
    }
    return std::string();
  }

  std::string StatusPayload() {
    xfswire::Writer w;
    w.U16(status_.dev);
    w.U16(status_.media);
    for (WORD p : status_.paper) w.U16(p);
    w.U16(status_.toner);
    w.U16(status_.ink);
    w.U16(status_.lamp);
    w.U32(uint32_t(status_.bins.size()));
    for (const auto& b : status_.bins) {
      w.U16(b.first);
      w.U16(b.second);
    }
    w.U16(status_.stacker);
    w.U8(status_.hasExtra ? 1 : 0);
    if (status_.hasExtra) w.Texts(status_.extra);
    return w.Out();
  }

  std::string CapsPayload() {
    auto v = [&](const char* n) { return caps_.v.count(n) ? caps_.v[n] : 0; };
    xfswire::Writer w;
    w.U16(uint16_t(v("wClass")));
    w.U16(uint16_t(v("fwType")));
    w.U32(uint32_t(v("bCompound")));
    w.U16(uint16_t(v("wResolution")));
    w.U16(uint16_t(v("fwReadForm")));
    w.U16(uint16_t(v("fwWriteForm")));
    w.U16(uint16_t(v("fwExtents")));
    w.U16(uint16_t(v("fwControl")));
    w.U16(uint16_t(v("usMaxMediaOnStacker")));
    w.U32(uint32_t(v("bAcceptMedia")));
    w.U32(uint32_t(v("bMultiPage")));
    w.U16(uint16_t(v("fwPaperSources")));
    w.U32(uint32_t(v("bMediaTaken")));
    w.U16(uint16_t(v("usRetractBins")));
    w.U8(caps_.hasMax ? 1 : 0);
    if (caps_.hasMax) {
      w.U32(uint32_t(caps_.maxRetract.size()));
      for (WORD m : caps_.maxRetract) w.U16(m);
    }
    w.U16(uint16_t(v("fwImageType")));
    w.U16(uint16_t(v("fwFrontImageColorFormat")));
    w.U16(uint16_t(v("fwBackImageColorFormat")));
    w.U16(uint16_t(v("fwCodelineFormat")));
    w.U16(uint16_t(v("fwImageSource")));
    w.U16(uint16_t(v("fwCharSupport")));
    w.U32(uint32_t(v("bDispensePaper")));
    w.U8(caps_.hasExtra ? 1 : 0);
    if (caps_.hasExtra) w.Texts(caps_.extra);
    return w.Out();
  }

  const Rule* Match(const std::string& kind, uint32_t code) {
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->kind == kind && (it->code == "*" || uint32_t(Num(it->code)) == code)) return &*it;
    }
    return nullptr;
  }
  void Remove(const Rule* r) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      if (&*it == r) {
        rules_.erase(it);
        return;
      }
    }
  }

  static std::map<std::string, std::string> Args(const std::vector<std::string>& words, size_t from) {
    std::map<std::string, std::string> args;
    for (size_t i = from; i < words.size(); ++i) {
      const size_t eq = words[i].find('=');
      if (eq == std::string::npos)
        args[words[i]] = "";
      else
        args[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return args;
  }

  void Command(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return;
    if (words[0] == "die") _exit(0);
    if (words[0] == "release") {
      std::list<Held> held;
      held.swap(held_);
      for (auto& h : held) {
        Session* s = Find(h.fd);
        if (!s) continue;
        Rule none;
        if (h.request.type == xfswire::kOpen) s->opened = true;
        Complete(*s, h.request, 0, Payload(h.request, none, 0));
      }
      return;
    }
    if (words[0] == "rule" && words.size() >= 3) {
      Rule r;
      size_t i = 1;
      if (words[i] == "once") {
        r.once = true;
        ++i;
      }
      if (i >= words.size()) return;
      r.kind = words[i];
      r.code = i + 1 < words.size() ? words[i + 1] : "*";
      r.args = Args(words, i + 2);
      rules_.push_back(r);
    } else if (words[0] == "status") {
      for (auto& [k, v] : Args(words, 1)) {
        if (k == "dev") status_.dev = WORD(Num(v));
        if (k == "media") status_.media = WORD(Num(v));
        if (k == "toner") status_.toner = WORD(Num(v));
        if (k == "ink") status_.ink = WORD(Num(v));
        if (k == "lamp") status_.lamp = WORD(Num(v));
        if (k == "stacker") status_.stacker = WORD(Num(v));
        if (k == "paper") {
          const auto p = Split(v, ',');
          for (size_t i = 0; i < 16 && i < p.size(); ++i) status_.paper[i] = WORD(Num(p[i]));
        }
        if (k == "bins") {
          status_.bins.clear();
          if (v != "none") {
            for (const auto& b : Split(v, ',')) {
              const auto sc = Split(b, ':');
              status_.bins.push_back({WORD(Num(sc[0])), WORD(Num(sc.size() > 1 ? sc[1] : "0"))});
            }
          }
        }
        if (k == "extra") {
          status_.hasExtra = v != "none";
          status_.extra = status_.hasExtra ? Split(v, '|') : std::vector<std::string>();
        }
      }
    } else if (words[0] == "caps") {
      for (auto& [k, v] : Args(words, 1)) {
        if (k == "maxretract") {
          caps_.hasMax = v != "none";
          caps_.maxRetract.clear();
          if (caps_.hasMax) {
            for (const auto& m : Split(v, ',')) caps_.maxRetract.push_back(WORD(Num(m)));
          }
        } else if (k == "extra") {
          caps_.hasExtra = v != "none";
          caps_.extra = caps_.hasExtra ? Split(v, '|') : std::vector<std::string>();
        } else {
          for (const char* n : kCapsNames) {
            if (k == n) caps_.v[k] = Num(v);
          }
        }
      }
    } else if (words[0] == "inject" && words.size() >= 3) {
      Message ev;
      ev.type = xfswire::kEvent;
      ev.eventClass = EventClass(words[1]);
      ev.code = uint32_t(Num(words[2]));
      const auto args = Args(words, 3);
      ev.hResult = args.count("hr") ? int32_t(Num(args.at("hr"))) : 0;
      for (auto& s : sessions_) {
        if (s.opened && s.fd >= 0) Send(s, ev);
      }
    }
  }

  void ReadCommands() {
    for (;;) {
      const std::string path = File("cmd." + std::to_string(next_));
      struct stat st;
      if (stat(path.c_str(), &st) != 0) return;
      std::istringstream in(ReadFile(path));
      for (std::string line; std::getline(in, line);) Command(line);
      rename(path.c_str(), File("done." + std::to_string(next_)).c_str());
      ++next_;
    }
  }

  int listen_;
  std::list<Session> sessions_;
  std::list<Held> held_;
  std::list<Rule> rules_;
  Status status_;
  Caps caps_;
  unsigned next_ = 1;
};

LRESULT CALLBACK ContextProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == 20000) {
    std::ofstream out(File("refreshes"), std::ios::app);
    out << "refresh\n";
    return 0;
  }
  return DefWindowProcW(hWnd, msg, wParam, lParam);
}

int ContextWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = ContextProc;
  wc.lpszClassName = L"TicketPrinterContextWindow";
  if (!RegisterClassW(&wc)) return 4;
  HWND h = CreateWindowW(L"TicketPrinterContextWindow", L"TicketPrinterContextWindow", WS_OVERLAPPEDWINDOW, 0, 0, 0,
                         0, NULL, NULL, NULL, NULL);
  if (!h) return 5;
  while (!g_stop) {
    MSG m;
    while (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    if (!testsupport::OwnerAlive("FAKEPTR_OWNER_PID")) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  DestroyWindow(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "CONTEXTWINDOW") {
    mkdir(Dir().c_str(), 0777);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStop;
    sigaction(SIGTERM, &sa, nullptr);
    return ContextWindow();
  }
  const size_t at = cmd.find("SERVICE:");
  if (at == std::string::npos) return 2;
  const std::wstring name = plat::AnsiToWide(cmd.substr(at + 8));
  mkdir(Dir().c_str(), 0777);
  // One provider per service, as the framework's run entry does it.
  const std::string lockPath = xfswire::ServiceFile(name, "lock");
  const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0) return 1;
  const std::string sockPath = xfswire::ServiceFile(name, "sock");
  const int listenFd = xfswire::UnixListen(sockPath);
  if (listenFd < 0) return 3;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  {
    std::ofstream pid(File("pid"), std::ios::trunc);
    pid << getpid() << "\n";
  }
  Fake(listenFd).Run();
  unlink(sockPath.c_str());
  close(listenFd);
  close(lockFd);
  return 0;
}
