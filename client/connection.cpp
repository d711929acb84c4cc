// The transport of a client connection: connecting with a time-out, sending a
// request whole, and reading reply lines one at a time with a time-out. The
// socket stays non-blocking; every wait is a poll bounded by a deadline.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "client/client.h"

namespace quarn {

namespace {

using steady_clock = std::chrono::steady_clock;

constexpr std::size_t receive_chunk_size = 4096;

std::string system_reason(std::string_view step, int error_number) {
  return std::string(step) + ": " + std::strerror(error_number);
}

// Milliseconds left until the deadline, 0 once it has passed.
int remaining_ms(steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on fd until the deadline. 0 when they are ready, else the
// error number (ETIMEDOUT when the deadline passed).
int wait_for(int fd, short events, steady_clock::time_point until) {
  for (;;) {
    pollfd waiting{fd, events, 0};
    int ready = poll(&waiting, 1, remaining_ms(until));
    if (ready > 0) return 0;
    if (ready == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// Waits for a non-blocking connect on fd to end by the deadline. 0 once it
// is connected, else the error number.
int finish_connect(int fd, steady_clock::time_point until) {
  if (int waited = wait_for(fd, POLLOUT, until); waited != 0) return waited;
  int error_number = 0;
  socklen_t length = sizeof error_number;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error_number, &length) != 0) return errno;
  return error_number;
}

// One attempt on one resolved address. The connected descriptor, or -1 with
// the error number in error_number.
int connect_one(const addrinfo& address, steady_clock::time_point until, int& error_number) {
  int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  address.ai_protocol);
  if (fd < 0) {
    error_number = errno;
    return -1;
  }
  error_number = 0;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    error_number = errno == EINPROGRESS ? finish_connect(fd, until) : errno;
  }
  if (error_number != 0) {
    close(fd);
    return -1;
  }
  // Requests are small lines that wait for their reply; do not hold them back.
  // Without it a request only goes out later, so a failure is not an error.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The errors of a send or receive that mean the server reset the stream or
// closed it before reading what was sent.
bool ended_by_server(int error_number) {
  return error_number == ECONNRESET || error_number == EPIPE;
}

// Waits for bytes on fd until the deadline and appends what arrives to
// received. Empty once some bytes came, else why none did, with server_ended
// set when the server closed or reset the stream.
std::string receive_some(int fd, std::string& received, steady_clock::time_point until,
                         bool& server_ended) {
  for (;;) {
    if (int waited = wait_for(fd, POLLIN, until); waited != 0) {
      return system_reason("receive", waited);
    }
    char chunk[receive_chunk_size];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      received.append(chunk, static_cast<std::size_t>(got));
      return {};
    }
    server_ended = got == 0 || ended_by_server(errno);
    if (got == 0) return "receive: connection closed by peer";
    if (errno != EAGAIN && errno != EINTR) return system_reason("receive", errno);
  }
}

// The server answers LOGOUT by closing the stream, so a clean end of stream
// is the success here and any byte is out of step. Empty once the peer has
// closed, else why it did not.
std::string wait_for_close(int fd, steady_clock::time_point until) {
  for (;;) {
    if (int waited = wait_for(fd, POLLIN, until); waited != 0) {
      return system_reason("logout", waited);
    }
    char byte;
    ssize_t got = recv(fd, &byte, 1, 0);
    if (got == 0) return {};
    if (got > 0) return "logout: unexpected bytes after LOGOUT";
    if (errno != EAGAIN && errno != EINTR) return system_reason("logout", errno);
  }
}

}  // namespace

client_connection::~client_connection() {
  close_socket();
}

client_connection::client_connection(client_connection&& other) noexcept
    : socket_fd_(std::exchange(other.socket_fd_, -1)),
      reply_timeout_ms_(other.reply_timeout_ms_),
      closed_by_server_(other.closed_by_server_),
      received_(std::move(other.received_)),
      awaited_(std::move(other.awaited_)) {}

client_connection& client_connection::operator=(client_connection&& other) noexcept {
  if (this != &other) {
    close_socket();
    socket_fd_ = std::exchange(other.socket_fd_, -1);
    reply_timeout_ms_ = other.reply_timeout_ms_;
    closed_by_server_ = other.closed_by_server_;
    received_ = std::move(other.received_);
    awaited_ = std::move(other.awaited_);
  }
  return *this;
}

ack_reply client_connection::connect(const connect_options& options) {
  close_socket();
  closed_by_server_ = false;
  reply_timeout_ms_ = options.reply_timeout_ms;
  std::string place = "connect to " + options.host + " port " + std::to_string(options.port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  int resolved =
      getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &addresses);
  if (resolved != 0) {
    return {reply_status::transport_failure, {}, place + ": " + gai_strerror(resolved)};
  }

  auto until = steady_clock::now() + std::chrono::milliseconds(options.connect_timeout_ms);
  int error_number = EADDRNOTAVAIL;
  for (addrinfo* address = addresses; address != nullptr && socket_fd_ < 0;
       address = address->ai_next) {
    socket_fd_ = connect_one(*address, until, error_number);
  }
  freeaddrinfo(addresses);
  if (socket_fd_ < 0)
    return {reply_status::transport_failure, {}, system_reason(place, error_number)};
  return {reply_status::ok, {}, {}};
}

bool client_connection::check_open() {
  if (socket_fd_ < 0) return false;
  char byte;
  ssize_t got = recv(socket_fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0 || (got < 0 && !ended_by_server(errno))) return true;
  closed_by_server_ = true;
  close_socket();
  return false;
}

ack_reply client_connection::logout() {
  ack_reply sent = send_all("LOGOUT\n");
  if (sent.status != reply_status::ok) return sent;
  std::string reason = wait_for_close(socket_fd_, reply_deadline());
  close_socket();
  if (!reason.empty()) return {reply_status::transport_failure, {}, reason};
  return {reply_status::ok, {}, {}};
}

ack_reply client_connection::send_all(std::string_view bytes) {
  if (socket_fd_ < 0) return {reply_status::transport_failure, {}, "send: not connected"};
  auto until = reply_deadline();
  while (!bytes.empty()) {
    ssize_t sent = send(socket_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    int error_number = errno;
    if (error_number == EAGAIN || error_number == EINTR)
      error_number = wait_for(socket_fd_, POLLOUT, until);
    if (error_number != 0) {
      closed_by_server_ = ended_by_server(error_number);
      close_socket();
      return {reply_status::transport_failure, {}, system_reason("send", error_number)};
    }
  }
  return {reply_status::ok, {}, {}};
}

text_reply client_connection::read_line(deadline until) {
  if (socket_fd_ < 0) return {reply_status::transport_failure, {}, "receive: not connected"};
  std::size_t newline;
  while ((newline = received_.find('\n')) == std::string::npos || newline > longest_reply_line) {
    std::string reason =
        received_.size() > longest_reply_line
            ? "receive: reply line longer than " + std::to_string(longest_reply_line) + " bytes"
            : receive_some(socket_fd_, received_, until, closed_by_server_);
    if (!reason.empty()) {
      close_socket();
      return {reply_status::transport_failure, {}, reason};
    }
  }
  text_reply line{reply_status::value, received_.substr(0, newline), {}};
  received_.erase(0, newline + 1);
  return line;
}

client_connection::deadline client_connection::reply_deadline() const {
  return steady_clock::now() + std::chrono::milliseconds(reply_timeout_ms_);
}

void client_connection::close_socket() {
  if (socket_fd_ >= 0) close(socket_fd_);
  socket_fd_ = -1;
  received_.clear();
  awaited_.clear();
}

}  // namespace quarn
