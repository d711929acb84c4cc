// The fourteen commands as one table: each command's exchange (its lines
// read, its store operation, its reply) and, for the stores and removes, how
// a run of them already whole in the read-ahead buffer is served under one
// hold of data_mutex. It touches the connection's storage, its slot through
// net/net.h and the published store through store/store.h.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <charconv>
#include <span>
#include <string_view>

#include "console/console.h"
#include "net/net.h"
#include "protocol/protocol.h"

namespace quarn {

namespace {

constexpr char ok_reply[] = "OK\n";
constexpr char error_reply[] = "ERROR\n";

// Console messages of the failing steps.
constexpr char name_read_failed[] = "read command string: string name";
constexpr char value_read_failed[] = "read command string: string value";
constexpr char store_reply_failed[] = "read command string: string ACK";
constexpr char fetch_error_failed[] = "write command string: string ACK";
constexpr char line_send_failed[] = "write command string: string";

// The longest "%10.10f" text: a sign, 309 integer digits, the point and ten
// decimals.
constexpr int longest_formatted_double = 1 + 309 + 1 + 10;
static_assert(value_buffer_size > longest_formatted_double);

bool read_line(connection& c, char* buffer, int64_t size, const char* failure) {
  if (socket_read_string(c.slot, reinterpret_cast<uint8_t*>(buffer), size) == 0) {
    return true;
  }
  report_transfer_failure(c.slot, failure);
  return false;
}

bool read_name(connection& c) {
  return read_line(c, c.name, argument_line_size, name_read_failed);
}

// The value line is read with the argument line limit, below the buffer's size.
bool read_value(connection& c) {
  return read_line(c, c.value, argument_line_size, value_read_failed);
}

template <size_t size>
bool send_fixed(connection& c, const char (&reply)[size], const char* failure) {
  constexpr int length = size - 1;
  memcpy(sockets[c.slot].io_buf, reply, length);
  if (exe_swrite(c.slot, length) == 0) {
    return true;
  }
  report_transfer_failure(c.slot, failure);
  return false;
}

bool send_line(connection& c, const char* text, const char* failure) {
  if (socket_write_string(c.slot, reinterpret_cast<const uint8_t*>(text)) == 0) {
    return true;
  }
  report_transfer_failure(c.slot, failure);
  return false;
}

// What a value kind stores from, fetches into and sends back. A parse reports
// whether the value line holds a number; only then is the register written.
// longest_reply counts the newline.
struct text_kind {
  static constexpr size_t longest_reply = text_limit + 1;
  static bool parse(value_registers&) { return true; }
  static const char* stored(value_registers& c) { return c.value; }
  static char* fetched(value_registers& c) { return c.value; }
  static const char* reply(value_registers& c) { return c.value; }
};

// "%lli": an optional sign, then hexadecimal after 0x, octal after a leading
// zero, else decimal; the rest of the line is ignored. A text beyond the
// signed 64-bit range holds no number.
struct integer_kind {
  static constexpr size_t longest_reply = sizeof "-9223372036854775808";
  static bool parse(value_registers& c) {
    char* end = nullptr;
    errno = 0;
    long long parsed = strtoll(c.value, &end, 0);
    if (end == c.value || errno == ERANGE) {
      return false;
    }
    c.integer = parsed;
    return true;
  }
  static int64_t stored(value_registers& c) { return c.integer; }
  static int64_t& fetched(value_registers& c) { return c.integer; }
  static const char* reply(value_registers& c) {
    // The text "%lli" gives, without the formatter's cost.
    const std::to_chars_result end =
        std::to_chars(c.value, c.value + sizeof c.value - 1, c.integer);
    *end.ptr = '\0';
    return c.value;
  }
};

// "%lf": a decimal or hexadecimal floating-point number, an infinity or a NaN;
// the rest of the line is ignored. scanf itself decides, because its
// conversion differs from strtod's on a prefix that is not a number by
// itself: "0x", "-0x", "0xp3", "infin" hold no number for scanf, while
// strtod takes their "0" or "inf".
struct number_kind {
  static constexpr size_t longest_reply = longest_formatted_double + 1;
  static bool parse(value_registers& c) {
    double parsed = 0.0;
    if (sscanf(c.value, "%lf", &parsed) != 1) {
      return false;
    }
    c.number = parsed;
    return true;
  }
  static double stored(value_registers& c) { return c.number; }
  static double& fetched(value_registers& c) { return c.number; }
  static const char* reply(value_registers& c) {
    snprintf(c.value, sizeof c.value, "%10.10f", c.number);
    return c.value;
  }
};

bool send_store_reply(connection& c, bool stored) {
  return stored ? send_fixed(c, ok_reply, store_reply_failed)
                : send_fixed(c, error_reply, store_reply_failed);
}

template <typename kind, auto store>
bool store_exchange(connection& c) {
  if (!read_name(c) || !read_value(c)) {
    return false;
  }
  bool stored =
      kind::parse(c) && on_published_store<store>(c.name, kind::stored(c)) == store_success;
  return send_store_reply(c, stored);
}

// The value fetched into registers, or "ERROR" when nothing was.
template <typename kind>
bool send_fetched(connection& c, bool fetched, value_registers& registers) {
  if (!fetched) {
    return send_fixed(c, error_reply, fetch_error_failed);
  }
  return send_line(c, kind::reply(registers), line_send_failed);
}

// A get or a remove: fetch delivers the value into the connection's storage.
template <typename kind, auto fetch>
bool fetch_exchange(connection& c) {
  if (!read_name(c)) {
    return false;
  }
  const bool fetched =
      on_published_store<fetch>(c.patterns.compiled(c.name), kind::fetched(c)) == store_success;
  return send_fetched<kind>(c, fetched, c);
}

const char* type_line(int64_t type) {
  switch (type) {
    case TYPE_INT64:
      return "INT64";
    case TYPE_DOUBLE:
      return "DOUBLE";
    default:
      return "STRING";
  }
}

// The name line, the type line and "OK" leave together in one send: one system
// call and, on a connection without delay, one segment instead of three.
bool send_info_lines(connection& c, const char* type) {
  char* reply = reinterpret_cast<char*>(sockets[c.slot].io_buf);
  const int length = snprintf(reply, io_buf_size, "%s\n%s\n%s", c.name_out, type, ok_reply);
  if (length < io_buf_size && exe_swrite(c.slot, length) == 0) {
    return true;
  }
  report_transfer_failure(c.slot, line_send_failed);
  return false;
}

bool info_exchange(connection& c) {
  if (!read_name(c)) {
    return false;
  }
  int64_t type = TYPE_FREE;
  if (on_published_store<&data_store::data_get_info_compiled>(c.patterns.compiled(c.name),
                                                              c.name_out, type) != store_success) {
    return send_fixed(c, error_reply, line_send_failed);
  }
  return send_info_lines(c, type_line(type));
}

// Nothing is sent: the client sees the connection closed.
bool logout_exchange(connection&) {
  console_write(console_stream::out, "> LOGOUT: OK\n");
  return false;
}

// One store or remove of a run of buffered writes: its argument lines as
// read ahead, what it fetched, its status under the hold and the journal
// record it waits for.
struct write_form;
struct buffered_write : value_registers {
  const write_form* form;
  size_t length;                  // the bytes of its lines, newlines included
  char name[argument_line_size];  // the name; for a remove, the exact name of its pattern
  bool refused;                   // answered "ERROR" without a store operation
  uint16_t status;
  locked_change change;
};

// How a run serves one kind of command, in its three steps: before the hold
// (prepare: false when the command must run alone as an exchange), under the
// hold (run) and after it (answer, once the journal has decided).
struct write_form {
  bool has_value_line;
  size_t longest_reply;
  bool (*prepare)(connection& c, buffered_write& w);
  uint16_t (*run)(data_store& store, buffered_write& w);
  bool (*answer)(connection& c, buffered_write& w);
};

template <typename kind>
bool prepare_store(connection&, buffered_write& w) {
  w.refused = !kind::parse(w);
  return true;
}

// A remove joins a run only when its pattern is an exact name, or refused.
bool prepare_remove(connection& c, buffered_write& w) {
  const compiled_pattern& pattern = c.patterns.compiled(w.name);
  w.refused = pattern.kind() == lookup_kind::refused;
  if (pattern.kind() != lookup_kind::exact_name) {
    return w.refused;
  }
  const std::string& name = pattern.literal();
  memcpy(w.name, name.c_str(), name.size() + 1);
  return true;
}

template <typename kind, auto store_locked>
uint16_t run_store(data_store& store, buffered_write& w) QUARN_REQUIRES(data_mutex) {
  if (w.refused) {
    return store_failure;
  }
  return (store.*store_locked)(w.name, kind::stored(w), w.change);
}

template <typename kind, value_kind removed>
uint16_t run_remove(data_store& store, buffered_write& w) QUARN_REQUIRES(data_mutex) {
  if (w.refused) {
    return store_failure;
  }
  return store.remove_named_locked<removed>(w.name, kind::fetched(w), w.change);
}

bool answer_store(connection& c, buffered_write& w) {
  return send_store_reply(c, w.status == store_success);
}

template <typename kind>
bool answer_remove(connection& c, buffered_write& w) {
  return send_fetched<kind>(c, w.status == store_success, w);
}

template <typename kind, auto store_locked>
constexpr write_form store_form{true, sizeof error_reply - 1, prepare_store<kind>,
                                run_store<kind, store_locked>, answer_store};

template <typename kind, value_kind removed>
constexpr write_form remove_form{false, kind::longest_reply, prepare_remove,
                                 run_remove<kind, removed>, answer_remove<kind>};

struct command_entry {
  std::string_view text;
  exchange run;
  const write_form* held;  // how a run serves it; null for a command no run takes
};

const command_entry commands[] = {
    {"STORE STRING", store_exchange<text_kind, &data_store::store_byte>,
     &store_form<text_kind, &data_store::store_byte_locked>},
    {"STORE BYTE", store_exchange<text_kind, &data_store::store_byte>,
     &store_form<text_kind, &data_store::store_byte_locked>},
    {"STORE INT64", store_exchange<integer_kind, &data_store::store_int64>,
     &store_form<integer_kind, &data_store::store_int64_locked>},
    {"STORE DOUBLE", store_exchange<number_kind, &data_store::store_double>,
     &store_form<number_kind, &data_store::store_double_locked>},
    {"GET STRING", fetch_exchange<text_kind, &data_store::get_compiled<value_kind::text>>, nullptr},
    {"GET BYTE", fetch_exchange<text_kind, &data_store::get_compiled<value_kind::text>>, nullptr},
    {"GET INT64", fetch_exchange<integer_kind, &data_store::get_compiled<value_kind::integer>>,
     nullptr},
    {"GET DOUBLE", fetch_exchange<number_kind, &data_store::get_compiled<value_kind::number>>,
     nullptr},
    {"REMOVE STRING", fetch_exchange<text_kind, &data_store::remove_compiled<value_kind::text>>,
     &remove_form<text_kind, value_kind::text>},
    {"REMOVE BYTE", fetch_exchange<text_kind, &data_store::remove_compiled<value_kind::text>>,
     &remove_form<text_kind, value_kind::text>},
    {"REMOVE INT64",
     fetch_exchange<integer_kind, &data_store::remove_compiled<value_kind::integer>>,
     &remove_form<integer_kind, value_kind::integer>},
    {"REMOVE DOUBLE", fetch_exchange<number_kind, &data_store::remove_compiled<value_kind::number>>,
     &remove_form<number_kind, value_kind::number>},
    {"GET INFO", info_exchange, nullptr},
    {"LOGOUT", logout_exchange, nullptr},
};

// How a run serves a command line, compared as the exchange's lookup
// compares it: up to its first NUL. Null when no run takes it.
const write_form* find_write_form(std::string_view line) {
  const std::string_view text(line.data(), strnlen(line.data(), line.size()));
  for (const command_entry& entry : commands) {
    if (text == entry.text) {
      return entry.held;
    }
  }
  return nullptr;
}

// The line at offset of input, without its newline, when it is whole and
// fits a buffer of size bytes as socket_read_string reads it; offset then
// moves past the newline.
bool take_whole_line(std::string_view input, size_t& offset, int64_t size, std::string_view& line) {
  const size_t end = input.find('\n', offset);
  if (end == std::string_view::npos || end - offset > static_cast<size_t>(size - 1)) {
    return false;
  }
  line = input.substr(offset, end - offset);
  offset = end + 1;
  return true;
}

void copy_line(std::string_view line, char* destination) {
  memcpy(destination, line.data(), line.size());
  destination[line.size()] = '\0';
}

// Reads the store or remove at offset of input into w, its lines copied as
// the exchange would read them; false when it is not one or not whole.
bool take_buffered_write(std::string_view input, size_t& offset, buffered_write& w) {
  const size_t start = offset;
  std::string_view line;
  if (!take_whole_line(input, offset, command_buffer_size, line)) {
    return false;
  }
  w.form = find_write_form(line);
  if (w.form == nullptr || !take_whole_line(input, offset, argument_line_size, line)) {
    return false;
  }
  copy_line(line, w.name);
  if (w.form->has_value_line) {
    if (!take_whole_line(input, offset, argument_line_size, line)) {
      return false;
    }
    copy_line(line, w.value);
  }
  w.length = offset - start;
  return true;
}

// The writes a run takes from the front of the read-ahead buffer, prepared.
size_t prepare_run(connection& c, std::span<buffered_write> writes) {
  const std::string_view input = buffered_input(c.slot);
  const size_t room = reply_room(c.slot);
  size_t offset = 0;
  size_t replies = 0;
  size_t count = 0;
  for (; count < writes.size(); ++count) {
    buffered_write& w = writes[count];
    if (!take_buffered_write(input, offset, w) || replies + w.form->longest_reply > room ||
        !w.form->prepare(c, w)) {
      break;
    }
    replies += w.form->longest_reply;
  }
  return count;
}

void run_under_one_hold(int16_t slot, std::span<buffered_write> writes) QUARN_EXCLUDES(data_mutex) {
  change_hold lock;
  data_store* store = data_mem.load();
  for (buffered_write& w : writes) {
    print_progress_line(slot);
    w.status = store == nullptr ? store_failure : w.form->run(*store, w);
  }
}

// Waits for the journal records of the run, in order, before any reply of it
// is sent (each ticket lives in writes until its fate is known, whatever
// happens to the replies); then takes each write's lines from the buffer and
// queues its reply: the buffer then holds what it held when that command's
// exchange replied, so the replies leave as theirs would.
bool answer_run(connection& c, std::span<buffered_write> writes) {
  for (buffered_write& w : writes) {
    if (w.status == store_success) {
      w.status = finish_locked_change(w.change);
    }
  }
  for (buffered_write& w : writes) {
    drop_buffered_input(c.slot, w.length);
    if (!w.form->answer(c, w)) {
      return false;
    }
  }
  return true;
}

constexpr size_t shortest_write_run = 2;

}  // namespace

exchange find_exchange(const char* command) {
  const std::string_view text(command);
  for (const command_entry& entry : commands) {
    if (entry.text == text) {
      return entry.run;
    }
  }
  return nullptr;
}

write_run run_buffered_writes(connection& c) {
  // Most commands that are no write are told apart here, before the run's
  // storage is set up.
  std::string_view first_line;
  size_t offset = 0;
  if (!take_whole_line(buffered_input(c.slot), offset, command_buffer_size, first_line) ||
      find_write_form(first_line) == nullptr) {
    return write_run::none;
  }
  std::array<buffered_write, longest_write_run> writes;
  const std::span<buffered_write> run(writes.data(), prepare_run(c, writes));
  if (run.size() < shortest_write_run) {
    return write_run::none;
  }
  run_under_one_hold(c.slot, run);
  return answer_run(c, run) ? write_run::served : write_run::ended;
}

}  // namespace quarn
