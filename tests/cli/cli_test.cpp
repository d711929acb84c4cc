// quarn-cli as a user runs it: one-shot commands, --pipe, and the prompt on a
// pseudo-terminal, against the real server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "gtest/gtest.h"
#include "tests/support/harness.h"

namespace quarn {

namespace {

using cli_run = quarn_test::program_run;

// Runs the program to its end; wait bounds the wait for each of its streams
// and for its exit.
cli_run run_cli(const std::vector<std::string>& arguments, const std::string& input = "",
                std::chrono::milliseconds wait = quarn_test::wait_limit) {
  return quarn_test::run_to_end(QUARN_CLI_BINARY, arguments, input, wait);
}

// googletest builds a new fixture for each test, so every test here talks to a server of its own
// and finds none of the elements that another test stored.
class cli_against_server : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = quarn_test::start_server({"-s", "1000"});
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to use
    // server_.port or server_.process without a server.
    ASSERT_NE(server_.process, nullptr);
  }

  cli_run cli(std::vector<std::string> words, const std::string& input = "") {
    // The address goes in front of the test's words, not behind them. After a "--" in the words,
    // as in store string flag -- -x, a trailing -h or -p would be read as a command word.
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
  // The printed column fixes the output form of each kind. 0x1F is read as hexadecimal, 1 * 16 +
  // 15 = 31, and printed in decimal; a finite double gets ten decimals, an infinite one none. The
  // empty string still prints its newline, so a reply is always one line.
  const kind_case cases[] = {
      {"string", "greeting", "hello world", "hello world\n"},
      {"string", "empty", "", "\n"},
      {"byte", "letter", "x", "x\n"},
      {"int64", "hex", "0x1F", "31\n"},
      {"int64", "negative", "-5", "-5\n"},
      {"double", "ratio", "0.5", "0.5000000000\n"},
      {"double", "large", "1e3", "1000.0000000000\n"},
      {"double", "endless", "inf", "inf\n"},
      {"double", "below", "-inf", "-inf\n"},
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
  // The element was stored as a byte, yet info reports the kind string; the expected text holds
  // the program to that answer.
  EXPECT_EQ(cli({"info", "b"}).out, "b\tstring\n");
}

TEST_F(cli_against_server, error_reply_prints_error_and_exits_one) {
  ASSERT_EQ(cli({"store", "int64", "count", "42"}).status, 0);
  // The word is a pattern, so co.* finds count. Remove prints the value it took out, and the get
  // in the list below relies on the element being gone.
  cli_run removed = cli({"remove", "int64", "co.*"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "42\n");
  // Three requests that are well formed but fail: an element already removed, a name that nothing
  // has, and a name of 200 characters. The first is spelled out as a vector because the braced
  // ones give the compiler nothing to deduce the list's type from.
  for (std::vector<std::string> words : {std::vector<std::string>{"get", "int64", "count"},
                                         {"info", "nothing"},
                                         {"store", "string", std::string(200, 'n'), "v"}}) {
    cli_run failed = cli(words);
    EXPECT_EQ(failed.status, 1) << words[0];
    EXPECT_EQ(failed.out, "ERROR\n") << words[0];
    // The failure is told by ERROR on standard output and status 1 alone. Standard error stays
    // empty, which sets this case apart from a usage error.
    EXPECT_EQ(failed.err, "") << words[0];
  }
}

TEST_F(cli_against_server, usage_errors_exit_two_with_one_line_on_standard_error) {
  // The cases cover a missing command, wrong word counts, unknown kinds and options, and values
  // that do not parse: 99999999999999999999 has 20 digits, while the largest int64 has 19. Without
  // a "--" before it, -x is taken for an option, and a -p at the end lacks its value.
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
      {"store", "string", "flag", "-x"},
      {"info", "x", "-p"},
      {"info", "x", "-t", "0"},
      {"-t", "soon", "info", "x"},
      {"get", "string", std::string(longest_argument_line + 1, 'p')},
  };
  for (const std::vector<std::string>& words : cases) {
    cli_run run = cli(words);
    // Only the first word goes into the failure text, since the last case carries an argument
    // longer than longest_argument_line.
    std::string shown = words.empty() ? "(none)" : words[0] + " ...";
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    // This must come before the check of the line end. For an empty text find returns npos and
    // size() - 1 wraps round to the same number, so that check would pass.
    ASSERT_FALSE(run.err.empty()) << shown;
    // The first newline has to be the last character, which means exactly one line, and a finished
    // one.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << shown << ": " << run.err;
  }
  // Called through run_cli because cli would put a valid -p in front. 70000 is above 65535, the
  // largest port number.
  cli_run bad_port = run_cli({"-p", "70000", "info", "x"});
  EXPECT_EQ(bad_port.status, 2);
  EXPECT_EQ(bad_port.err, "quarn-cli: invalid port '70000'\n");
}

TEST(cli, a_pattern_the_server_refuses_exits_two_with_the_reason_before_connecting) {
  struct refused_case {
    std::vector<std::string> words;
    std::string reason;
  };
  // The text starts with the quote that closes the pattern, so that each case below only has to
  // add the message's beginning and the pattern itself.
  const std::string invalid =
      "' is refused: not a valid regular expression, a construct the server does not run, or too "
      "costly to match\n";
  // x( leaves a group open and a{2,1} has its bounds the wrong way round. The last two cases are
  // both one character over the limit of 511: 512 plain letters, and 256 dots that -F turns into
  // 512 characters by escaping each one. Their message leaves the long pattern out.
  const refused_case cases[] = {
      {{"get", "string", "x("}, "quarn-cli: pattern 'x(" + invalid},
      {{"remove", "int64", "a{2,1}"}, "quarn-cli: pattern 'a{2,1}" + invalid},
      {{"info", "(a)\\1"},
       "quarn-cli: pattern '(a)\\1' is refused: the server runs no back-references\n"},
      {{"get", "double", std::string(512, 'p')},
       "quarn-cli: pattern is refused: longer than 511 characters\n"},
      {{"get", "-F", "string", std::string(256, '.')},
       "quarn-cli: pattern is refused: longer than 511 characters\n"},
  };
  // No server listens on the port: the reason comes before any connect.
  const quarn_test::reserved_port reservation;
  const std::string port = std::to_string(reservation.number());
  for (const refused_case& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"-h", "127.0.0.1", "-p", port});
    cli_run run = run_cli(words);
    // Status 2 is also evidence of the order of steps: had the program tried to connect first, it
    // would have ended with status 3 and a refused connection.
    EXPECT_EQ(run.status, 2) << c.words.back();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.reason);
  }
}

