// Every send and receive of the primitives passes MSG_NOSIGNAL: under a
// seccomp filter that refuses any transfer without it, each still works.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "tests/net/slot_pair.h"

namespace quarn {

namespace {

constexpr int refused_error = ENOTSUP;

// From here on, the kernel refuses with ENOTSUP every sendto and recvfrom that
// lacks MSG_NOSIGNAL, and every read, write, sendmsg and recvmsg on fd, so a
// transfer that bypasses the flag fails instead of passing unseen. The filter
// cannot be removed again: call it in a child process only.
bool refuse_calls_without_no_signal(int fd) {
  const auto refuse = SECCOMP_RET_ERRNO | refused_error;
  const auto on_fd = static_cast<uint32_t>(fd);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, refuse),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendto, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_recvfrom, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_read, 8, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 7, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendmsg, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_recvmsg, 5, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // sendto, recvfrom: the flags are the fourth argument (its low word).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MSG_NOSIGNAL, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, refuse),
      // read, write, sendmsg, recvmsg: refused on fd only.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, on_fd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, refuse),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs every transfer primitive once under the filter and ends the process
// with one bit set per primitive that failed; bit 7 when the filter does not
// refuse a send without the flag, bit 6 when it cannot be installed.
[[noreturn]] void run_every_primitive_under_the_filter(int slot) {
  if (!refuse_calls_without_no_signal(sockets[slot].conn_fd)) _exit(1 << 6);
  int failed = 0;
  const auto note = [&failed](int bit, bool ok) { failed |= ok ? 0 : 1 << bit; };
  uint8_t line[16];
  int64_t value = 0;
  // The reads that take only what they need come first, while nothing is
  // buffered, so that each of them makes a receive of its own.
  note(1, socket_read_int64(static_cast<int16_t>(slot), &value) == 0);
  note(2, exe_sread(slot, 4) == 0);
  note(0, socket_read_string(static_cast<int16_t>(slot), line, sizeof line) == 0);
  note(3, exe_swrite(slot, 4) == 0);
  note(4, socket_write_string(static_cast<int16_t>(slot), line) == 0);
  note(5, socket_write_int64(static_cast<int16_t>(slot), value) == 0);
  const bool refused = send(sockets[slot].conn_fd, line, 1, 0) < 0 && errno == refused_error;
  note(7, refused);
  _exit(failed);
}

}  // namespace

using no_signal_test = slot_pair_test;

TEST_F(no_signal_test, every_send_and_receive_passes_msg_nosignal) {
  ASSERT_TRUE(send_from_peer(std::string(8, '\x01') + "blok" + "line\n"));
  EXPECT_EXIT(run_every_primitive_under_the_filter(slot), testing::ExitedWithCode(0), "");
}

}  // namespace quarn
