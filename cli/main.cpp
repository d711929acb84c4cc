// quarn-cli's main: reads the options, picks the mode and owns the one
// connection, which it opens and logs out of. It touches argv, the standard
// streams and that connection.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace quarn::cli {

namespace {

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: %s [OPTION]... COMMAND WORD...   run one command\n"
               "       %s [OPTION]... --pipe            commands from standard input\n"
               "       %s [OPTION]...                   interactive, on a terminal\n"
               "       %s --help | --version\n"
               "\n"
               "Options may stand anywhere among the words:\n"
               "  -h HOST        server host name or address (default localhost)\n"
               "  -p PORT        server port (default %u)\n"
               "  -t SECONDS     time-out for connecting and for each reply (default %d)\n"
               "  -F, --literal  every PATTERN is an exact name\n"
               "  --pipe         read commands one per line, print one result line each\n"
               "\n",
               program_name, program_name, program_name, program_name,
               unsigned{default_server_port}, default_timeout_ms / 1000);
  print_command_help(out);
  std::fputc('\n', out);
  print_exit_statuses(out);
}

bool read_port(const std::string& text, uint16_t& port) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The longest time-out taken, a day, keeps every wait in milliseconds within
// an int.
constexpr double longest_timeout_seconds = 86400;

// Seconds, fractions allowed, into whole milliseconds of at least one.
bool read_timeout(const std::string& text, int& milliseconds) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(seconds >= 0.001 && seconds <= longest_timeout_seconds)) {
    return false;
  }
  milliseconds = static_cast<int>(std::max(1L, std::lround(seconds * 1000)));
  return true;
}

enum class mode { one_shot, pipe, interactive };

struct settings {
  connect_options connection;
  mode chosen = mode::one_shot;
  bool literal = false;
  std::vector<std::string> words;
};

// Applies one option to wanted. The exit status when the option alone ends
// the program (--help, --version, a bad value), else nothing.
std::optional<int> apply_option(const given_option& option, settings& wanted) {
  switch (option.name) {
    case option_name::host:
      wanted.connection.host = option.value;
      break;
    case option_name::port:
      if (!read_port(option.value, wanted.connection.port)) {
        return report_failure("invalid port '" + option.value + "'");
      }
      break;
    case option_name::timeout:
      if (!read_timeout(option.value, wanted.connection.connect_timeout_ms)) {
        return report_failure("invalid time-out '" + option.value +
                              "' (seconds, from 0.001 to 86400)");
      }
      wanted.connection.reply_timeout_ms = wanted.connection.connect_timeout_ms;
      break;
    case option_name::literal:
      wanted.literal = true;
      break;
    case option_name::pipe:
      wanted.chosen = mode::pipe;
      break;
    case option_name::help:
      print_usage(stdout);
      return exit_answered;
    case option_name::version:
      std::printf("%s %s\n", program_name, QUARN_VERSION);
      return exit_answered;
  }
  return std::nullopt;
}

// Reads the options into wanted. The exit status when the options alone end
// the program, else nothing.
std::optional<int> read_options(int argc, char** argv, settings& wanted) {
  scanned_words scanned = scan_options(std::vector<std::string>(argv + 1, argv + argc), false);
  if (!scanned.error.empty()) return report_failure(scanned.error);
  for (const given_option& option : scanned.options) {
    if (std::optional<int> status = apply_option(option, wanted)) return status;
  }
  wanted.words = std::move(scanned.words);
  if (wanted.chosen == mode::pipe && !wanted.words.empty()) {
    return report_failure("--pipe takes no command words");
  }
  if (wanted.chosen == mode::one_shot && wanted.words.empty()) {
    if (!isatty(STDIN_FILENO)) {
      return report_failure("no command given (--pipe reads commands from input)");
    }
    wanted.chosen = mode::interactive;
  }
  return std::nullopt;
}

int run_one(cli_session& session, const parsed_command& command) {
  command_result result = run_command(session, command);
  if (result.ended == outcome::refused || result.ended == outcome::connection_lost) {
    return report_failure(result.line);
  }
  std::printf("%s\n", result.line.c_str());
  return exit_status_of(result.ended);
}

}  // namespace

}  // namespace quarn::cli

int main(int argc, char** argv) {
  using namespace quarn;
  using namespace quarn::cli;
  settings wanted;
  if (std::optional<int> status = read_options(argc, argv, wanted)) return *status;

  // A one-shot command is checked before connecting, so a usage error is
  // told as one whether or not a server is there.
  parse_result one_shot;
  if (wanted.chosen == mode::one_shot) {
    one_shot = parse_command(wanted.words, wanted.literal);
    if (!one_shot.error.empty()) return report_failure(one_shot.error);
  }

  cli_session session;
  session.options = wanted.connection;
  // The prompt starts without a server too, and connects at each command.
  if (ack_reply opened = open_session(session);
      opened.status != reply_status::ok && wanted.chosen != mode::interactive) {
    report(opened.reason);
    return exit_unreachable;
  }
  int status = wanted.chosen == mode::one_shot ? run_one(session, one_shot.command)
               : wanted.chosen == mode::pipe   ? run_pipe(session, stdin, wanted.literal)
                                               : run_interactive(session, wanted.literal);
  if (!session.connection.is_connected()) return status;
  std::fflush(stdout);
  if (ack_reply ended = session.connection.logout(); ended.status != reply_status::ok) {
    return report_failure(ended.reason);
  }
  return status;
}