TEST_F(cli_against_server, a_refused_pattern_in_a_pipe_line_prints_error_and_its_reason) {
  // The word after store string is a name and not a pattern, so 'x(' can be stored. The same word
  // is refused as the pattern of a get, and found again once -F makes it literal.
  cli_run run = cli({"--pipe"}, "store string 'x(' paren\nget string 'x('\nget -F string 'x('\n");
  EXPECT_EQ(run.status, 2);
  // The refused line gets its ERROR in its own place among the replies, and the line after it
  // still runs; the reason goes to standard error with the line number.
  EXPECT_EQ(run.out, "OK\nERROR\nparen\n");
  EXPECT_EQ(run.err,
            "quarn-cli: line 2: pattern 'x(' is refused: not a valid regular expression, a "
            "construct the server does not run, or too costly to match\n");
}

TEST(cli, a_missing_server_exits_three_with_the_reason) {
  const quarn_test::reserved_port reservation;
  // The reservation has to live as long as the runs below, which count on nothing listening on
  // this port, so that a connect is refused at once instead of timing out.
  const uint16_t port = reservation.number();
  ASSERT_NE(port, 0);
  const std::vector<std::string> target = {"-h", "127.0.0.1", "-p", std::to_string(port)};
  // One-shot and --pipe must fail alike, with status 3 and no output; the pipe's input line gets
  // no ERROR of its own when there is no connection.
  const std::pair<std::vector<std::string>, std::string> modes[] = {
      {{"get", "int64", "x"}, ""},
      {{"--pipe"}, "get int64 x\n"},
  };
  for (const auto& [words, input] : modes) {
    SCOPED_TRACE(words[0]);
    std::vector<std::string> arguments = target;
    arguments.insert(arguments.end(), words.begin(), words.end());
    cli_run run = run_cli(arguments, input);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quarn-cli: connect to 127.0.0.1 port " + std::to_string(port) +
                           ": Connection refused\n");
  }
}

