#include "UnixSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace xfswire {

namespace {

// A path too long for a socket address is reached through a descriptor of its folder.
bool Address(const std::string& path, sockaddr_un& addr, socklen_t& len, int& dirFd) {
  dirFd = -1;
  std::string use = path;
  if (use.size() >= sizeof addr.sun_path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    dirFd = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    use = "/proc/self/fd/" + std::to_string(dirFd) + path.substr(slash);
    if (use.size() >= sizeof addr.sun_path) {
      close(dirFd);
      dirFd = -1;
      errno = ENAMETOOLONG;
      return false;
    }
  }
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, use.data(), use.size());
  len = socklen_t(offsetof(sockaddr_un, sun_path) + use.size() + 1);
  return true;
}

}  // namespace

int UnixConnect(const std::string& path) {
  sockaddr_un addr;
  socklen_t len;
  int dirFd;
  if (!Address(path, addr, len, dirFd)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    err = errno;
    close(fd);
    fd = -1;
  }
  if (dirFd >= 0) close(dirFd);
  errno = err;
  return fd;
}

int UnixListen(const std::string& path) {
  sockaddr_un addr;
  socklen_t len;
  int dirFd;
  if (!Address(path, addr, len, dirFd)) return -1;
  unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0)) {
    err = errno;
    close(fd);
    fd = -1;
  }
  if (dirFd >= 0) close(dirFd);
  errno = err;
  return fd;
}

int UnixAccept(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

ssize_t SendSome(int fd, const void* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT); }

ssize_t RecvSome(int fd, void* p, size_t n) { return ::recv(fd, p, n, MSG_DONTWAIT); }

}  // namespace xfswire
