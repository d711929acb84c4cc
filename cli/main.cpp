// quarn-cli: reads the options, picks the mode and owns the one connection.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace {

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: %s [-h HOST] [-p PORT] COMMAND WORD...   run one command\n"
               "       %s [-h HOST] [-p PORT] --pipe            commands from standard input\n"
               "       %s [-h HOST] [-p PORT]                   interactive, on a terminal\n"
               "       %s --help | --version\n"
               "\n"
               "  -h HOST   server host name or address (default localhost)\n"
               "  -p PORT   server port (default %u)\n"
               "  --pipe    read commands one per line, print one result line each\n"
               "\n",
               program_name, program_name, program_name, program_name,
               unsigned{default_server_port});
  print_command_help(out);
  std::fputs(
      "\n"
      "Exit status: 0 for a value or OK, 1 for ERROR, 2 for a usage or connection error.\n",
      out);
}

bool read_port(const char* text, uint16_t& port) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 1 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

enum class mode { one_shot, pipe, interactive };

struct settings {
  connect_options connection;
  mode chosen = mode::one_shot;
  std::vector<std::string> words;
};

constexpr int help_option = 1000;
constexpr int version_option = 1001;
constexpr int pipe_option = 1002;

// Reads the options into wanted. The exit status when the options alone end
// the program (--help, --version, a usage error), else nothing.
std::optional<int> read_options(int argc, char** argv, settings& wanted) {
  static const option long_options[] = {{"help", no_argument, nullptr, help_option},
                                        {"version", no_argument, nullptr, version_option},
                                        {"pipe", no_argument, nullptr, pipe_option},
                                        {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int choice;
  // "+": the options end at the first command word, so "-5" can be a value.
  while ((choice = getopt_long(argc, argv, "+:h:p:", long_options, nullptr)) != -1) {
    switch (choice) {
      case 'h':
        wanted.connection.host = optarg;
        break;
      case 'p':
        if (!read_port(optarg, wanted.connection.port)) {
          return report_failure(std::string("invalid port '") + optarg + "'");
        }
        break;
      case help_option:
        print_usage(stdout);
        return exit_answered;
      case version_option:
        std::printf("%s %s\n", program_name, QUARN_VERSION);
        return exit_answered;
      case pipe_option:
        wanted.chosen = mode::pipe;
        break;
      case ':':
        return report_failure(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        return report_failure(std::string("unknown option ") + argv[optind - 1] + " (see --help)");
    }
  }
  wanted.words.assign(argv + optind, argv + argc);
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

int run_one(client_connection& connection, const parsed_command& command) {
  command_result result = run_command(connection, command);
  if (result.ended == outcome::refused || result.ended == outcome::connection_lost) {
    return report_failure(result.line);
  }
  std::printf("%s\n", result.line.c_str());
  return exit_status_of(result.ended);
}

}  // namespace

int main(int argc, char** argv) {
  settings wanted;
  if (std::optional<int> status = read_options(argc, argv, wanted)) return *status;

  // A one-shot command is checked before connecting, so a usage error is
  // told as one whether or not a server is there.
  parse_result one_shot;
  if (wanted.chosen == mode::one_shot) {
    one_shot = parse_command(wanted.words);
    if (!one_shot.error.empty()) return report_failure(one_shot.error);
  }

  client_connection connection;
  if (ack_reply opened = connection.connect(wanted.connection); opened.status != reply_status::ok) {
    return report_failure(opened.reason);
  }
  int status = wanted.chosen == mode::one_shot ? run_one(connection, one_shot.command)
               : wanted.chosen == mode::pipe   ? run_pipe(connection, stdin)
                                               : run_interactive(connection);
  if (!connection.is_connected()) return status;
  std::fflush(stdout);
  if (ack_reply ended = connection.logout(); ended.status != reply_status::ok) {
    return report_failure(ended.reason);
  }
  return status;
}
