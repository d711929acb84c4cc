// Splitting a command line into words with shell-like quoting, so that a line
// of --pipe or of the prompt reads like the same command given as arguments.
#include "cli/cli.h"

namespace {

bool is_separator(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

split_line split_words(const std::string& line) {
  split_line result;
  std::string word;
  bool in_word = false;
  char quote = 0;  // the open quote character, 0 outside quotes
  for (std::size_t at = 0; at < line.size(); ++at) {
    char c = line[at];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (quote == '"') {
      bool escapes_next =
          c == '\\' && at + 1 < line.size() && (line[at + 1] == '"' || line[at + 1] == '\\');
      if (escapes_next) {
        word += line[++at];
      } else if (c == '"') {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (is_separator(c)) {
      if (in_word) result.words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\') {
      if (at + 1 == line.size()) {
        result.error = "line ends with a lone backslash";
        return result;
      }
      word += line[++at];
    } else {
      word += c;
    }
  }
  if (quote != 0) {
    result.error = std::string("unclosed ") + quote + " quote";
    return result;
  }
  if (in_word) result.words.push_back(std::move(word));
  return result;
}
