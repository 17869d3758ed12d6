// Runs a program as a kernel before openat2, or a container's filter, would: every openat2 call
// of it and of all it starts fails with the errno named.
//   no_openat2 ENOSYS|EPERM program [arguments...]
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "refused_calls.h"

int main(int argc, char** argv) {
  const int error = argc < 3 ? 0 : !std::strcmp(argv[1], "ENOSYS") ? ENOSYS : !std::strcmp(argv[1], "EPERM") ? EPERM : 0;
  if (!error) {
    std::fprintf(stderr, "usage: no_openat2 ENOSYS|EPERM program [arguments...]\n");
    return 2;
  }
  if (!testsupport::RefuseCalls({{SYS_openat2, error}})) {
    std::perror("no_openat2: seccomp");
    return 2;
  }
  execvp(argv[2], argv + 2);
  std::perror("no_openat2: exec");
  return 127;
}