TEST(cli, help_and_version_print_and_exit_zero) {
  cli_run version = run_cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quarn-cli 1.0.2\n");
  cli_run help = run_cli({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can only match at the very start, so the comparison with 0 asks whether
  // the help begins with this text.
  EXPECT_EQ(help.out.rfind("Usage: quarn-cli [OPTION]... COMMAND WORD...", 0), 0u) << help.out;
  for (const char* told :
       {"store KIND NAME VALUE", "An earlier element of the same name", "at most 126 characters",
        "-t SECONDS", "-F, --literal", "3 when the server could not be connected to"}) {
    EXPECT_NE(help.out.find(told), std::string::npos) << told;
  }
}

TEST_F(cli_against_server, options_may_stand_anywhere_among_the_words) {
  ASSERT_EQ(cli({"store", "int64", "count", "42"}).status, 0);
  const std::string port = std::to_string(server_.port);
  // The address stands behind, in front of and between the command words, and is also written
  // without a space, as in -h127.0.0.1. The runs use run_cli so that no other address is given,
  // and all can read the same element because get leaves it in place.
  const std::vector<std::vector<std::string>> orders = {
      {"get", "int64", "count", "-p", port, "-h", "127.0.0.1"},
      {"-h", "127.0.0.1", "get", "-p", port, "int64", "count"},
      {"get", "-h127.0.0.1", "int64", "-p" + port, "count"},
      {"get", "int64", "count", "-t", "2.5", "-p", port, "-h", "127.0.0.1"},
  };
  for (const std::vector<std::string>& words : orders) {
    cli_run run = run_cli(words);
    EXPECT_EQ(run.status, 0) << words[1] << " " << words[2] << ": " << run.err;
    EXPECT_EQ(run.out, "42\n") << words[1] << " " << words[2];
  }
  // After -- a word that begins with - is a command word, and so is a number.
  ASSERT_EQ(cli({"store", "string", "flag", "--", "-x"}).out, "OK\n");
  EXPECT_EQ(cli({"get", "string", "flag"}).out, "-x\n");
  // A word that begins with - but is a number needs no "--" in front. -0x10 is hexadecimal, so the
  // get below prints -16.
  EXPECT_EQ(cli({"store", "int64", "below", "-0x10"}).out, "OK\n");
  EXPECT_EQ(cli({"get", "int64", "below"}).out, "-16\n");
}

// A listener that never accepts: the system completes the handshake, and then
// nothing answers.
class silent_listener {
 public:
  // Any step that fails returns early and leaves port_ at 0, which the test checks. The descriptor
  // may be open by then, and the destructor closes it in either case.
  silent_listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the system to choose a free one.
    // getsockname then writes the chosen port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~silent_listener() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to something else.
  silent_listener(const silent_listener&) = delete;
  silent_listener& operator=(const silent_listener&) = delete;

  uint16_t port() const { return port_; }  // 0 when it could not listen

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(cli, a_reply_that_does_not_come_within_the_time_out_exits_two) {
  silent_listener silent;
  ASSERT_NE(silent.port(), 0);
  // The wait is half the default time-out and ten times the one given, so
  // only a time-out that was not taken makes the program outlast it.
  constexpr std::chrono::milliseconds wait{default_timeout_ms / 2};
  cli_run run =
      run_cli({"info", "x", "-t", "0.25", "-h", "127.0.0.1", "-p", std::to_string(silent.port())},
              "", wait);
  // The connect succeeded and only the reply is missing, so the status is 2 and not the 3 of a
  // server that could not be reached.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "quarn-cli: receive: Connection timed out\n");
}

TEST_F(cli_against_server, literal_patterns_find_exactly_the_name_with_each_special_character) {
  // Each decoy is matched by one of the names below read as a pattern, and is
  // stored first, so a character left unescaped finds the decoy instead.
  std::string input;
  // Read as patterns, x.y matches xay, x*y matches y and x|y matches x, for example. The decoys
  // share one value that differs from every name, so a wrong find shows in the output.
  for (const char* decoy : {"xy", "xay", "xxy", "xyy", "x", "y"}) {
    input += std::string("store string ") + decoy + " decoy\n";
  }
  std::vector<std::string> names;
  // Looping over a std::string visits the 14 characters alone; a loop over the bare literal would
  // also take in its terminating zero.
  for (char special : std::string("^$\\.*+?()[]{}|"))
    names.push_back(std::string("x") + special + "y");
  names.push_back("^$\\.*+?()[]{}|");
  std::string stored;
  std::string gets;
  std::string infos;
  std::string values;
  std::string info_lines;
  for (const std::string& name : names) {
    // Each element's value is its own name, so a get tells which element it found. The single
    // quotes keep the pipe's word splitting from treating a backslash or a space in the name
    // specially.
    input.append("store string '").append(name).append("' '").append(name).append("'\n");
    stored += "OK\n";
    gets += "get -F string '" + name + "'\n";
    infos += "info '" + name + "'\n";
    values += name + "\n";
    info_lines += name + "\tstring\n";
  }
  cli_run filled = cli({"--pipe"}, input);
  // Six OK lines belong to the decoys and the rest to the names. If a store had failed, the checks
  // below would mean nothing, so the test stops here.
  ASSERT_EQ(filled.out, "OK\nOK\nOK\nOK\nOK\nOK\n" + stored) << filled.err;
  // Shows that the decoys work: without -F the pattern x.y finds one of them, although an element
  // of exactly that name exists.
  ASSERT_EQ(cli({"get", "string", "x.y"}).out, "decoy\n");

  cli_run in_lines = cli({"--pipe"}, gets);
  EXPECT_EQ(in_lines.status, 0) << in_lines.err;
  EXPECT_EQ(in_lines.out, values);
  // Given on the command line, --literal holds for every line of the pipe; the run before gave -F
  // on each line instead.
  cli_run for_every_line = cli({"--pipe", "--literal"}, infos);
  EXPECT_EQ(for_every_line.status, 0) << for_every_line.err;
  EXPECT_EQ(for_every_line.out, info_lines);
  // As a pattern x+y would match the decoys xy and xxy, which were stored earlier, so the printed
  // value proves that the literal name was removed.
  cli_run one_shot = cli({"remove", "string", "x+y", "-F"});
  EXPECT_EQ(one_shot.status, 0) << one_shot.err;
  EXPECT_EQ(one_shot.out, "x+y\n");
}

TEST_F(cli_against_server, closed_before_any_reply_says_all_ten_connections_may_be_in_use) {
  connect_options options;
  options.host = "127.0.0.1";
  options.port = server_.port;
  // The connections stay open until the end of the test, as the vector owns them, and so keep the
  // slots occupied while the program runs.
  std::vector<client_connection> holders(quarn_test::slot_count);
  for (client_connection& holder : holders) {
    ASSERT_EQ(holder.connect(options).status, reply_status::ok);
    // A reply shows that the server gave the connection a slot.
    ASSERT_EQ(holder.get_info("x").status, reply_status::error);
  }
  const std::string told =
      " (the server closed the connection before any reply: all ten "
      "connections may be in use)\n";
  // Both runs are complete before the loop starts, since the list is built first. The one-shot and
  // the pipe mode must give the same explanation.
  for (const cli_run& run : {cli({"info", "x"}), cli({"--pipe"}, "info x\n")}) {
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Guards the subtraction below, which would wrap round for a text shorter than told. Only the
    // end of the message is compared; what stands before it is left open.
    ASSERT_GE(run.err.size(), told.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - told.size()), told) << run.err;
  }
}

TEST_F(cli_against_server, pipe_answers_hundreds_of_lines_in_order_over_one_connection) {
  constexpr int count = 300;
  std::string input;
  std::string expected;
  for (int n = 0; n < count; ++n) {
    // Each element gets a value of its own, seven times its number, so n2 holds 14. Replies that
    // were lost, doubled or swapped would show in the comparison with expected.
    input += "store int64 n" + std::to_string(n) + " " + std::to_string(n * 7) + "\n";
    expected += "OK\n";
  }
  for (int n = 0; n < count; ++n) {
    input += "get int64 n" + std::to_string(n) + "\n";
    expected += std::to_string(n * 7) + "\n";
  }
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
  // A second connection would bring a second LOGOUT when it ended, so none may appear within 300
  // milliseconds of further waiting.
  EXPECT_EQ(server_.process->out().skip_to_line("> LOGOUT: OK", std::chrono::milliseconds(300)),
            std::nullopt);
}

TEST_F(cli_against_server, pipe_reports_errors_per_line_and_exits_with_the_worst) {
  // The blank line produces no output: four lines go in and three answers come out. The failed get
  // does not stop the run, yet its status 1 outlasts the success that follows.
  cli_run with_error = cli({"--pipe"}, "store int64 a 1\n\nget int64 zzz\nget int64 a\n");
  EXPECT_EQ(with_error.status, 1);
  EXPECT_EQ(with_error.out, "OK\nERROR\n1\n");

  cli_run with_bad_line = cli({"--pipe"}, "get int64 a\nbogus words\nstore string 'open\n");
  // A line that cannot be parsed counts as a usage error, and its 2 becomes the status of the
  // whole run. Each such line still prints ERROR, which keeps output and commands in step.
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
  // Inside double quotes a backslash escapes a quote or another backslash but stays in front of an
  // n. In 'it'"'"'s' three quoted pieces join into one word, it's. The pair '' is a word too, an
  // empty one.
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
    // The tab checks that words may be separated by more than spaces. Each value is removed before
    // the next is stored under the same name, since a lookup of q would otherwise find the earlier
    // element.
    input += std::string("store\tstring q ") + c.typed + "\nremove string q\n";
    expected += std::string("OK\n") + c.stored + "\n";
  }
  cli_run run = cli({"--pipe"}, input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected);

  // The second line ends with a backslash right before its newline. It does not join the line to a
  // following one but is an error with its own line number.
  cli_run broken = cli({"--pipe"}, "store string q \"open\nstore string q trailing\\\n");
  EXPECT_EQ(broken.status, 2);
  EXPECT_EQ(broken.out, "ERROR\nERROR\n");
  EXPECT_EQ(broken.err,
            "quarn-cli: line 1: unclosed \" quote\n"
            "quarn-cli: line 2: line ends with a lone backslash\n");
}

// A home directory of its own for a test, removed with the history file that
// the prompt keeps in it.
class temporary_home {
 public:
  temporary_home() {
    // An array and not a pointer to the literal, because mkdtemp writes the directory's real name
    // over the X characters.
    char pattern[] = "/tmp/quarn_cli_home_XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~temporary_home() {
    // With an empty path the history file's name would be one in the root directory, so nothing
    // may be removed then.
    if (path_.empty()) return;
    // The file has to go first, because rmdir removes only an empty directory. When no history was
    // written, the unlink fails without consequence.
    unlink(history_file().c_str());
    rmdir(path_.c_str());
  }
  temporary_home(const temporary_home&) = delete;
  temporary_home& operator=(const temporary_home&) = delete;

  const std::string& path() const { return path_; }  // empty when it could not be made
  std::string history_file() const { return path_ + "/.quarn_cli_history"; }

 private:
  std::string path_;
};

std::string file_text(const std::string& path) {
  // A file that cannot be opened yields an empty text, so a missing history shows up as a failed
  // search in the test.
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The program on the slave side of a pseudo-terminal, read and typed at from
// the master side with bounded waits, with HOME set to home.
class terminal_session {
 public:
  terminal_session(uint16_t port, const std::string& home) {
    std::string port_text = std::to_string(port);
    // Returns twice: with 0 in the child, whose standard streams are the slave side, and with the
    // child's id in the parent. If it fails, pid_ is -1 and started() is false.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // Set in the child only, so the test program keeps its own environment.
      setenv("TERM", "xterm", 1);
      setenv("HOME", home.c_str(), 1);
      execl(QUARN_CLI_BINARY, QUARN_CLI_BINARY, "-h", "127.0.0.1", "-p", port_text.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves at once, without running the exit handlers or
      // flushing the buffers that the child copied from the test program.
      _exit(127);
    }
  }

  ~terminal_session() {
    // Once the program has been waited for, its process id may belong to another process, so it
    // must not be signalled. Otherwise the wait after the kill keeps a zombie from being left
    // behind.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool started() const { return pid_ > 0; }

  // The negation uses the result, which silences the warning about an ignored return value that a
  // plain cast to void does not silence in GCC. Keys that were not written show up as a text that
  // shows() fails to find.
  void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }

  // Reads until text appears in what the terminal has shown since the last
  // call; false when it does not come within the wait limit.
  bool shows(const std::string& text) {
    // The deadline is fixed once for the whole call, so a program that keeps printing other text
    // cannot extend the wait.
    auto until = std::chrono::steady_clock::now() + quarn_test::wait_limit;
    for (;;) {
      // Searches the whole text gathered so far, before reading anything. Text that came with an
      // earlier read counts, and so does text split over two reads.
      std::size_t found = screen_.find(text);
      if (found != std::string::npos) {
        // What stands before the match is dropped with it, so successive calls must ask for texts
        // in the order in which they appear. What follows the match is kept for the next call.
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
        // Tells the destructor that the process id is no longer ours to signal or wait for.
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // Keep the terminal drained so that the program never blocks on it.
      auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      // A closed terminal makes read_more return at once; the sleep keeps the loop from spinning
      // until the exit status can be collected.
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
    // The remaining time is cut to whole milliseconds, so less than one left counts as over. That
    // also keeps a negative number away from poll, which would take it as a wait without end.
    if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) != 1) return false;
    char chunk[1024];
    ssize_t got = read(master_, chunk, sizeof chunk);
    // On Linux a read of the master side fails, instead of returning 0, once the slave side is
    // closed; both results end the reading here.
    if (got <= 0) return false;
    screen_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
};

// The prompt while the session is connected to 127.0.0.1 on port.
std::string connected_prompt(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port) + "> ";
}

// For a test's own connection, with which it checks the server's table independently of what the
// terminal showed.
connect_options local_port(uint16_t port) {
  connect_options options;
  options.host = "127.0.0.1";
  options.port = port;
  return options;
}

// Sessions at the prompt get a home directory of their own for the history.
class cli_at_prompt : public cli_against_server {
 protected:
  void SetUp() override {
    // The override replaces the base's SetUp, so the server starts only through this call.
    cli_against_server::SetUp();
    ASSERT_FALSE(home_.path().empty());
  }

  // Outlives the terminal sessions, which are locals of the test bodies, so the program has ended
  // before its home directory is removed.
  temporary_home home_;
};

TEST_F(cli_at_prompt, prompt_runs_a_command_help_history_and_quit_on_a_terminal) {
  terminal_session terminal(server_.port, home_.path());
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.shows(connected_prompt(server_.port)));
  terminal.type("store int64 answer 42\r");
  ASSERT_TRUE(terminal.shows("OK"));
  // Waiting for the prompt before typing on makes sure that the program is ready for the next
  // line, and moves the search past the reply just seen.
  ASSERT_TRUE(terminal.shows(connected_prompt(server_.port)));
  terminal.type("help\r");
  ASSERT_TRUE(terminal.shows("store KIND NAME VALUE"));
  ASSERT_TRUE(terminal.shows("quit"));
  ASSERT_TRUE(terminal.shows("3 when the server could not be connected to"));
  ASSERT_TRUE(terminal.shows(connected_prompt(server_.port)));
  // Up twice recalls the store; editing its last word stores another value.
  terminal.type("\x1b[A\x1b[A\b\b43\r");
  ASSERT_TRUE(terminal.shows("OK"));
  ASSERT_TRUE(terminal.shows(connected_prompt(server_.port)));
  terminal.type("get int64 answer\r");
  // The get finds the element that was stored first, so 42 is shown although 43 was stored later
  // under the same name. The typed line has no 42 in it that could be mistaken for the reply.
  ASSERT_TRUE(terminal.shows("42"));
  terminal.type("quit\r");
  EXPECT_EQ(terminal.exit_status(), 0);

  client_connection check;
  ASSERT_EQ(check.connect(local_port(server_.port)).status, reply_status::ok);
  // The removals take out 42 and then 43, which proves that the edited line from the history was
  // really run as a second store.
  EXPECT_EQ(check.remove_int64("answer").value, 42);
  EXPECT_EQ(check.remove_int64("answer").value, 43);
}

TEST_F(cli_at_prompt, history_is_kept_in_the_home_directory_for_the_next_session) {
  {
    terminal_session first(server_.port, home_.path());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.shows(connected_prompt(server_.port)));
    first.type("store int64 kept 7\r");
    ASSERT_TRUE(first.shows("OK"));
    first.type("exit\r");
    // The program must have ended before the history file is read below; the end of the block then
    // closes its terminal.
    EXPECT_EQ(first.exit_status(), 0);
  }
  EXPECT_NE(file_text(home_.history_file()).find("kept"), std::string::npos);
  struct stat history_status {};
  ASSERT_EQ(stat(home_.history_file().c_str(), &history_status), 0);
  // The mask keeps the permission bits alone: the owner may read and write, and nobody else may do
  // either.
  EXPECT_EQ(history_status.st_mode & 0777, 0600u) << "the history holds stored values";

  terminal_session second(server_.port, home_.path());
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(second.shows(connected_prompt(server_.port)));
  // Up twice passes the exit and recalls the store of the first session.
  second.type("\x1b[A\x1b[A\r");
  ASSERT_TRUE(second.shows("OK"));
  second.type("quit\r");
  EXPECT_EQ(second.exit_status(), 0);

  client_connection check;
  ASSERT_EQ(check.connect(local_port(server_.port)).status, reply_status::ok);
  // Each of the two sessions stored one 7. The third removal has to fail, so the recalled line ran
  // exactly once.
  EXPECT_EQ(check.remove_int64("kept").value, 7);
  EXPECT_EQ(check.remove_int64("kept").value, 7);
  EXPECT_EQ(check.remove_int64("kept").status, reply_status::error);
}

