// A run: open the connections one by one, then on one thread each preload
// the keys, wait for the others, run the timed phase, remove the keys again
// and log out; meanwhile the calling thread keeps the progress line and
// watches for an interrupt, which stops the connections early.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <thread>

#include "load/load.h"

namespace quarn::load {

namespace {

using steady_clock = std::chrono::steady_clock;

constexpr auto progress_interval = std::chrono::milliseconds(200);
// How long the calling thread waits for an interrupt before it looks again
// whether the connections have finished.
constexpr long watch_interval_ns = 10'000'000;

// Keeps SIGINT blocked in the calling thread, and so in the threads it starts,
// from construction to destruction, so that an interrupt is taken here as a
// value rather than ending the process.
class interrupt_watch {
 public:
  interrupt_watch() {
    sigemptyset(&interrupt_);
    sigaddset(&interrupt_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt_, &previous_);
  }
  // An interrupt still pending is taken first: unblocked, it would end the
  // process.
  ~interrupt_watch() {
    (void)take(0);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  interrupt_watch(const interrupt_watch&) = delete;
  interrupt_watch& operator=(const interrupt_watch&) = delete;

  // Waits up to nanoseconds for an interrupt; true once one has come, now or
  // before.
  bool take(long nanoseconds) {
    const timespec wait{0, nanoseconds};
    if (sigtimedwait(&interrupt_, nullptr, &wait) == SIGINT) taken_ = true;
    return taken_;
  }

 private:
  sigset_t interrupt_{};
  sigset_t previous_{};
  bool taken_ = false;
};

// What the thread of one connection hands back beside its connection_load.
struct connection_times {
  steady_clock::time_point start;
  steady_clock::time_point end;
  std::vector<std::string> failures;
};

std::string connection_failure(const connection_load& load, const std::string& what) {
  return "connection " + std::to_string(load.number) + ": " + what;
}

// Opens every connection in turn; stops at the first that fails, with its
// reason among the failures.
std::vector<std::unique_ptr<connection_load>> open_connections(const run_options& options,
                                                               std::vector<std::string>& failures) {
  connect_options target;
  target.host = options.host;
  target.port = options.port;
  std::vector<std::unique_ptr<connection_load>> loads;
  for (int number = 0; number < options.connections; ++number) {
    auto load = std::make_unique<connection_load>();
    load->number = number;
    load->options = &options;
    load->random_state = static_cast<uint64_t>(number) + 1;
    if (ack_reply opened = load->connection.connect(target); opened.status != reply_status::ok) {
      failures.push_back(connection_failure(*load, opened.reason));
      break;
    }
    loads.push_back(std::move(load));
  }
  return loads;
}

// Stores the keys of the connection; the number stored before the first
// that failed, with the failure noted, or before an interrupt.
uint64_t preload(connection_load& load, const std::atomic<bool>& stop, connection_times& times) {
  for (uint64_t index = 0; index < load.options->keys; ++index) {
    if (stop.load(std::memory_order_relaxed)) return index;
    if (store_key(load, index) != verdict::right) {
      times.failures.push_back(connection_failure(
          load,
          "preload of " + key_name(load.number, index) + " failed: " +
              (load.broken ? load.reason : "the server answered ERROR (is its table full?)")));
      return index;
    }
  }
  return load.options->keys;
}

void clean_up(connection_load& load, uint64_t stored, connection_times& times) {
  uint64_t left = 0;
  for (uint64_t index = 0; index < stored; ++index) {
    if (load.broken || remove_key(load, index) != verdict::right) ++left;
  }
  if (load.broken) {
    times.failures.push_back(connection_failure(load, "ended early: " + load.reason));
  }
  if (left > 0) {
    times.failures.push_back(
        connection_failure(load, std::to_string(left) + " preloaded keys not removed"));
  }
}

void run_timed_phase(connection_load& load, uint64_t share, const std::atomic<bool>& stop,
                     connection_times& times) {
  double seconds = load.options->seconds > 0 ? load.options->seconds : longest_run_seconds;
  times.start = steady_clock::now();
  auto deadline = times.start + std::chrono::duration_cast<steady_clock::duration>(
                                    std::chrono::duration<double>(seconds));
  uint64_t done = 0;
  while (!load.broken && !stop.load(std::memory_order_relaxed) &&
         (done = load.requests.load(std::memory_order_relaxed)) < share &&
         steady_clock::now() < deadline) {
    run_step(load, share - done);
  }
  times.end = steady_clock::now();
}

// The requests of connection number in a run of requests requests: an even
// share, the remainder spread over the first connections; without a count,
// as many as the duration allows.
uint64_t share_of(const run_options& options, int number) {
  if (options.requests == 0) return UINT64_MAX;
  uint64_t count = static_cast<uint64_t>(options.connections);
  return options.requests / count + (static_cast<uint64_t>(number) < options.requests % count);
}

void drive_connection(connection_load& load, uint64_t share, std::latch& preloaded,
                      std::atomic<bool>& preload_failed, const std::atomic<bool>& stop,
                      connection_times& times) {
  uint64_t stored = preload(load, stop, times);
  if (stored < load.options->keys && !stop) preload_failed = true;
  preloaded.arrive_and_wait();
  times.start = times.end = steady_clock::now();
  if (!preload_failed && !stop) run_timed_phase(load, share, stop, times);
  clean_up(load, stored, times);
  // The times are taken: the connection closes whether or not the server answers.
  if (!load.broken) (void)load.connection.logout();
}

uint64_t requests_so_far(const std::vector<std::unique_ptr<connection_load>>& loads) {
  uint64_t total = 0;
  for (const auto& load : loads) total += load->requests.load(std::memory_order_relaxed);
  return total;
}

void show_progress(uint64_t requests, double seconds) {
  std::fprintf(stderr, "\r%llu requests, %.0f requests/s   ",
               static_cast<unsigned long long>(requests),
               seconds > 0 ? static_cast<double>(requests) / seconds : 0.0);
}

// Waits until every thread has finished, keeping the progress line up to date
// when asked, and sets stop once an interrupt comes.
void watch(const std::vector<std::unique_ptr<connection_load>>& loads,
           const std::atomic<int>& finished, bool progress, interrupt_watch& interrupts,
           std::atomic<bool>& stop) {
  auto start = steady_clock::now();
  auto next_progress = start + progress_interval;
  while (finished.load() < static_cast<int>(loads.size())) {
    if (interrupts.take(watch_interval_ns)) stop = true;
    if (progress && steady_clock::now() >= next_progress) {
      next_progress += progress_interval;
      std::chrono::duration<double> elapsed = steady_clock::now() - start;
      show_progress(requests_so_far(loads), elapsed.count());
    }
  }
  if (progress) std::fputs("\r\033[K", stderr);
}

void add_up(run_summary& summary, const std::vector<std::unique_ptr<connection_load>>& loads,
            std::vector<connection_times>& times) {
  auto first_start = times.front().start;
  auto last_end = times.front().end;
  for (std::size_t at = 0; at < loads.size(); ++at) {
    summary.requests += loads[at]->requests.load();
    summary.errors += loads[at]->errors;
    summary.latencies.merge(loads[at]->latencies);
    first_start = std::min(first_start, times[at].start);
    last_end = std::max(last_end, times[at].end);
    for (std::string& failure : times[at].failures) summary.failures.push_back(failure);
  }
  summary.seconds = std::chrono::duration<double>(last_end - first_start).count();
}

}  // namespace

run_summary run_benchmark(const run_options& options, bool progress) {
  interrupt_watch interrupts;
  run_summary summary;
  summary.options = options;
  std::vector<std::unique_ptr<connection_load>> loads = open_connections(options, summary.failures);
  if (static_cast<int>(loads.size()) < options.connections) {
    // Nothing is measured when a connection is missing; the others just close.
    for (auto& load : loads) (void)load->connection.logout();
    summary.failure = run_failure::unreachable;
    summary.interrupted = interrupts.take(0);
    return summary;
  }
  std::vector<connection_times> times(loads.size());
  std::latch preloaded(static_cast<std::ptrdiff_t>(loads.size()));
  std::atomic<bool> preload_failed{false};
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (std::size_t at = 0; at < loads.size(); ++at) {
    threads.emplace_back([&, at] {
      drive_connection(*loads[at], share_of(options, static_cast<int>(at)), preloaded,
                       preload_failed, stop, times[at]);
      ++finished;
    });
  }
  watch(loads, finished, progress, interrupts, stop);
  for (std::thread& thread : threads) thread.join();
  add_up(summary, loads, times);
  if (preload_failed) summary.failure = run_failure::preload;
  summary.interrupted = interrupts.take(0);
  return summary;
}

}  // namespace quarn::load
