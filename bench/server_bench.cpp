// Times the real server binary over loopback through the client library.
// main starts quarn-data on a free port with a table of 200 records and its
// console on /dev/null, waits until it serves, runs the cases and kills it.
//
// Every case connects its own clients one after another (each client is seen
// served, and so holding its slot, before the next connects), leaves the
// table as empty as it found it and logs out, so all ten connection slots are
// free for the next case. A case that adds or removes one element per
// iteration runs a fixed count of iterations, well under the free records,
// and is repeated instead of run longer.
//
// Cases: the round trip of each command kind, with the one element it needs;
// a GET whose pattern matches only the last element of a full table; and the
// rate of commands with 1, 4 and 10 clients at once, each on its own
// connection and its own name.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"

namespace quarn {

namespace {

using std::chrono::milliseconds;

constexpr int table_size = 200;
constexpr char loopback[] = "127.0.0.1";
// Only a failing call waits this long.
constexpr int reply_timeout_ms = 2000;
constexpr milliseconds start_limit{5000};
constexpr milliseconds start_poll_interval{10};
constexpr int64_t changes_per_run = 150;
constexpr int change_runs = 10;
constexpr int rounds_per_client = 100;
constexpr int commands_per_round = 3;  // STORE, GET and REMOVE INT64
constexpr int64_t stored_number = 42;
constexpr char short_text[] = "hello world";
constexpr char absent_name[] = "absent";

const std::string& long_text() {
  static const std::string text(longest_argument_line, 'x');
  return text;
}

// The quarn-data child. The destructor kills it by pid and reaps it; the
// child is also killed when this process ends without the destructor.
class server_child {
 public:
  explicit server_child(pid_t pid) : pid_(pid) {}
  ~server_child() {
    if (!running()) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  server_child(const server_child&) = delete;
  server_child& operator=(const server_child&) = delete;

  bool running() {
    if (!reaped_ && waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

std::optional<uint16_t> free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  if (!bound) return std::nullopt;
  return ntohs(address.sin_port);
}

// Forks and runs the server with its console on /dev/null, in a process group
// of its own so that a Ctrl-C at the terminal reaches only this process. The
// pid, or -1 when fork fails.
pid_t start_server(uint16_t port) {
  const std::string size_text = std::to_string(table_size);
  const std::string port_text = std::to_string(port);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  setpgid(0, 0);
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) _exit(1);
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) dup2(null_fd, stream);
  execl(QUARN_DATA_BINARY, QUARN_DATA_BINARY, "-s", size_text.c_str(), "-p", port_text.c_str(),
        static_cast<char*>(nullptr));
  _exit(1);
}

bool wait_until_serving(server_child& server, const connect_options& options) {
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  while (server.running() && std::chrono::steady_clock::now() < deadline) {
    client_connection probe;
    if (probe.connect(options).status == reply_status::ok) {
      return probe.logout().status == reply_status::ok;
    }
    std::this_thread::sleep_for(start_poll_interval);
  }
  return false;
}

// Empty when got has the wanted status, else what went wrong.
template <typename Value>
std::string unexpected(const reply<Value>& got, reply_status wanted) {
  static constexpr const char* status_names[] = {"value", "ok", "error", "refused",
                                                 "transport_failure"};
  if (got.status == wanted) return {};
  return std::string("unexpected ") + status_names[static_cast<int>(got.status)] + " " + got.reason;
}

// Empty when got carries the wanted value, else what went wrong.
template <typename Value>
std::string unexpected_value(const reply<Value>& got, const Value& wanted) {
  std::string failure = unexpected(got, reply_status::value);
  if (failure.empty() && got.value != wanted) failure = "wrong value";
  return failure;
}

// One command call on the element name; empty when it answered as expected.
using command = std::function<std::string(client_connection&, const std::string& name)>;

command store_number() {
  return [](client_connection& client, const std::string& name) {
    return unexpected(client.store_int64(name, stored_number), reply_status::ok);
  };
}

command get_number() {
  return [](client_connection& client, const std::string& name) {
    return unexpected_value(client.get_int64(name), stored_number);
  };
}

command remove_number() {
  return [](client_connection& client, const std::string& name) {
    return unexpected_value(client.remove_int64(name), stored_number);
  };
}

command store_text(const std::string& text) {
  return [text](client_connection& client, const std::string& name) {
    return unexpected(client.store_string(name, text), reply_status::ok);
  };
}

command get_text(const std::string& text) {
  return [text](client_connection& client, const std::string& name) {
    return unexpected_value(client.get_string(name), text);
  };
}

command remove_text(const std::string& text) {
  return [text](client_connection& client, const std::string& name) {
    return unexpected_value(client.remove_string(name), text);
  };
}

command info_of_name() {
  return [](client_connection& client, const std::string& name) {
    const info_reply got = client.get_info(name);
    std::string failure = unexpected(got, reply_status::value);
    if (failure.empty() && (got.value.name != name || got.value.kind != "INT64")) {
      failure = "wrong info";
    }
    return failure;
  };
}

command info_of_absent() {
  return [](client_connection& client, const std::string&) {
    return unexpected(client.get_info(absent_name), reply_status::error);
  };
}

struct round_trip_case {
  std::string label;
  int64_t name_count;       // elements the case prepares and tidies, one per name
  bool name_per_iteration;  // else every iteration uses the last name
  command prepare;          // untimed, on each name before; may be null
  command timed;            // once per iteration
  command tidy;             // untimed, on each name after; may be null
};

std::vector<round_trip_case> round_trip_cases() {
  const std::string long_label = std::to_string(long_text().size());
  return {
      {"round_trip/store_int64", changes_per_run, true, nullptr, store_number(), remove_number()},
      {"round_trip/get_int64", 1, false, store_number(), get_number(), remove_number()},
      {"round_trip/remove_int64", changes_per_run, true, store_number(), remove_number(), nullptr},
      {"round_trip/store_string_short", changes_per_run, true, nullptr, store_text(short_text),
       remove_text(short_text)},
      {"round_trip/store_string_" + long_label, changes_per_run, true, nullptr,
       store_text(long_text()), remove_text(long_text())},
      {"round_trip/get_string_short", 1, false, store_text(short_text), get_text(short_text),
       remove_text(short_text)},
      {"round_trip/get_string_" + long_label, 1, false, store_text(long_text()),
       get_text(long_text()), remove_text(long_text())},
      {"round_trip/get_info_hit", 1, false, store_number(), info_of_name(), remove_number()},
      {"round_trip/get_info_miss", 1, false, store_number(), info_of_absent(), remove_number()},
      {"full_table/get_int64_last_of_" + std::to_string(table_size), table_size, false,
       store_number(), get_number(), remove_number()},
  };
}

std::vector<std::string> element_names(int64_t count) {
  std::vector<std::string> names;
  for (int64_t index = 0; index < count; ++index)
    names.push_back("element_" + std::to_string(index));
  return names;
}

bool succeeded(benchmark::State& state, const std::string& failure) {
  if (failure.empty()) return true;
  state.SkipWithError(failure.c_str());
  return false;
}

// Connects and sees the connection served by one GET INFO that finds nothing,
// so the server has taken it from the backlog before the next client comes.
bool connect_served(benchmark::State& state, client_connection& client,
                    const connect_options& options) {
  return succeeded(state, unexpected(client.connect(options), reply_status::ok)) &&
         succeeded(state, info_of_absent()(client, absent_name));
}

bool apply_to_each(benchmark::State& state, client_connection& client, const command& step,
                   const std::vector<std::string>& names) {
  if (!step) return true;
  for (const std::string& name : names) {
    if (!succeeded(state, step(client, name))) return false;
  }
  return true;
}

void time_round_trip(benchmark::State& state, const connect_options& options,
                     const round_trip_case& timed_case) {
  client_connection client;
  const std::vector<std::string> names = element_names(timed_case.name_count);
  if (!connect_served(state, client, options) ||
      !apply_to_each(state, client, timed_case.prepare, names)) {
    return;
  }
  std::size_t iteration = 0;
  for (auto _ : state) {
    const std::string& name =
        timed_case.name_per_iteration ? names[iteration++ % names.size()] : names.back();
    if (!succeeded(state, timed_case.timed(client, name))) break;
  }
  if (!state.error_occurred()) apply_to_each(state, client, timed_case.tidy, names);
  // The figures are taken: the connection closes whether or not the server answers.
  (void)client.logout();
}

// Stores, reads back and removes the client's own element, round after round.
std::string run_rounds(client_connection& client, const std::string& name) {
  const command steps[] = {store_number(), get_number(), remove_number()};
  for (int round = 0; round < rounds_per_client; ++round) {
    for (const command& step : steps) {
      std::string failure = step(client, name);
      if (!failure.empty()) return failure;
    }
  }
  return {};
}

void time_clients(benchmark::State& state, const connect_options& options) {
  const auto client_count = static_cast<std::size_t>(state.range(0));
  std::vector<client_connection> clients(client_count);
  for (client_connection& client : clients) {
    if (!connect_served(state, client, options)) return;
  }
  const std::vector<std::string> names = element_names(state.range(0));
  std::vector<std::string> failures(client_count);
  for (auto _ : state) {
    {
      std::vector<std::jthread> workers;
      for (std::size_t index = 0; index < client_count; ++index) {
        workers.emplace_back(
            [&, index] { failures[index] = run_rounds(clients[index], names[index]); });
      }
    }
    const auto failure =
        std::ranges::find_if(failures, [](const std::string& text) { return !text.empty(); });
    if (failure != failures.end() && !succeeded(state, *failure)) break;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * rounds_per_client *
                          commands_per_round);
  // The figures are taken: each connection closes whether or not the server answers.
  for (client_connection& client : clients) (void)client.logout();
}

void register_cases(const connect_options& options) {
  for (const round_trip_case& timed_case : round_trip_cases()) {
    auto* registered =
        benchmark::RegisterBenchmark(timed_case.label.c_str(), time_round_trip, options, timed_case)
            ->Unit(benchmark::kMicrosecond);
    if (timed_case.name_per_iteration) {
      registered->Iterations(timed_case.name_count)
          ->Repetitions(change_runs)
          ->ReportAggregatesOnly(true);
    }
  }
  benchmark::RegisterBenchmark("throughput/store_get_remove", time_clients, options)
      ->ArgName("clients")
      ->Arg(1)
      ->Arg(4)
      ->Arg(10)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

}  // namespace quarn

int main(int argc, char** argv) {
  using namespace quarn;
  benchmark::Initialize(&argc, argv);
  const std::optional<uint16_t> port = free_port();
  if (!port) {
    perror("no free port on 127.0.0.1");
    return 1;
  }
  const pid_t pid = start_server(*port);
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  server_child server(pid);
  connect_options options;
  options.host = loopback;
  options.port = *port;
  options.reply_timeout_ms = reply_timeout_ms;
  if (!wait_until_serving(server, options)) {
    fprintf(stderr, "%s does not serve on %s port %u\n", QUARN_DATA_BINARY, loopback, *port);
    return 1;
  }
  register_cases(options);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
