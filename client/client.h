// A client of the quarn-data line protocol: one TCP connection to a server and
// one call per command, each answering with a typed reply instead of raw lines.
//
// A client_connection starts unconnected; connect() opens it. Every command
// call sends its command line and argument lines in one piece, then reads the
// server's reply lines, each within the reply time-out. A call never throws
// across this boundary: its outcome is the status of the reply it returns.
//
// Arguments are checked before anything is sent: a name, pattern or text that
// holds a newline or a NUL byte, or that is longer than 511 characters, cannot
// travel as one protocol line, so the call answers refused and the connection
// stays as it was. A transport failure (a failed or timed-out send or receive,
// the peer closing the stream, a reply line that is not one the command can
// get) closes the connection: the stream is no longer in step with the
// server, so every later call answers transport_failure without sending.
//
// A call reads its arguments only while it runs; the reply it returns owns its
// texts and refers to neither the arguments nor the connection. The connection
// owns its socket.
//
// The protocol has no escaping: a stored text or an element name that reads
// "ERROR" comes back as the error reply.
//
// REQUIRES: one thread at a time per client_connection; distinct connections
// are independent.
#ifndef QUARN_CLIENT_CLIENT_H
#define QUARN_CLIENT_CLIENT_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/port.h"

namespace quarn {

// How a call ended.
enum class reply_status {
  value,              // the server answered with a value (get, remove, info)
  ok,                 // the server answered "OK"; for connect and logout, success
  error,              // the server answered "ERROR"
  refused,            // an argument cannot travel; nothing was sent
  transport_failure,  // the connection failed or is closed; see reason
};

// The outcome of one call. value is set only for status value; reason, a line
// of text for people, only for refused and transport_failure. A transport
// failure's reason ends in the system's text for the error (for instance
// "connect to 127.0.0.1 port 2020: Connection refused"). Every call that
// answers a reply is [[nodiscard]] through this type: a caller that drops one
// misses a refusal or the closing of the connection.
template <typename Value>
struct [[nodiscard]] reply {
  reply_status status = reply_status::transport_failure;
  Value value{};
  std::string reason;
};

struct no_value {};

// What GET INFO tells of the first element that matches a pattern: its whole
// name and the kind as the server names it, "STRING" (texts of any length,
// one-character bytes included), "INT64" or "DOUBLE".
struct element_info {
  std::string name;
  std::string kind;
};

using ack_reply = reply<no_value>;
using text_reply = reply<std::string>;
using int64_reply = reply<int64_t>;
using double_reply = reply<double>;
using info_reply = reply<element_info>;

// The longest name, pattern or text the protocol carries as one line.
constexpr std::size_t longest_argument_line = 511;
// The longest reply line a call accepts, its newline not counted; a longer one
// is a transport failure.
constexpr std::size_t longest_reply_line = 10240;
// default_server_port, where a connection goes unless told otherwise, is the
// server's own default, from protocol/port.h.
constexpr int default_timeout_ms = 5000;

struct connect_options {
  std::string host = "localhost";  // a name or a numeric IPv4 or IPv6 address
  uint16_t port = default_server_port;
  int connect_timeout_ms = default_timeout_ms;  // for the whole connect call
  // Bounds the sending of each request and, apart from it, the reading of the
  // whole of each reply.
  int reply_timeout_ms = default_timeout_ms;
};

class request_batch;

class client_connection {
 public:
  client_connection() = default;
  // Closes the socket if it is open; sends nothing.
  ~client_connection();
  // A move hands over the socket, the time-out, any bytes received beyond the
  // last reply line and closed_by_server(); the moved-from connection is left
  // unconnected.
  client_connection(client_connection&& other) noexcept;
  client_connection& operator=(client_connection&& other) noexcept;
  client_connection(const client_connection&) = delete;
  client_connection& operator=(const client_connection&) = delete;

  // Resolves options.host (IPv4 and IPv6) and tries each address in turn until
  // one accepts, all within connect_timeout_ms. ok when connected, else
  // transport_failure with the resolver's reason or that of the last attempt,
  // and the connection is left unconnected. A connection that was open is
  // closed first, without LOGOUT.
  ack_reply connect(const connect_options& options);
  // True from a successful connect until a transport failure or logout.
  [[nodiscard]] bool is_connected() const { return socket_fd_ >= 0; }
  // Looks, without waiting, whether the server has closed or reset the stream
  // since the last reply, as it does when it ends or serves no further
  // connection. True when the connection is open and not found closed; false
  // when it is not connected, or when the server has gone, in which case the
  // connection is closed now and closed_by_server() is true. Sends nothing and
  // reads nothing that a reply would need.
  [[nodiscard]] bool check_open();
  // True when the connection was closed because the server ended the stream
  // or reset it (found by a call or by check_open), as opposed to a time-out,
  // a local failure or logout; false again from the next connect.
  [[nodiscard]] bool closed_by_server() const { return closed_by_server_; }

  // Every command call below also answers refused (an argument cannot travel;
  // nothing was sent) or transport_failure (the connection is closed now), as
  // described at the top.

  // The STORE commands: ok or error as the server answers. A store_int64
  // value goes out in decimal, a store_double value as the shortest text that
  // reads back as the same number ("inf", "-inf" and "nan" included). The server keeps a
  // one-character text as a byte whichever of store_string and store_byte sent it.
  ack_reply store_string(std::string_view name, std::string_view text);
  ack_reply store_byte(std::string_view name, std::string_view text);
  ack_reply store_int64(std::string_view name, int64_t value);
  ack_reply store_double(std::string_view name, double value);

