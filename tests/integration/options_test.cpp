// The server's own command line: help, version, the listening address, the
// idle time-out, keep-alive and the warnings on standard error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>

#include "tests/integration/process_support.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace quarn {

namespace quarn_test {
namespace {

constexpr unsigned keepalive_timer = 2;
constexpr int default_size_of_table = 200;
// The table gives a timer's expiry in ticks, so 60 seconds read as 6000.
constexpr unsigned long clock_ticks_per_second = 100;

// Ends the server and returns what it printed on standard error that was not
// read yet.
std::string remaining_errors(child_process& server) {
  // The signal has to come before the read: standard error ends only when the server does, so
  // reading to its end first would wait on a running process.
  kill(server.pid(), SIGTERM);
  std::optional<std::string> rest = server.err().read_to_end();
  return rest.value_or("(standard error never ended)");
}

TEST(options, help_and_version_print_and_exit_0_before_anything_else) {
  struct information_case {
    std::vector<std::string> arguments;
    std::string starts_with;
  };
  const information_case cases[] = {
      {{"--help"},
       "usage: quarn-data [-s <size>] [-p <port>] [-b <address>] [-t <seconds>] [-q]\n"},
      {{"-p", "1", "--help", "--version"}, "usage: quarn-data"},
      // -h is the help, not a host: the server does not start on any address.
      {{"-h"}, "usage: quarn-data"},
      {{"-h", "127.0.0.1", "-p", "2020"}, "usage: quarn-data"},
      {{"--version"}, "quarn-data 1.0.2\n"},
  };
  for (const information_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    child_process server(c.arguments);
    std::optional<std::string> out = server.out().read_to_end();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->rfind(c.starts_with, 0), 0u) << *out;
    EXPECT_EQ(out->find("allocated"), std::string::npos) << *out;
    EXPECT_EQ(server.err().read_to_end(), "");
    std::optional<exit_result> result = server.wait_exit();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->exited);
    EXPECT_EQ(result->code, 0);
  }
  child_process help({"--help"});
  std::optional<std::string> text = help.out().read_to_end();
  ASSERT_TRUE(text);
  for (const char* option :
       {"-s <size>", "-p <port>", "-b <address>", "-t <seconds>", "-q", "-h, --help", "--version",
        "127.0.0.1", "-j, --journal <file>", "--fsync <when>", "--repair-journal <file>"}) {
    EXPECT_NE(text->find(option), std::string::npos) << option;
  }
}

// The local address of the socket listening on port, as the system's table
// prints it; nullopt when none listens.
std::optional<uint32_t> listening_address(uint16_t port) {
  for (const tcp_socket& entry : tcp_sockets()) {
    // The state has to be checked as well as the port, since connections accepted by a server
    // carry the same local port as its listening socket.
    if (entry.local_port == port && entry.state == tcp_listen_state) return entry.local_address;
  }
  return std::nullopt;
}

TEST(options, listens_on_the_address_of_b_or_on_every_interface) {
  const std::pair<std::vector<std::string>, uint32_t> cases[] = {
      {{}, 0},
      {{"-b", "127.0.0.1"}, 0x0100007F},
      {{"-b", "127.0.0.2"}, 0x0200007F},
  };
  for (const auto& [arguments, address] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    started_server server = start_server(arguments);
    ASSERT_TRUE(server.process);
    EXPECT_EQ(listening_address(server.port), address);
  }
  // Clients of 127.0.0.1 find nothing on a server bound to 127.0.0.2.
  started_server elsewhere = start_serving({"-b", "127.0.0.2"});
  ASSERT_TRUE(elsewhere.process);
  EXPECT_FALSE(client::connect(elsewhere.port));
}

TEST(options, b_value_that_is_no_ipv4_address_ends_unserved_with_status_1) {
  const reserved_port reservation;
  const uint16_t port = reservation.number();
  child_process server({"-b", "localhost", "-p", std::to_string(port)});
  // Comparing everything up to the end of the stream shows that the warning is the only message,
  // and that the process let go of standard error without being signalled.
  EXPECT_EQ(server.err().read_to_end(),
            "warning: -b value \"localhost\" is not an IPv4 address: the server does not start\n");
  std::optional<exit_result> result = server.wait_exit();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->exited);
  EXPECT_EQ(result->code, 1);
  EXPECT_FALSE(listening_address(port));
}

