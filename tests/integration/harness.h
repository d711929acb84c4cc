// Drives the real server binary in tests: spawns it with its standard streams
// on pipes, finds the port it listens on, reads its console with time-outs,
// talks to it over loopback TCP, and always ends it.
//
// Every wait here is bounded by a time-out, so a test that meets a silent or
// hung server fails instead of hanging. A server_process kills its process in
// its destructor unless the process has already been reaped.
#ifndef QUARN_TESTS_INTEGRATION_HARNESS_H
#define QUARN_TESTS_INTEGRATION_HARNESS_H

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_test {

using std::chrono::milliseconds;

// Long enough for a loaded machine or a sanitizer build; only a failing test
// waits this long.
constexpr milliseconds wait_limit{5000};

// The server binary this build produced.
std::string server_binary();

// Joins lines, each followed by a newline, as a client sends them.
std::string lines(const std::vector<std::string>& texts);

// The server's progress line for a connection on slot.
std::string progress_line(int slot);

// A GET INFO whose pattern matches no name that tests store. Its one reply
// shows that nothing else was sent before it and that the connection serves.
extern const std::string unmatched_request;
inline constexpr char unmatched_reply[] = "ERROR\n";

// A port that was free on 127.0.0.1 a moment ago.
uint16_t free_port();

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

// How a process ended: its exit status, or the signal that killed it.
struct exit_result {
  bool exited;
  int code;  // exit status when exited, else the signal number
};

class server_process {
 public:
  explicit server_process(const std::vector<std::string>& arguments,
                          const std::string& binary = server_binary());
  ~server_process();
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  pid_t pid() const { return pid_; }
  stream_reader& out() { return *out_; }
  stream_reader& err() { return *err_; }

  void interrupt();
  // Writes to the process's standard input; false when it is gone.
  bool write_input(std::string_view text);
  void close_input();

  // How the process ended, or nullopt when it is still running after timeout.
  std::optional<exit_result> wait_exit(milliseconds timeout = wait_limit);
  bool running();
  // The port of an IPv4 TCP socket that this process listens on, polled until
  // it appears; nullopt when the process ends or the time-out passes first.
  std::optional<uint16_t> listening_port(milliseconds timeout = wait_limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  std::unique_ptr<stream_reader> out_;
  std::unique_ptr<stream_reader> err_;
};

// True when a process other than pid listens on port.
bool port_shared_with_another_listener(uint16_t port, pid_t pid);

struct started_server {
  std::unique_ptr<server_process> process;
  uint16_t port = 0;
};

// Starts the server with the arguments that arguments_for(port) gives for a
// free port, and waits until it listens on exactly that port, alone. Tries
// again on another port when the bind fails or another listener shares the
// port. The console output is left unread. process is null when no attempt
// succeeds.
started_server start_server(
    const std::function<std::vector<std::string>(uint16_t port)>& arguments_for);
// The same with extra arguments followed by "-p <port>".
started_server start_server(const std::vector<std::string>& extra_arguments = {});

// A TCP client on 127.0.0.1.
class client {
 public:
  // Connects within timeout; null when it cannot.
  static std::unique_ptr<client> connect(uint16_t port, milliseconds timeout = wait_limit);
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
  // True when the server closes the connection (end of stream or reset)
  // within timeout without sending a byte.
  bool closed_by_server(milliseconds timeout = wait_limit);
  // Ends the sending side; the server reads the end of the stream.
  void finish_sending();
  // Closes with a reset instead of an orderly end; the client is unusable
  // afterwards.
  void reset();

 private:
  int fd_;
};

}  // namespace quarn_test

#endif
