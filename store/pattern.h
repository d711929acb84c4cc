// Patterns: the ECMAScript dialect that clients write, translated into an
// equivalent RE2 pattern and compiled once per lookup, before data_mutex is
// taken. Internal to the store; store.h documents the dialect.
#ifndef QUARN_STORE_PATTERN_H
#define QUARN_STORE_PATTERN_H

#include <stddef.h>

#include <memory>
#include <string>
#include <string_view>

#include "store/store.h"

namespace re2 {
class RE2;
}

namespace quarn {

// Longer patterns are refused as too_long.
constexpr size_t longest_pattern = 511;

// Every name a store writes has at most this many bytes, so a repeat whose
// upper bound reaches it can drop the bound without changing which names
// match (see quantifiers in pattern.cpp).
constexpr int longest_matched_name = longest_name;

// The front end's answer for one pattern. For an accepted pattern, whole is
// the RE2 text (Latin-1) that a name must match from its first byte to its
// last; lookahead, when not empty, is the RE2 text that some prefix of the
// name must match (lookahead_negated: must not match) and comes from a
// lookahead opening the pattern; literal_prefix holds the bytes every
// matching name begins with, and is_literal says that the pattern matches
// exactly the name literal_prefix and nothing else. widened_range marks a
// bracket range from below 0x80 to 0x80 or above, which this dialect reads
// in byte order (std::regex compares signed chars and refuses it).
// automaton_estimate is an upper estimate of the size of the automaton
// std::regex builds for the pattern, which its matching time grows with.
struct translated_pattern {
  pattern_verdict verdict = pattern_verdict::invalid;
  std::string whole;
  std::string lookahead;
  bool lookahead_negated = false;
  std::string literal_prefix;
  bool is_literal = false;
  bool widened_range = false;
  long automaton_estimate = 0;
};

// Parses pattern as the ECMAScript grammar of std::regex (the C++ library's
// dialect, default options, "C" locale) and renders what it accepts. A
// construct that cannot be rendered with exactly the same meaning is refused
// as invalid rather than approximated; see store.h for the list.
translated_pattern translate_pattern(std::string_view pattern);

// How a lookup finds its candidates.
enum class lookup_kind {
  refused,      // the pattern is refused: every lookup answers no match
  exact_name,   // the name literal() and nothing else
  name_prefix,  // names that begin with literal(), then matched
  table_scan,   // every used name, matched in table order
};

// A pattern translated and compiled with RE2, ready to match names; it owns
// its compiled programs. Compiling allocates and may take long, so it happens
// before data_mutex is taken. Matching is linear in the name's length.
class compiled_pattern {
 public:
  explicit compiled_pattern(const char* pattern);
  ~compiled_pattern();
  compiled_pattern(const compiled_pattern&) = delete;
  compiled_pattern& operator=(const compiled_pattern&) = delete;

  pattern_verdict verdict() const { return verdict_; }
  lookup_kind kind() const { return kind_; }
  const std::string& literal() const { return literal_; }
  // True when the whole of name matches. REQUIRES: the verdict is accepted.
  bool matches(std::string_view name) const;

 private:
  pattern_verdict verdict_ = pattern_verdict::invalid;
  lookup_kind kind_ = lookup_kind::refused;
  std::string literal_;
  std::unique_ptr<re2::RE2> whole_;
  std::unique_ptr<re2::RE2> lookahead_;
  bool lookahead_negated_ = false;
};

}  // namespace quarn

#endif
