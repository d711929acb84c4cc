// The commands of quarn-cli: checking a word list and running it through the
// client library. The four kinds differ only in their client calls and in how
// a value argument is read and a fetched value printed, so each kind is one
// entry of a table. It touches the session's connection, and standard error
// for report and the help texts' stream.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "pattern/pattern.h"

namespace quarn::cli {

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

// A value word read as the kind's client call takes it, or nothing when the
// word is no value of the kind.
std::optional<std::string_view> read_text(const std::string& text) {
  return text;
}

std::optional<std::string_view> read_byte(const std::string& text) {
  if (text.size() != 1) return std::nullopt;
  return text;
}

// An integer in decimal, or in hexadecimal after 0x, or in octal after a
// leading 0, as the server itself reads one, but whole and within range.
std::optional<int64_t> read_int64(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno == ERANGE) return std::nullopt;
  return value;
}

std::optional<double> read_double(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0') return std::nullopt;
  return value;
}

// The three shapes of a kind's work, each made for a kind from its client
// call and its conversion.
template <auto read>
bool accepts(const std::string& text) {
  return read(text).has_value();
}

template <auto call, auto read>
command_result store_with(client_connection& connection, const parsed_command& command) {
  return result_of((connection.*call)(command.name, *read(command.value)), format_nothing);
}

template <auto call, auto format>
command_result fetch_with(client_connection& connection, const parsed_command& command) {
  return result_of((connection.*call)(command.name), format);
}

std::string format_info(const element_info& info) {
  std::string kind = info.kind;
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return info.name + '\t' + kind;
}

parse_result usage(std::string message) {
  return {{}, std::move(message)};
}

// Why the server would refuse pattern, judged by the store's own rules, or
// nothing when it accepts it. A refused pattern answers ERROR, as a pattern
// that matches nothing does, so the reason is told before anything is sent.
std::string pattern_refusal(const std::string& pattern) {
  switch (check_pattern(pattern.c_str())) {
    case pattern_verdict::accepted:
      break;
    case pattern_verdict::invalid:
      return "pattern '" + pattern +
             "' is refused: not a valid regular expression, a construct the server does not run, "
             "or too costly to match";
    case pattern_verdict::back_reference:
      return "pattern '" + pattern + "' is refused: the server runs no back-references";
    case pattern_verdict::too_long:
      return "pattern is refused: longer than " + std::to_string(longest_argument_line) +
             " characters";
  }
  return {};
}

}  // namespace

// A kind: its word, the values it takes, and its three client calls, each
// with the conversion of its value.
struct kind_entry {
  std::string_view word;
  const char* value_rule;  // what accepts takes, for the usage message
  bool (*accepts)(const std::string& text);
  command_result (*store)(client_connection& connection, const parsed_command& command);
  command_result (*get)(client_connection& connection, const parsed_command& command);
  command_result (*remove)(client_connection& connection, const parsed_command& command);
};

namespace {

constexpr kind_entry kinds[] = {
    {"string", "any text", accepts<read_text>,
     store_with<&client_connection::store_string, read_text>,
     fetch_with<&client_connection::get_string, format_text>,
     fetch_with<&client_connection::remove_string, format_text>},
    {"byte", "one character", accepts<read_byte>,
     store_with<&client_connection::store_byte, read_byte>,
     fetch_with<&client_connection::get_byte, format_text>,
     fetch_with<&client_connection::remove_byte, format_text>},
    {"int64", "a signed 64-bit integer", accepts<read_int64>,
     store_with<&client_connection::store_int64, read_int64>,
     fetch_with<&client_connection::get_int64, format_int64>,
     fetch_with<&client_connection::remove_int64, format_int64>},
    {"double", "a floating-point number", accepts<read_double>,
     store_with<&client_connection::store_double, read_double>,
     fetch_with<&client_connection::get_double, format_double>,
     fetch_with<&client_connection::remove_double, format_double>},
};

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

command_result run_on(client_connection& connection, const parsed_command& command) {
  switch (command.verb) {
    case action::store:
      return command.kind->store(connection, command);
    case action::get:
      return command.kind->get(connection, command);
    case action::remove:
      return command.kind->remove(connection, command);
    case action::info:
      break;
  }
  return result_of(connection.get_info(command.name), format_info);
}

}  // namespace

