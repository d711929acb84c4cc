// The command exchanges and the table that finds the exchange of a command
// text. An exchange reads its argument lines from the caller's slot, runs one
// store operation on the published table, which takes data_mutex itself, and
// sends the reply; it touches the caller's connection record and slot, and
// the console.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>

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
struct text_kind {
  static bool parse(connection&) { return true; }
  static const char* stored(connection& c) { return c.value; }
  static char* fetched(connection& c) { return c.value; }
  static const char* reply(connection& c) { return c.value; }
};

// "%lli": an optional sign, then hexadecimal after 0x, octal after a leading
// zero, else decimal; the rest of the line is ignored. A text beyond the
// signed 64-bit range holds no number.
struct integer_kind {
  static bool parse(connection& c) {
    char* end = nullptr;
    errno = 0;
    long long parsed = strtoll(c.value, &end, 0);
    if (end == c.value || errno == ERANGE) {
      return false;
    }
    c.integer = parsed;
    return true;
  }
  static int64_t stored(connection& c) { return c.integer; }
  static int64_t& fetched(connection& c) { return c.integer; }
  static const char* reply(connection& c) {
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
  static bool parse(connection& c) {
    double parsed = 0.0;
    if (sscanf(c.value, "%lf", &parsed) != 1) {
      return false;
    }
    c.number = parsed;
    return true;
  }
  static double stored(connection& c) { return c.number; }
  static double& fetched(connection& c) { return c.number; }
  static const char* reply(connection& c) {
    snprintf(c.value, sizeof c.value, "%10.10f", c.number);
    return c.value;
  }
};

template <typename kind, auto store>
bool store_exchange(connection& c) {
  if (!read_name(c) || !read_value(c)) {
    return false;
  }
  bool stored =
      kind::parse(c) && on_published_store<store>(c.name, kind::stored(c)) == store_success;
  return stored ? send_fixed(c, ok_reply, store_reply_failed)
                : send_fixed(c, error_reply, store_reply_failed);
}

// A get or a remove: fetch delivers the value into the connection's storage.
template <typename kind, auto fetch>
bool fetch_exchange(connection& c) {
  if (!read_name(c)) {
    return false;
  }
  if (on_published_store<fetch>(c.patterns.compiled(c.name), kind::fetched(c)) != store_success) {
    return send_fixed(c, error_reply, fetch_error_failed);
  }
  return send_line(c, kind::reply(c), line_send_failed);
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

struct command_entry {
  const char* text;
  exchange run;
};

const command_entry commands[] = {
    {"STORE STRING", store_exchange<text_kind, &data_store::store_byte>},
    {"STORE BYTE", store_exchange<text_kind, &data_store::store_byte>},
    {"STORE INT64", store_exchange<integer_kind, &data_store::store_int64>},
    {"STORE DOUBLE", store_exchange<number_kind, &data_store::store_double>},
    {"GET STRING", fetch_exchange<text_kind, &data_store::get_compiled<value_kind::text>>},
    {"GET BYTE", fetch_exchange<text_kind, &data_store::get_compiled<value_kind::text>>},
    {"GET INT64", fetch_exchange<integer_kind, &data_store::get_compiled<value_kind::integer>>},
    {"GET DOUBLE", fetch_exchange<number_kind, &data_store::get_compiled<value_kind::number>>},
    {"REMOVE STRING", fetch_exchange<text_kind, &data_store::remove_compiled<value_kind::text>>},
    {"REMOVE BYTE", fetch_exchange<text_kind, &data_store::remove_compiled<value_kind::text>>},
    {"REMOVE INT64",
     fetch_exchange<integer_kind, &data_store::remove_compiled<value_kind::integer>>},
    {"REMOVE DOUBLE",
     fetch_exchange<number_kind, &data_store::remove_compiled<value_kind::number>>},
    {"GET INFO", info_exchange},
    {"LOGOUT", logout_exchange},
};

}  // namespace

exchange find_exchange(const char* command) {
  for (const command_entry& entry : commands) {
    if (strcmp(entry.text, command) == 0) {
      return entry.run;
    }
  }
  return nullptr;
}

}  // namespace quarn
