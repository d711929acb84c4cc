// The interactive prompt. Line editing and history come from libedit, whose
// BSD licence puts no conditions on the programs that link it.
#include <editline/readline.h>
#include <stdlib.h>

#include "cli/cli.h"

namespace {

constexpr const char* prompt = "quarn> ";

bool is_only_word(const split_line& split, std::string_view word) {
  return split.error.empty() && split.words.size() == 1 && split.words[0] == word;
}

}  // namespace

int run_interactive(client_connection& connection) {
  using_history();
  for (;;) {
    char* typed = readline(prompt);
    if (typed == nullptr) {
      std::printf("\n");
      return exit_answered;
    }
    std::string line(typed);
    free(typed);
    split_line split = split_words(line);
    if (split.error.empty() && split.words.empty()) continue;
    add_history(line.c_str());
    if (is_only_word(split, "quit")) return exit_answered;
    if (is_only_word(split, "help")) {
      print_command_help(stdout);
      std::printf("  help                    this list\n  quit                    leave\n");
      continue;
    }
    command_result result = run_line(connection, split);
    if (result.ended == outcome::connection_lost) return report_failure(result.line);
    std::FILE* out = result.ended == outcome::refused ? stderr : stdout;
    std::fprintf(out, "%s\n", result.line.c_str());
    std::fflush(out);
  }
}
