// The commands of quarn-cli: checking a word list and running it through the
// client library. The four kinds differ only in their client calls and in how
// a value argument is read and a fetched value printed, so each kind is one
// entry of a table.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "cli/cli.h"

namespace {

template <typename Value>
command_result result_of(const reply<Value>& got, std::string (*format)(const Value&)) {
  switch (got.status) {
    case reply_status::value:
      return {outcome::answered, format(got.value)};
    case reply_status::ok:
      return {outcome::answered, "OK"};
    case reply_status::error:
      return {outcome::server_error, "ERROR"};
    case reply_status::refused:
      return {outcome::refused, got.reason};
    case reply_status::transport_failure:
      break;
  }
  return {outcome::connection_lost, got.reason};
}

std::string format_nothing(const no_value&) {
  return {};
}
std::string format_text(const std::string& text) {
  return text;
}
std::string format_int64(const int64_t& value) {
  return std::to_string(value);
}

// Ten digits after the point, as the server sends it, without the blanks that
// the server puts before an infinity or a NaN. The most negative double takes
// 321 characters in this form.
std::string format_double(const double& value) {
  char text[512];
  std::snprintf(text, sizeof text, "%.10f", value);
  return text;
}

bool read_text(const std::string& text, std::string_view& out) {
  out = text;
  return true;
}

bool read_byte(const std::string& text, std::string_view& out) {
  out = text;
  return text.size() == 1;
}

// An integer in decimal, or in hexadecimal after 0x, or in octal after a
// leading 0, as the server itself reads one, but whole and within range.
bool read_int64(const std::string& text, int64_t& out) {
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno == ERANGE) return false;
  out = value;
  return true;
}

bool read_double(const std::string& text, double& out) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0') return false;
  out = value;
  return true;
}

// The word, calls and conversions of one kind. Value is what a get or remove
// answers, Stored what a store takes.
template <typename Value, typename Stored>
struct kind_calls {
  using stored_type = Stored;
  std::string_view word;
  ack_reply (client_connection::*store)(std::string_view, Stored);
  reply<Value> (client_connection::*get)(std::string_view);
  reply<Value> (client_connection::*remove)(std::string_view);
  bool (*read_value)(const std::string&, Stored&);
  std::string (*format)(const Value&);
  const char* value_rule;  // what read_value accepts, for the usage message
};

constexpr kind_calls<std::string, std::string_view> string_calls{"string",
                                                                 &client_connection::store_string,
                                                                 &client_connection::get_string,
                                                                 &client_connection::remove_string,
                                                                 read_text,
                                                                 format_text,
                                                                 "any text"};
constexpr kind_calls<std::string, std::string_view> byte_calls{"byte",
                                                               &client_connection::store_byte,
                                                               &client_connection::get_byte,
                                                               &client_connection::remove_byte,
                                                               read_byte,
                                                               format_text,
                                                               "one character"};
constexpr kind_calls<int64_t, int64_t> int64_calls{"int64",
                                                   &client_connection::store_int64,
                                                   &client_connection::get_int64,
                                                   &client_connection::remove_int64,
                                                   read_int64,
                                                   format_int64,
                                                   "a signed 64-bit integer"};
constexpr kind_calls<double, double> double_calls{"double",
                                                  &client_connection::store_double,
                                                  &client_connection::get_double,
                                                  &client_connection::remove_double,
                                                  read_double,
                                                  format_double,
                                                  "a floating-point number"};

template <const auto& calls>
using stored_type_of = typename std::remove_cvref_t<decltype(calls)>::stored_type;

template <const auto& calls>
bool accepts_value(const std::string& text) {
  stored_type_of<calls> value{};
  return calls.read_value(text, value);
}

template <const auto& calls>
command_result run_kind(client_connection& connection, const parsed_command& command) {
  if (command.verb == action::store) {
    stored_type_of<calls> value{};
    calls.read_value(command.value, value);
    return result_of((connection.*calls.store)(command.name, value), format_nothing);
  }
  if (command.verb == action::get) {
    return result_of((connection.*calls.get)(command.name), calls.format);
  }
  return result_of((connection.*calls.remove)(command.name), calls.format);
}