  // The GET commands: value with the value of the first element whose whole
  // name matches pattern, or error when none matches or it holds another kind.
  // A text is returned as it was stored, a byte as its one character.
  text_reply get_string(std::string_view pattern);
  text_reply get_byte(std::string_view pattern);
  int64_reply get_int64(std::string_view pattern);
  double_reply get_double(std::string_view pattern);

  // The REMOVE commands: as the GET commands; on value the element is gone.
  text_reply remove_string(std::string_view pattern);
  text_reply remove_byte(std::string_view pattern);
  int64_reply remove_int64(std::string_view pattern);
  double_reply remove_double(std::string_view pattern);

  // GET INFO: value with the name and kind of the first matching element, or
  // error when none matches.
  info_reply get_info(std::string_view pattern);

  // Pipelining. send_batch sends every request of batch in one piece and
  // empties the batch: ok once sent, else transport_failure. The replies are
  // then read one per request, oldest first, each with the call below that
  // its command takes: read_ack_reply for a STORE, read_text_reply for a GET
  // or REMOVE of a STRING or BYTE, read_int64_reply and read_double_reply for
  // those of an INT64 or DOUBLE, read_info_reply for GET INFO. Each answers as
  // the command call itself does once its request is sent (the reply time-out
  // counts from the read call), and refused, reading nothing, when no sent
  // request waits for its reply. A transport failure drops the replies still
  // awaited. REQUIRES: every reply of a batch is read before any other
  // command call on the connection.
  ack_reply send_batch(request_batch& batch);
  ack_reply read_ack_reply();
  text_reply read_text_reply();
  int64_reply read_int64_reply();
  double_reply read_double_reply();
  info_reply read_info_reply();

  // Sends LOGOUT and waits, within the reply time-out, for the server to close
  // the stream; then closes the socket. ok once the server has closed, else
  // transport_failure. Either way the connection is closed afterwards.
  ack_reply logout();

 private:
  using deadline = std::chrono::steady_clock::time_point;

  // One argument line of a request, and what it is ("name", "pattern" or
  // "value") for the reason of a refusal.
  struct argument {
    std::string_view role;
    std::string_view text;
  };

  friend class request_batch;

  // The shared steps of the commands. append_request checks every argument
  // and then appends the command line and the argument lines to bytes: the
  // reason of a refusal, with bytes unchanged, or empty. send_request sends
  // one request: ok once it is sent, refused with nothing sent, or
  // transport_failure. store and fetch add reading and classifying the reply,
  // which read_store_reply, read_fetch_reply and read_info do for a request
  // already sent.
  static std::string append_request(std::string& bytes, std::string_view command,
                                    std::initializer_list<argument> arguments);
  ack_reply send_request(std::string_view command, std::initializer_list<argument> arguments);
  ack_reply store(std::string_view command, std::string_view name, std::string_view value);
  template <typename Value>
  reply<Value> fetch(std::string_view command, std::string_view pattern,
                     bool (*parse)(std::string_view line, Value& out));
  ack_reply read_store_reply(std::string_view command);
  template <typename Value>
  reply<Value> read_fetch_reply(std::string_view command,
                                bool (*parse)(std::string_view line, Value& out));
  info_reply read_info(std::string_view command);
  // The command of the oldest batched request whose reply is unread, taken
  // off the list; empty when there is none.
  std::string_view next_batched_command();
  // Closes a connection whose reply line is none the command can get, and
  // answers transport_failure with the line.
  template <typename Value>
  reply<Value> out_of_step(std::string_view command, std::string_view line);

  // Transport steps. On failure send_all and read_line close the socket and
  // answer transport_failure with the reason, noting whether the server ended
  // the stream.
  ack_reply send_all(std::string_view bytes);
  text_reply read_line(deadline until);
  deadline reply_deadline() const;
  // Closes the socket if it is open and drops any bytes received beyond the
  // last reply line.
  void close_socket();

  int socket_fd_ = -1;
  int reply_timeout_ms_ = default_timeout_ms;
  bool closed_by_server_ = false;
  std::string received_;                  // bytes received beyond the last complete reply line
  std::deque<std::string_view> awaited_;  // commands of batched requests, oldest first
};

// Requests that travel together (pipelining). Each call below adds one
// request, the bytes that the command call of the same name sends, to the
// batch; client_connection::send_batch sends them all in one piece, and their
// replies are then read in the order of the requests. A request whose
// argument cannot travel is refused, and the batch is left as it was;
// otherwise the call answers ok. The batch owns copies of its arguments.
class request_batch {
 public:
  ack_reply store_string(std::string_view name, std::string_view text);
  ack_reply store_byte(std::string_view name, std::string_view text);
  ack_reply store_int64(std::string_view name, int64_t value);
  ack_reply store_double(std::string_view name, double value);
  ack_reply get_string(std::string_view pattern);
  ack_reply get_byte(std::string_view pattern);
  ack_reply get_int64(std::string_view pattern);
  ack_reply get_double(std::string_view pattern);
  ack_reply remove_string(std::string_view pattern);
  ack_reply remove_byte(std::string_view pattern);
  ack_reply remove_int64(std::string_view pattern);
  ack_reply remove_double(std::string_view pattern);
  ack_reply get_info(std::string_view pattern);

  // The requests added since the batch was last sent.
  [[nodiscard]] std::size_t size() const { return commands_.size(); }

 private:
  friend class client_connection;
  ack_reply add(std::string_view command,
                std::initializer_list<client_connection::argument> arguments);

  std::string bytes_;
  std::vector<std::string_view> commands_;  // the command line of each request
};

}  // namespace quarn

#endif
