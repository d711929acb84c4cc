// quarn-cli as a user runs it: one-shot commands, --pipe, and the prompt on a
// pseudo-terminal, against the real server.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "gtest/gtest.h"
#include "tests/integration/harness.h"

namespace {

struct cli_run {
  int status = -1;  // exit status, -1 when the program did not end normally
  std::string out;
  std::string err;
};

// Feeds the program its whole input, gathers both streams to their ends and then collects the exit
// status. A stream that does not end is replaced by a text in angle brackets, which makes the
// comparison in the test fail visibly.
cli_run run_cli(const std::vector<std::string>& arguments, const std::string& input = "") {
  quarn_test::child_process cli(arguments, QUARN_CLI_BINARY);
  cli_run run;
  if (!input.empty()) cli.write_input(input);
  // Done even when there is no input, so that a program reading standard input sees its end
  // instead of waiting for more.
  cli.close_input();
  run.out = cli.out().read_to_end().value_or("<no end of output>");
  run.err = cli.err().read_to_end().value_or("<no end of error output>");
  std::optional<quarn_test::exit_result> ended = cli.wait_exit();
  // A program that did not exit in time, or was ended by a signal, leaves the status at -1, which
  // no test expects.
  if (ended && ended->exited) run.status = ended->code;
  return run;
}

// Starts a fresh server before each test, so tests neither see each other's elements nor depend on
// the order they run in.
class cli_against_server : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = quarn_test::start_server({"-s", "1000"});
    ASSERT_NE(server_.process, nullptr);
  }

  cli_run cli(std::vector<std::string> words, const std::string& input = "") {
    // Puts the server's address before the command, leaving the test to name only the words it is
    // about. The vector is taken by value, so the caller's copy stays as it was.
    words.insert(words.begin(), {"-h", "127.0.0.1", "-p", std::to_string(server_.port)});
    return run_cli(words, input);
  }

  quarn_test::started_server server_;
};

TEST_F(cli_against_server, one_shot_store_and_get_print_ok_and_the_value_for_each_kind) {
  struct kind_case {
    const char* kind;
    const char* name;
    const char* value;
    const char* printed;
  };
  // Input and output forms differ on purpose: 0x1F comes back as 31 and 1e3 as 1000 with ten
  // decimals. An empty value comes back as a bare newline.
  const kind_case cases[] = {
      {"string", "greeting", "hello world", "hello world\n"},
      {"string", "empty", "", "\n"},
      {"byte", "letter", "x", "x\n"},
      {"int64", "hex", "0x1F", "31\n"},
      {"int64", "negative", "-5", "-5\n"},
      {"double", "ratio", "0.5", "0.5000000000\n"},
      {"double", "large", "1e3", "1000.0000000000\n"},
      {"double", "endless", "inf", "inf\n"},
  };
  for (const kind_case& c : cases) {
    cli_run stored = cli({"store", c.kind, c.name, c.value});
    EXPECT_EQ(stored.status, 0) << c.name << ": " << stored.err;
    EXPECT_EQ(stored.out, "OK\n") << c.name;
    cli_run fetched = cli({"get", c.kind, c.name});
    EXPECT_EQ(fetched.status, 0) << c.name << ": " << fetched.err;
    EXPECT_EQ(fetched.out, c.printed) << c.name;
    EXPECT_EQ(fetched.err, "") << c.name;
  }
}

TEST_F(cli_against_server, one_shot_info_prints_the_name_a_tab_and_the_kind) {
  ASSERT_EQ(cli({"store", "double", "ratio", "0.25"}).status, 0);
  ASSERT_EQ(cli({"store", "byte", "b", "z"}).status, 0);
  EXPECT_EQ(cli({"info", "r.*"}).out, "ratio\tdouble\n");
  // The byte stored above is reported with the kind string.
  EXPECT_EQ(cli({"info", "b"}).out, "b\tstring\n");
}

TEST_F(cli_against_server, error_reply_prints_error_and_exits_one) {
  ASSERT_EQ(cli({"store", "int64", "count", "42"}).status, 0);
  // Finds count through the pattern co.* and prints the value it removes, so the first request in
  // the loop below has nothing left to get.
  cli_run removed = cli({"remove", "int64", "co.*"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "42\n");
  for (std::vector<std::string> words : {std::vector<std::string>{"get", "int64", "count"},
                                         {"info", "nothing"},
                                         {"store", "string", std::string(200, 'n'), "v"}}) {
    cli_run failed = cli(words);
    EXPECT_EQ(failed.status, 1) << words[0];
    EXPECT_EQ(failed.out, "ERROR\n") << words[0];
    EXPECT_EQ(failed.err, "") << words[0];
  }
}

TEST_F(cli_against_server, usage_errors_exit_two_with_one_line_on_standard_error) {
  // Each case must be turned down with a message: too few or too many words, an unknown command,
  // kind or option, or a value that does not fit its kind, such as two characters for a byte or a
  // number beyond the range of int64.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"get", "int64"},
      {"info", "a", "b"},
      {"get", "text", "x"},
      {"store", "int64", "n", "12abc"},
      {"store", "int64", "n", "99999999999999999999"},
      {"store", "double", "d", "half"},
      {"store", "byte", "b", "xy"},
      {"--pipe", "info", "x"},
      {"-q", "info", "x"},
      {"get", "string", std::string(longest_argument_line + 1, 'p')},
  };
  for (const std::vector<std::string>& words : cases) {
    cli_run run = cli(words);
    std::string shown = words.empty() ? "(none)" : words[0] + " ...";
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    // Needed before the next check, which an empty text would pass: find would return npos, and
    // size() - 1 would wrap to the same value.
    ASSERT_FALSE(run.err.empty()) << shown;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << shown << ": " << run.err;
  }
  // Goes past cli, which would add a valid port of its own. The highest port number is 65535.
  cli_run bad_port = run_cli({"-p", "70000", "info", "x"});
  EXPECT_EQ(bad_port.status, 2);
  EXPECT_EQ(bad_port.err, "quarn-cli: invalid port '70000'\n");
}

