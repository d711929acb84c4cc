// Starts and reaps the real server with closed standard descriptors, on a
// pseudo-terminal or as a background job, for the process tests.
#include "tests/integration/process_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace quarn {

namespace quarn_test {

namespace {

constexpr milliseconds connect_retry_interval{20};

// pid must be a positive child pid, since kill gives 0 and -1 a wider meaning. SIGKILL cannot be
// caught or ignored, which is why the wait has no timeout.
void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Runs in the forked session leader: only async-signal-safe calls until exec
// or _exit.
[[noreturn]] void lead_session(const char* terminal_path, char* const* argv, int report) {
  // Only a session leader without a controlling terminal can acquire one, so this has to precede
  // TIOCSCTTY.
  setsid();
  const int terminal = open(terminal_path, O_RDWR);
  if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) {
    _exit(EXIT_FAILURE);
  }
  const pid_t server = fork();
  if (server == 0) {
    setpgid(0, 0);
    // Ignored signals stay ignored across exec, so both are reset here.
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    dup2(terminal, STDIN_FILENO);
    dup2(terminal, STDOUT_FILENO);
    dup2(terminal, STDERR_FILENO);
    close(terminal);
    close(report);
    execv(argv[0], argv);
    _exit(EXIT_FAILURE);
  }
  // Parent and child both set the group, so it is in place whichever runs first, and before the
  // pid is reported.
  setpgid(server, server);
  (void)!write(report, &server, sizeof server);
  close(report);
  int status = 0;
  // WUNTRACED makes the wait return on a stop as well as on an exit; without it a server stopped
  // by the terminal would leave the leader waiting.
  if (server < 0 || waitpid(server, &status, WUNTRACED) != server) {
    _exit(EXIT_FAILURE);
  }
  if (WIFSTOPPED(status)) {
    kill(server, SIGKILL);
    waitpid(server, &status, 0);
    _exit(job_stopped_status);
  }
  // A server that exits with 3 makes the leader exit with 3; one killed by a signal becomes
  // EXIT_FAILURE.
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FAILURE);
}

}  // namespace

spawned_server::spawned_server(const std::vector<std::string>& arguments,
                               const std::array<int, 3>& standard, bool own_session) {
  std::vector<std::string> storage;
  std::vector<char*> argv = program_argv(server_binary(), arguments, storage);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (standard[fd] < 0) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, standard[fd], fd);
    }
  }
  // The test ignores SIGPIPE; the server must start with the default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The default-signal set takes effect only with its flag, and POSIX_SPAWN_SETSID is added just
  // for own_session.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | (own_session ? POSIX_SPAWN_SETSID : 0));
  if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
    // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling some
    // other process.
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

spawned_server::~spawned_server() {
  if (pid_ > 0 && !reaped_) {
    kill_and_reap(pid_);
  }
}

std::optional<exit_result> spawned_server::wait_exit(milliseconds timeout) {
  return reap_once(pid_, reaped_, timeout);
}

pseudo_terminal::~pseudo_terminal() {
  if (terminal >= 0) close(terminal);
  if (controller >= 0) close(controller);
}

std::unique_ptr<pseudo_terminal> open_pseudo_terminal() {
  auto pair = std::make_unique<pseudo_terminal>();
  pair->controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // From here on each early return destroys pair, whose destructor closes whichever ends were
  // already opened.
  if (pair->controller < 0 || grantpt(pair->controller) != 0 || unlockpt(pair->controller) != 0) {
    return nullptr;
  }
  char path[128];
  if (ptsname_r(pair->controller, path, sizeof path) != 0) {
    return nullptr;
  }
  pair->terminal_path = path;
  // O_NOCTTY keeps the terminal from becoming the calling process's own controlling terminal,
  // leaving it free for a session leader to claim.
  pair->terminal = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (pair->terminal < 0 || tcgetattr(pair->terminal, &settings) != 0) {
    return nullptr;
  }
  cfmakeraw(&settings);
  if (tcsetattr(pair->terminal, TCSANOW, &settings) != 0) {
    return nullptr;
  }
  return pair;
}

background_job::background_job(const std::vector<std::string>& arguments,
                               const std::string& terminal_path) {
  std::vector<std::string> storage;
  std::vector<char*> argv = program_argv(server_binary(), arguments, storage);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    return;
  }
  leader_ = fork();
  if (leader_ == 0) {
    close(report[0]);
    lead_session(terminal_path.c_str(), argv.data(), report[1]);
  }
  // With the parent's copy of the write end closed, a leader that dies before reporting gives the
  // read below end of file instead of blocking it, and server_pid_ stays -1.
  close(report[1]);
  pid_t server = -1;
  if (leader_ > 0 && read(report[0], &server, sizeof server) == sizeof server) {
    server_pid_ = server;
  }
  close(report[0]);
}

background_job::~background_job() {
  if (leader_ > 0 && !reaped_) {
    // The server is the leader's child in a separate process group, so killing the leader alone
    // would leave it running.
    if (server_pid_ > 0) kill(server_pid_, SIGKILL);
    kill_and_reap(leader_);
  }
}

std::optional<exit_result> background_job::wait_exit(milliseconds timeout) {
  return reap_once(leader_, reaped_, timeout);
}

std::unique_ptr<client> connect_when_listening(uint16_t port, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::unique_ptr<client> connection = client::connect(port, timeout);
    // The deadline is checked only after an attempt, so even a zero timeout tries once.
    if (connection || std::chrono::steady_clock::now() >= deadline) {
      return connection;
    }
    std::this_thread::sleep_for(connect_retry_interval);
  }
}

bool wait_for_listener(uint16_t port, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const tcp_socket& entry : tcp_sockets()) {
      // Looks at socket state instead of connecting, so the server gets no extra connection from
      // the wait. Only the port is compared, not the address.
      if (entry.local_port == port && entry.state == tcp_listen_state) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(connect_retry_interval);
  }
}

int descriptor_limit_leaving(pid_t pid, int room) {
  // Every descriptor up to the limit is tried in turn; one beyond the last
  // open one is certainly free.
  constexpr int highest_tried = 4096;
  int free_below = 0;
  for (int fd = 0; fd < highest_tried; ++fd) {
    // A limit of fd allows descriptors 0 to fd - 1, so the result is the first free one after room
    // others. With 0, 1, 2 and 4 open, room 0 gives 3, and room 1 gives 5, which leaves just 3
    // free.
    if (descriptor_target(pid, fd).empty() && ++free_below > room) return fd;
  }
  return -1;
}

std::string descriptor_target(pid_t pid, int fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[256];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  // readlink adds no terminating null, so the string is built from the returned length; targets
  // beyond 256 bytes are cut off.
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

}  // namespace quarn_test

}  // namespace quarn
