// Drives the binaries this build produces in tests: spawns a server or the
// CLI with its standard streams on pipes, finds the port a server listens on,
// reads console output with time-outs, talks to a server over loopback TCP,
// and always ends what it spawned.
//
// Every wait here is bounded by a time-out, so a test that meets a silent or
// hung process fails instead of hanging. A child_process kills its process in
// its destructor unless the process has already been reaped.
#ifndef QUARN_TESTS_INTEGRATION_HARNESS_H
#define QUARN_TESTS_INTEGRATION_HARNESS_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn {

namespace quarn_test {

using std::chrono::milliseconds;

// Long enough for a loaded machine or a sanitizer build; only a failing test
// waits this long.
constexpr milliseconds wait_limit{5000};

// The server binary this build produced.
std::string server_binary();

// Joins lines, each followed by a newline, as a client sends them.
std::string lines(const std::vector<std::string>& texts);

// text, times over, in one string.
std::string repeated(std::string_view text, int times);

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

// A port that was free on 127.0.0.1 a moment ago.
uint16_t free_port();

// The number of descriptors that process pid holds open, or -1 when its
// descriptor table cannot be read.
int open_descriptor_count(pid_t pid);
// The number of threads of process pid that are inside the system call with
// this number (SYS_sendto, for instance) at this moment, or -1 when they
// cannot be read.
int threads_in_system_call(pid_t pid, long number);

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

// How a process ended: its exit status, or the signal that killed it.
struct exit_result {
  bool exited;
  int code;  // exit status when exited, else the signal number
};

// Reaps child pid once it has ended and says how; nullopt when it is still
// running after timeout (or is not a child).
std::optional<exit_result> wait_for_exit(pid_t pid, milliseconds timeout = wait_limit);
// wait_for_exit for a process object that reaps its child at most once:
// nullopt at once when pid was never started or reaped is already set, which
// it sets once the child is reaped.
std::optional<exit_result> reap_once(pid_t pid, bool& reaped, milliseconds timeout);

// One spawned program, the server binary unless binary names another, with
// its standard input, output and error on pipes held by the test.
class child_process {
 public:
  explicit child_process(const std::vector<std::string>& arguments,
                         const std::string& binary = server_binary());
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }
  stream_reader& out() { return *out_; }
  stream_reader& err() { return *err_; }

  void interrupt();
  // Writes to the process's standard input; false when it is gone.
  bool write_input(std::string_view text);
  void close_input();
  // Close the reading end of standard output or standard error, as a console
  // reader that goes away does; out() or err() must not be used afterwards.
  void close_out_reader();
  void close_err_reader();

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

// What a program run to its end printed and how it ended.
struct program_run {
  int status = -1;  // exit status, -1 when the program did not end normally
  std::string out;
  std::string err;
};

// Runs binary with arguments and input on its standard input to its end;
// wait bounds the wait for each of its streams and for its exit.
program_run run_to_end(const std::string& binary, const std::vector<std::string>& arguments,
                       const std::string& input = "", milliseconds wait = wait_limit);

// True when a process other than pid listens on port.
bool port_shared_with_another_listener(uint16_t port, pid_t pid);

struct started_server {
  std::unique_ptr<child_process> process;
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
