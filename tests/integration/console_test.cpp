// The console of the real binary: a console nobody reads holds up no client,
// lines it could not take are counted, and a reader that goes away harms
// nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/integration/busy_server.h"
#include "tests/integration/process_support.h"
#include "tests/support/harness.h"

namespace quarn {

namespace quarn_test {
namespace {

constexpr int load_clients = slot_count;
constexpr int commands_per_client = 10000;
constexpr int commands_per_burst = 100;
constexpr char wrong_kind_line[] = "get_int64: element 0 is not int64!";
// Each client prints its first progress line, the storing one a line for its
// store, and every GET INT64 of a text the wrong-kind line and a progress line.
constexpr size_t load_lines = load_clients * (1 + 2 * commands_per_client) + 1;
// Reading back the lines of a console stalled under load may take a while on
// a loaded machine; only a failing test waits this long.
constexpr milliseconds drain_limit{60000};

// Ten clients each send commands_per_client GET INT64 of a text element, in
// bursts, and check every reply; true when all replies came and were
// "ERROR". The clients stay connected until the result is read, so that no
// line of their ends mixes with the load's.
struct wrong_kind_load {
  std::vector<std::unique_ptr<client>> clients;

  bool run(uint16_t port) {
    for (int index = 0; index < load_clients; ++index) {
      clients.push_back(connect_when_listening(port));
      if (!clients.back()) return false;
    }
    const std::string store = lines({"STORE STRING", "t", "text"});
    if (!clients[0]->send(store) || clients[0]->receive_like("OK\n") != "OK\n") return false;
    const std::string burst = repeated(lines({"GET INT64", "t"}), commands_per_burst);
    const std::string replies = repeated("ERROR\n", commands_per_burst);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (auto& connection : clients) {
      threads.emplace_back([&, c = connection.get()] {
        for (int sent = 0; sent < commands_per_client; sent += commands_per_burst) {
          if (!c->send(burst) || c->receive_like(replies) != replies) {
            ++failures;
            return;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return failures == 0;
  }
};

bool is_load_line(const std::string& line) {
  if (line == wrong_kind_line) return true;
  for (int slot = 0; slot < slot_count; ++slot) {
    if (line == progress_line(slot)) return true;
  }
  return false;
}

// The count of a drop line, or -1 when line is none.
long long dropped_count(const std::string& line) {
  long long count = -1;
  char rest = 0;
  if (sscanf(line.c_str(), "console: %lld lines dropped%c", &count, &rest) != 1) return -1;
  return count;
}

// Waits until the collector has read a drop line; then every line the load
// handed over has been written or counted.
std::vector<std::string> lines_through_drop_line(line_collector& console) {
  const auto deadline = std::chrono::steady_clock::now() + drain_limit;
  for (;;) {
    std::vector<std::string> collected = console.collected();
    for (const std::string& line : collected) {
      if (dropped_count(line) >= 0) return collected;
    }
    if (std::chrono::steady_clock::now() >= deadline) return collected;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// Every line read back is whole and known, one drop line counts the rest, and
// together they are exactly the lines of the load.
void expect_load_lines_written_or_counted(const std::vector<std::string>& collected,
                                          const std::vector<std::string>& other_lines) {
  size_t seen = 0;
  long long dropped = -1;
  int drop_lines = 0;
  for (const std::string& line : collected) {
    if (is_load_line(line)) {
      ++seen;
    } else if (dropped_count(line) >= 0) {
      dropped = dropped_count(line);
      ++drop_lines;
    } else {
      EXPECT_NE(std::find(other_lines.begin(), other_lines.end(), line), other_lines.end())
          << "unexpected line: " << line;
    }
  }
  EXPECT_EQ(drop_lines, 1);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(seen + static_cast<size_t>(dropped), load_lines);
}

TEST(console, a_pipe_nobody_reads_holds_up_no_client_and_the_lost_lines_are_counted) {
  started_server server = start_serving();
  ASSERT_TRUE(server.process);
  wrong_kind_load load;
  EXPECT_TRUE(load.run(server.port));
  line_collector console(server.process->out());
  expect_load_lines_written_or_counted(lines_through_drop_line(console), {});
}

TEST(console, a_terminal_stopped_with_ctrl_s_holds_up_no_client_and_the_lost_lines_are_counted) {
  std::unique_ptr<pseudo_terminal> terminal = open_pseudo_terminal();
  ASSERT_TRUE(terminal);
  const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const reserved_port reservation;
  const uint16_t port = reservation.number();
  spawned_server server({"-p", std::to_string(port)},
                        {nothing, terminal->terminal, terminal->terminal});
  close(nothing);
  ASSERT_TRUE(wait_for_listener(port));
  ASSERT_EQ(tcflow(terminal->terminal, TCOOFF), 0);
  wrong_kind_load load;
  EXPECT_TRUE(load.run(port));
  ASSERT_EQ(tcflow(terminal->terminal, TCOON), 0);
  stream_reader output(dup(terminal->controller));
  line_collector console(output);
  const std::vector<std::string> start_up = {
      "quarn-data 1.0.2 - in-memory store of named values over TCP",
      "quarn-data -s <size> -p <port>",
      "port: " + std::to_string(port),
      "allocated: 200 elements for data storage",
      opening_line(port),
  };
  expect_load_lines_written_or_counted(lines_through_drop_line(console), start_up);
}

TEST(console, a_line_over_the_limit_is_cut_and_the_next_line_starts_on_its_own) {
  const std::string first(5000, 'a');
  const std::string second(5000, 'b');
  started_server server = start_server({first, second});
  ASSERT_TRUE(server.process);
  kill(server.process->pid(), SIGTERM);
  const std::string passed_over = "warning: argument \"";
  const size_t kept = 4095;  // the limit, less the newline that ends the cut line
  EXPECT_EQ(server.process->err().read_to_end(), (passed_over + first).substr(0, kept) + "\n" +
                                                     (passed_over + second).substr(0, kept) + "\n");
}

TEST(console, standard_output_whose_reader_has_gone_harms_nothing) {
  started_server server = start_serving();
  ASSERT_TRUE(server.process);
  server.process->close_out_reader();
  auto connection = client::connect(server.port);
  ASSERT_TRUE(connection);
  for (int request = 0; request < 50; ++request) {
    ASSERT_TRUE(serves(*connection)) << "request " << request;
  }
  kill(server.process->pid(), SIGTERM);
  std::optional<exit_result> result = server.process->wait_exit();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->exited);
  EXPECT_EQ(result->code, 0);
}

TEST(console, standard_error_whose_reader_has_gone_harms_nothing) {
  started_server server = start_serving();
  ASSERT_TRUE(server.process);
  server.process->close_err_reader();
  // Each connection that the client closes is reported on standard error.
  for (int round = 0; round < 5; ++round) {
    auto connection = client::connect(server.port);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(serves(*connection)) << "round " << round;
  }
  auto last = client::connect(server.port);
  ASSERT_TRUE(last);
  EXPECT_TRUE(serves(*last));
  EXPECT_TRUE(server.process->running());
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
