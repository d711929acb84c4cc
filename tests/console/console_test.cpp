// The console queue: lines stay whole and in order, a full queue drops and
// counts instead of waiting, and before the writer starts lines go straight
// out.
#include "console/console.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarn {

namespace {

using std::chrono::milliseconds;

constexpr int drain_limit_ms = 10000;

// Puts a pipe in place of descriptor fd for the life of the object; the
// original comes back on destruction, which also closes the pipe's writing
// end, so that its reader sees the end.
class redirected {
 public:
  explicit redirected(int fd) : fd_(fd), saved_(dup(fd)) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      dup2(ends[1], fd_);
      close(ends[1]);
      reader_ = ends[0];
    }
  }
  ~redirected() {
    restore();
    close(reader_);
  }
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
  }
  int reader() const { return reader_; }

  // What the pipe holds now, without waiting for more.
  std::string available() {
    std::string text;
    char chunk[4096];
    pollfd entry{reader_, POLLIN, 0};
    while (poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0) {
      const ssize_t got = read(reader_, chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, static_cast<size_t>(got));
    }
    return text;
  }

 private:
  int fd_;
  int saved_;
  int reader_ = -1;
};

// Reads a pipe on a thread of its own until text ends with until or the
// pipe ends; bounded by a time limit.
class pipe_reader {
 public:
  pipe_reader(int fd, std::string until) : until_(std::move(until)) {
    thread_ = std::thread([this, fd] { read_all(fd); });
  }
  std::string finish() {
    thread_.join();
    return text_;
  }

 private:
  void read_all(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(drain_limit_ms);
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 50) != 1) continue;
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) return;
      text_.append(chunk, static_cast<size_t>(got));
      if (!until_.empty() && text_.find(until_) != std::string::npos) return;
    }
  }

  std::string until_;
  std::string text_;
  std::thread thread_;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "text ends inside a line";
  return result;
}

// Line number of thread, with a length that varies from line to line.
std::string numbered_line(int thread, int number) {
  return "thread " + std::to_string(thread) + " line " + std::to_string(number) + " " +
         std::string(static_cast<size_t>(number % 300), 'x');
}

TEST(console, lines_before_the_writer_starts_go_straight_out) {
  redirected out(STDOUT_FILENO);
  redirected err(STDERR_FILENO);
  console_print(console_stream::out, "size: %d\n", 50);
  console_write(console_stream::out, "prompt? ");
  errno = ENOENT;
  console_perror("open x");
  EXPECT_EQ(errno, ENOENT);
  console_perror("");
  const std::string out_text = out.available();
  const std::string err_text = err.available();
  out.restore();
  err.restore();
  EXPECT_EQ(out_text, "size: 50\nprompt? ");
  EXPECT_EQ(err_text, "open x: No such file or directory\nNo such file or directory\n");
  EXPECT_TRUE(console_drain(0));
}

// Each way of handing over a line, with the writer not started and then
// started: a line over the limit keeps its first bytes and its newline, and
// the line after it begins a line of its own.
TEST(console, a_line_over_the_limit_is_cut_and_still_ends_with_its_newline) {
  const std::string long_line = std::string(console_line_limit + 900, 'z') + "\n";
  const std::string expected = long_line.substr(0, console_line_limit - 1) + "\n" + "next\n";
  using hand_over = void (*)(const std::string& text);
  const std::pair<const char*, hand_over> ways[] = {
      {"console_print",
       [](const std::string& text) { console_print(console_stream::out, "%s", text.c_str()); }},
      {"console_write",
       [](const std::string& text) { console_write(console_stream::out, text.c_str()); }},
      {"console_write_waiting",
       [](const std::string& text) {
         console_write_waiting(console_stream::out, text.c_str(), drain_limit_ms);
       }},
  };
  for (const bool started : {false, true}) {
    if (started) {
      ASSERT_TRUE(console_start());
    }
    for (const auto& [name, way] : ways) {
      SCOPED_TRACE(std::string(name) + (started ? ", writer started" : ", before the writer"));
      redirected out(STDOUT_FILENO);
      pipe_reader reader(out.reader(), "next\n");
      way(long_line);
      way("next\n");
      EXPECT_TRUE(console_drain(drain_limit_ms));
      out.restore();
      EXPECT_EQ(reader.finish(), expected);
    }
  }
}

