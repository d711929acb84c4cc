// The protocol tests' harness: the connection loop over a socketpair.
#include "tests/protocol/served_connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "net/net.h"
#include "protocol/protocol.h"
#include "store/store_c.h"
#include "tests/support/descriptors.h"

namespace quarn {

namespace quarn_test {

namespace {

constexpr std::chrono::seconds reply_wait_limit{10};
constexpr std::chrono::microseconds consumed_poll{20};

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

}  // namespace

bool send_all(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t moved = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (moved <= 0) return false;
    sent += static_cast<size_t>(moved);
  }
  return true;
}

void read_replies(int fd, bool slow, std::string& replies) {
  std::mt19937 pauses(7);
  char chunk[8192];
  const size_t piece = slow ? 97 : sizeof chunk;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(reply_wait_limit.count() * 1000)) != 1) return;
    const ssize_t got = recv(fd, chunk, piece, 0);
    if (got <= 0) return;
    replies.append(chunk, static_cast<size_t>(got));
    if (slow && pauses() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

served_slot serve_on_a_slot(int fd) {
  served_slot served;
  {
    mutex_lock lock(data_mutex);
    served.slot = claim_slot(static_cast<int16_t>(fd));
  }
  // The slot number travels by value in the thread's argument.
  served.server = std::thread(socket_conn_handler,
                              reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
                                  static_cast<intptr_t>(served.slot)));
  return served;
}

served_connection serve_connection(const client_plan& plan) {
  served_connection served;
  if (open_store_c(served_table_size) != 0) return served;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    close_store_c();
    return served;
  }
  if (plan.slow_reader) {
    const int smallest = 1;  // the system raises it to its minimum
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  }
  descriptor_capture console{STDOUT_FILENO, STDERR_FILENO};
  served_slot connection = serve_on_a_slot(ends[0]);
  std::thread reader(read_replies, ends[1], plan.slow_reader, std::ref(served.replies));
  const auto give_up = std::chrono::steady_clock::now() + reply_wait_limit;
  for (const std::string& piece : plan.receives) {
    // A connection that ended (LOGOUT, a failure) takes nothing more.
    if (!wait_until_received(ends[0], give_up) || !send_all(ends[1], piece)) break;
  }
  shutdown(ends[1], SHUT_WR);
  connection.server.join();
  reader.join();
  served.console = console.finish().value_or("");
  close(ends[1]);
  close_store_c();
  return served;
}

}  // namespace quarn_test

}  // namespace quarn
