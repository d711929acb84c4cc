// Reads a pipe or socket with time-outs, directly or on a thread of its own
// that keeps every line.
#ifndef QUARN_TESTS_SUPPORT_STREAMS_H
#define QUARN_TESTS_SUPPORT_STREAMS_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/descriptors.h"

namespace quarn {

namespace quarn_test {

// Buffered reads from one pipe or socket descriptor, which it owns.
class stream_reader {
 public:
  explicit stream_reader(int fd) : fd_(fd) {}
  ~stream_reader();
  stream_reader(const stream_reader&) = delete;
  stream_reader& operator=(const stream_reader&) = delete;

  // The text up to and including delimiter, or nullopt when the stream ends or
  // the time-out passes first (what was read stays buffered).
  std::optional<std::string> read_until(std::string_view delimiter,
                                        milliseconds timeout = wait_limit);
  // The next line without its newline, or nullopt as above.
  std::optional<std::string> read_line(milliseconds timeout = wait_limit);
  // Reads lines until one equals line and returns those before it; nullopt
  // when it does not come in time.
  std::optional<std::vector<std::string>> skip_to_line(std::string_view line,
                                                       milliseconds timeout = wait_limit);
  // Everything until the end of the stream; nullopt when it does not end in
  // time.
  std::optional<std::string> read_to_end(milliseconds timeout = wait_limit);

 private:
  // One read into the buffer; false when the stream ended or the deadline
  // passed.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// Reads the lines of a stream_reader on a thread of its own and keeps them,
// so that a server printing a line per command never blocks on a full console
// pipe. Nothing else may read the stream while the collector runs.
class line_collector {
 public:
  explicit line_collector(stream_reader& stream);
  // Stops reading; the lines collected are dropped.
  ~line_collector();
  line_collector(const line_collector&) = delete;
  line_collector& operator=(const line_collector&) = delete;

  // How many of the lines collected so far equal line.
  size_t count(std::string_view line);
  // Waits until at least count lines equal to line have been collected; false
  // when they do not come within timeout.
  bool wait_for(std::string_view line, size_t count = 1, milliseconds timeout = wait_limit);
  // Waits until at least count lines in all have been collected; false when
  // they do not come within timeout.
  bool wait_for_total(size_t count, milliseconds timeout = wait_limit);
  // Every line collected so far, in order.
  std::vector<std::string> collected();

 private:
  void collect();

  stream_reader& stream_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace quarn_test

}  // namespace quarn

#endif