TEST(options, values_the_scan_takes_otherwise_than_written_are_warned_of) {
  struct warning_case {
    std::vector<std::string> arguments;  // "-p <port>" follows them
    std::vector<std::string> warnings;
  };
  // Warnings are listed in the order they must appear. "abc" has no digits and gives 0, which
  // brings the size warning as well; "1e3" stops at the e and gives 1; 4294967308 is 2^32 + 12, so
  // its low 32 bits give 12. The first case has valid values and expects silence.
  const warning_case cases[] = {
      {{"-s", "50", "-t", "30", "-b", "127.0.0.1"}, {}},
      {{"-s", "abc"},
       {"warning: -s value \"abc\" is not a whole number within 32 bits: 0 is used",
        "warning: size 0: the table has no element, so every store fails"}},
      {{"-s", "1e3"},
       {"warning: -s value \"1e3\" is not a whole number within 32 bits: 1 is used"}},
      {{"-s", "4294967308"},
       {"warning: -s value \"4294967308\" is not a whole number within 32 bits: 12 is used"}},
      {{"-s", "0"}, {"warning: size 0: the table has no element, so every store fails"}},
      {{"-t", "-5"}, {"warning: time-out -5 is negative: silent connections stay open"}},
      {{"x", "-S", "5"},
       {"warning: argument \"x\" is passed over", "warning: argument \"-S\" is passed over",
        "warning: argument \"5\" is passed over"}},
  };
  for (const warning_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    started_server server = start_serving(c.arguments);
    ASSERT_TRUE(server.process);
    for (const std::string& warning : c.warnings) {
      EXPECT_EQ(server.process->err().read_line(), warning);
    }
    // Nothing may follow the listed warnings, so an extra one fails the case just as a missing one
    // does.
    EXPECT_EQ(remaining_errors(*server.process), "");
  }
}

// The lines a started server printed for its settings, between its two
// opening lines and "allocated", without the "port: N" of -p <port> that
// start_server adds last.
std::vector<std::string> setting_lines(child_process& server) {
  std::optional<std::vector<std::string>> before = server.out().skip_to_line(
      "allocated: " + std::to_string(default_size_of_table) + " elements for data storage");
  if (!before || before->size() < 3) return {"(no allocated line)"};
  return std::vector<std::string>(before->begin() + 2, before->end() - 1);
}

