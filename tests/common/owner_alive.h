// For stand-in programs that must never outlive the test that started them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

// Whether the process named by the environment variable still runs (true when it names none). An
// ended test waiting to be reaped counts as gone: its runner may reap it only once every holder of
// its output, this program too, has let go.
inline bool OwnerAlive(const char* variable) {
  const char* owner = std::getenv(variable);
  if (!owner) return true;
  const pid_t pid = pid_t(std::atol(owner));
  if (kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

}  // namespace testsupport
