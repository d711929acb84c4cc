// The prefilter, internal to pattern/: what every name a pattern matches must
// hold, derived while the pattern is parsed, and the checks that pass over a
// name lacking it before RE2 runs. The translator feeds it what each part of a
// pattern holds and hands on the name_checks (pattern.h) it derives;
// compiled_pattern runs those checks on names.
//
// Everything here is a value: nothing takes a lock or keeps state between
// calls, so any function may run on any thread. The derivation allocates (it
// runs only while a pattern is compiled); the checks on a name allocate
// nothing.
//
// The one promise everything here keeps: a name that the whole pattern
// matches passes every check derived from it. A check may let through a name
// the pattern then refuses, never the other way round.
#ifndef QUARN_PATTERN_PREFILTER_H
#define QUARN_PATTERN_PREFILTER_H

#include <stddef.h>

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pattern/pattern.h"

namespace quarn {

using byte_set = std::bitset<256>;

// What is known of every text a part of a pattern matches: it begins with
// prefix, ends with suffix and holds inner somewhere, the longest such text
// found (at least as long as prefix and suffix); when exact, it is the text
// prefix and nothing else, and then all three are that text. Each is at most
// longest_known_text bytes, longer than any name, so that a cut one still
// tells a name apart; a part that matches more than one text (a class, an
// optional part) is known to hold nothing.
struct known_texts {
  bool exact = false;
  std::string prefix;
  std::string suffix;
  std::string inner;
};

constexpr size_t longest_known_text = longest_matched_name + 1;

// A part that matches the empty text alone: an assertion, an empty group.
known_texts empty_text();

// A part that matches text alone; past longest_known_text bytes it is known
// by its first and last longest_known_text bytes and is no longer exact.
known_texts exact_text(std::string text);

// What a part first matching first's text and then second's holds.
known_texts concatenated(const known_texts& first, const known_texts& second);

// What a part matching one of two alternatives holds: the beginning and the
// end they share.
known_texts alternated(const known_texts& one, const known_texts& other);

// What low to high repeats of a part hold (high -1: no upper bound). Of an
// exact part, low copies begin and end each of them.
known_texts repeats_of(const known_texts& part, long low, long high);

// Derives the checks of a pattern without '|' at its top, from its terms in
// order. Give it each term as it is parsed, then take the checks once.
class top_alternative_checks {
 public:
  // A term of the top alternative: known is what every text it matches
  // holds; one_byte_of, when set, says that it matches one byte of that set
  // and nothing else (an unrepeated literal, escape or bracket);
  // opening_caret marks a '^' that opens the pattern.
  void add_term(const known_texts& known, const std::optional<byte_set>& one_byte_of,
                bool opening_caret);

  // The checks of the terms given. after_lookahead says that a lookahead
  // opens the pattern: a name must then pass it too, so that neither the
  // literal nor the shape decides alone whether a name matches.
  name_checks finish(bool after_lookahead) &&;

 private:
  std::string leading_;  // the unrepeated literal bytes the terms begin with
  bool in_leading_ = true;
  known_texts after_leading_ = empty_text();  // what the terms after them hold
  std::vector<byte_set> shape_;
  bool has_shape_ = true;
  bool all_bytes_ = true;
};

// The checks of a pattern with '|' at its top, whose alternatives hold
// whole together: a required text alone.
name_checks alternatives_checks(const known_texts& whole);

// True when name is shape.size() bytes, each in the set at its position.
bool fits_shape(const std::vector<byte_set>& shape, std::string_view name);

}  // namespace quarn

#endif