TEST(console, lines_of_each_thread_stay_whole_and_in_order) {
  constexpr int threads = 4;
  constexpr int lines_per_thread = 3000;
  redirected out(STDOUT_FILENO);
  pipe_reader reader(out.reader(), "");
  ASSERT_TRUE(console_start());
  std::vector<std::thread> writers;
  writers.reserve(threads);
  for (int thread = 0; thread < threads; ++thread) {
    writers.emplace_back([thread] {
      for (int number = 0; number < lines_per_thread; ++number) {
        console_print(console_stream::out, "%s\n", numbered_line(thread, number).c_str());
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_TRUE(console_drain(drain_limit_ms));
  out.restore();
  const std::vector<std::string> written = split_lines(reader.finish());
  int next[threads] = {};
  for (const std::string& line : written) {
    int thread = -1;
    ASSERT_EQ(sscanf(line.c_str(), "thread %d", &thread), 1) << line;
    ASSERT_TRUE(thread >= 0 && thread < threads) << line;
    EXPECT_EQ(line, numbered_line(thread, next[thread]));
    ++next[thread];
  }
  for (int thread = 0; thread < threads; ++thread) {
    EXPECT_EQ(next[thread], lines_per_thread) << "thread " << thread;
  }
}

TEST(console, a_full_queue_drops_and_counts_lines_instead_of_waiting) {
  // Far more than the queue and the pipe together hold.
  constexpr int handed_over = 2 * console_queue_bytes / 100;
  redirected out(STDOUT_FILENO);
  ASSERT_TRUE(console_start());
  for (int number = 0; number < handed_over; ++number) {
    console_print(console_stream::out, "line %08d %s\n", number, std::string(80, 'y').c_str());
  }
  pipe_reader reader(out.reader(), " lines dropped\n");
  const std::string text = reader.finish();
  out.restore();
  const std::vector<std::string> written = split_lines(text);
  ASSERT_FALSE(written.empty());
  long long dropped = -1;
  ASSERT_EQ(sscanf(written.back().c_str(), "console: %lld lines dropped", &dropped), 1)
      << written.back();
  int previous = -1;
  for (size_t index = 0; index + 1 < written.size(); ++index) {
    int number = -1;
    ASSERT_EQ(sscanf(written[index].c_str(), "line %d", &number), 1) << written[index];
    EXPECT_GT(number, previous);
    char expected[128];
    snprintf(expected, sizeof expected, "line %08d %s", number, std::string(80, 'y').c_str());
    EXPECT_EQ(written[index], expected);
    previous = number;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(static_cast<long long>(written.size() - 1) + dropped, handed_over);
}

TEST(console, a_line_that_must_be_written_waits_for_room_in_a_full_queue) {
  constexpr int long_lines = 2 * console_queue_bytes / 100;
  // Empty lines fill what room the long ones leave: fewer bytes than the
  // line that must be written needs.
  constexpr int empty_lines = 1000;
  redirected out(STDOUT_FILENO);
  ASSERT_TRUE(console_start());
  for (int number = 0; number < long_lines; ++number) {
    console_print(console_stream::out, "line %08d %s\n", number, std::string(80, 'y').c_str());
  }
  for (int number = 0; number < empty_lines; ++number) console_write(console_stream::out, "\n");
  // The queue is full and its reader away: a plain hand-over would drop it.
  std::thread waiting(
      [] { console_write_waiting(console_stream::out, "freed data store!\n", drain_limit_ms); });
  std::this_thread::sleep_for(milliseconds(50));
  pipe_reader reader(out.reader(), " lines dropped\n");
  waiting.join();
  const std::string text = reader.finish();
  out.restore();
  const std::vector<std::string> written = split_lines(text);
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[written.size() - 2], "freed data store!");
  long long dropped = -1;
  ASSERT_EQ(sscanf(written.back().c_str(), "console: %lld lines dropped", &dropped), 1)
      << written.back();
  EXPECT_GT(dropped, 0);
}

// A thread that gathers its lines and then waits, as a connection thread
// does for the table's lock at shutdown: the last line hands its lines over
// first. Exits 0 when the console shows them in order and then the last line.
[[noreturn]] void gathered_lines_come_before_the_last_line() {
  redirected out(STDOUT_FILENO);
  if (!console_start()) _exit(2);
  std::atomic<bool> printed{false};
  std::thread gathering([&printed] {
    console_gather_lines();
    console_write(console_stream::out, "gathered 1\n");
    console_print(console_stream::out, "gathered %d\n", 2);
    console_write(console_stream::out, "gathered 3\n");
    printed = true;
    for (;;) std::this_thread::sleep_for(milliseconds(100));
  });
  gathering.detach();
  while (!printed) std::this_thread::sleep_for(milliseconds(1));
  console_write(console_stream::out, "from another thread\n");
  console_write_last(console_stream::out, "freed data store!\n", drain_limit_ms);
  console_drain(drain_limit_ms);
  const std::string text = out.available();
  out.restore();
  const bool in_order =
      text == "from another thread\ngathered 1\ngathered 2\ngathered 3\nfreed data store!\n" ||
      text == "gathered 1\ngathered 2\ngathered 3\nfrom another thread\nfreed data store!\n";
  if (!in_order) fprintf(stderr, "console: [%s]\n", text.c_str());
  _exit(in_order ? 0 : 1);
}

// In a process of its own: the last line closes the console for good.
TEST(console_death, the_last_line_follows_every_line_that_threads_gathered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(gathered_lines_come_before_the_last_line(), testing::ExitedWithCode(0), "");
}

// Closes the console for the rest of the process: the last test of the file.
TEST(console, nothing_follows_the_last_line_not_even_the_count_of_lines_dropped) {
  constexpr int long_lines = 2 * console_queue_bytes / 100;
  redirected out(STDOUT_FILENO);
  ASSERT_TRUE(console_start());
  for (int number = 0; number < long_lines; ++number) {
    console_print(console_stream::out, "line %08d %s\n", number, std::string(80, 'y').c_str());
  }
  std::thread last(
      [] { console_write_last(console_stream::out, "freed data store!\n", drain_limit_ms); });
  std::this_thread::sleep_for(milliseconds(50));
  pipe_reader reader(out.reader(), "freed data store!\n");
  last.join();
  console_write(console_stream::out, "a line after the last\n");
  console_print(console_stream::out, "socket_conn_handler: %i running...\n", 3);
  EXPECT_TRUE(console_drain(drain_limit_ms));
  // Long enough for the writer's next rounds, which would write a count of
  // dropped lines.
  std::this_thread::sleep_for(milliseconds(100));
  const std::string text = reader.finish() + out.available();
  out.restore();
  const std::vector<std::string> written = split_lines(text);
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written.back(), "freed data store!");
  EXPECT_LT(written.size(), static_cast<size_t>(long_lines)) << "no line was dropped";
}

}  // namespace

}  // namespace quarn
