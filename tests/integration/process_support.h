// Starts the real server in settings the usual harness does not make: with
// standard descriptors closed, on a pseudo-terminal, or as a background job of
// a terminal session.
#ifndef QUARN_TESTS_INTEGRATION_PROCESS_SUPPORT_H
#define QUARN_TESTS_INTEGRATION_PROCESS_SUPPORT_H

#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace quarn {

namespace quarn_test {

// A server process that is killed and reaped on destruction unless it has
// been reaped already.
class spawned_server {
 public:
  // standard[n] is the descriptor the server gets as its descriptor n, or -1
  // to start it with n closed. With own_session the server starts in a new
  // session, as a supervisor or setsid starts it: it then has no controlling
  // terminal, even when a standard descriptor is a terminal.
  spawned_server(const std::vector<std::string>& arguments, const std::array<int, 3>& standard,
                 bool own_session = false);
  ~spawned_server();
  spawned_server(const spawned_server&) = delete;
  spawned_server& operator=(const spawned_server&) = delete;

  pid_t pid() const { return pid_; }
  std::optional<exit_result> wait_exit(milliseconds timeout = wait_limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A pseudo-terminal in raw mode: what the server writes to terminal is read
// unchanged from controller. Both ends are closed on destruction.
struct pseudo_terminal {
  int controller = -1;
  int terminal = -1;
  std::string terminal_path;
  ~pseudo_terminal();
};
// Null when no pseudo-terminal can be opened.
std::unique_ptr<pseudo_terminal> open_pseudo_terminal();

// The exit status of a background job that the terminal stopped.
inline constexpr int job_stopped_status = 99;

// The server run as "quarn-data &" from a shell with job control: a session
// leader owns terminal_path as its controlling terminal and keeps the
// foreground, and the server runs in a process group of its own on that
// terminal. The leader ends with the server's exit status, or
// job_stopped_status after killing the server when the server was stopped.
class background_job {
 public:
  background_job(const std::vector<std::string>& arguments, const std::string& terminal_path);
  ~background_job();
  background_job(const background_job&) = delete;
  background_job& operator=(const background_job&) = delete;

  // The server's pid; -1 when it did not start.
  pid_t server_pid() const { return server_pid_; }
  // How the session leader ended.
  std::optional<exit_result> wait_exit(milliseconds timeout = wait_limit);

 private:
  pid_t leader_ = -1;
  pid_t server_pid_ = -1;
  bool reaped_ = false;
};

// Connects to port on 127.0.0.1, trying again until the server listens;
// null when it does not within timeout.
std::unique_ptr<client> connect_when_listening(uint16_t port, milliseconds timeout = wait_limit);

// Waits until some socket listens on port; false when none does within
// timeout.
bool wait_for_listener(uint16_t port, milliseconds timeout = wait_limit);

// The descriptor limit at which process pid has exactly room descriptors
// free below it; -1 when its descriptors cannot be read.
int descriptor_limit_leaving(pid_t pid, int room);

// The target of /proc/<pid>/fd/<fd>, or "" when it cannot be read.
std::string descriptor_target(pid_t pid, int fd);

}  // namespace quarn_test

}  // namespace quarn

#endif
