// The command calls of a client connection: each sends its command line and
// argument lines as one request and turns the reply lines into a typed reply.
#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string>
#include <utility>

#include "client/client.h"

namespace quarn {

namespace {

// Why text cannot travel as one protocol line, or nothing when it can. role
// says what the text is, for the reason.
std::string refusal(std::string_view role_name, std::string_view text) {
  std::string role(role_name);
  // A newline inside the text would end its line early, and the rest would be read as the next
  // line of the protocol.
  if (text.find('\n') != std::string_view::npos) return role + " holds a newline";
  if (text.find('\0') != std::string_view::npos) return role + " holds a NUL byte";
  // The limit itself passes: 511 bytes travel, 512 are refused.
  if (text.size() > longest_argument_line) {
    return role + " is longer than " + std::to_string(longest_argument_line) + " characters";
  }
  return {};
}

// Accepts every line, the empty one included, so a text reply is never out of step; it has this
// form to fit the parse parameter of fetch.
bool parse_text(std::string_view line, std::string& out) {
  out = line;
  return true;
}

// Reads the whole line as a number; from_chars is independent of the locale.
template <typename Number>
bool parse_number(std::string_view line, Number& out) {
  const char* end = line.data() + line.size();
  auto [stop, error] = std::from_chars(line.data(), end, out);
  // The number must fill the line: "12x" stops at the x and fails, as do an empty line and a value
  // outside the range of Number.
  return error == std::errc() && stop == end && !line.empty();
}

bool parse_int64(std::string_view line, int64_t& out) {
  return parse_number(line, out);
}

// The server right-aligns a double in ten characters, so an infinity or a NaN
// comes with leading blanks.
bool parse_double(std::string_view line, double& out) {
  // On a line of blanks only, find_first_not_of gives npos; min turns that into the line's size,
  // so the line becomes empty and parse_number rejects it. "       inf" loses seven blanks.
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  return parse_number(line, out);
}

std::string shortest_text(double value) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

// Builds a reply whose value is empty or zero; read_fetch_reply fills the value in afterwards.
template <typename Value>
reply<Value> answer(reply_status status, std::string reason = {}) {
  return {status, {}, std::move(reason)};
}

// Passes on the status and reason of a step that did not succeed.
template <typename Value, typename Failed>
reply<Value> failure(const reply<Failed>& failed) {
  // Only the type of the value changes, for instance from the text_reply of read_line to an
  // int64_reply; the failed step's value is dropped.
  return answer<Value>(failed.status, failed.reason);
}

// The second line of a GET INFO reply must be one of these, which is how read_info notices a
// stream out of step.
bool is_known_kind(std::string_view kind) {
  return kind == "STRING" || kind == "INT64" || kind == "DOUBLE";
}

}  // namespace

std::string client_connection::append_request(std::string& bytes, std::string_view command,
                                              std::initializer_list<argument> arguments) {
  // Every argument is checked before the first byte is appended, so a bad value after a good name
  // leaves bytes untouched. request_batch::add relies on this, since its bytes already hold
  // earlier requests.
  for (const argument& line : arguments) {
    if (std::string reason = refusal(line.role, line.text); !reason.empty()) return reason;
  }
  // Storing 5 under the name a appends "STORE INT64\na\n5\n".
  bytes += command;
  bytes += '\n';
  for (const argument& line : arguments) {
    bytes += line.text;
    bytes += '\n';
  }
  return {};
}

ack_reply client_connection::send_request(std::string_view command,
                                          std::initializer_list<argument> arguments) {
  // The request is built whole in a local buffer, so a refusal comes before anything reaches the
  // socket.
  std::string bytes;
  if (std::string reason = append_request(bytes, command, arguments); !reason.empty()) {
    return answer<no_value>(reply_status::refused, reason);
  }
  return send_all(bytes);
}

template <typename Value>
reply<Value> client_connection::out_of_step(std::string_view command, std::string_view line) {
  // Closing drops the received bytes, yet line stays readable: callers pass a view of the string
  // in their own reply, not of received_.
  close_socket();
  return answer<Value>(
      reply_status::transport_failure,
      "unexpected reply to " + std::string(command) + ": \"" + std::string(line) + "\"");
}

// Sends and then reads at once, so no batched reply may still be awaited: its line would be taken
// for the answer to this command.
ack_reply client_connection::store(std::string_view command, std::string_view name,
                                   std::string_view value) {
  if (ack_reply sent = send_request(command, {{"name", name}, {"value", value}});
      sent.status != reply_status::ok) {
    return sent;
  }
  return read_store_reply(command);
}

ack_reply client_connection::read_store_reply(std::string_view command) {
  text_reply line = read_line(reply_deadline());
  // read_line has already closed the socket on failure, so the reason is just passed on.
  if (line.status != reply_status::value) return failure<no_value>(line);
  if (line.value == "OK") return answer<no_value>(reply_status::ok);
  if (line.value == "ERROR") return answer<no_value>(reply_status::error);
  return out_of_step<no_value>(command, line.value);
}

// Value and parse together set the reply's type; the command text alone decides what the server
// does.
template <typename Value>
reply<Value> client_connection::fetch(std::string_view command, std::string_view pattern,
                                      bool (*parse)(std::string_view line, Value& out)) {
  if (ack_reply sent = send_request(command, {{"pattern", pattern}});
      sent.status != reply_status::ok) {
    return failure<Value>(sent);
  }
  return read_fetch_reply(command, parse);
}

template <typename Value>
reply<Value> client_connection::read_fetch_reply(std::string_view command,
                                                 bool (*parse)(std::string_view line, Value& out)) {
  text_reply line = read_line(reply_deadline());
  if (line.status != reply_status::value) return failure<Value>(line);
  // Tested before parse, because parse_text would take "ERROR" for a stored text.
  if (line.value == "ERROR") return answer<Value>(reply_status::error);
  reply<Value> fetched = answer<Value>(reply_status::value);
  // parse writes straight into the reply. If it fails, that reply is discarded and out_of_step
  // makes a new one, so no half-read value gets out.
  if (parse(line.value, fetched.value)) return fetched;
  return out_of_step<Value>(command, line.value);
}

ack_reply client_connection::store_string(std::string_view name, std::string_view text) {
  return store("STORE STRING", name, text);
}

ack_reply client_connection::store_byte(std::string_view name, std::string_view text) {
  return store("STORE BYTE", name, text);
}

ack_reply client_connection::store_int64(std::string_view name, int64_t value) {
  // The temporary string lives until store returns, so the view of it stays valid while the
  // request is built.
  return store("STORE INT64", name, std::to_string(value));
}

ack_reply client_connection::store_double(std::string_view name, double value) {
  return store("STORE DOUBLE", name, shortest_text(value));
}

text_reply client_connection::get_string(std::string_view pattern) {
  return fetch<std::string>("GET STRING", pattern, parse_text);
}

// Differs from get_string in the command only; the length of the returned text is not checked
// here.
text_reply client_connection::get_byte(std::string_view pattern) {
  return fetch<std::string>("GET BYTE", pattern, parse_text);
}

int64_reply client_connection::get_int64(std::string_view pattern) {
  return fetch<int64_t>("GET INT64", pattern, parse_int64);
}

double_reply client_connection::get_double(std::string_view pattern) {
  return fetch<double>("GET DOUBLE", pattern, parse_double);
}

// After a transport_failure the caller cannot tell whether the element was removed, as the request
// may have reached the server before the reply was lost.
text_reply client_connection::remove_string(std::string_view pattern) {
  return fetch<std::string>("REMOVE STRING", pattern, parse_text);
}

text_reply client_connection::remove_byte(std::string_view pattern) {
  return fetch<std::string>("REMOVE BYTE", pattern, parse_text);
}

int64_reply client_connection::remove_int64(std::string_view pattern) {
  return fetch<int64_t>("REMOVE INT64", pattern, parse_int64);
}

double_reply client_connection::remove_double(std::string_view pattern) {
  return fetch<double>("REMOVE DOUBLE", pattern, parse_double);
}

// Cannot go through fetch, which reads a single line: a match here is answered by a name, a kind
// and a closing "OK".
info_reply client_connection::get_info(std::string_view pattern) {
  constexpr std::string_view command = "GET INFO";
  if (ack_reply sent = send_request(command, {{"pattern", pattern}});
      sent.status != reply_status::ok) {
    return failure<element_info>(sent);
  }
  return read_info(command);
}

info_reply client_connection::read_info(std::string_view command) {
  // The three lines of a match share one deadline: they are one reply.
  deadline until = reply_deadline();
  text_reply name = read_line(until);
  if (name.status != reply_status::value) return failure<element_info>(name);
  // An error reply is this one line. Reading on for a kind would wait for lines that belong to no
  // reply, or take those of the next batched one.
  if (name.value == "ERROR") return answer<element_info>(reply_status::error);
  text_reply kind = read_line(until);
  if (kind.status != reply_status::value) return failure<element_info>(kind);
  // Checked before the closing line is read, so a wrong kind fails at once instead of after
  // another wait.
  if (!is_known_kind(kind.value)) return out_of_step<element_info>(command, kind.value);
  text_reply closing = read_line(until);
  if (closing.status != reply_status::value) return failure<element_info>(closing);
  if (closing.value != "OK") return out_of_step<element_info>(command, closing.value);
  // The value is given out only once all three lines have been read and checked, which leaves the
  // stream at the start of the next reply.
  return {reply_status::value, {std::move(name.value), std::move(kind.value)}, {}};
}

// commands_ keeps views, not copies, and send_batch hands them on to awaited_, which may outlive
// the batch. command must therefore be a string literal, as it is in every call below.
ack_reply request_batch::add(std::string_view command,
                             std::initializer_list<client_connection::argument> arguments) {
  if (std::string reason = client_connection::append_request(bytes_, command, arguments);
      !reason.empty()) {
    return answer<no_value>(reply_status::refused, reason);
  }
  // Reached only when the bytes were appended, so commands_ and bytes_ describe the same requests
  // in the same order.
  commands_.push_back(command);
  return answer<no_value>(reply_status::ok);
}

ack_reply request_batch::store_string(std::string_view name, std::string_view text) {
  return add("STORE STRING", {{"name", name}, {"value", text}});
}

ack_reply request_batch::store_byte(std::string_view name, std::string_view text) {
  return add("STORE BYTE", {{"name", name}, {"value", text}});
}

ack_reply request_batch::store_int64(std::string_view name, int64_t value) {
  // append_request copies the digits into bytes_ before the temporary string ends with this
  // statement.
  return add("STORE INT64", {{"name", name}, {"value", std::to_string(value)}});
}

ack_reply request_batch::store_double(std::string_view name, double value) {
  return add("STORE DOUBLE", {{"name", name}, {"value", shortest_text(value)}});
}

ack_reply request_batch::get_string(std::string_view pattern) {
  return add("GET STRING", {{"pattern", pattern}});
}

ack_reply request_batch::get_byte(std::string_view pattern) {
  return add("GET BYTE", {{"pattern", pattern}});
}

ack_reply request_batch::get_int64(std::string_view pattern) {
  return add("GET INT64", {{"pattern", pattern}});
}

ack_reply request_batch::get_double(std::string_view pattern) {
  return add("GET DOUBLE", {{"pattern", pattern}});
}

ack_reply request_batch::remove_string(std::string_view pattern) {
  return add("REMOVE STRING", {{"pattern", pattern}});
}

ack_reply request_batch::remove_byte(std::string_view pattern) {
  return add("REMOVE BYTE", {{"pattern", pattern}});
}

ack_reply request_batch::remove_int64(std::string_view pattern) {
  return add("REMOVE INT64", {{"pattern", pattern}});
}

ack_reply request_batch::remove_double(std::string_view pattern) {
  return add("REMOVE DOUBLE", {{"pattern", pattern}});
}

// Counts as one request although a match brings three reply lines; read_info_reply takes them all.
ack_reply request_batch::get_info(std::string_view pattern) {
  return add("GET INFO", {{"pattern", pattern}});
}

ack_reply client_connection::send_batch(request_batch& batch) {
  ack_reply sent = send_all(batch.bytes_);
  if (sent.status == reply_status::ok) {
    // Added behind requests still awaited from earlier batches, because replies come in the order
    // of sending. After a failed send there are no replies to expect, so nothing is added.
    awaited_.insert(awaited_.end(), batch.commands_.begin(), batch.commands_.end());
  }
  // Emptied after a failed send too: to try again, the caller must add the requests anew.
  batch.bytes_.clear();
  batch.commands_.clear();
  return sent;
}

// The command is taken off before its reply is read, so an error reply uses up its place as well.
// An empty view can stand for "none" because no command is empty.
std::string_view client_connection::next_batched_command() {
  if (awaited_.empty()) return {};
  std::string_view command = awaited_.front();
  awaited_.pop_front();
  return command;
}

namespace {

constexpr char nothing_awaited[] = "no batched request waits for its reply";

}  // namespace

// The command only names the request in a failure's reason; it is not compared with the reader
// called. Reading the "42" of a GET INT64 here would count as out of step and close the
// connection.
ack_reply client_connection::read_ack_reply() {
  std::string_view command = next_batched_command();
  if (command.empty()) return answer<no_value>(reply_status::refused, nothing_awaited);
  return read_store_reply(command);
}

// Must not be used for GET INFO: it would take the name line as the whole reply and leave the kind
// and "OK" for the next reader.
text_reply client_connection::read_text_reply() {
  std::string_view command = next_batched_command();
  if (command.empty()) return answer<std::string>(reply_status::refused, nothing_awaited);
  return read_fetch_reply<std::string>(command, parse_text);
}

// An "ERROR" line gives status error and keeps the connection open, so the replies after it can
// still be read.
int64_reply client_connection::read_int64_reply() {
  std::string_view command = next_batched_command();
  if (command.empty()) return answer<int64_t>(reply_status::refused, nothing_awaited);
  return read_fetch_reply<int64_t>(command, parse_int64);
}

double_reply client_connection::read_double_reply() {
  std::string_view command = next_batched_command();
  if (command.empty()) return answer<double>(reply_status::refused, nothing_awaited);
  return read_fetch_reply<double>(command, parse_double);
}

// Takes one command off the list but reads up to three lines, all within the one deadline that
// read_info sets.
info_reply client_connection::read_info_reply() {
  std::string_view command = next_batched_command();
  if (command.empty()) return answer<element_info>(reply_status::refused, nothing_awaited);
  return read_info(command);
}

}  // namespace quarn