TEST_F(cli_at_prompt, prompt_connects_again_once_when_the_server_has_gone_away) {
  terminal_session terminal(server_.port, home_.path());
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.shows(connected_prompt(server_.port)));
  terminal.type("store int64 before 1\r");
  ASSERT_TRUE(terminal.shows("OK"));
  ASSERT_TRUE(terminal.shows(connected_prompt(server_.port)));

  // The server ends and another starts on its port with an empty table.
  const uint16_t port = server_.port;
  // The prompt still holds its connection to the server that ends here, and nothing is typed until
  // the new one listens on the same port.
  server_.process.reset();
  quarn_test::child_process restarted({"-p", std::to_string(port)});
  ASSERT_EQ(restarted.listening_port(), port);

  terminal.type("get int64 before\r");
  // The loss is reported at the next command, which is then run over the new connection. Its ERROR
  // comes from the new server, whose table has no element named before.
  ASSERT_TRUE(terminal.shows("quarn-cli: the server closed the connection; connecting again"));
  ASSERT_TRUE(terminal.shows("ERROR"));
  terminal.type("store int64 after 2\r");
  ASSERT_TRUE(terminal.shows("OK"));
  terminal.type("quit\r");
  EXPECT_EQ(terminal.exit_status(), 0);

  client_connection check;
  ASSERT_EQ(check.connect(local_port(port)).status, reply_status::ok);
  EXPECT_EQ(check.get_int64("after").value, 2);
}