TEST(options, long_options_take_their_value_joined_by_an_equals_sign_or_next) {
  const scratch_directory directory;
  const std::string journal = directory.file("table.journal");
  struct spelling_case {
    std::vector<std::string> arguments;  // "-p <port>" follows them
    std::vector<std::string> settings;
    std::vector<std::string> warnings;
  };
  const spelling_case cases[] = {
      {{"--fsync=always", "-j", journal}, {"fsync: always", "journal: " + journal}, {}},
      {{"--journal=" + journal, "--fsync", "no"}, {"journal: " + journal, "fsync: no"}, {}},
      {{"--journal", journal}, {"journal: " + journal}, {}},
      {{"--journal=" + journal, "--journal=" + journal + "2"},
       {"journal: " + journal, "journal: " + journal + "2"},
       {}},
      {{"--fsync=everysec"}, {"fsync: everysec"}, {"warning: --fsync has no effect without -j"}},
      // Short options and unknown long ones are passed over as ever.
      {{"-s=5", "-j=x"},
       {},
       {"warning: argument \"-s=5\" is passed over", "warning: argument \"-j=x\" is passed over"}},
      {{"--s", "5", "--size=5", "--journals=x"},
       {},
       {"warning: argument \"--s\" is passed over", "warning: argument \"5\" is passed over",
        "warning: argument \"--size=5\" is passed over",
        "warning: argument \"--journals=x\" is passed over"}},
  };
  for (const spelling_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    started_server server = start_server(c.arguments);
    ASSERT_TRUE(server.process);
    EXPECT_EQ(setting_lines(*server.process), c.settings);
    for (const std::string& warning : c.warnings) {
      EXPECT_EQ(server.process->err().read_line(), warning);
    }
    EXPECT_EQ(remaining_errors(*server.process), "");
  }
  // A joined value that is no policy ends the start as a separate one does.
  const program_run run =
      run_to_end(server_binary(), {"--fsync=sometimes", "-j", journal, "-p", "0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "warning: --fsync value \"sometimes\" is not always, everysec or no: the server does "
            "not start\n");
}

TEST(options, port_outside_16_bits_and_an_option_without_value_are_warned_of) {
  // The sum is computed as int and does not wrap: port 5000 is passed as 70536, whose low 16 bits
  // are 5000 again. The -s stands last so that no argument is left to be its value.
  started_server server = start_server([](uint16_t port) {
    return std::vector<std::string>{"-p", std::to_string(port + 65536), "-s"};
  });
  ASSERT_TRUE(server.process);
  EXPECT_EQ(server.process->err().read_line(),
            "warning: port " + std::to_string(server.port + 65536) +
                " is outside 0-65535: the server listens on port " + std::to_string(server.port));
  EXPECT_EQ(server.process->err().read_line(),
            "warning: -s has no value after it and is passed over");
  EXPECT_EQ(remaining_errors(*server.process),
            "listening on port " + std::to_string(server.port) + "\n");
}

// The console of one session, with the port number written as PORT: a store
// and a get of the wrong kind, an HTTP request line, and a line too long to
// read, each on a connection of its own that ends before the next begins.
struct session_console {
  std::vector<std::string> out;
  std::string err;
};

std::string without_port(std::string text, uint16_t port) {
  const std::string number = std::to_string(port);
  // The replacement holds no digits, so each pass removes one occurrence of the number and the
  // loop ends. Without this step two runs on different ports could not be compared.
  for (size_t at; (at = text.find(number)) != std::string::npos;)
    text.replace(at, number.size(), "PORT");
  return text;
}

session_console console_of_session(const std::vector<std::string>& extra_arguments) {
  started_server server = start_server(extra_arguments);
  // A failure here or below returns an empty console, which the caller detects by asserting that
  // out is not empty.
  if (!server.process) return {};
  const std::string requests[] = {
      lines({"STORE INT64", "n", "1", "GET DOUBLE", "n", "LOGOUT"}),
      lines({"POST /x HTTP/1.1"}),
      lines({"GET INFO", std::string(600, 'n')}),
  };
  for (const std::string& request : requests) {
    auto connection = client::connect(server.port);
    // Reading to the end waits until the server has closed this connection. That keeps the
    // sessions in sequence, so the console lines of two runs come in the same order.
    if (!connection || !connection->send(request) || !connection->receive_to_end()) return {};
  }
  kill(server.process->pid(), SIGTERM);
  session_console console;
  std::istringstream out(
      without_port(server.process->out().read_to_end().value_or(""), server.port));
  for (std::string line; std::getline(out, line);) console.out.push_back(line);
  console.err = without_port(server.process->err().read_to_end().value_or(""), server.port);
  return console;
}

bool is_progress_line(const std::string& line) {
  // A progress line depends on the slot alone, so comparing with the line of each slot covers them
  // all.
  for (int slot = 0; slot < slot_count; ++slot) {
    if (line == progress_line(slot)) return true;
  }
  return false;
}

TEST(options, q_leaves_out_the_progress_lines_and_every_other_line_stays) {
  const session_console normal = console_of_session({});
  const session_console quiet = console_of_session({"-q"});
  ASSERT_FALSE(normal.out.empty());
  ASSERT_FALSE(quiet.out.empty());
  std::vector<std::string> expected;
  for (const std::string& line : normal.out) {
    if (!is_progress_line(line)) expected.push_back(line);
  }
  // Guards the comparison below against passing for nothing: if no line were recognised as
  // progress, expected would equal the normal output and -q would go untested.
  EXPECT_GE(normal.out.size(), expected.size() + 4) << "each command has a progress line";
  EXPECT_EQ(quiet.out, expected);
  EXPECT_EQ(quiet.err, normal.err);
  EXPECT_NE(normal.err.find("read command string"), std::string::npos) << normal.err;
}

TEST(options, a_second_server_on_the_same_port_warns_and_the_first_does_not) {
  started_server first = start_serving();
  ASSERT_TRUE(first.process);
  child_process second({"-p", std::to_string(first.port)});
  // This line is read while the first server still runs; ending the first one earlier could leave
  // the second with no other listener to warn of.
  EXPECT_EQ(second.err().read_line(), "warning: another process already listens on port " +
                                          std::to_string(first.port) +
                                          ": clients are spread between its table and this one");
  EXPECT_EQ(remaining_errors(*first.process), "");
}

// A client that holds its slot in one of the ways -t frees, and the line that
// says which. act runs from the moment the case's clock starts.
struct held_slot_case {
  const char* behaviour;
  bool small_window;
  std::function<bool(client&)> act;
  const char* line;
};

// Serves both as the value of -t and as the measure for how soon a slot must be freed.
constexpr std::chrono::seconds time_limit{1};

bool trickle(client& connection, std::string_view text, milliseconds apart) {
  for (char byte : text) {
    // A failed send ends the trickle early, so the thread running it does not sleep through the
    // remaining bytes after the connection is gone.
    if (!connection.send(std::string(1, byte))) return false;
    std::this_thread::sleep_for(apart);
  }
  return true;
}

// One value of 500 characters, then fetches of it until the replies that
// nobody reads fill every buffer between the server and the client.
bool fetch_without_reading(client& connection) {
  // The OK is awaited first, so that the value is known to be stored before the flood of fetches
  // begins.
  if (!connection.send(lines({"STORE STRING", "long", std::string(500, 'v')})) ||
      connection.receive_like("OK\n") != "OK\n") {
    return false;
  }
  // Each reply is 500 characters and a newline, so 2000 of them come to about a million bytes.
  return connection.send(repeated(lines({"GET STRING", "long"}), 2000));
}

TEST(options, t_frees_the_slot_of_a_silent_a_trickling_and_a_never_reading_client) {
  started_server server = start_serving({"-t", std::to_string(time_limit.count())});
  ASSERT_TRUE(server.process);
  line_collector out(server.process->out());
  const held_slot_case cases[] = {
      {"silent", false, [](client&) { return true; }, "socket_conn_handler: 0 idle time-out"},
      {"silent after a command line", false, [](client& c) { return c.send("GET INFO\n"); },
       "socket_conn_handler: 0 command time-out"},
      // Every byte arrives well within the limit, the command never does.
      {"trickling", false,
       [](client& c) {
         // The request is 14 bytes, so at 300 ms each it needs about 4.2 seconds, well past the
         // limit of one second. A limit that started again with each byte would not fire before
         // the last one.
         return trickle(c, lines({"GET INFO", "none"}), milliseconds(300));
       },
       "socket_conn_handler: 0 command time-out"},
      {"never reading", true, fetch_without_reading, "socket_conn_handler: 0 send time-out"},
  };
  for (const held_slot_case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string line = std::string(c.line) + ", connection closed";
    // Two cases expect the same command time-out line, so an earlier one may already be in the
    // console. Waiting for one more than the count taken before connecting keeps an old line from
    // satisfying a later case.
    const size_t seen = out.count(line);
    auto connection = client::connect(server.port, wait_limit, c.small_window);
    ASSERT_TRUE(connection);
    const auto start = std::chrono::steady_clock::now();
    // The behaviour runs on its own thread because it can outlast the time-out; the main thread
    // meanwhile waits for the console line.
    std::thread acting([&] { c.act(*connection); });
    const bool freed = out.wait_for(line, seen + 1);
    // Taken before the join, so that a sleep or a blocked send still going on in the other thread
    // does not count as the server's delay.
    const auto took = std::chrono::steady_clock::now() - start;
    acting.join();
    EXPECT_TRUE(freed);
    EXPECT_LT(took, 2 * time_limit);
    EXPECT_TRUE(connection->receive_to_end()) << "still open";
    // The slot serves the next client, which then leaves it free again.
    auto next = client::connect(server.port);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->send(unmatched_request + "LOGOUT\n"));
    EXPECT_EQ(next->receive_like(unmatched_reply), unmatched_reply);
    // Waiting for the close matters to the next case, whose expected line names slot 0: that slot
    // must be free again before another client connects.
    EXPECT_TRUE(next->closed_by_server());
  }
  // Requests 300 ms apart for three seconds keep the connection open.
  auto talking = client::connect(server.port);
  ASSERT_TRUE(talking);
  // The ten pauses add up to three times the limit while each stays below it, so this passes only
  // if a finished request starts the clock anew.
  for (int request = 0; request < 10; ++request) {
    ASSERT_TRUE(talking->send(unmatched_request)) << "request " << request;
    ASSERT_EQ(talking->receive_like(unmatched_reply), unmatched_reply) << "request " << request;
    std::this_thread::sleep_for(milliseconds(300));
  }
}

TEST(options, accepted_connections_probe_a_silent_peer_after_60_seconds) {
  started_server server = start_serving();
  ASSERT_TRUE(server.process);
  auto connection = client::connect(server.port);
  ASSERT_TRUE(connection);
  // The progress line shows that the server has taken up the connection, so its entry can be
  // looked for in the table.
  ASSERT_EQ(server.process->out().read_line(), progress_line(0));
  // The server's end of the connection: its local port is the server's.
  std::optional<tcp_socket> accepted;
  for (const tcp_socket& entry : tcp_sockets()) {
    if (entry.local_port == server.port && entry.state != tcp_listen_state) accepted = entry;
  }
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->timer, keepalive_timer);
  // The timer counts down from 60 seconds, so a fresh connection must show between 5000 and 6000
  // ticks. The ten seconds of slack allow for a slow machine, while the usual system default of
  // two hours would be far above the range.
  EXPECT_LE(accepted->expires, 60 * clock_ticks_per_second);
  EXPECT_GT(accepted->expires, 50 * clock_ticks_per_second);
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
