// The process of the real binary against hostile surroundings: closed
// standard descriptors, a descriptor limit, signals, a terminal it does not
// own, shutdown under load and connect storms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/integration/busy_server.h"
#include "tests/integration/process_support.h"
#include "tests/support/harness.h"

namespace quarn {

namespace quarn_test {
namespace {

constexpr char freed_line[] = "freed data store!";
constexpr char prompt_line[] = "exe: break,  exit now (y/n)? ";

// Succeeds when the process exited with status 0.
::testing::AssertionResult ended_normally(const std::optional<exit_result>& result) {
  if (!result) return ::testing::AssertionFailure() << "still running";
  if (!result->exited) return ::testing::AssertionFailure() << "killed by signal " << result->code;
  if (result->code != 0) return ::testing::AssertionFailure() << "exit status " << result->code;
  return ::testing::AssertionSuccess();
}

// A name line longer than the server reads: the connection ends with a report
// on standard error.
const std::string overlong_request = lines({"GET INFO", std::string(600, 'n')});

TEST(process, closed_standard_descriptors_are_opened_on_dev_null) {
  const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : closed_sets) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    int console[2];
    ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
    std::array<int, 3> standard = {console[0], console[1], console[1]};
    for (int fd : closed) standard[fd] = -1;
    const reserved_port reservation;
    const uint16_t port = reservation.number();
    spawned_server server({"-p", std::to_string(port)}, standard);
    auto connection = connect_when_listening(port);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(serves(*connection));
    for (int fd : closed) {
      EXPECT_EQ(descriptor_target(server.pid(), fd), "/dev/null") << "descriptor " << fd;
    }
    // The failure report goes to the console, not into a socket.
    ASSERT_TRUE(connection->send(overlong_request));
    EXPECT_TRUE(connection->closed_by_server());
    auto next = client::connect(port);
    ASSERT_TRUE(next);
    EXPECT_TRUE(serves(*next));
    close(console[0]);
    close(console[1]);
  }
}

TEST(process, accept_without_free_descriptors_waits_and_serves_on) {
  started_server server = start_serving();
  ASSERT_TRUE(server.process);
  line_collector errors(server.process->err());
  const pid_t pid = server.process->pid();
  auto first = client::connect(server.port);
  ASSERT_TRUE(first);
  ASSERT_TRUE(serves(*first));
  // No descriptor left: the next connection waits in the listen queue.
  const int most = descriptor_limit_leaving(pid, 0);
  ASSERT_GT(most, 0);
  // Only the soft limit moves, so that lifting it again needs no privilege.
  rlimit before{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit none_free{static_cast<rlim_t>(most), before.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &none_free, nullptr), 0);
  auto waiting = client::connect(server.port);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(errors.wait_for("accept failed, retrying: Too many open files"));
  EXPECT_TRUE(server.process->running());
  // The sanitizers' runtime needs descriptors of its own to check a pattern
  // lookup, so the limit is lifted rather than a descriptor freed.
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_TRUE(serves(*waiting));
  EXPECT_TRUE(serves(*first));
}

TEST(process, sigterm_releases_the_table_and_ends_with_status_0) {
  for (const bool prompt_waits : {false, true}) {
    SCOPED_TRACE(prompt_waits ? "while the prompt waits" : "while serving");
    started_server server = start_serving();
    ASSERT_TRUE(server.process);
    auto connection = client::connect(server.port);
    ASSERT_TRUE(connection);
    ASSERT_EQ(server.process->out().read_line(), progress_line(0));
    if (prompt_waits) {
      const std::string prompt = "\nexe: break,  exit now (y/n)? ";
      server.process->interrupt();
      ASSERT_EQ(server.process->out().read_until(prompt), prompt);
    }
    ASSERT_EQ(kill(server.process->pid(), SIGTERM), 0);
    EXPECT_EQ(server.process->out().read_to_end(), std::string(freed_line) + "\n");
    EXPECT_TRUE(ended_normally(server.process->wait_exit()));
    EXPECT_TRUE(connection->closed_by_server());
  }
}

TEST(process, interrupt_of_a_background_job_ends_it_instead_of_stopping_it) {
  std::unique_ptr<pseudo_terminal> terminal = open_pseudo_terminal();
  ASSERT_TRUE(terminal);
  const reserved_port reservation;
  const uint16_t port = reservation.number();
  background_job job({"-p", std::to_string(port)}, terminal->terminal_path);
  ASSERT_GT(job.server_pid(), 0);
  ASSERT_TRUE(wait_for_listener(port));
  ASSERT_EQ(kill(job.server_pid(), SIGINT), 0);
  std::optional<exit_result> result = job.wait_exit();
  ASSERT_TRUE(result);
  EXPECT_NE(result->code, job_stopped_status) << "the terminal stopped the server";
  EXPECT_TRUE(ended_normally(result));
  stream_reader output(dup(terminal->controller));
  std::optional<std::string> console = output.read_until(std::string(freed_line) + "\n");
  ASSERT_TRUE(console);
  EXPECT_NE(console->find("\nexe: break,  exit now (y/n)? "), std::string::npos);
}

// A terminal as standard input that is not the server's controlling terminal
// has no foreground process group to defer to: the prompt reads its answer
// there as from any other input.
TEST(process, prompt_reads_a_terminal_that_is_not_its_controlling_terminal) {
  const std::string prompt = "\nexe: break,  exit now (y/n)? ";
  std::unique_ptr<pseudo_terminal> terminal = open_pseudo_terminal();
  ASSERT_TRUE(terminal);
  int console[2];
  ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
  const reserved_port reservation;
  const uint16_t port = reservation.number();
  spawned_server server({"-p", std::to_string(port)}, {terminal->terminal, console[1], console[1]},
                        true);
  close(console[1]);
  stream_reader output(console[0]);
  auto connection = connect_when_listening(port);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(serves(*connection));
  // Waits for the progress lines the server still owes (a command's line
  // comes before the server reads the next command, which can be after its
  // reply has arrived), interrupts, waits for the prompt and types answer at
  // the terminal. So no progress line can follow the prompt.
  const std::string running = "socket_conn_handler: 0 running...\n";
  auto answer_prompt = [&](int progress_lines, std::string_view answer) {
    for (int line = 0; line < progress_lines; ++line) ASSERT_TRUE(output.read_until(running));
    ASSERT_EQ(kill(server.pid(), SIGINT), 0);
    ASSERT_TRUE(output.read_until(prompt));
    ASSERT_EQ(write(terminal->controller, answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
  };
  answer_prompt(2, "n\n");
  EXPECT_TRUE(serves(*connection));
  // A second prompt comes only once the first has read its answer and
  // returned.
  answer_prompt(1, "y\n");
  EXPECT_EQ(output.read_to_end(), std::string(freed_line) + "\n");
  EXPECT_TRUE(ended_normally(server.wait_exit()));
}

// Ten clients store, get and remove as fast as they can until the server
// goes; bounded in rounds in case it never does.
class busy_clients {
 public:
  explicit busy_clients(uint16_t port) {
    for (int index = 0; index < slot_count; ++index) {
      clients_.push_back(client::connect(port));
    }
    for (int index = 0; index < slot_count; ++index) {
      threads_.emplace_back([this, index] { keep_busy(index); });
    }
  }
  ~busy_clients() {
    for (std::thread& thread : threads_) thread.join();
  }
  bool all_connected() const {
    return std::all_of(clients_.begin(), clients_.end(),
                       [](const auto& c) { return c != nullptr; });
  }
  // Waits until every client has had some replies.
  bool wait_until_busy() {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (replies_ < slot_count * 10) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

 private:
  void keep_busy(int index) {
    constexpr int most_rounds = 100000;
    // "OK", the text twice and "ERROR", each with its newline.
    constexpr size_t round_reply_bytes = 3 + 10 + 10 + 6;
    client* c = clients_[index].get();
    if (c == nullptr) return;
    const std::string name = "busy" + std::to_string(index);
    const std::string round = lines({"STORE STRING", name, "some text", "GET STRING", name + ".*",
                                     "REMOVE STRING", name, "GET INFO", "nothing"});
    for (int count = 0; count < most_rounds; ++count) {
      // Replies are not checked: at shutdown any of them may be cut short.
      if (!c->send(round) ||
          c->receive(round_reply_bytes, milliseconds(2000)).size() < round_reply_bytes)
        return;
      ++replies_;
    }
  }

  std::vector<std::unique_ptr<client>> clients_;
  std::vector<std::thread> threads_;
  std::atomic<int> replies_{0};
};

bool is_sanitizer_report(const std::string& line) {
  return line.find("Sanitizer") != std::string::npos ||
         line.find("runtime error") != std::string::npos;
}

// The lines read from a pipe until it ends. When told to, the reader stops
// reading for a while, so that the console's writer meets a full pipe and
// lines wait in the console's queue.
class pausing_reader {
 public:
  explicit pausing_reader(int fd) : fd_(fd), thread_([this] { read_all(); }) {}
  ~pausing_reader() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  pausing_reader(const pausing_reader&) = delete;
  pausing_reader& operator=(const pausing_reader&) = delete;

  void pause_once() { pause_ = true; }
  // Waits for the end of the pipe and returns its lines.
  std::vector<std::string> lines_to_end() {
    thread_.join();
    std::vector<std::string> lines;
    for (size_t start = 0; start < text_.size();) {
      const size_t end = std::min(text_.find('\n', start), text_.size());
      lines.push_back(text_.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  void read_all() {
    char chunk[65536];
    for (;;) {
      if (pause_.exchange(false)) std::this_thread::sleep_for(milliseconds(300));
      const ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got <= 0) return;
      text_.append(chunk, static_cast<size_t>(got));
    }
  }

  int fd_;
  std::atomic<bool> pause_{false};
  std::string text_;
  std::thread thread_;
};

// Standard output and standard error on one pipe, so that the order of all
// console lines shows: nothing follows "freed data store!", however busy the
// connections are when the shutdown begins and however slowly the console is
// read.
TEST(process, shutdown_under_load_ends_cleanly_with_freed_data_store_as_the_last_line) {
  enum class ending { sigterm, interrupt_answered_y };
  constexpr int rounds = 3;
  for (ending how : {ending::sigterm, ending::interrupt_answered_y}) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(::testing::Message()
                   << "ending " << static_cast<int>(how) << " round " << round);
      int console[2];
      int input[2];
      ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
      const reserved_port reservation;
      const uint16_t port = reservation.number();
      spawned_server server({"-s", "1000000", "-p", std::to_string(port)},
                            {input[0], console[1], console[1]});
      close(console[1]);
      close(input[0]);
      pausing_reader output(console[0]);
      ASSERT_TRUE(wait_for_listener(port));
      // Sends a line that no command matches every few milliseconds until the
      // server has gone: each one it took would print a progress line.
      auto chatty = client::connect(port);
      ASSERT_TRUE(chatty);
      {
        busy_clients load(port);
        ASSERT_TRUE(load.wait_until_busy());
        output.pause_once();
        if (how == ending::sigterm) {
          ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
        } else {
          ASSERT_EQ(write(input[1], "y\n", 2), 2);
          ASSERT_EQ(kill(server.pid(), SIGINT), 0);
        }
        for (int line = 0; line < 400 && chatty->send("unknown\n"); ++line) {
          std::this_thread::sleep_for(milliseconds(5));
        }
        EXPECT_TRUE(ended_normally(server.wait_exit()));
      }
      close(input[1]);
      const std::vector<std::string> printed = output.lines_to_end();
      ASSERT_FALSE(printed.empty());
      // The prompt ends without a newline and an answer from a pipe is not
      // echoed, so after "y" the shutdown line follows the prompt on its line.
      const std::string& last = printed.back();
      EXPECT_TRUE(last == freed_line || last == std::string(prompt_line) + freed_line) << last;
      for (const std::string& line : printed) {
        EXPECT_FALSE(is_sanitizer_report(line)) << line;
      }
    }
  }
}

TEST(process, connections_made_while_the_listener_is_busy_all_complete) {
  constexpr int storm = 20;
  // Without a slot to wait for, a connect stalls only when its SYN is dropped.
  constexpr milliseconds handshake_limit{3000};
  started_server server = start_serving();
  ASSERT_TRUE(server.process);
  line_collector out(server.process->out());
  ASSERT_EQ(kill(server.process->pid(), SIGSTOP), 0);
  std::vector<std::unique_ptr<client>> clients;
  for (int index = 0; index < storm; ++index) {
    clients.push_back(client::connect(server.port, handshake_limit));
    if (!clients.back()) break;
  }
  ASSERT_EQ(kill(server.process->pid(), SIGCONT), 0);
  EXPECT_EQ(
      std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c != nullptr; }),
      storm);
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
