// --pipe: commands one per line from standard input over one connection, for
// scripts and bulk loading.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "cli/cli.h"

int run_pipe(client_connection& connection, std::FILE* input) {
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
    if (split.error.empty() && split.words.empty()) continue;
    command_result result = split.error.empty() ? run_words(connection, split.words)
                                                : command_result{outcome::refused, split.error};
    if (result.kind == outcome::connection_lost) {
      std::fprintf(stderr, "quarn-cli: %s\n", result.line.c_str());
      status = exit_failure;
      break;
    }
    if (result.kind == outcome::refused) {
      std::fprintf(stderr, "quarn-cli: line %ld: %s\n", line_number, result.line.c_str());
      result.line = "ERROR";
    }
    std::printf("%s\n", result.line.c_str());
    std::fflush(stdout);
    status = std::max(status, exit_status_of(result.kind));
  }
  free(buffer);
  return status;
}
