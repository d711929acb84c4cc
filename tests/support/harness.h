// Drives the real server in tests: starts it on a free port and finds the
// port it listens on, knows the lines it prints, and talks to it over
// loopback TCP. Includes the rest of the harness: processes (spawning and
// reaping), streams (reads with time-outs), descriptors, the TCP table and
// texts.
//
// Every wait here is bounded by a time-out, so a test that meets a silent or
// hung process fails instead of hanging.
#ifndef QUARN_TESTS_SUPPORT_HARNESS_H
#define QUARN_TESTS_SUPPORT_HARNESS_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/descriptors.h"
#include "tests/support/processes.h"
#include "tests/support/streams.h"
#include "tests/support/tcp_table.h"
#include "tests/support/text.h"

namespace quarn {

namespace quarn_test {

// The number of connections the server serves at once.
inline constexpr int slot_count = 10;

// The server's progress line for a connection on slot.
std::string progress_line(int slot);
// The server's line once it is about to listen on port.
std::string opening_line(int64_t port);
// The server's line when a connection ends because a command line could not
// be read.
inline constexpr char read_failed_line[] = "read string ERROR!!";

// A GET INFO whose pattern matches no name that tests store. Its one reply
// shows that nothing else was sent before it and that the connection serves.
extern const std::string unmatched_request;
inline constexpr char unmatched_reply[] = "ERROR\n";

// A port of 127.0.0.1 kept from every other socket while this lives: a
// socket stays bound to it, not listening, with SO_REUSEPORT as the server
// sets it. The system then hands the port to no other bind of port 0 and to
// no connect, so tests running in parallel never pick it, while a server
// started on it binds it beside the reservation. Until then a connect to it
// is refused. number() is 0 when no port could be reserved.
class reserved_port {
 public:
  reserved_port();
  ~reserved_port();
  reserved_port(const reserved_port&) = delete;
  reserved_port& operator=(const reserved_port&) = delete;

  uint16_t number() const { return number_; }

 private:
  int fd_ = -1;
  uint16_t number_ = 0;
};

// True when a process other than pid listens on port.
bool port_shared_with_another_listener(uint16_t port, pid_t pid);

struct started_server {
  std::unique_ptr<child_process> process;
  uint16_t port = 0;
  // Held for the server's life, so that no later test picks its port.
  std::unique_ptr<reserved_port> reservation;
};

// Starts the server with the arguments that arguments_for(port) gives for a
// reserved port, and waits until it listens on exactly that port, alone. Tries
// again on another port when the bind fails or another listener shares the
// port. The console output is left unread. process is null when no attempt
// succeeds.
started_server start_server(
    const std::function<std::vector<std::string>(uint16_t port)>& arguments_for);
// The same with extra arguments followed by "-p <port>".
started_server start_server(const std::vector<std::string>& extra_arguments = {});
// Starts the server as above and reads its console up to and including the
// opening line; process is null when that line does not come in time.
started_server start_serving(const std::vector<std::string>& extra_arguments = {});

// A TCP client on 127.0.0.1.
class client {
 public:
  // Connects within timeout; null when it cannot. With small_window the
  // client asks for a small receive buffer and small segments before it
  // connects, which also keeps the server's send buffer for the connection
  // small: a client that reads nothing then stops the server inside a send
  // after a few kilobytes of replies. A send blocks for at most wait_limit.
  static std::unique_ptr<client> connect(uint16_t port, milliseconds timeout = wait_limit,
                                         bool small_window = false);
  explicit client(int fd) : fd_(fd) {}
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Sends all of text; false when a send fails.
  bool send(std::string_view text);
  // Up to count bytes: fewer when the connection ends or the time-out passes.
  std::string receive(size_t count, milliseconds timeout = wait_limit);
  // Receives exactly as many bytes as expected holds and returns them.
  std::string receive_like(std::string_view expected, milliseconds timeout = wait_limit) {
    return receive(expected.size(), timeout);
  }
  // Everything the server sends until it closes the connection (end of stream
  // or reset); nullopt when it is still open after timeout.
  std::optional<std::string> receive_to_end(milliseconds timeout = wait_limit);
  // True when the server closes the connection (end of stream or reset)
  // within timeout without sending a byte.
  bool closed_by_server(milliseconds timeout = wait_limit);
  // Ends the sending side; the server reads the end of the stream.
  void finish_sending();
  // Closes with a reset instead of an orderly end; the client is unusable
  // afterwards.
  void close_with_reset();

 private:
  int fd_;
};

}  // namespace quarn_test

}  // namespace quarn

#endif