std::string format_info(const element_info& info) {
  std::string kind = info.kind;
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return info.name + '\t' + kind;
}

parse_result usage(std::string message) {
  return {{}, std::move(message)};
}

}  // namespace

struct kind_entry {
  std::string_view word;
  const char* value_rule;
  bool (*accepts)(const std::string& text);
  command_result (*run)(client_connection& connection, const parsed_command& command);
};

namespace {

template <const auto& calls>
constexpr kind_entry entry_of() {
  return {calls.word, calls.value_rule, accepts_value<calls>, run_kind<calls>};
}

constexpr kind_entry kinds[] = {entry_of<string_calls>(), entry_of<byte_calls>(),
                                entry_of<int64_calls>(), entry_of<double_calls>()};

// The entry of table whose word is word, or null.
template <typename Entry, std::size_t count>
const Entry* find_entry(const Entry (&table)[count], std::string_view word) {
  for (const Entry& entry : table) {
    if (entry.word == word) return &entry;
  }
  return nullptr;
}

struct verb_entry {
  std::string_view word;
  action verb;
  std::size_t word_count;  // the verb included
  const char* shape;       // the usage of the verb
};

constexpr verb_entry verbs[] = {
    {"store", action::store, 4, "store KIND NAME VALUE"},
    {"get", action::get, 3, "get KIND PATTERN"},
    {"remove", action::remove, 3, "remove KIND PATTERN"},
    {"info", action::info, 2, "info PATTERN"},
};

}  // namespace

parse_result parse_command(const std::vector<std::string>& words) {
  if (words.empty()) return usage("no command given");
  const verb_entry* verb = find_entry(verbs, words[0]);
  if (verb == nullptr) return usage("unknown command '" + words[0] + "'");
  if (words.size() != verb->word_count) return usage(std::string("usage: ") + verb->shape);

  parsed_command command;
  command.verb = verb->verb;
  if (command.verb == action::info) {
    command.name = words[1];
    return {command, {}};
  }

  command.kind = find_entry(kinds, words[1]);
  if (command.kind == nullptr) {
    return usage("unknown kind '" + words[1] + "' (string, byte, int64 or double)");
  }
  command.name = words[2];
  if (command.verb != action::store) return {command, {}};
  command.value = words[3];
  if (!command.kind->accepts(command.value)) {
    return usage("a value of kind " + words[1] + " is " + command.kind->value_rule + ", not '" +
                 command.value + "'");
  }
  return {command, {}};
}

command_result run_command(client_connection& connection, const parsed_command& command) {
  if (command.verb == action::info)
    return result_of(connection.get_info(command.name), format_info);
  return command.kind->run(connection, command);
}

command_result run_line(client_connection& connection, const split_line& line) {
  if (!line.error.empty()) return {outcome::refused, line.error};
  parse_result parsed = parse_command(line.words);
  if (!parsed.error.empty()) return {outcome::refused, parsed.error};
  return run_command(connection, parsed.command);
}

int exit_status_of(outcome result) {
  switch (result) {
    case outcome::answered:
      return exit_answered;
    case outcome::server_error:
      return exit_server_error;
    case outcome::refused:
    case outcome::connection_lost:
      break;
  }
  return exit_failure;
}

int report_failure(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_name, message.c_str());
  return exit_failure;
}

void print_command_help(std::FILE* out) {
  std::fputs(
      "Commands:\n"
      "  store KIND NAME VALUE   store VALUE under NAME; prints OK or ERROR\n"
      "  get KIND PATTERN        print the value of the first element whose whole\n"
      "                          name matches PATTERN (an ECMAScript regular\n"
      "                          expression), or ERROR\n"
      "  remove KIND PATTERN     as get, and remove the element\n"
      "  info PATTERN            print the name and kind of the first match\n"
      "KIND is string, byte (a one-character text), int64 or double.\n"
      "Quote words that hold blanks: store string greeting 'hello world'\n",
      out);
}
