// Taking options out of a list of words, so that they may stand anywhere on
// the program's command line and in a line of --pipe or the prompt. It reads
// the words it is given and touches nothing else.
#include <cstdlib>
#include <string_view>

#include "cli/cli.h"

namespace quarn::cli {

namespace {

struct option_entry {
  std::string_view short_form;  // "-h", or empty
  std::string_view long_form;   // "--literal", or empty
  option_name name;
  bool takes_value;
  bool in_lines;  // may also stand in a line of --pipe or the prompt
};

constexpr option_entry option_table[] = {
    {"-h", "", option_name::host, true, false},
    {"-p", "", option_name::port, true, false},
    {"-t", "", option_name::timeout, true, false},
    {"-F", "--literal", option_name::literal, false, true},
    {"", "--pipe", option_name::pipe, false, false},
    {"", "--help", option_name::help, false, false},
    {"", "--version", option_name::version, false, false},
};

constexpr std::string_view end_of_options = "--";

bool reads_as_number(const std::string& word) {
  char* end = nullptr;
  std::strtod(word.c_str(), &end);
  return end != word.c_str() && *end == '\0';
}

bool is_option_word(const std::string& word) {
  return word.size() > 1 && word[0] == '-' && !reads_as_number(word);
}

// The entry that word names, whole or as a short option with its value
// attached, or null.
const option_entry* find_option(std::string_view word) {
  for (const option_entry& entry : option_table) {
    if (word == entry.short_form || word == entry.long_form) return &entry;
  }
  for (const option_entry& entry : option_table) {
    if (entry.takes_value && !entry.short_form.empty() && word.starts_with(entry.short_form))
      return &entry;
  }
  return nullptr;
}

}  // namespace

scanned_words scan_options(const std::vector<std::string>& words, bool in_line) {
  scanned_words scanned;
  bool options_ended = false;
  for (std::size_t at = 0; at < words.size(); ++at) {
    const std::string& word = words[at];
    if (options_ended || !is_option_word(word)) {
      scanned.words.push_back(word);
      continue;
    }
    if (word == end_of_options) {
      options_ended = true;
      continue;
    }
    const option_entry* option = find_option(word);
    if (option == nullptr) {
      scanned.error = "unknown option " + word + " (see --help; after -- it is a word)";
      return scanned;
    }
    if (in_line && !option->in_lines) {
      scanned.error = "option " + word + " is given to the program, not in a line";
      return scanned;
    }
    given_option given{option->name, {}};
    if (option->takes_value) {
      if (word.size() > option->short_form.size()) {
        given.value = word.substr(option->short_form.size());
      } else if (at + 1 < words.size()) {
        given.value = words[++at];
      } else {
        scanned.error = "option " + word + " needs a value";
        return scanned;
      }
    }
    scanned.options.push_back(std::move(given));
  }
  return scanned;
}

}  // namespace quarn::cli
