// syscall_filter_launcher NUMBERS PROGRAM ARGUMENT...: runs PROGRAM under a
// seccomp filter that lets through the x86-64 system calls whose numbers the
// file NUMBERS lists (one per line) and kills the process at any other, as a
// unit's SystemCallFilter= allow list with SystemCallArchitectures=native
// does. Exits 127 when the filter cannot be installed or PROGRAM not run.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace {

constexpr int launch_failed = 127;

std::vector<sock_filter> allow_list_filter(const std::vector<unsigned>& allowed) {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // An allowed number returns ALLOW at once, so no jump is longer than the
  // 8 bits of its offset however long the list.
  for (const unsigned number : allowed) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: syscall_filter_launcher NUMBERS PROGRAM ARGUMENT...\n", stderr);
    return launch_failed;
  }
  std::vector<unsigned> allowed;
  std::ifstream numbers(argv[1]);
  for (unsigned number = 0; numbers >> number;) allowed.push_back(number);
  // A filter holds at most BPF_MAXINSNS instructions.
  if (allowed.empty() || 2 * allowed.size() + 5 > BPF_MAXINSNS) {
    fprintf(stderr, "syscall_filter_launcher: %zu numbers in %s\n", allowed.size(), argv[1]);
    return launch_failed;
  }
  std::vector<sock_filter> filter = allow_list_filter(allowed);
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("syscall_filter_launcher: seccomp");
    return launch_failed;
  }
  execv(argv[2], argv + 2);
  perror("syscall_filter_launcher: execv");
  return launch_failed;
}