parse_result parse_command(const std::vector<std::string>& words, bool literal) {
  if (words.empty()) return usage("no command given");
  const verb_entry* verb = find_entry(verbs, words[0]);
  if (verb == nullptr) return usage("unknown command '" + words[0] + "'");
  if (words.size() != verb->word_count) return usage(std::string("usage: ") + verb->shape);

  parsed_command command;
  command.verb = verb->verb;
  if (command.verb != action::info) {
    command.kind = find_entry(kinds, words[1]);
    if (command.kind == nullptr) {
      return usage("unknown kind '" + words[1] + "' (string, byte, int64 or double)");
    }
  }
  command.name = words[command.verb == action::info ? 1 : 2];
  if (command.verb == action::store) {
    command.value = words[3];
    if (!command.kind->accepts(command.value)) {
      return usage("a value of kind " + words[1] + " is " + command.kind->value_rule + ", not '" +
                   command.value + "'");
    }
    return {command, {}};
  }
  if (literal) command.name = escape_literal(command.name);
  if (std::string refused = pattern_refusal(command.name); !refused.empty()) return usage(refused);
  return {command, {}};
}

ack_reply open_session(cli_session& session) {
  session.answered = false;
  return session.connection.connect(session.options);
}

command_result run_command(cli_session& session, const parsed_command& command) {
  command_result result = run_on(session.connection, command);
  if (result.ended == outcome::answered || result.ended == outcome::server_error) {
    session.answered = true;
  } else if (result.ended == outcome::connection_lost && !session.answered &&
             session.connection.closed_by_server()) {
    result.line +=
        " (the server closed the connection before any reply: all ten connections may be in use)";
  }
  return result;
}

parse_result parse_line(const split_line& line, bool literal) {
  if (!line.error.empty()) return usage(line.error);
  scanned_words scanned = scan_options(line.words, true);
  if (!scanned.error.empty()) return usage(scanned.error);
  // In a line the one option there can be is -F.
  return parse_command(scanned.words, literal || !scanned.options.empty());
}

command_result run_line(cli_session& session, const split_line& line, bool literal) {
  parse_result parsed = parse_line(line, literal);
  if (!parsed.error.empty()) return {outcome::refused, parsed.error};
  return run_command(session, parsed.command);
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

void report(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_name, message.c_str());
}

int report_failure(const std::string& message) {
  report(message);
  return exit_failure;
}

void print_exit_statuses(std::FILE* out) {
  std::fputs(
      "Exit status: 0 for a value or OK, 1 for ERROR, 2 for a usage error or a\n"
      "connection that failed, 3 when the server could not be connected to. The\n"
      "interactive prompt ends with 0.\n",
      out);
}

void print_command_help(std::FILE* out) {
  std::fputs(
      "Commands:\n"
      "  store KIND NAME VALUE   add an element named NAME that holds VALUE; prints\n"
      "                          OK or ERROR. An earlier element of the same name\n"
      "                          stays, and is still found first until removed\n"
      "  get KIND PATTERN        print the value of the first element whose whole\n"
      "                          name matches PATTERN (an ECMAScript regular\n"
      "                          expression), or ERROR\n"
      "  remove KIND PATTERN     as get, and remove the element\n"
      "  info PATTERN            print the name and kind of the first match\n"
      "KIND is string, byte (a one-character text), int64 or double. A name holds\n"
      "at most 126 characters, a pattern or a value at most 511. A pattern that the\n"
      "server refuses (not valid, a back-reference, too long) is not sent: the\n"
      "reason is printed instead, with exit status 2.\n"
      "With -F (--literal) anywhere in the command, PATTERN is an exact name:\n"
      "  get -F string 'a+b'\n"
      "A word that begins with - is an option unless it is a number; after --\n"
      "every word is a command word: store string flag -- -x\n"
      "Quote words that hold blanks: store string greeting 'hello world'\n",
      out);
}

}  // namespace quarn::cli
