// System calls refused to this process and all it starts, as an older kernel or a container's
// filter refuses them: a seccomp filter answers each with an errno of its own.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>

#include <initializer_list>
#include <vector>

namespace testsupport {

struct Refusal {
  long call;  // SYS_...
  int error;  // the errno it answers
  // Refused only when argument `arg` has one of `bits` (its low 32 bits); -1: every call.
  int arg = -1;
  unsigned bits = 0;
};

// Installs the filter; false where this machine has none (or no architecture known here).
inline bool RefuseCalls(std::initializer_list<Refusal> refusals) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const Refusal& r : refusals) {
    const sock_filter refuse = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned(r.error) & SECCOMP_RET_DATA));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    // Past this refusal's own statements when the call is another.
    const unsigned char past = r.arg < 0 ? 1 : 3;
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(r.call), 0, past));
    if (r.arg >= 0) {
      code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, unsigned(offsetof(struct seccomp_data, args) + 8 * r.arg)));
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, r.bits, 0, 1));
    }
    code.push_back(refuse);
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  struct sock_fprog prog = {static_cast<unsigned short>(code.size()), code.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace testsupport
