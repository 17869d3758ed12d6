// For stand-in programs that must never outlive the test that started them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace testsupport {

// The bytes of a file as far as they can be read; empty when it cannot be opened. A read that
// fails ends it without a throw: a process's file under /proc fails (ESRCH) once the process has
// ended between the open and the read, which stdio streams turn into an exception.
inline std::string ReadWhatCan(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

// Whether the process named by the environment variable still runs (true when it names none). An
// ended test waiting to be reaped counts as gone: its runner may reap it only once every holder of
// its output, this program too, has let go.
inline bool OwnerAlive(const char* variable) {
  const char* owner = std::getenv(variable);
  if (!owner) return true;
  const pid_t pid = pid_t(std::atol(owner));
  if (kill(pid, 0) != 0) return false;
  const std::string stat = ReadWhatCan("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

}  // namespace testsupport