// Started with no server, the prompt stays, says so, and connects at the
// next command once a server is there; when the server goes, it says so
// again and goes on.
TEST(cli_offline, prompt_stays_without_a_server_and_connects_at_each_command) {
  // Declared before the terminal and so destroyed after it: the program is gone by the time the
  // directory is removed.
  temporary_home home;
  ASSERT_FALSE(home.path().empty());
  const quarn_test::reserved_port reservation;
  const uint16_t port = reservation.number();
  const std::string refused =
      "quarn-cli: connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused";
  terminal_session terminal(port, home.path());
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.shows("not connected> "));
  terminal.type("get int64 kept\r");
  // The failed connect is told and the prompt returns; one-shot and --pipe runs end with status 3
  // in this situation.
  ASSERT_TRUE(terminal.shows(refused));
  ASSERT_TRUE(terminal.shows("not connected> "));
  // A line that cannot run is told as it is, without a connect.
  terminal.type("fetch int64 kept\r");
  ASSERT_TRUE(terminal.shows("unknown command 'fetch'"));
  ASSERT_TRUE(terminal.shows("not connected> "));

  {
    // The block sets the server's life: its end stops the server while the prompt is still
    // connected to it.
    quarn_test::child_process server({"-p", std::to_string(port)});
    ASSERT_EQ(server.listening_port(), port);
    terminal.type("store int64 kept 7\r");
    ASSERT_TRUE(terminal.shows("OK"));
    // The prompt now shows the address in place of "not connected", which is how the test sees
    // that the store made the connection.
    ASSERT_TRUE(terminal.shows(connected_prompt(port)));
  }

  terminal.type("get int64 kept\r");
  ASSERT_TRUE(terminal.shows("quarn-cli: the server closed the connection; connecting again"));
  // The attempt to connect again fails, as the server is gone, and the prompt falls back to its
  // unconnected form instead of ending.
  ASSERT_TRUE(terminal.shows(refused));
  ASSERT_TRUE(terminal.shows("not connected> "));
  terminal.type("quit\r");
  // Leaving by quit gives status 0 even though the last command failed and there is no connection.
  EXPECT_EQ(terminal.exit_status(), 0);
}

}  // namespace

}  // namespace quarn
