// Replies that leave together: a connection served with its commands cut into
// arbitrary receives, many commands to a receive, sends the same bytes and
// prints the same console lines, in the same order, as the same connection
// served one line per receive, where every reply is sent on its own before
// the next line arrives (the server as it was before it queued replies).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "protocol/protocol.h"
#include "store/store_c.h"
#include "tests/protocol/served_slot.h"

namespace quarn {
namespace {

constexpr int64_t table_size = 12;
constexpr std::chrono::seconds wait_limit{10};
constexpr std::chrono::microseconds consumed_poll{20};

// How the client sends its stream and reads the replies.
struct client_plan {
  std::vector<std::string> receives;  // each arrives in a receive of its own
  bool slow_reader = false;           // reads small pieces with pauses
};

// What the connection produced: the bytes the client received and every
// console line, standard output and standard error in the order written.
struct served_connection {
  std::string replies;
  std::string console;
};

// The console of a program that never starts the console's writer thread is
// written straight to descriptors 1 and 2 by the calling thread: both go to
// one pipe while a connection runs, so the order of all lines is kept.
class console_capture {
 public:
  console_capture() {
    fflush(stdout);
    fflush(stderr);
    if (pipe(ends_) != 0) return;
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(ends_[1], STDOUT_FILENO);
    dup2(ends_[1], STDERR_FILENO);
    close(ends_[1]);
    drain_ = std::thread([this] {
      char chunk[4096];
      ssize_t got;
      while ((got = read(ends_[0], chunk, sizeof chunk)) > 0) {
        text_.append(chunk, static_cast<size_t>(got));
      }
    });
  }
  // Restores the descriptors and returns everything written meanwhile.
  std::string finish() {
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    if (drain_.joinable()) drain_.join();
    close(ends_[0]);
    return text_;
  }
  console_capture(const console_capture&) = delete;
  console_capture& operator=(const console_capture&) = delete;

