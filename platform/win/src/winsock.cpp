/*
 * Emulates the Winsock socket API over host POSIX sockets, using Linux facilities such as eventfd,
 * accept4 and POLLRDHUP. A registry guarded by one mutex maps each host descriptor to a Sock
 * record. Each call checks the socket with Enter, reads or updates its record under the lock,
 * calls the host outside it, and turns errno into a Winsock code in the last error. WSAEventSelect
 * arms events; one lazily started watcher thread polls the armed sockets, records what it sees and
 * signals the chosen event. recv, send, accept and listen re-arm events, while
 * WSAEnumNetworkEvents hands out the records and clears them. WSAStartup and WSACleanup keep a
 * count, and the last clean-up stops the watcher and closes every socket still registered.
 */
#include "win/winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "win/error.h"
#include "win/thread.h"

namespace {

// What this layer knows of a stream socket's connection. The host only tells part of it (a failed
// non-blocking connect and an unconnected socket look alike to poll), and Winsock reports the two
// differently. Datagram sockets are Connected from the start: they carry data at any time.
enum class State { Fresh, Connecting, Connected, ConnectFailed, Listening };

// Per-descriptor record kept in Registry::socks, read and written only under Registry::m; most
// calls copy it out as a snapshot, then call the host without the lock.
struct Sock {
  // Taken from Registry::nextSerial, so a descriptor number that was closed and reused by a new
  // socket is told apart by comparing serials.
  uint64_t serial = 0;
  // Filled from SO_TYPE (IsStream) at creation; false makes a zero-byte peek count as data rather
  // than end of stream, and skips the connect-state checks.
  bool stream = true;
  // Mirrors the O_NONBLOCK flag this layer set on the host; decides whether EINTR is retried and
  // whether EAGAIN becomes WSAEWOULDBLOCK or WSAETIMEDOUT.
  bool nonBlocking = false;
  bool inherited = false;  // came through fork(): the parent still uses the connection
  State state = State::Fresh;
  // Set by shutdown only after the host call succeeded; send and recv then fail with WSAESHUTDOWN
  // without touching the host.
  bool shutSend = false;
  bool shutRecv = false;
  // An error taken off the host socket while looking at it (reading SO_ERROR clears it there); it
  // is owed to the next call that reports errors.
  int pendingError = 0;
  // WSAEventSelect.
  HANDLE event = nullptr;
  // The mask last given to WSAEventSelect; zero means no selection and no event handle.
  long selected = 0;
  long armed = 0;  // selected events that may be recorded now
  // Bits taken by Record, handed to the caller and cleared by WSAEnumNetworkEvents.
  long recorded = 0;
  // Winsock error codes indexed by event bit, stored alongside the matching recorded bit.
  int errors[FD_MAX_EVENTS] = {};
  bool drained = false;  // end of stream reached with nothing left to read
  bool hungUp = false;   // both directions gone: nothing more can be recorded
};

// Shared state of the whole layer; every field is read and written under m.
struct Registry {
  std::mutex m;
  std::unordered_map<int, Sock> socks;
  // Starts at 1 so that 0 never names a live socket; the watcher uses serial 0 for its wake
  // descriptor.
  uint64_t nextSerial = 1;
  // The one thread that turns socket readiness into WSAEventSelect records.
  std::thread* watcher = nullptr;
  // Set only while StopWatcher waits for the thread to end; the watcher returns when it sees it,
  // and Kick starts nothing while it is set.
  bool stopWatcher = false;
  // eventfd that Kick, Nudge and StopWatcher write to so that the watcher's poll returns and
  // rebuilds its poll set.
  int wakeFd = -1;
};

// Allocated on first use; initialisation of the function-local static is thread-safe under C++11.
Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: sockets may be used during exit
  return *r;
}

// Serialises WSAStartup and WSACleanup; the count is atomic so Started can read it without the
// mutex.
std::mutex g_startMu;
std::atomic<int> g_started{0};

// A fork child has only the forking thread: the watcher stays behind in the parent, and the
// sockets it inherited are shared with the parent, so the child must never reset them.
void ForkPrepare() {
  // Same lock order as WSACleanup (start-up mutex, then registry), so no other thread is half-way
  // through changing either when fork copies memory.
  g_startMu.lock();
  Reg().m.lock();
}
void ForkParent() {
  Reg().m.unlock();
  g_startMu.unlock();
}
void ForkChild() {
  // Both locks were taken by this very thread in ForkPrepare: release them (a new mutex built
  // over a held one looks like a second lock to race checkers).
  Registry& r = Reg();
  // The child has no watcher thread, so the pointer is dropped without delete: destroying a
  // still-joinable std::thread would call std::terminate. The next Kick in the child starts its
  // own watcher.
  r.watcher = nullptr;
  r.stopWatcher = false;
  // Closes only the child's copy of the eventfd; the parent's watcher keeps its own, and the
  // child's next Kick makes a fresh one.
  if (r.wakeFd >= 0) ::close(r.wakeFd);
  r.wakeFd = -1;
  // Makes the child's WSACleanup only close these descriptors, without the shutdown and
  // zero-linger reset it applies to its own sockets.
  for (auto& kv : r.socks) kv.second.inherited = true;
  r.m.unlock();
  g_startMu.unlock();
}

struct ForkHooks {
  // Registered during static initialisation, before any socket exists; prepare runs before fork,
  // and the parent and child handlers run after it in each process.
  ForkHooks() { pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild); }
} g_forkHooks;

// Sets the Winsock code as last error and returns SOCKET_ERROR, so callers can write return
// Fail(code).
int Fail(DWORD code) {
  SetLastError(code);
  return SOCKET_ERROR;
}

// True between a WSAStartup and its matching last WSACleanup.
bool Started() { return g_started.load() > 0; }

// The descriptor behind a socket of this layer, or -1 with the last error set.
int Enter(SOCKET s) {
  if (!Started()) {
    SetLastError(WSANOTINITIALISED);
    return -1;
  }
  // Descriptors handed out here are non-negative ints, so a larger SOCKET value cannot name one.
  if (s > SOCKET(INT_MAX)) {
    SetLastError(WSAENOTSOCK);
    return -1;
  }
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.m);
  // The lock is dropped on return, so callers look the record up again under the lock (WithSock or
  // find) and handle its absence there.
  if (!r.socks.count(int(s))) {
    SetLastError(WSAENOTSOCK);
    return -1;
  }
  return int(s);
}

