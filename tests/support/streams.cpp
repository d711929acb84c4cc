// Reads of a pipe or socket with time-outs, and the line collector's thread.
#include "tests/support/streams.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace quarn {

namespace quarn_test {

namespace {

// How long a line_collector waits for a line before it looks whether to stop.
constexpr milliseconds collect_interval{20};

}  // namespace

stream_reader::~stream_reader() {
  close(fd_);
}

// A true result means only that trying again makes sense, since a read cut short by a signal
// (EINTR) returns true with nothing added. End of stream and other read errors set ended_ for
// good.
bool stream_reader::fill(deadline_clock::time_point deadline) {
  if (ended_ || !wait_readable(fd_, deadline)) {
    return false;
  }
  char chunk[4096];
  ssize_t received = read(fd_, chunk, sizeof chunk);
  if (received <= 0) {
    ended_ = received == 0 || errno != EINTR;
    return !ended_;
  }
  buffer_.append(chunk, static_cast<size_t>(received));
  return true;
}

std::optional<std::string> stream_reader::read_until(std::string_view delimiter,
                                                     milliseconds timeout) {
  // Fixed once, so that several short reads share one time-out instead of each starting it afresh.
  const auto deadline = deadline_clock::now() + timeout;
  for (;;) {
    // Searches what is buffered before reading, so text left by an earlier call is served even
    // after the stream has ended. With "a\nb" buffered, "\n" yields "a\n" and leaves "b".
    size_t found = buffer_.find(delimiter);
    if (found != std::string::npos) {
      std::string text = buffer_.substr(0, found + delimiter.size());
      buffer_.erase(0, found + delimiter.size());
      return text;
    }
    if (!fill(deadline)) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> stream_reader::read_line(milliseconds timeout) {
  std::optional<std::string> line = read_until("\n", timeout);
  if (line) {
    line->pop_back();
  }
  return line;
}

std::optional<std::vector<std::string>> stream_reader::skip_to_line(std::string_view line,
                                                                    milliseconds timeout) {
  const auto deadline = deadline_clock::now() + timeout;
  std::vector<std::string> skipped;
  for (;;) {
    // Each line gets only the time still left. Lines passed over are consumed, even when the
    // result is nullopt.
    std::optional<std::string> next = read_line(milliseconds(remaining_ms(deadline)));
    if (!next) {
      return std::nullopt;
    }
    if (*next == line) {
      return skipped;
    }
    skipped.push_back(*next);
  }
}

std::optional<std::string> stream_reader::read_to_end(milliseconds timeout) {
  const auto deadline = deadline_clock::now() + timeout;
  while (!ended_) {
    // fill also returns false at the end of the stream, so ended_ tells that from a time-out.
    if (!fill(deadline) && !ended_) {
      return std::nullopt;
    }
  }
  std::string text;
  text.swap(buffer_);
  return text;
}

// The thread starts in this initializer; reader_ is declared last so that the mutex, the list and
// the flag exist before collect uses them.
line_collector::line_collector(stream_reader& stream)
    : stream_(stream), reader_([this] { collect(); }) {}

line_collector::~line_collector() {
  stopping_ = true;
  reader_.join();
}

void line_collector::collect() {
  while (!stopping_) {
    // Read without holding mutex_, so callers can query meanwhile. The short time-out lets the
    // loop notice stopping_; a partial line stays in the stream's buffer for the next pass.
    std::optional<std::string> line = stream_.read_line(collect_interval);
    if (line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(*line));
      arrived_.notify_all();
    }
  }
}

size_t line_collector::count(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

bool line_collector::wait_for(std::string_view line, size_t count, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before any waiting, so lines collected before the call count too.
  return arrived_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count;
  });
}

bool line_collector::wait_for_total(size_t count, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

std::vector<std::string> line_collector::collected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

}  // namespace quarn_test

}  // namespace quarn
