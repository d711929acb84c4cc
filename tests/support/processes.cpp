// Spawning the build's binaries on pipes, and reaping or killing what was
// spawned.
#include "tests/support/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/support/tcp_table.h"

namespace quarn {

namespace quarn_test {

namespace {

// The pause between two polls. The deadline is tested before the pause, so a wait can outlast its
// time-out by about this much.
constexpr milliseconds poll_interval{10};

}  // namespace

std::string server_binary() {
  return QUARN_DATA_BINARY;
}

// The pointers returned point into storage, which must outlive them and stay unchanged until the
// spawn. Whatever storage held before is replaced. Arguments {"-p", "80"} give three strings, the
// binary first, and four pointers, the last one null as exec requires.
std::vector<char*> program_argv(const std::string& binary,
                                const std::vector<std::string>& arguments,
                                std::vector<std::string>& storage) {
  storage = {binary};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& text : storage) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  return argv;
}

child_process::child_process(const std::vector<std::string>& arguments, const std::string& binary) {
  ignore_broken_pipes();
  int input[2], output[2], errors[2];
  // Close-on-exec keeps these descriptors out of every spawned program. The dup2 copies made below
  // lack the flag, so the child keeps just its three standard streams. Otherwise a child spawned
  // later could hold another's input open and hide its end.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
      pipe2(errors, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec. Resetting these two lets a broken pipe or
  // interrupt() act on the child as it would by default.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> texts;
  std::vector<char*> argv = program_argv(binary, arguments, texts);
  if (posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
    // A failed spawn leaves the pid unspecified; -1 makes the other methods skip their signals and
    // waits.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While this process held a write end of the output pipes, reading them would never reach the
  // end, even after the child exits.
  close(input[0]);
  close(output[1]);
  close(errors[1]);
  input_ = input[1];
  out_ = std::make_unique<stream_reader>(output[0]);
  err_ = std::make_unique<stream_reader>(errors[0]);
}

child_process::~child_process() {
  // Once reaped, the pid may belong to an unrelated process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close_input();
}

void child_process::interrupt() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGINT);
  }
}

bool child_process::write_input(std::string_view text) {
  return write_all(input_, text);
}

void child_process::close_out_reader() {
  out_.reset();
}

void child_process::close_err_reader() {
  err_.reset();
}

void child_process::close_input() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

// Polls at least once, even with a zero time-out. The code is the exit status, or the signal
// number when exited is false: a SIGKILL gives {false, 9}.
std::optional<exit_result> wait_for_exit(pid_t pid, milliseconds timeout) {
  const auto deadline = deadline_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) {
      if (WIFEXITED(status)) {
        return exit_result{true, WEXITSTATUS(status)};
      }
      return exit_result{false, WTERMSIG(status)};
    }
    if (result < 0 || deadline_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

std::optional<exit_result> reap_once(pid_t pid, bool& reaped, milliseconds timeout) {
  if (pid <= 0 || reaped) {
    return std::nullopt;
  }
  std::optional<exit_result> result = wait_for_exit(pid, timeout);
  // A time-out leaves this false, so the wait can be repeated; a result is handed out once.
  reaped = result.has_value();
  return result;
}

std::optional<exit_result> child_process::wait_exit(milliseconds timeout) {
  return reap_once(pid_, reaped_, timeout);
}

program_run run_to_end(const std::string& binary, const std::vector<std::string>& arguments,
                       const std::string& input, milliseconds wait) {
  child_process program(arguments, binary);
  program_run run;
  if (!input.empty()) program.write_input(input);
  // A program that reads its input to the end would otherwise keep waiting.
  program.close_input();
  run.out = program.out().read_to_end(wait).value_or("<no end of output>");
  run.err = program.err().read_to_end(wait).value_or("<no end of error output>");
  // Each of the three waits gets the full time-out. After a signal or a time-out, status keeps its
  // initial value.
  std::optional<exit_result> ended = program.wait_exit(wait);
  if (ended && ended->exited) run.status = ended->code;
  return run;
}

bool child_process::running() {
  if (pid_ <= 0 || reaped_) {
    return false;
  }
  int status = 0;
  pid_t result = waitpid(pid_, &status, WNOHANG);
  if (result == pid_) {
    // The exit status is dropped here, so a later wait_exit() returns nullopt.
    reaped_ = true;
    return false;
  }
  return result == 0;
}

// Finds the port by matching the inodes of the child's sockets with listening entries of the TCP
// table. Each round calls running(), which ends the wait early if the child exits, and reaps it.
std::optional<uint16_t> child_process::listening_port(milliseconds timeout) {
  const auto deadline = deadline_clock::now() + timeout;
  while (running()) {
    std::set<unsigned long> own = socket_inodes(pid_);
    for (const tcp_socket& entry : tcp_sockets()) {
      if (entry.state == tcp_listen_state && own.count(entry.inode) != 0) {
        return entry.local_port;
      }
    }
    if (deadline_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(poll_interval);
  }
  return std::nullopt;
}

}  // namespace quarn_test

}  // namespace quarn