// Runs f on the socket's record under the registry lock; false when the socket is gone.
template <class F>
bool WithSock(int fd, F f) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.m);
  auto it = r.socks.find(fd);
  if (it == r.socks.end()) return false;
  f(it->second);
  return true;
}

// Reading SO_ERROR clears the host's pending error; a failing getsockopt also yields 0, the same
// as no error.
int TakeSoError(int fd) {
  int e = 0;
  socklen_t l = sizeof e;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l) != 0) return 0;
  return e;
}

// Only armed bits can be recorded, and recording disarms the bit, so each event is recorded once
// until a call re-arms it. For example, armed FD_READ|FD_WRITE and bit FD_READ_BIT leave armed at
// FD_WRITE, add FD_READ to recorded, store err in errors[FD_READ_BIT] and return true so the
// caller signals the event.
bool Record(Sock& k, int bit, int err) {
  const long flag = 1L << bit;
  if (!(k.armed & flag)) return false;
  k.armed &= ~flag;
  k.recorded |= flag;
  k.errors[bit] = err;
  return true;
}

// Turns an errno into the FD_CLOSE code: 0 means a graceful close, ECONNRESET gives WSAECONNRESET,
// and any other error, such as ETIMEDOUT, gives WSAECONNABORTED.
int CloseError(int err) {
  if (err == 0) return 0;
  return err == ECONNRESET ? int(WSAECONNRESET) : int(WSAECONNABORTED);
}

// The host has reported progress on a connecting socket: find out how the connect ended. Called
// with the registry lock held; true when FD_CONNECT was recorded.
bool SettleConnect(int fd, Sock& k) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    k.state = State::Connected;
    return Record(k, FD_CONNECT_BIT, 0);
  }
  int err = k.pendingError ? k.pendingError : TakeSoError(fd);
  if (err == 0) err = ECONNABORTED;  // established and lost before anyone looked
  k.pendingError = err;
  k.state = State::ConnectFailed;
  return Record(k, FD_CONNECT_BIT, int(plat::ErrnoToWsa(err)));
}

// --- The watcher -----------------------------------------------------------------------------

short WatchEvents(const Sock& k) {
  if (!k.armed || k.hungUp) return 0;
  switch (k.state) {
    case State::Listening:
      return (k.armed & FD_ACCEPT) ? POLLIN : 0;
    case State::Connecting:
      // Asked for whenever anything is armed, not just FD_CONNECT: the connect has to be settled
      // before the Connected branch can watch for reads, writes or close.
      return POLLOUT;
    case State::Connected: {
      short ev = 0;
      // Once drained, POLLIN would stay set at end of stream forever, so reads are no longer
      // watched.
      if ((k.armed & FD_READ) && !k.drained) ev |= POLLIN;
      // POLLRDHUP reports that the peer shut down its sending side, which is what FD_CLOSE stands
      // for.
      if (k.armed & FD_CLOSE) ev |= POLLRDHUP;
      if (k.armed & FD_WRITE) ev |= POLLOUT;
      return ev;
    }
    default:
      return 0;
  }
}

// kSignal: something was recorded and the socket's event must be set. kChanged: the record
// changed, so the next poll set differs and the loop need not back off.
enum { kSignal = 1, kChanged = 2 };

// Turns what poll reported into records. Every report either records (and so disarms) or marks
// the socket, so a level-triggered condition is never reported twice.
int Observe(int fd, Sock& k, short rev) {
  // The descriptor is not open on the host; hungUp keeps it out of every later poll set.
  if (rev & POLLNVAL) {
    k.hungUp = true;
    return kChanged;
  }
  int out = 0;
  auto rec = [&](int bit, int err) {
    if (Record(k, bit, err)) out |= kSignal | kChanged;
  };
  switch (k.state) {
    case State::Listening:
      if (rev & POLLIN) rec(FD_ACCEPT_BIT, 0);
      if (rev & (POLLERR | POLLHUP)) {
        k.hungUp = true;
        out |= kChanged;
      }
      return out;
    case State::Connecting:
      // Writable, error or hang-up each mean the connect has ended one way or the other;
      // SettleConnect always moves the state out of Connecting, hence kChanged.
      if (rev & (POLLOUT | POLLERR | POLLHUP)) {
        out |= kChanged;
        if (SettleConnect(fd, k)) out |= kSignal;
      }
      return out;
    case State::Connected:
      // Taking the error clears it on the host, so POLLERR does not return at once. The error is
      // kept for FD_CLOSE below and for the next send or recv.
      if (rev & POLLERR) {
        int e = TakeSoError(fd);
        if (e) k.pendingError = e;
        out |= kChanged;
      }
      if ((rev & POLLIN) && (k.armed & FD_READ) && !k.drained) {
        // Peek rather than count: the application may have read the data since poll saw it, and
        // only a stream's end (or its error) means nothing more will come.
        char b;
        ssize_t got = ::recv(fd, static_cast<void*>(&b), size_t(1), MSG_PEEK | MSG_DONTWAIT);
        // A zero-length datagram is still data; only on a stream does a zero-byte peek mean the
        // peer has finished sending.
        if (got > 0 || (got == 0 && !k.stream)) {
          rec(FD_READ_BIT, 0);
        } else if (got == 0) {
          k.drained = true;
          out |= kChanged;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          k.pendingError = errno;
          k.drained = true;
          out |= kChanged;
        }
      }
      // The code comes from the stored error. For example, a pendingError of ECONNRESET records
      // FD_CLOSE with WSAECONNRESET, and 0 records a graceful close. pendingError is not cleared
      // here, so the next send or recv also reports it.
      if (rev & (POLLRDHUP | POLLHUP)) rec(FD_CLOSE_BIT, CloseError(k.pendingError));
      if (rev & POLLHUP) {
        k.hungUp = true;
        out |= kChanged;
      }
      // Recorded once; send re-arms FD_WRITE only when it meets EAGAIN, matching Winsock's rule
      // that FD_WRITE comes back after a would-block.
      if (rev & POLLOUT) rec(FD_WRITE_BIT, 0);
      return out;
    default:
      return out;
  }
}

