// The harness that drives the real server: its start on a free port, its
// known lines, and loopback TCP to it.
#include "tests/support/harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace quarn {

namespace quarn_test {

namespace {

constexpr int small_window_bytes = 4096;
constexpr int small_segment_bytes = 536;
constexpr int start_attempts = 8;

}  // namespace

std::string progress_line(int slot) {
  return "socket_conn_handler: " + std::to_string(slot) + " running...";
}

std::string opening_line(int64_t port) {
  return "opening server on port: " + std::to_string(port) + " ...";
}

const std::string unmatched_request = lines({"GET INFO", "no element has this name"});

// Binds to port 0 on loopback, so the system picks a free port, and keeps the socket open to hold
// it. The socket never listens and so receives no connections.
reserved_port::reserved_port() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    return;
  }
  int enable = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The order matters: SO_REUSEPORT has to be set before bind for another socket with the same
  // option to share the port, and getsockname can report the chosen port only after bind. number_
  // is set only when all three succeed.
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &enable, sizeof enable) == 0 &&
      bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    number_ = ntohs(address.sin_port);
  }
}

reserved_port::~reserved_port() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool port_shared_with_another_listener(uint16_t port, pid_t pid) {
  std::set<unsigned long> own = socket_inodes(pid);
  for (const tcp_socket& entry : tcp_sockets()) {
    // Looks for a listener on the port whose socket pid does not hold. With SO_REUSEPORT the
    // system spreads connections over all listeners, so such a neighbour could take some that a
    // test meant for its server. The reservation is bound but not listening, so it does not count.
    if (entry.state == tcp_listen_state && entry.local_port == port &&
        own.count(entry.inode) == 0) {
      return true;
    }
  }
  return false;
}

// Each attempt reserves a new port and starts a process on it. The attempt counts only if the
// process reports that very port and no other listener shares it; otherwise process and
// reservation are dropped at the end of the round. After eight failures the result has no process,
// which callers must check.
started_server start_server(
    const std::function<std::vector<std::string>(uint16_t port)>& arguments_for) {
  for (int attempt = 0; attempt < start_attempts; ++attempt) {
    auto reservation = std::make_unique<reserved_port>();
    const uint16_t port = reservation->number();
    if (port == 0) {
      continue;
    }
    auto process = std::make_unique<child_process>(arguments_for(port));
    std::optional<uint16_t> listening = process->listening_port();
    if (listening == port && !port_shared_with_another_listener(port, process->pid())) {
      // The reservation goes along with the process, so the port stays held for as long as the
      // caller keeps the result.
      return {std::move(process), port, std::move(reservation)};
    }
  }
  return {};
}

started_server start_server(const std::vector<std::string>& extra_arguments) {
  return start_server([&](uint16_t port) {
    std::vector<std::string> arguments = extra_arguments;
    arguments.push_back("-p");
    arguments.push_back(std::to_string(port));
    return arguments;
  });
}

started_server start_serving(const std::vector<std::string>& extra_arguments) {
  started_server server = start_server(extra_arguments);
  // Reads the server's output up to the opening line. If it does not come, the process is dropped,
  // so a failure here looks to the caller like a failed start.
  if (server.process && !server.process->out().skip_to_line(opening_line(server.port))) {
    server.process.reset();
  }
  return server;
}

std::unique_ptr<client> client::connect(uint16_t port, milliseconds timeout, bool small_window) {
  // Non-blocking for the connect alone, so that the wait for it can be limited by timeout.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return nullptr;
  }
  if (small_window) {
    // The server sizes its send buffer from the segment size the client
    // announces, so both must be small before the connection is made.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_window_bytes, sizeof small_window_bytes);
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &small_segment_bytes, sizeof small_segment_bytes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (result != 0 && errno == EINPROGRESS) {
    pollfd entry{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A socket becomes writable when the connect fails as well as when it succeeds; SO_ERROR tells
    // the two apart.
    if (poll(&entry, 1, static_cast<int>(timeout.count())) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      result = 0;
    }
  }
  if (result != 0) {
    close(fd);
    return nullptr;
  }
  // Back to blocking: write_all treats EAGAIN as a failure, so a full send buffer would otherwise
  // cut a long send short.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Each send leaves at once, so a test that sends line by line exercises the
  // server's framing rather than the client's coalescing.
  int enable = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &enable, sizeof enable);
  // Bounds a send to a server that has stopped reading: 20000 ms become 20 seconds and 0
  // microseconds, after which write_all returns false.
  timeval send_limit{wait_limit.count() / 1000, (wait_limit.count() % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  return std::make_unique<client>(fd);
}

client::~client() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool client::send(std::string_view text) {
  return write_all(fd_, text);
}

// Returns fewer than count bytes when the deadline passes, the server closes or an error occurs;
// the caller tells by the size. One deadline covers all the rounds together.
std::string client::receive(size_t count, milliseconds timeout) {
  const auto deadline = deadline_clock::now() + timeout;
  std::string received;
  while (received.size() < count && wait_readable(fd_, deadline)) {
    char chunk[4096];
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // call. For a count of 5000 the first round asks for 4096 and, if it gets them, the second for
    // 904.
    size_t wanted = std::min(sizeof chunk, count - received.size());
    ssize_t got = recv(fd_, chunk, wanted, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    received.append(chunk, static_cast<size_t>(got));
  }
  return received;
}

// Both a close and a receive error count as the end and return what has arrived, which may be
// empty. Only running out of time gives nullopt, and the bytes read until then are dropped.
std::optional<std::string> client::receive_to_end(milliseconds timeout) {
  const auto deadline = deadline_clock::now() + timeout;
  std::string received;
  while (wait_readable(fd_, deadline)) {
    char chunk[4096];
    ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return received;
    }
    received.append(chunk, static_cast<size_t>(got));
  }
  return std::nullopt;
}

bool client::closed_by_server(milliseconds timeout) {
  const auto deadline = deadline_clock::now() + timeout;
  for (;;) {
    if (!wait_readable(fd_, deadline)) {
      return false;
    }
    char byte;
    ssize_t got = recv(fd_, &byte, 1, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // An orderly close and a reset both count as closed. A byte that arrives instead gives false
    // and is consumed, so read any expected reply before calling this.
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
}

// Ends the sending direction alone; the server sees the end of input while its replies can still
// be received.
void client::finish_sending() {
  shutdown(fd_, SHUT_WR);
}

void client::close_with_reset() {
  // Lingering for zero seconds makes close drop the connection with a reset instead of the usual
  // orderly end.
  linger immediate{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
  close(fd_);
  // Keeps the destructor from closing the number again, which may by then belong to another
  // descriptor.
  fd_ = -1;
}

}  // namespace quarn_test

}  // namespace quarn
