// The interactive prompt. Line editing and history come from libedit, whose
// BSD licence puts no conditions on the programs that link it.
#include <editline/readline.h>
#include <stdlib.h>

#include "cli/cli.h"

namespace {

constexpr const char* prompt = "quarn> ";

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
    if (!split.error.empty()) {
      std::fprintf(stderr, "%s\n", split.error.c_str());
      continue;
    }
    if (split.words.size() == 1 && split.words[0] == "quit") return exit_answered;
    if (split.words.size() == 1 && split.words[0] == "help") {
      print_command_help(stdout);
      std::printf("  help                    this list\n  quit                    leave\n");
      continue;
    }
    command_result result = run_words(connection, split.words);
    if (result.kind == outcome::connection_lost) {
      std::fprintf(stderr, "quarn-cli: %s\n", result.line.c_str());
      return exit_failure;
    }
    std::FILE* out = result.kind == outcome::refused ? stderr : stdout;
    std::fprintf(out, "%s\n", result.line.c_str());
    std::fflush(out);
  }
}
