// quarn-benchmark: loads a quarn-data server through the client library and
// reports its throughput and latency.
//
// A run opens its connections one after the other, then drives each from a
// thread of its own in a closed loop: one request, the whole reply, a check
// of that reply against the value the run stored, then the next request. With
// a pipeline depth above 1 each round sends that many requests in one write
// and then reads and checks their replies in order. Before the timed phase
// every connection stores its own preloaded keys; after it, every connection
// removes them again and logs out, so runs can follow one another on one
// server without filling its table.
//
// An interrupt (SIGINT, Ctrl-C) ends the run early, as its end would: the
// connections stop after the round they are in, remove their preloaded keys
// and log out, and the summary tells what ran until then.
//
// A reply that is well formed but not the expected one (ERROR, another value)
// is counted as an error and the connection goes on; a transport failure is
// counted as an error and ends that connection. Every run is bounded: by its
// request count or its duration, and always by longest_run_seconds, while
// each reply waits at most the client library's reply time-out.
//
// No function here throws across this boundary; failures are the statuses
// and texts described with each declaration.
#ifndef QUARN_LOAD_LOAD_H
#define QUARN_LOAD_LOAD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"

namespace quarn::load {

// What each step of a connection sends. Every step picks one preloaded key of
// its connection at random.
enum class workload_kind {
  get,      // a GET of the key by its exact name
  store,    // a STORE under a name of the connection's own, then its REMOVE
  mixed,    // nine GET steps in ten, the other a STORE and REMOVE pair
  pattern,  // a GET by the pattern "<name>.*", which has a literal prefix
  scan,     // a GET by the pattern ".*<name>", which has none
};

enum class value_kind { int64, string, double_number };

enum class output_format { text, csv, json };

// The server serves this many connections at once.
constexpr int most_connections = 10;
constexpr uint64_t default_requests = 100000;
constexpr double longest_run_seconds = 600;
constexpr uint64_t most_keys = 1000000;
constexpr std::size_t default_value_size = 8;
// The deepest pipeline: its requests and replies fit the sockets' buffers, so
// that sending a whole batch before reading never waits on the server.
constexpr int most_pipelined = 256;

// Exit statuses of the program. exit_unreachable is the one quarn-cli gives
// when it cannot connect.
constexpr int exit_clean = 0;          // every reply was right
constexpr int exit_errors = 1;         // wrong replies, or a run that failed otherwise
constexpr int exit_usage = 2;          // a usage error or a refused host
constexpr int exit_unreachable = 3;    // a connection could not be opened
constexpr int exit_interrupted = 130;  // an interrupt ended the run, as a shell reports SIGINT

struct run_options {
  std::string host = "127.0.0.1";
  uint16_t port = default_server_port;
  int connections = most_connections;
  // The run ends after requests requests in all, or after seconds when
  // seconds is above 0; requests is 0 then. Each connection takes an even
  // share of the requests; a STORE and REMOVE pair is never split, so a
  // mixed run may do one request more per connection.
  uint64_t requests = default_requests;
  double seconds = 0;
  workload_kind workload = workload_kind::get;
  value_kind type = value_kind::int64;
  uint64_t keys = 10;                           // preloaded per connection
  std::size_t value_size = default_value_size;  // characters of a text value
  output_format format = output_format::text;
  bool allow_remote = false;
  // Requests per write in the timed phase, 1 to most_pipelined. Above 1 a
  // round fills a batch with steps; a STORE and REMOVE pair stays together in
  // order within one batch, so a batch may hold one request more.
  int pipeline = 1;
};

// How reading the command line ended: a run to do, the usage or the version
// to print, or a usage error whose message says what is wrong.
enum class parse_status { run, help, version, usage_error };

struct parse_result {
  parse_status status = parse_status::usage_error;
  run_options options;
  std::string message;  // for usage_error only: one line, no newline
};

// Reads arguments (the program's name not among them). Checks every value and
// its range and the combinations (-n with -d, --csv with --json, --value-size
// with a type other than string); the host is not looked at.
parse_result parse_options(const std::vector<std::string>& arguments);

// The usage text printed for --help, and the line for --version.
std::string usage_text();
std::string version_line();

// Whether every address that host resolves to is a loopback address
// (127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6). An empty answer means
// it is; otherwise a line saying why not, or that the host does not resolve.
std::string loopback_refusal(const std::string& host);

// The names of the workloads and value types as the options spell them.
std::string_view workload_name(workload_kind workload);
std::string_view type_name(value_kind type);

// A latency distribution in log-linear buckets: exact below 256 ns, and above
// that, 128 buckets for each power of two, so a reported value exceeds the
// recorded one by less than 1 %. Values are nanoseconds.
class latency_histogram {
 public:
  latency_histogram();
  void record(uint64_t nanoseconds);
  // Adds the counts of other to this one.
  void merge(const latency_histogram& other);
  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // The value at or below which fraction (0 < fraction <= 1) of the recorded
  // values lie, as the highest value of its bucket but never above max();
  // 0 when nothing was recorded.
  uint64_t percentile(double fraction) const;