// Builds the poll set under the lock, waits without it, then observes under the lock again. Slot 0
// is the wake eventfd with serial 0, and the saved serials catch a socket closed, and its number
// reused, while poll was waiting.
void WatchLoop() {
  Registry& r = Reg();
  std::vector<pollfd> pfds;
  std::vector<uint64_t> serials;
  for (;;) {
    pfds.clear();
    serials.clear();
    {
      std::lock_guard<std::mutex> lk(r.m);
      if (r.stopWatcher) return;
      pfds.push_back(pollfd{r.wakeFd, POLLIN, 0});
      serials.push_back(0);
      for (const auto& kv : r.socks) {
        short ev = WatchEvents(kv.second);
        if (!ev) continue;
        pfds.push_back(pollfd{kv.first, ev, 0});
        serials.push_back(kv.second.serial);
      }
    }
    // Waits without a time limit; only socket activity or a write to wakeFd ends the wait.
    int n = ::poll(pfds.data(), nfds_t(pfds.size()), -1);
    if (n < 0) {
      // Any other poll failure is retried after 10 ms rather than in a tight loop.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (pfds[0].revents) {
      uint64_t v;
      // Reading an eventfd without EFD_SEMAPHORE returns its whole counter and resets it to 0, so
      // several Kicks made during one wait cost a single wake-up.
      ssize_t got = ::read(pfds[0].fd, &v, sizeof v);
      (void)got;
    }
    std::vector<HANDLE> toSignal;
    bool reported = false, changed = false;
    {
      std::lock_guard<std::mutex> lk(r.m);
      if (r.stopWatcher) return;
      for (size_t i = 1; i < pfds.size(); ++i) {
        if (!pfds[i].revents) continue;
        reported = true;
        auto it = r.socks.find(pfds[i].fd);
        if (it == r.socks.end() || it->second.serial != serials[i]) continue;  // closed meanwhile
        int res = Observe(pfds[i].fd, it->second, pfds[i].revents);
        if (res & kChanged) changed = true;
        if ((res & kSignal) && it->second.event) toSignal.push_back(it->second.event);
      }
    }
    // Outside the registry lock: SetEvent takes the handle table's lock, which fork() also takes.
    for (HANDLE h : toSignal) SetEvent(h);
    // A condition that changed nothing would come straight back; do not let it spin.
    if (reported && !changed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Makes the watcher look at the sockets again, starting it when needed. Registry lock held.
void Kick(Registry& r) {
  if (r.stopWatcher) return;
  if (!r.watcher) {
    if (r.wakeFd < 0) r.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r.wakeFd < 0) return;
    try {
      r.watcher = new std::thread(WatchLoop);
    } catch (const std::system_error&) {
      return;  // no thread: events are not recorded, as on a system out of resources
    }
  }
  uint64_t one = 1;
  ssize_t put = ::write(r.wakeFd, &one, sizeof one);
  (void)put;
}

// Wakes a running watcher only (so that it lets go of a closed socket). Registry lock held.
void Nudge(Registry& r) {
  if (!r.watcher || r.wakeFd < 0) return;
  uint64_t one = 1;
  ssize_t put = ::write(r.wakeFd, &one, sizeof one);
  (void)put;
}

// Called with no lock held; the flag is set and the watcher woken under the lock, but the join
// happens outside it because the watcher needs the lock to see the flag. Clearing the flag
// afterwards lets a later WSAStartup start a new watcher.
void StopWatcher() {
  Registry& r = Reg();
  std::thread* t = nullptr;
  {
    std::lock_guard<std::mutex> lk(r.m);
    t = r.watcher;
    r.watcher = nullptr;
    if (!t) return;
    r.stopWatcher = true;
    uint64_t one = 1;
    ssize_t put = ::write(r.wakeFd, &one, sizeof one);
    (void)put;
  }
  t->join();
  delete t;
  std::lock_guard<std::mutex> lk(r.m);
  ::close(r.wakeFd);
  r.wakeFd = -1;
  r.stopWatcher = false;
}

// --- Helpers ---------------------------------------------------------------------------------

void Register(int fd, bool stream, bool nonBlocking, State state) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.m);
  Sock k;
  k.serial = r.nextSerial++;
  k.stream = stream;
  k.nonBlocking = nonBlocking;
  k.state = stream ? state : State::Connected;
  r.socks[fd] = k;
}

// Skips F_SETFL when the flag already has the wanted value; on false, errno is still the one fcntl
// set, for the caller to map.
bool SetHostNonBlocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return want == fl || ::fcntl(fd, F_SETFL, want) == 0;
}

// A failing getsockopt also returns false, so such a socket is registered as a datagram socket.
bool IsStream(int fd) {
  int type = 0;
  socklen_t l = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &l) == 0 && type == SOCK_STREAM;
}

// Port of an IPv4 or IPv6 address; -1 for other families.
int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return -1;
}

// Winsock refuses to connect to the wildcard address or to port 0.
bool UnusableTarget(const sockaddr* name, int namelen) {
  if (name->sa_family == AF_INET && namelen >= int(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, name, sizeof sin);
    return sin.sin_addr.s_addr == htonl(INADDR_ANY) || sin.sin_port == 0;
  }
  if (name->sa_family == AF_INET6 && namelen >= int(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, name, sizeof sin6);
    return IN6_IS_ADDR_UNSPECIFIED(&sin6.sin6_addr) || sin6.sin6_port == 0;
  }
  return false;
}

// Errors a non-blocking connect reports later on Winsock even when the host knows them at once.
bool LaterOutcome(int err) {
  return err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ETIMEDOUT;
}

// A blocking connect that a signal interrupted goes on in the background; wait for its end.
int FinishBlockingConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  return TakeSoError(fd);
}

// A blocking socket sees EAGAIN only when SO_RCVTIMEO or SO_SNDTIMEO ran out, which Winsock
// reports as WSAETIMEDOUT.
DWORD WouldBlockError(bool nonBlocking) { return nonBlocking ? WSAEWOULDBLOCK : WSAETIMEDOUT; }

// Options carried as a BOOL or int; setsockopt and getsockopt turn their values into 0 or 1 in
// both directions.
bool IsBoolOption(int level, int optname) {
  if (level == SOL_SOCKET)
    return optname == SO_REUSEADDR || optname == SO_KEEPALIVE || optname == SO_BROADCAST ||
           optname == SO_DONTROUTE || optname == SO_OOBINLINE || optname == SO_ACCEPTCONN;
  return level == IPPROTO_TCP && optname == TCP_NODELAY;
}

}  // namespace

// --- Errors ----------------------------------------------------------------------------------

