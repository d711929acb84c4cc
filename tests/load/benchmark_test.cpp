// quarn-benchmark as a user runs it: short runs against the real server with
// every output form checked, wrong replies from a fake server counted as
// errors, the refusal of hosts that are not loopback, and option errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "gtest/gtest.h"
#include "tests/support/harness.h"

namespace quarn {

namespace {

using quarn_test::milliseconds;

// A short run ends far sooner; only a hung run waits this long.
constexpr milliseconds run_limit{60000};

using benchmark_run = quarn_test::program_run;

benchmark_run run_benchmark(const std::vector<std::string>& arguments) {
  return quarn_test::run_to_end(QUARN_BENCHMARK_BINARY, arguments, "", run_limit);
}

const std::string csv_header =
    "workload,type,connections,keys,value_size,pipeline,requests,errors,seconds,requests_per_s,"
    "p50_us,p90_us,p99_us,p999_us,max_us";

// The fields of a CSV summary by their header names; empty when the output is
// not the header and one line of as many cells.
std::map<std::string, std::string> csv_fields(const std::string& out) {
  std::istringstream lines(out);
  std::string header, values, extra;
  if (!std::getline(lines, header) || !std::getline(lines, values) || std::getline(lines, extra) ||
      header != csv_header) {
    return {};
  }
  std::map<std::string, std::string> fields;
  std::istringstream names(header), cells(values);
  std::string name, cell;
  while (std::getline(names, name, ',')) {
    if (!std::getline(cells, cell, ',')) return {};
    fields[name] = cell;
  }
  return fields;
}

void expect_ordered_latencies(const std::map<std::string, std::string>& fields,
                              const std::string& what) {
  double previous = 0;
  for (const char* key : {"p50_us", "p90_us", "p99_us", "p999_us", "max_us"}) {
    double latency = std::stod(fields.at(key));
    EXPECT_GE(latency, previous) << what << ": " << key;
    previous = latency;
  }
  EXPECT_GT(previous, 0) << what;
}

class benchmark_against_server : public ::testing::Test {
 protected:
  // Starts a new server with arguments in place of the running one, whose
  // collectors stop first, and collects its console; false when none starts.
  [[nodiscard]] bool started(const std::vector<std::string>& arguments) {
    out_.reset();
    err_.reset();
    server_ = quarn_test::start_server(arguments);
    if (server_.process == nullptr) {
      return false;
    }
    out_ = std::make_unique<quarn_test::line_collector>(server_.process->out());
    err_ = std::make_unique<quarn_test::line_collector>(server_.process->err());
    return true;
  }
  void SetUp() override { ASSERT_TRUE(started({"-s", "1000"})); }

  benchmark_run benchmark(std::vector<std::string> words) {
    words.insert(words.begin(), {"-h", "127.0.0.1", "-p", std::to_string(server_.port)});
    return run_benchmark(words);
  }

  // What GET INFO answers for pattern on a connection of its own; a
  // transport failure when the server cannot be reached.
  reply_status info_status(const std::string& pattern) {
    client_connection connection;
    connect_options target;
    target.host = "127.0.0.1";
    target.port = server_.port;
    if (connection.connect(target).status != reply_status::ok) {
      return reply_status::transport_failure;
    }
    reply_status status = connection.get_info(pattern).status;
    // The answer is read: the connection closes whether or not the server answers.
    (void)connection.logout();
    return status;
  }

  // True when no element is left in the server's table.
  bool table_is_empty() { return info_status(".*") == reply_status::error; }

