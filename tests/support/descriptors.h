// Bounded waits on descriptors and whole writes to them, captures of what a
// test's own descriptors receive, and what the system tells of another
// process's descriptors and threads.
#ifndef QUARN_TESTS_SUPPORT_DESCRIPTORS_H
#define QUARN_TESTS_SUPPORT_DESCRIPTORS_H

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {

namespace quarn_test {

using std::chrono::milliseconds;
using deadline_clock = std::chrono::steady_clock;

// Long enough for a loaded machine or a sanitizer build; only a failing test
// waits this long.
constexpr milliseconds wait_limit{20000};

// Milliseconds left until deadline, 0 once it has passed.
int remaining_ms(deadline_clock::time_point deadline);
// Waits until fd is readable (or has hung up); false when the deadline passes.
bool wait_readable(int fd, deadline_clock::time_point deadline);
// Writes all of text to a pipe or a socket. Broken pipes are ignored, so a
// peer that has gone makes the write fail instead of ending the test.
bool write_all(int fd, std::string_view text);
// Makes a write to a pipe or socket whose reader has gone fail with EPIPE
// instead of ending the test program.
void ignore_broken_pipes();

// Sends what is written to each of fds (standard output and standard error,
// say) to one anonymous file, from construction until finish: what goes
// through write(2) and what goes through stdio, whose buffers are flushed on
// both sides so that no text printed before the capture lands in it and none
// printed during it is left behind. Descriptors captured together share one
// file offset, so their texts stay in the order written; the file never fills,
// so a writer never waits for a reader. finish puts every descriptor back as
// it was and returns the text; destruction without finish puts them back and
// drops it. Text that a thread goes on writing after finish goes to the
// restored descriptors.
class descriptor_capture {
 public:
  explicit descriptor_capture(std::initializer_list<int> fds);
  ~descriptor_capture();
  descriptor_capture(const descriptor_capture&) = delete;
  descriptor_capture& operator=(const descriptor_capture&) = delete;

  // Everything written since construction; nullopt when the capture could
  // not be set up, read back or undone, and once finish has been called.
  std::optional<std::string> finish();

 private:
  // Puts the descriptors back; false when one of them could not be.
  bool restore();

  int file_ = -1;
  bool failed_ = false;
  // Each captured descriptor with the copy of what it was before.
  std::vector<std::pair<int, int>> saved_;
};

// The inodes of the sockets that process pid holds open.
std::set<unsigned long> socket_inodes(pid_t pid);
// The number of descriptors that process pid holds open, or -1 when its
// descriptor table cannot be read.
int open_descriptor_count(pid_t pid);

// The number of threads of process pid that are inside the system call with
// this number (SYS_sendto, for instance) at this moment, or -1 when they
// cannot be read.
int threads_in_system_call(pid_t pid, long number);

}  // namespace quarn_test

}  // namespace quarn

#endif