namespace plat {

// Any errno not listed becomes WSAEINVAL; 0 stays 0 so that callers may pass an empty SO_ERROR
// straight through.
DWORD ErrnoToWsa(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
#endif
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

}  // namespace plat

// Winsock keeps its error where GetLastError does.
int WSAGetLastError() { return int(GetLastError()); }
void WSASetLastError(int iError) { SetLastError(DWORD(iError)); }

// --- Start-up --------------------------------------------------------------------------------

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  // Errors are returned directly rather than through the last error; the count is left unchanged,
  // so no WSACleanup is owed.
  if (!lpWSAData) return WSAEFAULT;
  // The low byte is the major version and the high byte the minor, as MAKEWORD builds them.
  const BYTE major = LOBYTE(wVersionRequested), minor = HIBYTE(wVersionRequested);
  std::memset(lpWSAData, 0, sizeof *lpWSAData);
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
  std::strcpy(lpWSAData->szSystemStatus, "Running");
  // A major version of 0 is refused and not counted, while the highest offered version is still
  // reported.
  if (major < 1) {
    lpWSAData->wVersion = MAKEWORD(2, 2);
    return WSAVERNOTSUPPORTED;
  }
  // For example, MAKEWORD(1,1) is granted as asked, while MAKEWORD(3,0) or MAKEWORD(2,3) is
  // answered with 2.2.
  const bool aboveOffer = major > 2 || (major == 2 && minor > 2);
  lpWSAData->wVersion = aboveOffer ? WORD(MAKEWORD(2, 2)) : wVersionRequested;
  std::lock_guard<std::mutex> lk(g_startMu);
  // Each successful WSAStartup must be matched by one WSACleanup before the layer tears down.
  ++g_started;
  return 0;
}

int WSACleanup() {
  std::lock_guard<std::mutex> lk(g_startMu);
  if (g_started.load() == 0) return Fail(WSANOTINITIALISED);
  // Only the call that brings the count to zero tears anything down.
  if (--g_started > 0) return 0;
  // The last clean-up resets and frees what is still open. A socket inherited through fork() is
  // only let go: its connection is the parent's.
  std::vector<std::pair<int, bool>> left;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> rl(r.m);
    for (const auto& kv : r.socks) left.emplace_back(kv.first, kv.second.inherited);
    // Clearing the registry first makes Enter fail at once for these sockets in every thread, and
    // makes the watcher drop them on its next lookup.
    r.socks.clear();
  }
  // Called after the registry lock is released, because StopWatcher takes that lock itself and
  // joins the thread.
  StopWatcher();
  for (const auto& f : left) {
    if (!f.second) {
      ::shutdown(f.first, SHUT_RDWR);  // wakes a thread still blocked on it
      // Turning linger on with a zero timeout makes close reset the connection and discard unsent
      // data, instead of finishing it in the background.
      linger lg{1, 0};
      ::setsockopt(f.first, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(f.first);
  }
  return 0;
}

// --- Sockets ---------------------------------------------------------------------------------

SOCKET plat_socket(int af, int type, int protocol) {
  if (!Started()) {
    SetLastError(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec; a
  // SOCK_NONBLOCK bit in type is kept by the host and recorded below.
  int fd = (::socket)(af, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    SetLastError(plat::ErrnoToWsa(errno));
    return INVALID_SOCKET;
  }
  Register(fd, IsStream(fd), (type & SOCK_NONBLOCK) != 0, State::Fresh);
  return SOCKET(fd);
}

int closesocket(SOCKET s) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lk(r.m);
    // The record is erased and the watcher nudged before the host close, so the watcher's serial
    // check skips this number even if it is reused at once.
    r.socks.erase(fd);
    Nudge(r);
  }
  ::close(fd);
  return 0;
}

int bind(SOCKET s, const struct sockaddr* name, int namelen) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  // Winsock reports a null or too-short address as WSAEFAULT before the host sees it.
  if (!name || namelen < int(sizeof(sockaddr))) return Fail(WSAEFAULT);
  if (::bind(fd, name, socklen_t(namelen)) != 0) return Fail(plat::ErrnoToWsa(errno));
  return 0;
}

int listen(SOCKET s, int backlog) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  State st = State::Fresh;
  bool stream = true;
  WithSock(fd, [&](Sock& k) {
    st = k.state;
    stream = k.stream;
  });
  // The state check applies to streams only; for a datagram socket, which is always Connected
  // here, the host listen gives the error.
  if (st == State::Connected && stream) return Fail(WSAEISCONN);
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // Winsock requires an explicit bind before listen, while the host would pick a port itself; if
  // getsockname fails, the host listen decides.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && PortOf(ss) == 0) return Fail(WSAEINVAL);
  if (::listen(fd, backlog) != 0) return Fail(plat::ErrnoToWsa(errno));
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.m);
  auto it = r.socks.find(fd);
  if (it != r.socks.end()) {
    it->second.state = State::Listening;
    // WSAEventSelect may have armed FD_ACCEPT earlier, but WatchEvents ignores it until the state
    // is Listening, so it is armed again here and the watcher woken.
    if (it->second.selected & FD_ACCEPT) {
      it->second.armed |= FD_ACCEPT;
      Kick(r);
    }
  }
  return 0;
}

SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
  int fd = Enter(s);
  if (fd < 0) return INVALID_SOCKET;
  if (addr && (!addrlen || *addrlen < int(sizeof(sockaddr)))) {
    SetLastError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  Sock parent;
  // A snapshot of the listener; if it was closed meanwhile, the defaults (blocking, nothing
  // selected) apply.
  WithSock(fd, [&](Sock& k) { parent = k; });
  sockaddr_storage ss;
  socklen_t len = 0;
  int c;
  for (;;) {
    len = sizeof ss;
    c = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | (parent.nonBlocking ? SOCK_NONBLOCK : 0));
    // Only a blocking accept is retried after a signal; a non-blocking one returns whatever the
    // host gave.
    if (c >= 0 || errno != EINTR || parent.nonBlocking) break;
  }
  // errno is saved before the lock and Kick, which may make system calls that change it.
  const int err = errno;
  Registry& r = Reg();
  // FD_ACCEPT is re-armed after every accept attempt, successful or not, so a further pending
  // connection is recorded again.
  if (parent.selected & FD_ACCEPT) {
    std::lock_guard<std::mutex> lk(r.m);
    auto it = r.socks.find(fd);
    if (it != r.socks.end()) {
      it->second.armed |= FD_ACCEPT;
      Kick(r);
    }
  }
  if (c < 0) {
    SetLastError(err == EAGAIN || err == EWOULDBLOCK ? WouldBlockError(parent.nonBlocking) : plat::ErrnoToWsa(err));
    return INVALID_SOCKET;
  }
  if (addr) {
    // Winsock fails rather than truncate the address. For example, a 28-byte IPv6 peer address
    // does not fit a 16-byte sockaddr_in buffer: the new connection is closed and WSAEFAULT is
    // returned.
    if (len > socklen_t(*addrlen)) {
      ::close(c);
      SetLastError(WSAEFAULT);
      return INVALID_SOCKET;
    }
    std::memcpy(addr, &ss, len);
    *addrlen = int(len);
  }
  // The new socket takes its listener's mode and event selection.
  std::lock_guard<std::mutex> lk(r.m);
  Sock k;
  k.serial = r.nextSerial++;
  k.nonBlocking = parent.nonBlocking;
  k.state = State::Connected;
  k.event = parent.event;
  k.selected = parent.selected;
  // The new socket inherits the listener's event and selection, but only the events that apply to
  // a connected socket are armed.
  k.armed = parent.selected & (FD_READ | FD_WRITE | FD_CLOSE);
  r.socks[c] = k;
  if (k.armed) Kick(r);
  return SOCKET(c);
}