TEST(cli, a_missing_server_exits_two_with_the_reason) {
  uint16_t port = quarn_test::free_port();
  ASSERT_NE(port, 0);
  cli_run run = run_cli({"-h", "127.0.0.1", "-p", std::to_string(port), "get", "int64", "x"});
  // A refused connection gives the same status as a usage error here; the message on standard
  // error tells the two apart.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "quarn-cli: connect to 127.0.0.1 port " + std::to_string(port) +
                         ": Connection refused\n");
}

TEST(cli, help_and_version_print_and_exit_zero) {
  cli_run version = run_cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quarn-cli 1.0.2\n");
  cli_run help = run_cli({"--help"});
  EXPECT_EQ(help.status, 0);
  // A search from position 0 backwards can only succeed at the start of the text, so this checks
  // what the help begins with.
  EXPECT_EQ(help.out.rfind("Usage: quarn-cli [-h HOST] [-p PORT]", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("store KIND NAME VALUE"), std::string::npos);
}

TEST_F(cli_against_server, pipe_answers_hundreds_of_lines_in_order_over_one_connection) {
  constexpr int count = 300;
  std::string input;
  std::string expected;
  for (int n = 0; n < count; ++n) {
    // The values are multiples of seven, one for each name, so a reply in the wrong place does not
    // match expected: n3 must give 21.
    input += "store int64 n" + std::to_string(n) + " " + std::to_string(n * 7) + "\n";
    expected += "OK\n";
  }
  for (int n = 0; n < count; ++n) {
    input += "get int64 n" + std::to_string(n) + "\n";
    expected += std::to_string(n * 7) + "\n";
  }
  // Without the C++ escapes the value is typed as "say \"hi\"", and it comes back without the
  // outer quotes and the backslashes.
  input += "store string 'two words' \"say \\\"hi\\\"\"\nget string 'two words'\n";
  expected += "OK\nsay \"hi\"\n";
  cli_run run = cli({"--pipe"}, input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
  // One connection means one LOGOUT on the server's console.
  std::optional<std::vector<std::string>> before =
      server_.process->out().skip_to_line("> LOGOUT: OK");
  ASSERT_TRUE(before.has_value());
  for (const std::string& line : *before) EXPECT_NE(line, "> LOGOUT: OK");
  // Every connection that ends prints a LOGOUT, so silence for another 300 milliseconds shows that
  // the 602 lines shared one.
  EXPECT_EQ(server_.process->out().skip_to_line("> LOGOUT: OK", std::chrono::milliseconds(300)),
            std::nullopt);
}

TEST_F(cli_against_server, pipe_reports_errors_per_line_and_exits_with_the_worst) {
  // The empty line is skipped without an answer, and the get after the failed one still succeeds.
  // The status 1 reports that some line failed, not how the last one went.
  cli_run with_error = cli({"--pipe"}, "store int64 a 1\n\nget int64 zzz\nget int64 a\n");
  EXPECT_EQ(with_error.status, 1);
  EXPECT_EQ(with_error.out, "OK\nERROR\n1\n");

  cli_run with_bad_line = cli({"--pipe"}, "get int64 a\nbogus words\nstore string 'open\n");
  // The lines that could not be parsed outweigh the success before them; the pipe answers each
  // with ERROR and explains it by line number on standard error.
  EXPECT_EQ(with_bad_line.status, 2);
  EXPECT_EQ(with_bad_line.out, "1\nERROR\nERROR\n");
  EXPECT_EQ(with_bad_line.err,
            "quarn-cli: line 2: unknown command 'bogus'\n"
            "quarn-cli: line 3: unclosed ' quote\n");
}

TEST_F(cli_against_server, pipe_splits_words_with_shell_quoting) {
  struct quoting_case {
    const char* typed;  // the value word as typed on a --pipe line
    const char* stored;
  };
  // Single quotes keep everything between them, two spaces included. Double quotes let a backslash
  // escape a quote or a backslash and leave \n as two characters. Outside quotes a backslash makes
  // the next character, a space or a quote, part of the word.
  const quoting_case cases[] = {
      {"'two  words'", "two  words"},
      {"\"say \\\"hi\\\" \\\\o/\"", "say \"hi\" \\o/"},
      {"\"a\\nb\"", "a\\nb"},
      {"'it'\"'\"'s'", "it's"},
      {"back\\ slash\\'", "back slash'"},
      {"''", ""},
  };
  std::string input;
  std::string expected;
  for (const quoting_case& c : cases) {
    // The remove prints the value and clears the name at once, so the next case cannot get the
    // value of this one.
    input += std::string("store\tstring q ") + c.typed + "\nremove string q\n";
    expected += std::string("OK\n") + c.stored + "\n";
  }
  cli_run run = cli({"--pipe"}, input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected);

  // Neither an open quote nor a final backslash carries on into the next line, so two lines give
  // two errors.
  cli_run broken = cli({"--pipe"}, "store string q \"open\nstore string q trailing\\\n");
  EXPECT_EQ(broken.status, 2);
  EXPECT_EQ(broken.out, "ERROR\nERROR\n");
  EXPECT_EQ(broken.err,
            "quarn-cli: line 1: unclosed \" quote\n"
            "quarn-cli: line 2: line ends with a lone backslash\n");
}

// The program on the slave side of a pseudo-terminal, read and typed at from
// the master side with bounded waits.
class terminal_session {
 public:
  explicit terminal_session(uint16_t port) {
    std::string port_text = std::to_string(port);
    // The child gets the slave side as its standard streams and becomes the program; the parent
    // keeps the master side. A failure leaves pid_ at -1, for which started() answers false.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("TERM", "xterm", 1);
      execl(QUARN_CLI_BINARY, QUARN_CLI_BINARY, "-h", "127.0.0.1", "-p", port_text.c_str(),
            static_cast<char*>(nullptr));
      // Ends the child when the program could not be run, so that it never returns into the test
      // code as a second copy of it.
      _exit(127);
    }
  }

  ~terminal_session() {
    // Kills and collects a program that a failed check left running. One that exit_status() has
    // collected already is left alone, as its process id may have been given to another process.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool started() const { return pid_ > 0; }

  void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }

  // Reads until text appears in what the terminal has shown since the last
  // call; false when it does not come within the wait limit.
  bool shows(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + quarn_test::wait_limit;
    for (;;) {
      std::size_t found = screen_.find(text);
      if (found != std::string::npos) {
        // Uses up the output as far as the match, so that a prompt or an OK seen once cannot
        // satisfy a later call. The rest stays in screen_.
        screen_.erase(0, found + text.size());
        return true;
      }
      if (!read_more(until)) return false;
    }
  }

  // The exit status once the program ends within the wait limit, else -1.
  int exit_status() {
    auto until = std::chrono::steady_clock::now() + quarn_test::wait_limit;
    while (std::chrono::steady_clock::now() < until) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // From here on the destructor must neither signal nor wait for this process id.
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // Keep the terminal drained so that the program never blocks on it.
      auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      // The pause matters when the terminal is closed already and read_more returns at once,
      // before the exit status is there.
      if (!read_more(soon)) usleep(20000);
    }
    return -1;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;

  // Appends what the terminal shows next to screen_; false when nothing comes
  // before the deadline or the terminal is closed.
  bool read_more(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd waiting{master_, POLLIN, 0};
    // A wait of zero or less is refused here because poll takes a negative time as no limit at
    // all. Any result but 1 means a time-out or an error.
    if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) != 1) return false;
    char chunk[1024];
    ssize_t got = read(master_, chunk, sizeof chunk);
    if (got <= 0) return false;
    screen_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
};

