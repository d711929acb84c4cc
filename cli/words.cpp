// Splitting a command line into words with shell-like quoting, so that a line
// of --pipe or of the prompt reads like the same command given as arguments.
// It reads the line it is given and touches nothing else.
#include "cli/cli.h"

namespace quarn::cli {

namespace {

bool is_separator(char c) {
  return c == ' ' || c == '\t';
}

// Inside "...", a backslash escapes only a double quote and a backslash.
bool escapes_in_double_quotes(const std::string& line, std::size_t at) {
  return line[at] == '\\' && at + 1 < line.size() && (line[at + 1] == '"' || line[at + 1] == '\\');
}

// Appends to word the quoted part whose opening quote is at line[open]. The
// place of its closing quote, or npos when the line ends first.
std::size_t read_quoted(const std::string& line, std::size_t open, std::string& word) {
  char quote = line[open];
  for (std::size_t at = open + 1; at < line.size(); ++at) {
    if (line[at] == quote) return at;
    if (quote == '"' && escapes_in_double_quotes(line, at)) ++at;
    word += line[at];
  }
  return std::string::npos;
}

}  // namespace

split_line split_words(const std::string& line) {
  split_line result;
  std::string word;
  bool in_word = false;
  for (std::size_t at = 0; at < line.size(); ++at) {
    char c = line[at];
    if (is_separator(c)) {
      if (in_word) result.words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'' || c == '"') {
      at = read_quoted(line, at, word);
      if (at == std::string::npos) {
        result.error = std::string("unclosed ") + c + " quote";
        return result;
      }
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
  if (in_word) result.words.push_back(std::move(word));
  return result;
}

}  // namespace quarn::cli