int connect(SOCKET s, const struct sockaddr* name, int namelen) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!name || namelen < int(sizeof(sockaddr))) return Fail(WSAEFAULT);
  // Checked before the socket state, so such a target fails even on a socket that is already
  // connected.
  if (UnusableTarget(name, namelen)) return Fail(WSAEADDRNOTAVAIL);
  bool nb = false, stream = true;
  State st = State::Fresh;
  WithSock(fd, [&](Sock& k) {
    nb = k.nonBlocking;
    st = k.state;
    stream = k.stream;
  });
  if (stream && st == State::Connected) return Fail(WSAEISCONN);
  if (stream && st == State::Listening) return Fail(WSAEINVAL);
  // The host connect runs without the lock. A blocking connect cut short by a signal is waited
  // for, so the caller still sees its real outcome.
  int err = ::connect(fd, name, socklen_t(namelen)) == 0 ? 0 : errno;
  if (err == EINTR && !nb) err = FinishBlockingConnect(fd);

  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.m);
  auto it = r.socks.find(fd);
  // The socket was closed by another thread during the connect.
  if (it == r.socks.end()) return Fail(WSAENOTSOCK);
  Sock& k = it->second;
  if (err == 0) {
    k.state = State::Connected;
    // Winsock answers a repeated connect after the background one succeeded with WSAEISCONN.
    if (stream && st == State::Connecting) return Fail(WSAEISCONN);
    return 0;
  }
  // Non-blocking: the connect goes on in the background. pendingError keeps an error the host gave
  // at once (for example ECONNREFUSED) for SettleConnect, and any selection wakes the watcher so
  // it starts polling for POLLOUT.
  if (nb && (err == EINPROGRESS || LaterOutcome(err))) {
    k.state = State::Connecting;
    k.pendingError = err == EINPROGRESS ? 0 : err;
    if (k.selected & FD_CONNECT) k.armed |= FD_CONNECT;
    if (k.selected) Kick(r);
    return Fail(WSAEWOULDBLOCK);
  }
  if (err == EISCONN) {
    k.state = State::Connected;
    return Fail(WSAEISCONN);
  }
  if (!nb && err == EINPROGRESS) return Fail(WSAETIMEDOUT);  // SO_SNDTIMEO ran out
  // A repeated non-blocking connect on a Connecting socket gets EALREADY from the host and stays
  // Connecting, answering WSAEALREADY; any other error ends the attempt as ConnectFailed.
  if (st == State::Connecting && err != EALREADY) k.state = State::ConnectFailed;
  return Fail(plat::ErrnoToWsa(err));
}

int send(SOCKET s, const char* buf, int len, int flags) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  Sock snap;
  int owed = 0;
  // The snapshot and the owed error are taken in one locked step, so an error stored by the
  // watcher is reported by exactly one call.
  WithSock(fd, [&](Sock& k) {
    snap = k;
    if (k.state == State::Connected && !k.shutSend) std::swap(owed, k.pendingError);
  });
  if (snap.shutSend) return Fail(WSAESHUTDOWN);
  // An owed error is reported before anything is sent; for example, a stored ECONNRESET becomes
  // WSAECONNRESET.
  if (owed) return Fail(plat::ErrnoToWsa(owed));
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE.
    n = ::send(fd, static_cast<const void*>(buf), size_t(len), flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR && !snap.nonBlocking);
  const int err = errno;
  if (n >= 0) {
    // A send that succeeds proves that a background connect has finished, even when neither the
    // watcher nor select has settled it.
    if (snap.state == State::Connecting) WithSock(fd, [](Sock& k) { k.state = State::Connected; });
    return int(n);
  }
  if (err == EAGAIN || err == EWOULDBLOCK) {
    // Only a would-block re-arms FD_WRITE, so the next moment the socket becomes writable is
    // recorded.
    if (snap.selected & FD_WRITE) {
      Registry& r = Reg();
      std::lock_guard<std::mutex> lk(r.m);
      auto it = r.socks.find(fd);
      if (it != r.socks.end()) {
        it->second.armed |= FD_WRITE;
        Kick(r);
      }
    }
    return Fail(WouldBlockError(snap.nonBlocking));
  }
  if (err == EPIPE) {
    // The host says EPIPE both for a dropped connection and for one never made.
    const bool hadPeer = snap.state == State::Connected || snap.state == State::Connecting;
    return Fail(hadPeer ? WSAECONNRESET : WSAENOTCONN);
  }
  return Fail(plat::ErrnoToWsa(err));
}

int recv(SOCKET s, char* buf, int len, int flags) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  if (len < 0 || (!buf && len > 0)) return Fail(WSAEFAULT);
  Sock snap;
  int owed = 0;
  WithSock(fd, [&](Sock& k) {
    snap = k;
    if (k.state == State::Connected && !k.shutRecv) std::swap(owed, k.pendingError);
  });
  if (snap.shutRecv) return Fail(WSAESHUTDOWN);
  ssize_t n = -1;
  int err = owed;
  // An owed error takes the place of the read, and n stays -1; the host is not read at all.
  if (!owed) {
    do {
      n = ::recv(fd, static_cast<void*>(buf), size_t(len), flags);
    } while (n < 0 && errno == EINTR && !snap.nonBlocking);
    err = errno;
  }
  // Any recv lets FD_READ be recorded again.
  if ((snap.selected & FD_READ) || (n >= 0 && snap.state == State::Connecting)) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lk(r.m);
    auto it = r.socks.find(fd);
    if (it != r.socks.end()) {
      Sock& k = it->second;
      if (n >= 0 && k.state == State::Connecting) k.state = State::Connected;
      // Kick only when the bit was actually disarmed; otherwise the watcher is already watching
      // for it.
      if ((k.selected & FD_READ) && !(k.armed & FD_READ)) {
        k.armed |= FD_READ;
        Kick(r);
      }
    }
  }
  if (n >= 0) return int(n);
  if (err == EAGAIN || err == EWOULDBLOCK) return Fail(WouldBlockError(snap.nonBlocking));
  return Fail(plat::ErrnoToWsa(err));
}