TEST_F(cli_against_server, prompt_runs_a_command_help_history_and_quit_on_a_terminal) {
  terminal_session terminal(server_.port);
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.shows("quarn> "));
  terminal.type("store int64 answer 42\r");
  ASSERT_TRUE(terminal.shows("OK"));
  // The prompt is awaited after each reply, so that the next keys are typed when the program is
  // reading a line again.
  ASSERT_TRUE(terminal.shows("quarn> "));
  terminal.type("help\r");
  ASSERT_TRUE(terminal.shows("store KIND NAME VALUE"));
  ASSERT_TRUE(terminal.shows("quit"));
  ASSERT_TRUE(terminal.shows("quarn> "));
  // Up twice recalls the store; editing its last word stores another value.
  terminal.type("\x1b[A\x1b[A\b\b43\r");
  ASSERT_TRUE(terminal.shows("OK"));
  ASSERT_TRUE(terminal.shows("quarn> "));
  terminal.type("get int64 answer\r");
  // Two elements are named answer by now, and the get shows the one stored first.
  ASSERT_TRUE(terminal.shows("42"));
  terminal.type("quit\r");
  EXPECT_EQ(terminal.exit_status(), 0);

  client_connection check;
  connect_options options;
  options.host = "127.0.0.1";
  options.port = server_.port;
  ASSERT_EQ(check.connect(options).status, reply_status::ok);
  // Asks the server directly over a second connection. The removals return the values in the order
  // they were stored, 42 and then 43, so both stores reached the table.
  EXPECT_EQ(check.remove_int64("answer").value, 42);
  EXPECT_EQ(check.remove_int64("answer").value, 43);
}

}  // namespace