  // Declared before the collectors, which read its streams and so end first.
  quarn_test::started_server server_;
  std::unique_ptr<quarn_test::line_collector> out_;
  std::unique_ptr<quarn_test::line_collector> err_;
};

// At a depth of 16 every request of a batch is checked too, and a STORE and
// REMOVE pair keeps its order in the batch: a REMOVE sent before its STORE
// would get ERROR.
TEST_F(benchmark_against_server, every_workload_and_type_gets_right_replies_and_cleans_up) {
  for (const char* depth : {"1", "16"}) {
    for (const char* workload : {"get", "store", "mixed", "pattern", "scan"}) {
      for (const char* type : {"int64", "string", "double"}) {
        std::string what = std::string(workload) + " " + type + " pipeline " + depth;
        benchmark_run run = benchmark({"-c", "3", "-n", "300", "--keys", "4", "-w", workload,
                                       "--type", type, "--pipeline", depth, "--csv"});
        EXPECT_EQ(run.status, 0) << what << ": " << run.err;
        EXPECT_EQ(run.err, "") << what;
        std::map<std::string, std::string> fields = csv_fields(run.out);
        ASSERT_FALSE(fields.empty()) << what << ": " << run.out;
        EXPECT_EQ(fields["workload"], workload);
        EXPECT_EQ(fields["type"], type);
        EXPECT_EQ(fields["connections"], "3");
        EXPECT_EQ(fields["keys"], "4");
        EXPECT_EQ(fields["value_size"], std::string(type) == "string" ? "8" : "") << what;
        EXPECT_EQ(fields["pipeline"], depth) << what;
        EXPECT_EQ(fields["errors"], "0") << what;
        // A pair is never split, so a mixed run may end one request late on
        // each connection.
        uint64_t requests = std::stoull(fields["requests"]);
        EXPECT_GE(requests, 300u) << what;
        EXPECT_LE(requests, std::string(workload) == "mixed" ? 303u : 300u) << what;
        expect_ordered_latencies(fields, what);
        EXPECT_TRUE(table_is_empty()) << what;
      }
    }
  }
}

TEST_F(benchmark_against_server, the_deepest_pipeline_of_the_longest_values_completes) {
  benchmark_run run = benchmark({"-c", "2", "-n", "2048", "-w", "store", "--type", "string",
                                 "--value-size", "511", "--pipeline", "256", "--csv"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> fields = csv_fields(run.out);
  ASSERT_FALSE(fields.empty()) << run.out;
  EXPECT_EQ(fields["requests"], "2048");
  EXPECT_EQ(fields["errors"], "0");
  EXPECT_TRUE(table_is_empty());
}

// Splits text at every separator; the last part is what follows the last one.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(separator, from)) != std::string::npos;
       from = at + separator.size()) {
    parts.push_back(text.substr(from, at - from));
  }
  parts.push_back(text.substr(from));
  return parts;
}

// Each part matches the pattern at its place, and there are as many of both.
void expect_parts_match(const std::vector<std::string>& parts,
                        const std::vector<std::string>& patterns) {
  ASSERT_EQ(parts.size(), patterns.size());
  for (std::size_t at = 0; at < parts.size(); ++at) {
    EXPECT_TRUE(std::regex_match(parts[at], std::regex(patterns[at])))
        << parts[at] << " against " << patterns[at];
  }
}

const std::string decimal_pattern = "[0-9]+\\.[0-9]+";

TEST_F(benchmark_against_server, text_and_json_summaries_carry_every_field) {
  benchmark_run text =
      benchmark({"-c", "2", "-n", "100", "--keys", "3", "--type", "string", "--value-size", "511"});
  EXPECT_EQ(text.status, 0) << text.err;
  expect_parts_match(
      split(text.out, "\n"),
      {"workload: +get", "type: +string", "connections: +2", "keys per connection: +3",
       "value size: +511", "pipeline depth: +1", "requests: +100", "errors: +0",
       "seconds: +" + decimal_pattern, "requests/s: +[0-9]+",
       "p50 latency \\(us\\): +" + decimal_pattern, "p90 latency \\(us\\): +" + decimal_pattern,
       "p99 latency \\(us\\): +" + decimal_pattern, "p99.9 latency \\(us\\): +" + decimal_pattern,
       "max latency \\(us\\): +" + decimal_pattern, ""});

  benchmark_run json =
      benchmark({"-c", "2", "-n", "100", "--keys", "3", "--pipeline", "8", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  expect_parts_match(
      split(json.out, ", "),
      {"\\{\"failed\": false", "\"workload\": \"get\"", "\"type\": \"int64\"", "\"connections\": 2",
       "\"keys\": 3", "\"value_size\": null", "\"pipeline\": 8", "\"requests\": 100",
       "\"errors\": 0", "\"seconds\": " + decimal_pattern, "\"requests_per_s\": [0-9]+",
       "\"p50_us\": " + decimal_pattern, "\"p90_us\": " + decimal_pattern,
       "\"p99_us\": " + decimal_pattern, "\"p999_us\": " + decimal_pattern,
       "\"max_us\": " + decimal_pattern + "\\}\n"});
  EXPECT_TRUE(table_is_empty());
}

TEST_F(benchmark_against_server, a_duration_run_lasts_at_least_that_long) {
  benchmark_run run = benchmark({"-c", "2", "-d", "0.3", "-w", "mixed", "--csv"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> fields = csv_fields(run.out);
  ASSERT_FALSE(fields.empty()) << run.out;
  EXPECT_GE(std::stod(fields["seconds"]), 0.3);
  EXPECT_GT(std::stoull(fields["requests"]), 0u);
  EXPECT_EQ(fields["errors"], "0");
  EXPECT_TRUE(table_is_empty());
}

// Ctrl-C ends a run early as its end would: the summary of what ran, the
// preloaded keys removed, and the status a shell gives SIGINT.
TEST_F(benchmark_against_server, an_interrupt_prints_what_ran_removes_the_keys_and_exits_130) {
  quarn_test::child_process run({"-h", "127.0.0.1", "-p", std::to_string(server_.port), "-c", "3",
                                 "-d", "60", "--keys", "20", "--pipeline", "4", "--csv"},
                                QUARN_BENCHMARK_BINARY);
  // The last connection's last key is stored once its preload is done; the
  // timed phase begins when every preload is.
  const auto deadline = std::chrono::steady_clock::now() + run_limit;
  while (info_status("qb02k0000019") != reply_status::value &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(info_status("qb02k0000019"), reply_status::value) << "the preload did not end";
  std::this_thread::sleep_for(milliseconds(200));
  run.interrupt();
  std::optional<quarn_test::exit_result> ended = run.wait_exit(run_limit);
  ASSERT_TRUE(ended.has_value()) << "the run did not end on the interrupt";
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 130);
  std::optional<std::string> out = run.out().read_to_end(run_limit);
  ASSERT_TRUE(out.has_value());
  std::map<std::string, std::string> fields = csv_fields(*out);
  ASSERT_FALSE(fields.empty()) << *out;
  EXPECT_GT(std::stoull(fields["requests"]), 0u);
  EXPECT_EQ(fields["errors"], "0");
  EXPECT_EQ(fields["pipeline"], "4");
  EXPECT_LT(std::stod(fields["seconds"]), 60);
  EXPECT_TRUE(table_is_empty());
}

// A run that measured nothing prints no summary of zeros: nothing on standard
// output for people and CSV, and for JSON that it failed and why.
struct failed_output_case {
  const char* format;  // the option, or empty for text
  std::string out;     // a pattern of standard output
};

std::vector<std::string> with_format(std::vector<std::string> words, const char* format) {
  if (*format != '\0') words.push_back(format);
  return words;
}

// The three forms of a run that failed for reason, a pattern.
std::vector<failed_output_case> failed_outputs(const std::string& reason) {
  return {{"", ""},
          {"--csv", ""},
          {"--json", "\\{\"failed\": true, \"reason\": \"" + reason + "\"\\}\n"}};
}

TEST_F(benchmark_against_server, a_table_too_small_for_the_keys_stops_before_timing) {
  ASSERT_TRUE(started({"-s", "7"}));
  const std::string preload_failed =
      "connection [01]: preload of qb0[01]k000000[0-9] failed: the server answered ERROR \\(is "
      "its table full\\?\\)";
  for (const failed_output_case& c : failed_outputs(preload_failed)) {
    SCOPED_TRACE(c.format);
    benchmark_run run = benchmark(with_format({"-c", "2", "-n", "100", "--keys", "5"}, c.format));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::regex_search(run.err, std::regex("quarn-benchmark: " + preload_failed)))
        << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << run.out;
    EXPECT_TRUE(table_is_empty()) << "the keys stored before the failure are removed again";
  }
}

TEST(benchmark_unreachable, a_server_that_cannot_be_connected_to_exits_3_without_a_summary) {
  const quarn_test::reserved_port reservation;
  const std::string port = std::to_string(reservation.number());
  const std::string refused =
      "connection 0: connect to 127.0.0.1 port " + port + ": Connection refused";
  for (const failed_output_case& c : failed_outputs(refused)) {
    SCOPED_TRACE(c.format);
    benchmark_run run = run_benchmark(with_format({"-p", port, "-n", "10"}, c.format));
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "quarn-benchmark: " + refused + "\n");
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << run.out;
  }
}

// Speaks the framing of the protocol on loopback and answers every STORE with
// "OK" and every GET and REMOVE with one fixed line; LOGOUT closes. GETs are
// answered only once held_gets of them have come, all together, so that a
// client that waits for each reply before it sends the next request waits in
// vain. Serves one connection; every wait is bounded.
class fixed_reply_server {
 public:
  explicit fixed_reply_server(std::string reply, int held_gets = 1)
      : reply_(std::move(reply)), held_gets_(held_gets) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    serving_ = std::thread([this] { serve(); });
  }
  ~fixed_reply_server() {
    if (serving_.joinable()) serving_.join();
    if (listener_ >= 0) close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  static bool wait_readable(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, static_cast<int>(quarn_test::wait_limit.count())) == 1;
  }

  // The next line without its newline; nullopt at the end of the stream.
  std::optional<std::string> next_line(int connection) {
    while (buffer_.find('\n') == std::string::npos) {
      char chunk[4096];
      if (!wait_readable(connection)) return std::nullopt;
      ssize_t got = recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    std::string line = buffer_.substr(0, buffer_.find('\n'));
    buffer_.erase(0, line.size() + 1);
    return line;
  }

  // Reads the argument lines of command and sends its answer; false when the
  // connection is over.
  bool answer(int connection, const std::string& command) {
    bool is_store = command.rfind("STORE ", 0) == 0;
    if (!is_store && command.rfind("GET ", 0) != 0 && command.rfind("REMOVE ", 0) != 0) {
      return false;
    }
    for (int argument = 0; argument < (is_store ? 2 : 1); ++argument) {
      if (!next_line(connection)) return false;
    }
    held_ += is_store ? "OK\n" : reply_;
    if (command.rfind("GET ", 0) == 0 && ++held_count_ < held_gets_) return true;
    held_count_ = 0;
    const std::string replies = std::move(held_);
    held_.clear();
    return send(connection, replies.data(), replies.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(replies.size());
  }

  void serve() {
    if (!wait_readable(listener_)) return;
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    while (std::optional<std::string> command = next_line(connection)) {
      if (!answer(connection, *command)) break;
    }
    close(connection);
  }

  std::string reply_;
  int held_gets_;
  std::string held_;  // replies not sent yet
  int held_count_ = 0;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string buffer_;
  std::thread serving_;
};

// Pipelined, the server holds each GET until the batch's last one has come:
// the run ends only because each batch travels in one write, and every reply
// of it is still checked.
TEST(benchmark_against_a_wrong_server, every_wrong_reply_is_an_error) {
  struct wrong_case {
    const char* reply;
    int depth;
    const char* requests;
    const char* errors;
    const char* noted;  // a failure line the run prints
  };
  const wrong_case cases[] = {
      {"7\n", 1, "20", "20", "4 preloaded keys not removed"},
      {"ERROR\n", 1, "20", "20", "4 preloaded keys not removed"},
      {"not a number\n", 1, "1", "1",
       "ended early: unexpected reply to GET INT64: \"not a number\""},
      {"7\n", 5, "20", "20", "4 preloaded keys not removed"},
      {"not a number\n", 5, "1", "1",
       "ended early: unexpected reply to GET INT64: \"not a number\""},
  };
  for (const wrong_case& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " pipeline " + std::to_string(c.depth));
    fixed_reply_server server(c.reply, c.depth);
    ASSERT_NE(server.port(), 0);
    benchmark_run run =
        run_benchmark({"-p", std::to_string(server.port()), "-c", "1", "-n", "20", "--keys", "4",
                       "--pipeline", std::to_string(c.depth), "--csv"});
    EXPECT_EQ(run.status, 1) << c.reply;
    EXPECT_NE(run.err.find(c.noted), std::string::npos) << c.reply << run.err;
    std::map<std::string, std::string> fields = csv_fields(run.out);
    ASSERT_FALSE(fields.empty()) << run.out;
    EXPECT_EQ(fields["requests"], c.requests) << c.reply;
    EXPECT_EQ(fields["errors"], c.errors) << c.reply;
  }
}

TEST(benchmark_hosts, only_loopback_hosts_are_loaded_without_allow_remote) {
  const quarn_test::reserved_port reservation;
  const std::string unused_port = std::to_string(reservation.number());
  for (const char* host : {"192.0.2.1", "10.1.2.3", "2001:db8::1", "::ffff:192.0.2.1"}) {
    benchmark_run run = run_benchmark({"-h", host, "-p", unused_port, "-n", "10"});
    EXPECT_EQ(run.status, 2) << host;
    EXPECT_EQ(run.out, "") << host;
    EXPECT_EQ(run.err, std::string("quarn-benchmark: ") + host +
                           " is not a loopback address; --allow-remote loads a remote server\n");
  }
  // Loopback hosts are let through to the connect, which finds no server.
  for (const char* host : {"127.0.0.1", "127.3.2.1", "::1", "localhost", "::ffff:127.0.0.1"}) {
    benchmark_run run = run_benchmark({"-h", host, "-p", unused_port, "-n", "10"});
    EXPECT_EQ(run.status, 3) << host;
    EXPECT_NE(run.err.find("quarn-benchmark: connection 0: connect to "), std::string::npos)
        << host << ": " << run.err;
  }
}

TEST(benchmark_options, usage_errors_exit_two_with_one_line_and_help_and_version_exit_zero) {
  const std::vector<std::vector<std::string>> cases = {
      {"-c", "0"},
      {"-c", "11"},
      {"-n", "0"},
      {"-n", "10x"},
      {"-n", "100", "-d", "1"},
      {"-d", "0"},
      {"-d", "601"},
      {"-p", "65536"},
      {"-w", "delete"},
      {"--type", "text"},
      {"--keys", "0"},
      {"--type", "string", "--value-size", "512"},
      {"--value-size", "16"},
      {"--csv", "--json"},
      {"--port"},
      {"--pipeline", "0"},
      {"--pipeline", "257"},
      {"get"},
  };
  for (const std::vector<std::string>& words : cases) {
    benchmark_run run = run_benchmark(words);
    EXPECT_EQ(run.status, 2) << words[0];
    EXPECT_EQ(run.out, "") << words[0];
    EXPECT_TRUE(std::regex_match(run.err, std::regex("quarn-benchmark: [^\n]+\n"))) << run.err;
  }
  benchmark_run help = run_benchmark({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: quarn-benchmark [options]\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  benchmark_run version = run_benchmark({"-n", "5", "--version", "-c", "0"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quarn-benchmark 1.0.2\n");
  EXPECT_EQ(version.err, "");
}

}  // namespace

}  // namespace quarn