int shutdown(SOCKET s, int how) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  // SD_RECEIVE, SD_SEND and SD_BOTH are 0, 1 and 2, the same values as the host's SHUT_RD, SHUT_WR
  // and SHUT_RDWR, so how is passed through unchanged.
  if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
  if (::shutdown(fd, how) != 0) return Fail(plat::ErrnoToWsa(errno));
  // Flags are set only after the host accepted the shutdown; SD_BOTH sets both.
  WithSock(fd, [&](Sock& k) {
    if (how != SD_SEND) k.shutRecv = true;
    if (how != SD_RECEIVE) k.shutSend = true;
  });
  return 0;
}

namespace {

// getsockname / getpeername: Winsock fails rather than cut an address to a short buffer.
int NameOf(SOCKET s, struct sockaddr* name, int* namelen, bool peer) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!name || !namelen || *namelen < 0) return Fail(WSAEFAULT);
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return Fail(plat::ErrnoToWsa(errno));
  // The host gives an unbound socket port 0 where Winsock fails with WSAEINVAL; getpeername skips
  // this check.
  if (!peer && PortOf(ss) == 0) return Fail(WSAEINVAL);  // not bound yet
  // For example, a 16-byte buffer for a 28-byte IPv6 address gives WSAEFAULT, and *namelen is left
  // unchanged.
  if (len > socklen_t(*namelen)) return Fail(WSAEFAULT);
  std::memcpy(name, &ss, len);
  *namelen = int(len);
  return 0;
}

}  // namespace

int getsockname(SOCKET s, struct sockaddr* name, int* namelen) { return NameOf(s, name, namelen, false); }
int getpeername(SOCKET s, struct sockaddr* name, int* namelen) { return NameOf(s, name, namelen, true); }

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!argp) return Fail(WSAEFAULT);
  if (cmd == long(FIONBIO)) {
    const bool on = *argp != 0;
    bool selected = false;
    WithSock(fd, [&](Sock& k) { selected = k.selected != 0; });
    // Events selected with WSAEventSelect need a non-blocking socket, so switching back to
    // blocking is refused while a selection is in place.
    if (!on && selected) return Fail(WSAEINVAL);
    // The host flag is changed first; the record follows only after that succeeds.
    if (!SetHostNonBlocking(fd, on)) return Fail(plat::ErrnoToWsa(errno));
    WithSock(fd, [&](Sock& k) { k.nonBlocking = on; });
    return 0;
  }
  if (cmd == long(FIONREAD)) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return Fail(plat::ErrnoToWsa(errno));
    *argp = u_long(n < 0 ? 0 : n);
    return 0;
  }
  // Any other command is refused.
  return Fail(WSAEINVAL);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!optval || optlen < 0) return Fail(WSAEFAULT);
  int rc;
  if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
    DWORD ms;
    // Winsock passes these timeouts as DWORD milliseconds. For example, 2500 becomes 2 s and
    // 500000 µs; 0 means no timeout on both sides.
    if (optlen < int(sizeof ms)) return Fail(WSAEFAULT);
    std::memcpy(&ms, optval, sizeof ms);
    timeval tv{};
    tv.tv_sec = time_t(ms / 1000);
    tv.tv_usec = suseconds_t((ms % 1000) * 1000);
    rc = ::setsockopt(fd, level, optname, &tv, sizeof tv);
  } else if (level == SOL_SOCKET && optname == SO_LINGER) {
    if (optlen < int(sizeof(linger))) return Fail(WSAEFAULT);
    rc = ::setsockopt(fd, level, optname, static_cast<const void*>(optval), sizeof(linger));
  } else if (IsBoolOption(level, optname)) {
    int v;
    if (optlen < int(sizeof v)) return Fail(WSAEFAULT);
    std::memcpy(&v, optval, sizeof v);
    // Winsock accepts any non-zero BOOL; the host is given exactly 1.
    v = v != 0;
    rc = ::setsockopt(fd, level, optname, &v, sizeof v);
  } else {
    // Any other option is passed through with the caller's bytes and length.
    rc = ::setsockopt(fd, level, optname, static_cast<const void*>(optval), socklen_t(optlen));
  }
  if (rc != 0) return Fail(plat::ErrnoToWsa(errno));
  return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!optval || !optlen || *optlen < 0) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && optname == SO_ERROR) {
    int v;
    if (*optlen < int(sizeof v)) return Fail(WSAEFAULT);
    int owed = 0;
    // An owed error comes first and the host's SO_ERROR only when none is owed; both are cleared
    // by being read. For example, a pending ECONNREFUSED is reported as WSAECONNREFUSED.
    WithSock(fd, [&](Sock& k) { std::swap(owed, k.pendingError); });
    v = int(plat::ErrnoToWsa(owed ? owed : TakeSoError(fd)));
    std::memcpy(optval, &v, sizeof v);
    *optlen = sizeof v;
    return 0;
  }
  if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
    if (*optlen < int(sizeof(DWORD))) return Fail(WSAEFAULT);
    timeval tv{};
    socklen_t l = sizeof tv;
    if (::getsockopt(fd, level, optname, &tv, &l) != 0) return Fail(plat::ErrnoToWsa(errno));
    // Converted back to milliseconds: 2 s and 500000 µs give 2500.
    const DWORD ms = DWORD(tv.tv_sec) * 1000u + DWORD(tv.tv_usec / 1000);
    std::memcpy(optval, &ms, sizeof ms);
    *optlen = sizeof ms;
    return 0;
  }
  if (IsBoolOption(level, optname)) {
    int v = 0;
    if (*optlen < int(sizeof v)) return Fail(WSAEFAULT);
    socklen_t l = sizeof v;
    if (::getsockopt(fd, level, optname, &v, &l) != 0) return Fail(plat::ErrnoToWsa(errno));
    v = v != 0;
    std::memcpy(optval, &v, sizeof v);
    *optlen = sizeof v;
    return 0;
  }
  // Winsock needs room for a whole linger structure; a shorter buffer is refused before the host
  // is asked.
  if (level == SOL_SOCKET && optname == SO_LINGER && *optlen < int(sizeof(linger))) return Fail(WSAEFAULT);
  socklen_t l = socklen_t(*optlen);
  if (::getsockopt(fd, level, optname, static_cast<void*>(optval), &l) != 0) return Fail(plat::ErrnoToWsa(errno));
  *optlen = int(l);
  return 0;
}