 private:
  int ends_[2] = {-1, -1};
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::thread drain_;
  std::string text_;
};

int unread_bytes(int fd) {
  int unread = -1;
  return ioctl(fd, FIONREAD, &unread) == 0 ? unread : -1;
}

// Waits until the server's end has received every byte sent to it, or the
// connection has ended (the descriptor is then closed and FIONREAD fails).
bool wait_until_received(int server_end, std::chrono::steady_clock::time_point give_up) {
  while (std::chrono::steady_clock::now() < give_up) {
    if (unread_bytes(server_end) <= 0) return true;
    std::this_thread::sleep_for(consumed_poll);
  }
  return false;
}

void read_replies(int fd, bool slow, std::string& replies) {
  std::mt19937 pauses(7);
  char chunk[8192];
  const size_t piece = slow ? 97 : sizeof chunk;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait_limit.count() * 1000)) != 1) return;
    const ssize_t got = recv(fd, chunk, piece, 0);
    if (got <= 0) return;
    replies.append(chunk, static_cast<size_t>(got));
    if (slow && pauses() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

// Serves one connection on a fresh table over a socketpair: the connection
// loop on a thread of its own, the client sending each receive only once the
// server has taken every byte sent before it, a reader collecting the
// replies until the server closes its end.
served_connection serve_connection(const client_plan& plan) {
  served_connection served;
  if (open_store_c(table_size) != 0) return served;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return served;
  if (plan.slow_reader) {
    const int smallest = 1;  // the system raises it to its minimum
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  }
  console_capture console;
  served_slot connection = serve_on_a_slot(ends[0]);
  std::thread reader(read_replies, ends[1], plan.slow_reader, std::ref(served.replies));
  const auto give_up = std::chrono::steady_clock::now() + wait_limit;
  for (const std::string& piece : plan.receives) {
    // A connection that ended (LOGOUT, a failure) takes nothing more.
    if (!wait_until_received(ends[0], give_up) || !send_all(ends[1], piece)) break;
  }
  shutdown(ends[1], SHUT_WR);
  connection.server.join();
  reader.join();
  served.console = console.finish();
  close(ends[1]);
  close_store_c();
  return served;
}

// A random stream of commands with their argument lines over a few names,
// patterns that match one, several or no names or do not compile, values
// that are numbers or not, texts up to the longest value line (so that the
// replies of one receive outgrow the reply buffer), unknown and empty lines;
// it ends with the stream, LOGOUT, an HTTP line or a line too long to read.
std::vector<std::string> generated_lines(std::mt19937& random) {
  const std::vector<std::string> names = {"a", "b", "count", "ratio", "t:1", "t:2"};
  const std::vector<std::string> patterns = {"a", "b", ".*", "t:.*", "c.*", "[ab]", "(", "none"};
  const std::vector<std::string> numbers = {"42", "-7", "0x1f", "1e3", "0.5", "nan", "x", ""};
  const std::vector<std::string> kinds = {"STRING", "BYTE", "INT64", "DOUBLE"};
  const std::vector<std::string> strays = {"", "LOGOUTX", "get int64", "STORE INT64 ",
                                           "GET INFO\r"};
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  std::vector<std::string> lines;
  const size_t commands = std::uniform_int_distribution<size_t>(1, 400)(random);
  for (size_t n = 0; n < commands; ++n) {
    const int choice = std::uniform_int_distribution<int>(0, 9)(random);
    const std::string kind = pick(kinds);
    if (choice < 3) {
      const bool text = kind == "STRING" || kind == "BYTE";
      const size_t length = std::uniform_int_distribution<size_t>(0, 511)(random);
      lines.insert(lines.end(),
                   {"STORE " + kind, pick(names),
                    text ? std::string(length, static_cast<char>('a' + n % 26)) : pick(numbers)});
    } else if (choice < 7) {
      lines.insert(lines.end(), {"GET " + kind, pick(patterns)});
    } else if (choice == 7) {
      lines.insert(lines.end(), {"REMOVE " + kind, pick(patterns)});
    } else if (choice == 8) {
      lines.insert(lines.end(), {"GET INFO", pick(patterns)});
    } else {
      lines.push_back(pick(strays));
    }
  }
  switch (std::uniform_int_distribution<int>(0, 5)(random)) {
    case 0:
      lines.emplace_back("LOGOUT");
      break;
    case 1:
      lines.emplace_back("GET / HTTP/1.1");
      break;
    case 2:
      lines.emplace_back(1100, 'L');
      break;
    default:
      break;  // the stream just ends
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string stream;
  for (const std::string& line : lines) stream += line + '\n';
  return stream;
}

std::vector<std::string> one_line_each(const std::vector<std::string>& lines) {
  std::vector<std::string> receives;
  receives.reserve(lines.size());
  for (const std::string& line : lines) receives.push_back(line + '\n');
  return receives;
}

// Cuts of a few bytes beside cuts of several commands and cuts larger than
// the read-ahead buffer, or the whole stream at once.
std::vector<std::string> random_cuts(const std::string& stream, std::mt19937& random) {
  if (std::bernoulli_distribution(0.2)(random)) return {stream};
  std::uniform_int_distribution<int> size_class(0, 2);
  std::vector<std::string> receives;
  for (size_t start = 0; start < stream.size();) {
    const int chosen = size_class(random);
    const size_t most = chosen == 0 ? 16 : chosen == 1 ? 600 : read_ahead_size + 3000;
    const size_t length = std::uniform_int_distribution<size_t>(1, most)(random);
    receives.push_back(stream.substr(start, length));
    start += length;
  }
  return receives;
}

// Where two outputs first differ, for a message that does not print them whole.
std::string first_difference(const std::string& got, const std::string& expected) {
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  if (at == got.size() && at == expected.size()) return "none";
  return "at byte " + std::to_string(at) + ": got \"" + got.substr(at, 80) + "\", expected \"" +
         expected.substr(at, 80) + "\"";
}

TEST(queued_replies,
     any_cut_of_a_pipelined_stream_gets_the_bytes_and_lines_of_one_line_per_receive) {
  constexpr unsigned streams = 60;
  for (unsigned seed = 1; seed <= streams; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const std::vector<std::string> lines = generated_lines(random);
    const served_connection reference = serve_connection({one_line_each(lines), false});
    const served_connection pipelined =
        serve_connection({random_cuts(joined(lines), random), seed % 3 == 0});
    ASSERT_FALSE(reference.console.empty());
    EXPECT_EQ(first_difference(pipelined.replies, reference.replies), "none") << "replies";
    EXPECT_EQ(first_difference(pipelined.console, reference.console), "none") << "console";
    if (testing::Test::HasFailure()) return;
  }
}

// A connection whose client sends many fetches of a long text and then goes
// away without reading leaves with replies queued: the next connection on the
// same slot gets its own reply and nothing of them.
TEST(queued_replies,
     a_connection_that_ends_with_replies_queued_leaves_nothing_to_the_next_on_its_slot) {
  ASSERT_EQ(open_store_c(table_size), 0);
  const std::string value(500, 'v');
  std::string requests = "STORE STRING\nlong\n" + value + "\n";
  for (int n = 0; n < 200; ++n) requests += "GET STRING\nlong\n";
  int first[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  console_capture console;
  served_slot gone = serve_on_a_slot(first[0]);
  const bool sent = send_all(first[1], requests);
  // Gone without reading: the server's sends fail.
  close(first[1]);
  gone.server.join();
  int second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  served_slot next = serve_on_a_slot(second[0]);
  const bool next_sent = send_all(second[1], "GET INFO\nnone\nLOGOUT\n");
  std::string replies;
  read_replies(second[1], false, replies);
  next.server.join();
  console.finish();
  close(second[1]);
  close_store_c();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(next_sent);
  EXPECT_EQ(next.slot, gone.slot);
  EXPECT_EQ(replies, "ERROR\n");
}

}  // namespace
}  // namespace quarn