 private:
  std::vector<uint64_t> counts_;
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

// How one reply compares with what the run stored: the expected reply, a
// well-formed other one, or a transport failure that ended the connection.
enum class verdict { right, wrong, broken };

// One connection of a run and what it measured, used by its thread alone
// except for requests, which the progress line reads while the run lasts.
//
// Connection number uses the names "qb<nn>k<iiiiiii>" for its preloaded keys
// and "qb<nn>s<iiiiiii>" for the names its STORE and REMOVE pairs use: fixed
// width, letters and digits only, so that as patterns they match only
// themselves and "<name>.*" and ".*<name>" match only that name. The value of
// key i depends on number and i, so a reply from another key is wrong.
struct connection_load {
  client_connection connection;
  int number = 0;
  const run_options* options = nullptr;
  uint64_t random_state = 0;
  latency_histogram latencies;
  std::atomic<uint64_t> requests{0};
  uint64_t errors = 0;
  // Set once a reply was a transport failure; reason says which.
  bool broken = false;
  std::string reason;
};

std::string key_name(int connection, uint64_t index);

// Stores key index of the connection, and removes it again (checking the
// value the removal returns), outside the timed phase: nothing is counted.
verdict store_key(connection_load& load, uint64_t index);
verdict remove_key(connection_load& load, uint64_t index);

// Runs one round of the run's workload, at most most_requests requests (a
// pair may add one). At a pipeline depth of 1 it is one step on a key picked
// at random: one timed request, or for a pair two, the REMOVE sent only when
// the STORE was right. Deeper, it is a batch of steps, each on a key picked at
// random, sent in one write, and the REMOVE of a pair travels in the batch
// right after its STORE; every reply of the batch is read and checked in
// order, and the batch's round trip is recorded once as its latency. Every
// request is counted in load.requests; a wrong or broken reply, or a batch
// that could not be sent, is counted in load.errors.
void run_step(connection_load& load, uint64_t most_requests);

// Why a run measured nothing: none went wrong, a connection could not be
// opened, or a preload failed; the timed phase then did not run.
enum class run_failure { none, unreachable, preload };

// What a run measured. requests and errors count the timed phase only;
// seconds runs from the first connection's start to the last one's end.
struct run_summary {
  run_options options;
  run_failure failure = run_failure::none;
  uint64_t requests = 0;
  uint64_t errors = 0;
  double seconds = 0;
  latency_histogram latencies;
  // Lines for people about what went wrong outside the counted requests: a
  // connection that could not be opened or ended early, a failed preload, a
  // key the clean-up could not remove.
  std::vector<std::string> failures;
  // An interrupt ended the run before its count or duration.
  bool interrupted = false;
};

// Connects, preloads, runs the workload and cleans up as described at the
// top. progress, when true, keeps one line on standard error up to date while
// the run lasts. SIGINT is blocked in the calling thread while it runs, and so
// in every thread it starts; the calling thread takes an interrupt that comes
// meanwhile with sigtimedwait, and the mask is as before on return.
// REQUIRES: options as parse_options accepts them; no other thread of the
// process takes SIGINT.
run_summary run_benchmark(const run_options& options, bool progress);

// The summary in options.format: aligned "name: value" lines, a CSV header
// line and one data line, or one JSON object whose first member is "failed":
// false; each ends with a newline. Latencies are microseconds. A run that
// failed (failure not none) measured nothing and has no summary: empty for
// text and CSV, and for JSON {"failed": true, "reason": "..."} with the first
// of failures as the reason.
std::string format_summary(const run_summary& summary);

// The exit status for a run: exit_interrupted when an interrupt ended it,
// exit_unreachable when a connection could not be opened, exit_errors for
// other failures or any wrong reply, else exit_clean.
int exit_status_of(const run_summary& summary);

}  // namespace quarn::load

#endif
