// The interactive prompt. Line editing and history come from libedit, whose
// BSD licence puts no conditions on the programs that link it. A build
// without libedit (QUARN_LINE_EDITING 0) reads plain lines and keeps no
// history. It touches the terminal (standard input and output, standard
// error for refusals), the history file in HOME and the session, which it
// connects again as needed.
#if QUARN_LINE_EDITING
#include <editline/readline.h>
#endif
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "cli/cli.h"

namespace quarn::cli {

namespace {

constexpr const char* offline_prompt = "not connected> ";

// "HOST:PORT> " for the connected session, an IPv6 address in brackets.
std::string prompt_of(const cli_session& session) {
  if (!session.connection.is_connected()) return offline_prompt;
  const std::string& host = session.options.host;
  const bool is_ipv6 = host.find(':') != std::string::npos;
  return (is_ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(session.options.port) + "> ";
}

#if QUARN_LINE_EDITING
constexpr const char* history_file_name = ".quarn_cli_history";
constexpr int history_lines_kept = 1000;

// The history file in the home directory, or empty when HOME is unset.
std::string history_path() {
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/" + history_file_name;
}

// Loads the history of earlier sessions; a missing file is a first session.
void load_history(const std::string& path) {
  using_history();
  stifle_history(history_lines_kept);
  if (path.empty()) return;
  if (int error_number = read_history(path.c_str()); error_number != 0 && error_number != ENOENT) {
    report("cannot read history from " + path + ": " + std::strerror(error_number));
  }
}

// The history holds every line typed, stored values included, so a new file
// is made readable by its owner alone; an existing file keeps its mode.
void create_private_file(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// Adds a line to the history and saves the history after every line, so
// that it survives a session that is killed. Reports the first failure only,
// not one per line typed.
void remember_line(const std::string& line, const std::string& path, bool& failure_reported) {
  add_history(line.c_str());
  if (path.empty()) return;
  create_private_file(path);
  int error_number = write_history(path.c_str());
  if (error_number == 0 || failure_reported) return;
  report("cannot write history to " + path + ": " + std::strerror(error_number));
  failure_reported = true;
}

// Prompts and reads one line with editing; false at the end of input.
bool read_typed_line(const std::string& prompt, std::string& line) {
  char* typed = readline(prompt.c_str());
  if (typed == nullptr) return false;
  line = typed;
  free(typed);
  return true;
}
#else
std::string history_path() {
  return {};
}
void load_history(const std::string&) {}
void remember_line(const std::string&, const std::string&, bool&) {}

// Prompts and reads one line from standard input, without its newline; false
// at the end of input with nothing read.
bool read_typed_line(const std::string& prompt, std::string& line) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  line.clear();
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}
#endif

bool is_only_word(const split_line& split, std::string_view word) {
  return split.error.empty() && split.words.size() == 1 && split.words[0] == word;
}

bool is_leaving(const split_line& split) {
  return is_only_word(split, "quit") || is_only_word(split, "exit");
}

// A prompt may wait for long, and the server may end and start again in the
// meantime: then its end of the old connection is closed. True when the
// connection is open, after connecting if it was not or the server had
// closed it; false, with the reason reported, when connecting fails.
bool connect_if_needed(cli_session& session) {
  const bool was_connected = session.connection.is_connected();
  if (session.connection.check_open()) return true;
  if (was_connected) report("the server closed the connection; connecting again");
  ack_reply opened = open_session(session);
  if (opened.status == reply_status::ok) return true;
  report(opened.reason);
  return false;
}

}  // namespace

int run_interactive(cli_session& session, bool literal) {
  const std::string history = history_path();
  load_history(history);
  bool history_failure_reported = false;
  std::string line;
  for (;;) {
    if (!read_typed_line(prompt_of(session), line)) {
      std::printf("\n");
      return exit_answered;
    }
    split_line split = split_words(line);
    if (split.error.empty() && split.words.empty()) continue;
    remember_line(line, history, history_failure_reported);
    if (is_leaving(split)) return exit_answered;
    if (is_only_word(split, "help")) {
      print_command_help(stdout);
      std::printf("  help                    this list\n  quit, exit              leave\n");
      print_exit_statuses(stdout);
      continue;
    }
    // A line that cannot run is told as it is, connected or not.
    parse_result parsed = parse_line(split, literal);
    if (!parsed.error.empty()) {
      std::fprintf(stderr, "%s\n", parsed.error.c_str());
      continue;
    }
    if (!connect_if_needed(session)) continue;
    command_result result = run_command(session, parsed.command);
    if (result.ended == outcome::connection_lost) {
      report(result.line);
      continue;
    }
    std::FILE* out = result.ended == outcome::refused ? stderr : stdout;
    std::fprintf(out, "%s\n", result.line.c_str());
    std::fflush(out);
  }
}

}  // namespace quarn::cli