// --- select ----------------------------------------------------------------------------------

int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const struct timeval* timeout) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  const u_int total =
      (readfds ? readfds->fd_count : 0) + (writefds ? writefds->fd_count : 0) + (exceptfds ? exceptfds->fd_count : 0);
  if (total == 0) return Fail(WSAEINVAL);
  if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return Fail(WSAEINVAL);

  struct Entry {
    SOCKET s;
    int fd;
    uint64_t serial;
    bool want[3];
    bool ready[3];
    bool off;  // nothing it could report will change: leave it out of the wait
  };
  std::vector<Entry> entries;
  fd_set* sets[3] = {readfds, writefds, exceptfds};
  for (int w = 0; w < 3; ++w) {
    if (!sets[w]) continue;
    for (u_int i = 0; i < sets[w]->fd_count; ++i) {
      const SOCKET s = sets[w]->fd_array[i];
      if (s > SOCKET(INT_MAX)) return Fail(WSAENOTSOCK);
      // A socket named in several sets gets one entry, with want[w] set for each set that names
      // it.
      auto it = std::find_if(entries.begin(), entries.end(), [s](const Entry& e) { return e.s == s; });
      if (it == entries.end()) {
        entries.push_back(Entry{s, int(s), 0, {false, false, false}, {false, false, false}, false});
        it = entries.end() - 1;
      }
      it->want[w] = true;
    }
  }
  Registry& r = Reg();
  {
    std::lock_guard<std::mutex> lk(r.m);
    for (auto& e : entries) {
      auto it = r.socks.find(e.fd);
      if (it == r.socks.end()) return Fail(WSAENOTSOCK);
      // The serial is kept so that a socket closed during the wait, and its descriptor reused, is
      // treated as gone rather than reported.
      e.serial = it->second.serial;
    }
  }

  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline =
      timeout ? Steady::now() + std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec)
              : Steady::time_point::max();
  std::vector<pollfd> pfds(entries.size());
  for (;;) {
    bool immediate = false;
    {
      std::lock_guard<std::mutex> lk(r.m);
      for (size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        // A negative fd makes poll skip the slot, so entries that are off, gone or waiting on
        // nothing take no part in the wait.
        pfds[i] = pollfd{-1, 0, 0};
        auto it = r.socks.find(e.fd);
        if (e.off || it == r.socks.end() || it->second.serial != e.serial) {
          e.off = true;
          continue;
        }
        short ev = 0;
        switch (it->second.state) {
          case State::ConnectFailed:
            // Winsock reports a failed connect in the exception set only.
            if (e.want[2]) e.ready[2] = immediate = true;
            break;
          case State::Fresh:
            break;  // neither readable nor writable before a connect or listen
          case State::Listening:
            if (e.want[0]) ev = POLLIN;
            break;
          case State::Connecting:
            ev = POLLOUT | (e.want[2] ? POLLPRI : 0);
            break;
          case State::Connected:
            ev = short((e.want[0] ? POLLIN | POLLRDHUP : 0) | (e.want[1] ? POLLOUT : 0) | (e.want[2] ? POLLPRI : 0));
            break;
        }
        if (ev) pfds[i] = pollfd{e.fd, ev, 0};
      }
    }
    int waitMs = 0;
    if (!immediate) {
      if (!timeout) {
        waitMs = -1;
      } else {
        // Rounded up to whole milliseconds, so 1500 µs left waits 2 ms rather than waking early
        // and going round again.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Steady::now()).count();
        waitMs = left <= 0 ? 0 : int(std::min<long long>((left + 999) / 1000, INT_MAX));
      }
    }
    int n = ::poll(pfds.data(), nfds_t(pfds.size()), waitMs);
    // A signal only restarts the loop; the deadline still holds.
    if (n < 0 && errno != EINTR) return Fail(plat::ErrnoToWsa(errno));
    std::vector<HANDLE> toSignal;
    if (n > 0) {
      std::lock_guard<std::mutex> lk(r.m);
      for (size_t i = 0; i < entries.size(); ++i) {
        const short rev = pfds[i].revents;
        if (!rev) continue;
        Entry& e = entries[i];
        auto it = r.socks.find(e.fd);
        if (it == r.socks.end() || it->second.serial != e.serial) {
          e.off = true;
          continue;
        }
        Sock& k = it->second;
        const State before = k.state;
        // A finished background connect is settled here as the watcher would settle it, including
        // recording FD_CONNECT and signalling the event.
        if (k.state == State::Connecting && (rev & (POLLOUT | POLLERR | POLLHUP))) {
          if (SettleConnect(e.fd, k) && k.event) toSignal.push_back(k.event);
          if (k.state == State::ConnectFailed) {
            e.ready[2] = e.want[2];
          } else {
            e.ready[1] = e.want[1] && (rev & POLLOUT);
          }
        } else if (k.state == State::Connected) {
          // Hang-up and error count as readable, so the recv that follows reports the end of
          // stream or the error.
          e.ready[0] = e.want[0] && (rev & (POLLIN | POLLRDHUP | POLLHUP | POLLERR));
          e.ready[1] = e.want[1] && (rev & (POLLOUT | POLLERR | POLLHUP));
          e.ready[2] = e.want[2] && (rev & POLLPRI);
        } else if (k.state == State::Listening) {
          e.ready[0] = e.want[0] && (rev & (POLLIN | POLLERR | POLLHUP));
        }
        // A report that readied nothing and changed no state, such as POLLNVAL, takes the socket
        // out of later rounds instead of waking poll again at once.
        if (!e.ready[0] && !e.ready[1] && !e.ready[2] && k.state == before) e.off = true;
      }
    }
    for (HANDLE h : toSignal) SetEvent(h);

    int count = 0;
    for (const auto& e : entries) count += int(e.ready[0]) + int(e.ready[1]) + int(e.ready[2]);
    const bool expired = timeout && Steady::now() >= deadline;
    // Each set is rewritten in place, keeping only its ready sockets in their old order. A socket
    // ready in two sets counts twice, and on timeout every set is emptied and 0 returned.
    if (count > 0 || expired) {
      for (int w = 0; w < 3; ++w) {
        if (!sets[w]) continue;
        u_int kept = 0;
        for (u_int i = 0; i < sets[w]->fd_count; ++i) {
          const SOCKET s = sets[w]->fd_array[i];
          auto it = std::find_if(entries.begin(), entries.end(), [s](const Entry& e) { return e.s == s; });
          if (it != entries.end() && it->ready[w]) sets[w]->fd_array[kept++] = s;
        }
        sets[w]->fd_count = kept;
      }
      return count;
    }
  }
}

