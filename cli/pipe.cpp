// --pipe: commands one per line from standard input over one connection, for
// scripts and bulk loading. It reads the input it is given, writes one line
// per command on standard output (reasons on standard error) and touches the
// session's connection.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "cli/cli.h"

namespace quarn::cli {

// Keeps the highest exit status of the lines run, so a later line cannot lower it; a lost
// connection ends the loop and its status replaces the rest.
int run_pipe(cli_session& session, std::FILE* input, bool literal) {
  int status = exit_answered;
  char* buffer = nullptr;
  size_t capacity = 0;
  long line_number = 0;
  ssize_t length;
  while ((length = getline(&buffer, &capacity, input)) >= 0) {
    ++line_number;
    std::string line(buffer, static_cast<std::size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    split_line split = split_words(line);
    // Blank lines print no result but still count in line_number.
    if (split.error.empty() && split.words.empty()) continue;
    command_result result = run_line(session, split, literal);
    if (result.ended == outcome::connection_lost) {
      status = report_failure(result.line);
      break;
    }
    if (result.ended == outcome::refused) {
      report("line " + std::to_string(line_number) + ": " + result.line);
      // A refused command still prints one line, so results stay paired with commands.
      result.line = "ERROR";
    }
    std::printf("%s\n", result.line.c_str());
    // Flushed per line, so a driving program can read each result before sending more.
    std::fflush(stdout);
    status = std::max(status, exit_status_of(result.ended));
  }
  free(buffer);
  return status;
}

}  // namespace quarn::cli
