// quarn-cli: the command-line client. A command is a list of words, "store
// KIND NAME VALUE", "get KIND PATTERN", "remove KIND PATTERN" or "info
// PATTERN", with KIND one of string, byte, int64, double. It runs one-shot
// from the program's arguments, one per line from standard input (--pipe), or
// at an interactive prompt. Every mode runs its commands over one connection
// through the client library and prints one result line per command. Its
// names are in namespace quarn::cli; it reaches the server only through the
// client library, and patterns only through pattern/pattern.h's checks.
#ifndef QUARN_CLI_CLI_H
#define QUARN_CLI_CLI_H

#include <cstdio>
#include <string>
#include <vector>

#include "client/client.h"

namespace quarn::cli {

// The program's name, which begins each of its messages on standard error.
constexpr const char* program_name = "quarn-cli";

// Exit statuses of the program. exit_unreachable is the one quarn-benchmark
// gives when it cannot connect.
constexpr int exit_answered = 0;      // every command got a value or OK
constexpr int exit_server_error = 1;  // a command got ERROR
constexpr int exit_failure = 2;       // a usage error, or the connection failed
constexpr int exit_unreachable = 3;   // the server could not be connected to

// The words of a line, split as a POSIX shell splits plain words and quotes:
// blanks and tabs separate words; '...' keeps its characters as they are;
// "..." does too, except that \" and \\ stand for " and \; outside quotes a
// backslash keeps the next character. error is set, and words unusable, for a
// line that ends inside quotes or after a lone backslash.
struct split_line {
  std::vector<std::string> words;
  std::string error;
};
split_line split_words(const std::string& line);

enum class option_name { host, port, timeout, literal, pipe, help, version };

// An option found among the words, with its value when it takes one.
struct given_option {
  option_name name;
  std::string value;
};

// Words with their options taken out, in the order given, and the words left.
// error, a one-line usage message, is set for an unknown option, an option
// without its value, or in a line an option that belongs to the program.
struct scanned_words {
  std::vector<given_option> options;
  std::vector<std::string> words;
  std::string error;
};

// Takes the options out of words, wherever they stand. A word that begins
// with '-' is an option, unless it reads as a number ("-5", "-0.5", "-inf") or
// follows "--", which ends the options and is itself dropped. A short option
// takes its value attached ("-p3000") or as the next word. in_line is set for
// a line of --pipe or the prompt, where only the options of a command (-F)
// may stand.
scanned_words scan_options(const std::vector<std::string>& words, bool in_line);

struct kind_entry;

enum class action { store, get, remove, info };

// A command whose shape, kind and value have been checked. kind points into a
// table of static lifetime, and is null for info. name is the element name of
// a store and the pattern of the other verbs; value is used by store alone.
struct parsed_command {
  action verb = action::info;
  const kind_entry* kind = nullptr;
  std::string name;
  std::string value;
};

// A parsed command, or error: a one-line usage message, with command left
// unusable.
struct parse_result {
  parsed_command command;
  std::string error;
};
// Checks the command words (options already taken out), and the pattern of
// get, remove and info by the store's own rules, as the server will. With
// literal the pattern word is the exact name to look for, turned into a
// pattern by escape_literal (pattern/pattern.h); a store's name is never a pattern.
parse_result parse_command(const std::vector<std::string>& words, bool literal);

enum class outcome {
  answered,         // line holds the value, "OK" or the info line
  server_error,     // line is "ERROR"
  refused,          // line tells why the command was not sent
  connection_lost,  // line tells the transport failure; the connection is closed
};

// How a command ended and the line that tells it.
struct command_result {
  outcome ended;
  std::string line;
};

// The one connection of a run, with the options it is opened with, so that
// the prompt can open it again.
struct cli_session {
  client_connection connection;
  connect_options options;
  bool answered = false;  // a command got its reply since the last connect
};

// Connects session.connection with session.options: ok, or transport_failure
// with the reason.
ack_reply open_session(cli_session& session);

// Runs command over the session's connection. An info line is the name, a tab
// and the kind in lower case; a double is printed with ten digits after the
// point. Every outcome but connection_lost leaves the connection open and in
// step. When the server closes a connection before any reply on it, the line
// says that all ten connections may be in use: the server closes at once a
// connection it has no slot for.
command_result run_command(cli_session& session, const parsed_command& command);
// The exit status for a command that ended with result: exit_answered,
// exit_server_error, or exit_failure for refused and connection_lost.
int exit_status_of(outcome result);
// Takes the options out of a split line and parses its words; literal is set
// when every pattern is literal (-F given to the program). error holds the
// message of a line that did not split or of a usage error.
parse_result parse_line(const split_line& line, bool literal);
// parse_line, then runs the command. A line that parse_line refuses comes
// back as refused with its message, and nothing is sent.
command_result run_line(cli_session& session, const split_line& line, bool literal);

// Prints message after the program's name as one line on standard error.
void report(const std::string& message);
// Reports message and returns exit_failure.
int report_failure(const std::string& message);

// The command list that --help and the interactive help print, and the
// paragraph on exit statuses that both print after it.
void print_command_help(std::FILE* out);
void print_exit_statuses(std::FILE* out);

// Reads commands one per line from input until its end, prints one result
// line each on standard output (ERROR for a line that cannot be run, with the
// reason on standard error) and skips lines without words. Stops at the first
// connection failure. Returns the highest exit status of the lines, or
// exit_failure after a connection failure.
int run_pipe(cli_session& session, std::FILE* input, bool literal);

// Prompts for commands on the terminal with line editing until "quit", "exit"
// or the end of input; "help" prints the command list and the exit statuses.
// History is kept in ~/.quarn_cli_history when HOME is set. The prompt is
// "HOST:PORT> " while the session is connected and "not connected> " while it
// is not; the session may start unconnected. Before each command it connects
// when it is not connected, or when the server has closed the connection
// while the prompt waited; a connect that fails, or a connection lost during
// a command, is reported on standard error and the prompt goes on, trying
// again at the next command. Returns exit_answered.
int run_interactive(cli_session& session, bool literal);

}  // namespace quarn::cli

#endif
