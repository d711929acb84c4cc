// Spawns the binaries this build produces with their standard streams on
// pipes, waits for them to end, and always ends what it spawned: a
// child_process kills its process in its destructor unless the process has
// already been reaped.
#ifndef QUARN_TESTS_SUPPORT_PROCESSES_H
#define QUARN_TESTS_SUPPORT_PROCESSES_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/descriptors.h"
#include "tests/support/streams.h"

namespace quarn {

namespace quarn_test {

// The server binary this build produced.
std::string server_binary();

// The argument vector that runs binary with arguments: pointers into storage,
// which it fills with the texts and which must outlive the vector, ending in
// a null pointer.
std::vector<char*> program_argv(const std::string& binary,
                                const std::vector<std::string>& arguments,
                                std::vector<std::string>& storage);

// How a process ended: its exit status, or the signal that killed it.
struct exit_result {
  bool exited;
  int code;  // exit status when exited, else the signal number
};

// Reaps child pid once it has ended and says how; nullopt when it is still
// running after timeout (or is not a child).
std::optional<exit_result> wait_for_exit(pid_t pid, milliseconds timeout = wait_limit);

// wait_for_exit for a process object that reaps its child at most once:
// nullopt at once when pid was never started or reaped is already set, which
// it sets once the child is reaped.
std::optional<exit_result> reap_once(pid_t pid, bool& reaped, milliseconds timeout);

// One spawned program, the server binary unless binary names another, with
// its standard input, output and error on pipes held by the test.
class child_process {
 public:
  explicit child_process(const std::vector<std::string>& arguments,
                         const std::string& binary = server_binary());
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }
  stream_reader& out() { return *out_; }
  stream_reader& err() { return *err_; }

  void interrupt();
  // Writes to the process's standard input; false when it is gone.
  bool write_input(std::string_view text);
  void close_input();
  // Close the reading end of standard output or standard error, as a console
  // reader that goes away does; out() or err() must not be used afterwards.
  void close_out_reader();
  void close_err_reader();

  // How the process ended, or nullopt when it is still running after timeout.
  std::optional<exit_result> wait_exit(milliseconds timeout = wait_limit);
  bool running();
  // The port of an IPv4 TCP socket that this process listens on, polled until
  // it appears; nullopt when the process ends or the time-out passes first.
  std::optional<uint16_t> listening_port(milliseconds timeout = wait_limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  std::unique_ptr<stream_reader> out_;
  std::unique_ptr<stream_reader> err_;
};

// What a program run to its end printed and how it ended.
struct program_run {
  int status = -1;  // exit status, -1 when the program did not end normally
  std::string out;
  std::string err;
};

// Runs binary with arguments and input on its standard input to its end;
// wait bounds the wait for each of its streams and for its exit.
program_run run_to_end(const std::string& binary, const std::vector<std::string>& arguments,
                       const std::string& input = "", milliseconds wait = wait_limit);

}  // namespace quarn_test

}  // namespace quarn

#endif
