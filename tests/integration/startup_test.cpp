// Start-up lines, the option scan and the listening port of the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/harness.h"

namespace quarn {

namespace quarn_test {
namespace {

// Compared as a prefix, so the rest of the banner line may vary, while usage_line must equal its
// whole line.
constexpr char banner_start[] = "quarn-data 1.0.2";
constexpr char usage_line[] = "quarn-data -s <size> -p <port>";
// 4294967296. The cast comes first because shifting a 32-bit int by 32 is undefined. int32_span -
// 1 has all its low 32 bits set, which read back as -1.
constexpr int64_t int32_span = int64_t{1} << 32;

std::string allocated(int64_t size) {
  return "allocated: " + std::to_string(size) + " elements for data storage";
}

// Succeeds when the next lines of the server's standard output are expected;
// otherwise names the first that differs.
::testing::AssertionResult printed_lines(child_process& server,
                                         const std::vector<std::string>& expected) {
  // Each pass consumes one line of the output, so calls must follow the order in which the server
  // prints. After a mismatch the later lines stay unread.
  for (size_t index = 0; index < expected.size(); ++index) {
    const std::optional<std::string> line = server.out().read_line();
    // An empty optional is unequal to every string, so output that yields no line fails here as
    // well, even where an empty line is expected.
    if (line != expected[index]) {
      return ::testing::AssertionFailure() << "line " << index << ": expected \"" << expected[index]
                                           << "\", got " << (line ? '"' + *line + '"' : "none");
    }
  }
  return ::testing::AssertionSuccess();
}

// printed_lines for the banner, which begins with banner_start, and the usage
// line after it.
::testing::AssertionResult printed_banner_and_usage(child_process& server) {
  const std::optional<std::string> banner = server.out().read_line();
  // With 0 as its start position rfind can match at the front only, which makes this a prefix
  // test.
  if (!banner || banner->rfind(banner_start, 0) != 0) {
    return ::testing::AssertionFailure() << "no banner: " << banner.value_or("nothing");
  }
  return printed_lines(server, {usage_line});
}

// A socket listening on port of loopback (0: one the system picks), without
// SO_REUSEPORT, so that nothing else can bind the port; -1 when the port is
// taken.
int hold_port(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Either failure closes the descriptor, so a caller that gets -1 has nothing to release. On
  // success the caller owns the descriptor, and the port stays taken until it is closed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port that fd is bound to, 0 when it cannot be told.
uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Asks the system for the address, since a socket bound with port 0 learns its number only from
  // the bind.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Texts of a start-up case: each "$port" stands for the free port the test
// picked, "$port+N" and "$port-N" for that port plus or minus N.
std::string expand(const std::string& text, int64_t port) {
  constexpr std::string_view token = "$port";
  size_t at = text.find(token);
  // Ends the recursion: a text, or the tail of one, without the token is returned as it is.
  if (at == std::string::npos) {
    return text;
  }
  const char* rest = text.c_str() + at + token.size();
  char* end = nullptr;
  // Reads the sign and digits after the token: with port 40000, "$port+65536" becomes 105536.
  // Without digits, as in "$port ...", strtoll returns 0 and leaves end at rest, so the blank it
  // skipped is kept. A number after a blank would be taken as an offset too, so no text may have
  // one there.
  int64_t offset = strtoll(rest, &end, 10);
  return text.substr(0, at) + std::to_string(port + offset) + expand(end, port);
}

// Lets an argument list and the lines expected from it be filled in with the same port.
std::vector<std::string> expand(const std::vector<std::string>& texts, int64_t port) {
  std::vector<std::string> expanded;
  expanded.reserve(texts.size());
  for (const std::string& text : texts) {
    expanded.push_back(expand(text, port));
  }
  return expanded;
}

struct startup_case {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> lines_after_usage;
};

// The number printed shows how far a value was cut. 4294967308 is 4294967296 + 12, so 12 is
// printed. $port+65536 fits in 32 bits and is printed in full, yet the test connects on $port
// because adding 65536 leaves the low 16 bits alone. allocated(200) is expected wherever no -s
// takes effect.
const startup_case startup_cases[] = {
    {"port only",
     {"-p", "$port"},
     {"port: $port", allocated(200), "opening server on port: $port ..."}},
    {"size then port",
     {"-s", "50", "-p", "$port"},
     {"size: 50", "port: $port", allocated(50), "opening server on port: $port ..."}},
    {"port twice, the later wins",
     {"-p", "3000", "-p", "$port"},
     {"port: 3000", "port: $port", allocated(200), "opening server on port: $port ..."}},
    {"options match whole and by case",
     {"-S", "5", "--s", "5", "-s50", "x", "-p", "$port"},
     {"port: $port", allocated(200), "opening server on port: $port ..."}},
    {"value without digits is 0",
     {"-s", "abc", "-p", "$port"},
     {"size: 0", "port: $port", allocated(0), "opening server on port: $port ..."}},
    {"value stops at its first non-digit",
     {"-s", " 12abc", "-p", "$port"},
     {"size: 12", "port: $port", allocated(12), "opening server on port: $port ..."}},
    {"size keeps its low 32 bits",
     {"-s", "4294967308", "-p", "$port"},
     {"size: 12", "port: $port", allocated(12), "opening server on port: $port ..."}},
    {"port beyond 16 bits binds its low 16 bits",
     {"-p", "$port+65536"},
     {"port: $port+65536", allocated(200), "opening server on port: $port+65536 ..."}},
    {"negative port binds its low 16 bits",
     {"-p", "$port-65536"},
     {"port: $port-65536", allocated(200), "opening server on port: $port-65536 ..."}},
    {"port keeps its low 32 bits",
     {"-p", "$port+4294967296"},
     {"port: $port", allocated(200), "opening server on port: $port ..."}},
    {"-s as the last argument is passed over",
     {"-p", "$port", "-s"},
     {"port: $port", allocated(200), "opening server on port: $port ..."}},
    {"-p as the last argument is passed over",
     {"-s", "7", "-p", "$port", "-p"},
     {"size: 7", "port: $port", allocated(7), "opening server on port: $port ..."}},
};

TEST(startup, prints_its_lines_and_listens_on_the_low_16_bits_of_the_port) {
  for (const startup_case& c : startup_cases) {
    SCOPED_TRACE(c.name);
    // The arguments depend on a port that is known only once start_server calls back with it.
    // server.port then fills the same number into the expected lines.
    started_server server = start_server([&](uint16_t port) { return expand(c.arguments, port); });
    ASSERT_TRUE(server.process) << "server never listened on its port";
    EXPECT_TRUE(printed_banner_and_usage(*server.process));
    EXPECT_TRUE(printed_lines(*server.process, expand(c.lines_after_usage, server.port)));
    // Connecting to server.port rather than to the printed number is what proves the cut to 16
    // bits.
    auto connection = client::connect(server.port);
    ASSERT_TRUE(connection);
    EXPECT_EQ(server.process->out().read_line(), progress_line(0));
  }
}

TEST(startup, value_of_an_option_is_scanned_as_an_argument_too) {
  // -p takes "-s" as its value (port 0: the system picks one), and "-s" is then
  // seen as an option itself.
  child_process server({"-p", "-s", "10"});
  EXPECT_TRUE(printed_banner_and_usage(server));
  // The order follows the scan: "-s" has no digits, so the port is 0 and is printed first, then
  // the size.
  EXPECT_TRUE(printed_lines(server, {"port: 0", "size: 10", allocated(10), opening_line(0)}));
  // The console shows port 0, so the number to connect to has to be asked of the running process.
  std::optional<uint16_t> port = server.listening_port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  auto connection = client::connect(*port);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send(lines({"STORE INT64", "n", "1"})));
  EXPECT_EQ(connection->receive_like("OK\n"), "OK\n");
}

// Standard error of a server that listens, up to its end by SIGTERM.
std::string errors_to_end(child_process& server) {
  // The signal has to come before the read, because a server that runs on keeps its standard error
  // open. The server is gone afterwards, so this must be the last use of it.
  kill(server.pid(), SIGTERM);
  return server.err().read_to_end().value_or("(standard error never ended)");
}

TEST(startup, port_listened_on_is_told_on_standard_error_when_it_is_not_the_one_printed) {
  // A warning and a "listening on" line are separate matters. $port+4294967296 is warned about,
  // but the port printed after the cut to 32 bits is the one in use, so no second line follows.
  // $port+65536 is printed uncut and differs from the port in use, so both lines are expected.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"-p", "$port"}, {}},
      {{"-p", "$port+4294967296"},
       {"warning: -p value \"$port+4294967296\" is not a whole number within 32 bits: $port is "
        "used"}},
      {{"-p", "$port+65536"},
       {"warning: port $port+65536 is outside 0-65535: the server listens on port $port",
        "listening on port $port"}},
      {{"-p", "$port-65536"},
       {"warning: port $port-65536 is outside 0-65535: the server listens on port $port",
        "listening on port $port"}},
  };
  for (const auto& [arguments, error_lines] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    // A structured binding cannot be captured by clang before version 16.
    const auto& given = arguments;
    started_server server = start_server([&](uint16_t port) { return expand(given, port); });
    ASSERT_TRUE(server.process);
    EXPECT_EQ(errors_to_end(*server.process), lines(expand(error_lines, server.port)));
  }
  // With 0 the system picks the port.
  child_process picked({"-p", "0", "-b", "127.0.0.1"});
  // Asked before errors_to_end, which ends the server.
  std::optional<uint16_t> port = picked.listening_port();
  ASSERT_TRUE(port);
  EXPECT_EQ(errors_to_end(picked), "listening on port " + std::to_string(*port) + "\n");
}

TEST(startup, listens_on_2020_without_arguments) {
  constexpr uint16_t default_port = 2020;
  // Only a probe: a port that is in use says nothing about the server, so the test is skipped
  // then, not failed.
  int holder = hold_port(default_port);
  if (holder < 0) {
    GTEST_SKIP() << "port 2020 is taken on this machine";
  }
  // Has to be released before the server starts, or the server would find its default port taken.
  close(holder);
  child_process server({});
  EXPECT_TRUE(printed_banner_and_usage(server));
  EXPECT_TRUE(printed_lines(server, {allocated(200), opening_line(2020)}));
  EXPECT_EQ(server.listening_port(), default_port);
}

TEST(startup, size_that_cannot_be_allocated_ends_with_status_1_unserved) {
  struct unallocatable_size {
    std::string value;
    std::string size_line;
    std::string warnings;
  };
  const std::string negative_warning =
      "warning: size -1 is negative: the table cannot be allocated\n";
  // The second value goes through two steps, each with its own warning: 4294967295 becomes -1 in
  // 32 bits, and -1 is then refused as a negative size.
  const unallocatable_size sizes[] = {
      {"-5", "size: -5", "warning: size -5 is negative: the table cannot be allocated\n"},
      {std::to_string(int32_span - 1), "size: -1",
       "warning: -s value \"4294967295\" is not a whole number within 32 bits: -1 is used\n" +
           negative_warning},
  };
  for (const auto& [value, size_line, warnings] : sizes) {
    SCOPED_TRACE(value);
    // Declared inside the loop, so that it lives until the server of this case has ended.
    const reserved_port reservation;
    const std::string port = std::to_string(reservation.number());
    child_process server({"-s", value, "-p", port});
    EXPECT_TRUE(printed_banner_and_usage(server));
    // Nothing follows the report: no allocation or opening line, no listener.
    EXPECT_EQ(server.out().read_to_end(),
              lines({size_line, "port: " + port, "ERROR allocating data stucture!"}));
    EXPECT_EQ(server.err().read_to_end(), warnings);
    std::optional<exit_result> result = server.wait_exit();
    ASSERT_TRUE(result);
    // Checked apart from code, which holds a signal number when the process was killed.
    EXPECT_TRUE(result->exited);
    EXPECT_EQ(result->code, 1);
  }
}

TEST(startup, taken_port_reports_bind_failed_and_ends_with_status_1) {
  const uint16_t any_port = 0;
  // Stays open until the server has exited, so that the port is taken for the server's whole life.
  int holder = hold_port(any_port);
  ASSERT_GE(holder, 0);
  const uint16_t port = bound_port(holder);
  ASSERT_NE(port, 0);
  child_process server({"-p", std::to_string(port)});
  EXPECT_TRUE(printed_banner_and_usage(server));
  std::optional<std::string> rest = server.out().read_to_end();
  std::optional<std::string> errors = server.err().read_to_end();
  std::optional<exit_result> result = server.wait_exit();
  // Closed ahead of the assertions, because a failing ASSERT_TRUE leaves the test at once and
  // would leak the descriptor.
  close(holder);
  ASSERT_TRUE(rest && errors && result);
  // The opening line is printed before the bind is tried, and the table is still freed on this
  // failing path.
  EXPECT_EQ(*rest, "port: " + std::to_string(port) + "\n" + allocated(200) + "\n" +
                       opening_line(port) + "\nfreed data store!\n");
  EXPECT_EQ(*errors, "bind failed: Address already in use\n");
  EXPECT_TRUE(result->exited);
  EXPECT_EQ(result->code, 1);
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
