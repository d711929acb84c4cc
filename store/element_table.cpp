// The table itself: allocation, the free-record search and the lookup of an
// element by a pattern matched against whole names.
#include <stdint.h>
#include <string.h>

#include <limits>
#include <new>
#include <regex>
#include <string_view>

#include "store/store.h"

std::atomic<data_store*> data_mem{nullptr};

namespace {

// Longer patterns are refused before compilation: the compiler of patterns
// recurses once per nesting level, and deep nesting would exhaust the stack.
constexpr size_t longest_pattern = 511;

// The polynomial executor never backtracks: its work per name grows with the
// number of states of the compiled pattern, about 1 ms per 126-character name
// at 200 states for the costliest shapes measured (chains of stars). The build
// sets the library's state limit to this value, so larger patterns fail to
// compile; common name patterns need well under 100 states.
constexpr long pattern_state_limit = 200;
static_assert(_GLIBCXX_REGEX_STATE_LIMIT == pattern_state_limit,
              "the build must cap compiled patterns at pattern_state_limit states");

constexpr auto pattern_options = std::regex::ECMAScript | std::regex_constants::__polynomial;

bool opens_lookahead(std::string_view rest) {
  return rest.starts_with("(?=") || rest.starts_with("(?!");
}

// A lookahead runs a match of its own over the rest of the name at every
// position where it is reached, so lookaheads inside repeats, after other
// items or inside each other multiply the work far past what the state limit
// bounds. Only a single lookahead that opens the pattern is reached just once.
// Escapes are skipped; a lookahead-like text inside a bracket expression counts
// too, which refuses some harmless patterns but never admits a costly one.
bool lookaheads_are_bounded(std::string_view pattern) {
  int lookaheads = 0;
  for (size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] == '\\') {
      ++at;
    } else if (opens_lookahead(pattern.substr(at))) {
      ++lookaheads;
    }
  }
  return lookaheads == 0 || (lookaheads == 1 && opens_lookahead(pattern));
}

// The compiler of patterns reads a repeat count or a back-reference number
// into a long without checking for overflow. Such numbers are refused beyond
// this many digits; a repeat that large would exceed the state limit anyway.
constexpr size_t longest_count_digits = 9;

size_t digits_from(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end - at;
}

// Digits right after a backslash, an opening brace, or a comma inside braces
// are read as a number. A brace inside a bracket expression counts too, which
// refuses some harmless patterns but never admits an overflowing one.
bool counts_are_bounded(std::string_view pattern) {
  bool in_braces = false;
  for (size_t at = 0; at < pattern.size(); ++at) {
    const char c = pattern[at];
    const bool reads_number = c == '\\' || c == '{' || (in_braces && c == ',');
    if (reads_number && digits_from(pattern, at + 1) > longest_count_digits) return false;
    if (c == '\\') {
      ++at;
    } else if (c == '{') {
      in_braces = true;
    } else if (c == '}') {
      in_braces = false;
    }
  }
  return true;
}

bool is_free(const data_element& element) {
  return element.type == TYPE_FREE;
}

bool whole_name_matches(const data_element& element, const std::regex& compiled) {
  const char* name = element.name;
  return std::regex_match(name, name + strnlen(name, name_field_size), compiled);
}

// The one place where patterns are compiled and run. A pattern the facility
// rejects (also for a back-reference, which the polynomial executor cannot
// run, or for exceeding the state limit), a pattern too long, with costly
// lookaheads or with overlong counts, and memory running out while compiling or matching all answer
// as no match.
int64_t index_of_first_match(const data_element* elements, int64_t count, const char* pattern) {
  const std::string_view text(pattern, strnlen(pattern, longest_pattern + 1));
  if (text.size() > longest_pattern || !lookaheads_are_bounded(text) || !counts_are_bounded(text)) {
    return no_element;
  }
  try {
    const std::regex compiled(text.data(), text.size(), pattern_options);
    for (int64_t index = 0; index < count; ++index) {
      if (!is_free(elements[index]) && whole_name_matches(elements[index], compiled)) return index;
    }
  } catch (const std::regex_error&) {
  } catch (const std::bad_alloc&) {
  }
  return no_element;
}

}  // namespace

bool release_published_store() {
  data_store* store = data_mem.exchange(nullptr);
  if (store == nullptr) return false;
  store->remove_all();
  delete[] store->elements;
  delete store;
  return true;
}

uint16_t data_store::init_mem(int64_t count) {
  if (count < 0 ||
      static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max() / sizeof(data_element)) {
    return store_failure;
  }
  // Filled through a local pointer: no other thread can see the array yet.
  data_element* records = new (std::nothrow) data_element[count];
  if (records == nullptr) return store_failure;
  for (int64_t index = 0; index < count; ++index) records[index].type = TYPE_FREE;
  elements = records;
  element_count = count;
  return store_success;
}

void data_store::init_port(int64_t listening_port) {
  port = listening_port;
}

int64_t data_store::find_free_element() {
  for (int64_t index = 0; index < element_count; ++index) {
    if (is_free(elements[index])) return index;
  }
  return no_element;
}

int64_t data_store::find_element(const char* pattern, int16_t& type) {
  const int64_t index = index_of_first_match(elements, element_count, pattern);
  if (index != no_element) type = elements[index].type;
  return index;
}

int64_t data_store::find_element_realname(const char* pattern, int64_t& type, char* name_out) {
  const int64_t index = index_of_first_match(elements, element_count, pattern);
  if (index == no_element) return no_element;
  const data_element& element = elements[index];
  const size_t length = strnlen(element.name, name_field_size - 1);
  memcpy(name_out, element.name, length);
  name_out[length] = '\0';
  type = element.type;
  return index;
}

uint16_t data_store::data_get_info(const char* pattern, char* name_out, int64_t& type) {
  mutex_lock lock(data_mutex);
  return find_element_realname(pattern, type, name_out) == no_element ? store_failure
                                                                      : store_success;
}