// --- Network events --------------------------------------------------------------------------

WSAEVENT WSACreateEvent() {
  if (!Started()) {
    SetLastError(WSANOTINITIALISED);
    return WSA_INVALID_EVENT;
  }
  // Manual reset and initially not signalled: only WSAResetEvent or WSAEnumNetworkEvents clears
  // it, never a wait.
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!h) SetLastError(WSA_NOT_ENOUGH_MEMORY);
  return h;
}

namespace {
// Any failure of the handle call is reported as WSA_INVALID_HANDLE.
BOOL EventCall(WSAEVENT h, BOOL (*fn)(HANDLE)) {
  if (!Started()) {
    SetLastError(WSANOTINITIALISED);
    return FALSE;
  }
  if (!fn(h)) {
    SetLastError(WSA_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
}  // namespace

// A closed event may still be named by a socket's selection; signalling it then does nothing.
BOOL WSACloseEvent(WSAEVENT hEvent) { return EventCall(hEvent, &CloseHandle); }
BOOL WSASetEvent(WSAEVENT hEvent) { return EventCall(hEvent, &SetEvent); }
BOOL WSAResetEvent(WSAEVENT hEvent) { return EventCall(hEvent, &ResetEvent); }

int WSAEventSelect(SOCKET s, WSAEVENT hEventObject, long lNetworkEvents) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  // A zero mask cancels the selection, so its handle is not checked and no event is kept.
  if (lNetworkEvents != 0 && !plat::HandleGet(hEventObject)) return Fail(WSAEINVAL);
  // WSAEventSelect always makes the socket non-blocking, on the host and in the record.
  if (!SetHostNonBlocking(fd, true)) return Fail(plat::ErrnoToWsa(errno));
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.m);
  auto it = r.socks.find(fd);
  if (it == r.socks.end()) return Fail(WSAENOTSOCK);
  Sock& k = it->second;
  k.nonBlocking = true;
  k.selected = lNetworkEvents;
  k.event = lNetworkEvents ? hEventObject : nullptr;
  // A new selection starts with no records and no error codes.
  k.recorded = 0;
  std::fill(std::begin(k.errors), std::end(k.errors), 0);
  // Conditions that already hold are recorded at once; FD_CONNECT only for a connect under way.
  k.armed = lNetworkEvents & (FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE);
  if (k.state == State::Connecting) k.armed |= lNetworkEvents & FD_CONNECT;
  // With nothing armed the watcher is only nudged, so that it drops the socket from its poll set.
  if (k.armed)
    Kick(r);
  else
    Nudge(r);
  return 0;
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject, LPWSANETWORKEVENTS lpNetworkEvents) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!lpNetworkEvents) return Fail(WSAEFAULT);
  // Reset before taking the record: an event recorded in between then leaves the object signalled.
  if (hEventObject && !ResetEvent(hEventObject)) return Fail(WSAEINVAL);
  // Takes all records and codes at once and clears them. Nothing is re-armed here: FD_READ,
  // FD_WRITE and FD_ACCEPT come back through recv, send and accept, and FD_CLOSE only through a
  // new WSAEventSelect.
  bool found = WithSock(fd, [&](Sock& k) {
    lpNetworkEvents->lNetworkEvents = k.recorded;
    std::copy(std::begin(k.errors), std::end(k.errors), lpNetworkEvents->iErrorCode);
    k.recorded = 0;
    std::fill(std::begin(k.errors), std::end(k.errors), 0);
  });
  // The socket was closed after Enter; the event may already have been reset.
  if (!found) return Fail(WSAENOTSOCK);
  return 0;
}

// The alertable flag is ignored; the wait itself is done by WaitForMultipleObjects.
DWORD WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT* lphEvents, BOOL fWaitAll, DWORD dwTimeout, BOOL) {
  if (!Started()) {
    SetLastError(WSANOTINITIALISED);
    return WSA_WAIT_FAILED;
  }
  if (cEvents == 0 || cEvents > WSA_MAXIMUM_WAIT_EVENTS || !lphEvents) {
    SetLastError(WSA_INVALID_PARAMETER);
    return WSA_WAIT_FAILED;
  }
  return WaitForMultipleObjects(cEvents, lphEvents, fWaitAll, dwTimeout);
}

int WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer, LPVOID, DWORD,
             LPDWORD lpcbBytesReturned, LPWSAOVERLAPPED lpOverlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  int fd = Enter(s);
  if (fd < 0) return SOCKET_ERROR;
  // Only SIO_KEEPALIVE_VALS is supported, and only without overlapped completion.
  if (lpOverlapped || lpCompletionRoutine || dwIoControlCode != SIO_KEEPALIVE_VALS) return Fail(WSAEINVAL);
  tcp_keepalive ka;
  if (!lpvInBuffer || cbInBuffer < sizeof ka) return Fail(WSAEFAULT);
  std::memcpy(&ka, lpvInBuffer, sizeof ka);
  const int on = ka.onoff ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return Fail(plat::ErrnoToWsa(errno));
  if (on) {
    // The host counts whole seconds (at most 32767).
    auto secs = [](ULONG ms) { return int(std::min<ULONG>(std::max<ULONG>((ms + 999) / 1000, 1), 32767)); };
    // The probe count is fixed at 10.
    const int idle = secs(ka.keepalivetime), interval = secs(ka.keepaliveinterval), probes = 10;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
      return Fail(plat::ErrnoToWsa(errno));
  }
  // This control returns no output, so the byte count is 0.
  if (lpcbBytesReturned) *lpcbBytesReturned = 0;
  return 0;
}
