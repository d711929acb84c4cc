// The pattern dialect: the ECMAScript regular expressions that clients write
// to name the records they want, each matched against whole names.
//
// A pattern is an ECMAScript regular expression (case-sensitive, classic "C"
// character classes) that must match a whole name. It is read as std::regex
// reads the ECMAScript grammar, so that clients keep their patterns, and
// matched by RE2, whose time is linear in the name's length, so that no
// pattern can hold the store's lock for long. Hence a pattern is refused,
// answering as no match, when std::regex would reject it and wherever the two
// cannot mean the same: a back-reference; a lookahead anywhere but opening a
// pattern without '|' at its top ('(?!tmp_).*' is accepted, 'a(?=b).*' is
// not); a repeat count above 1000; a collating element or equivalence class
// ('[[.a.]]', '[[=a=]]'); a bracket range from a byte at or above 0x80 down to
// one below; more than 511 characters; a pattern whose compiled program is
// above the matching budget of 600 instructions ('a{1000}'); repeats nested
// in each other whose counts multiply past 1000, which RE2 refuses
// ('(?:a{30}){40}'; '(?:a{20}){20}' is accepted), an upper bound that reaches
// the longest name counting as none ('.{0,200}' is '.*'); and a pattern whose
// estimate of the automaton std::regex builds passes 20,000, so that nothing
// is accepted that std::regex refuses as too large: each byte, class or
// assertion counts 1, a group 2 and each of its alternatives 1 more than its
// contents, and a repeat with upper bound n (without one: its lower bound + 1)
// n times its operand's count + 2, + 2. So '(?:a{0,126}){0,60}' and
// '(?:a{110}){3,200}' are refused though their RE2 programs are small, and
// '(?:a{0,126}){0,30}' is accepted. A bracket range is read in byte order, so
// 'caf[a-\xff]' is accepted, where std::regex compares signed chars and
// refuses it. '\cX' stands for X and '\uHHHH' for its low byte, as in
// std::regex; '.' matches any byte but '\n' and '\r'.
//
// Patterns and names are 8-bit texts. Nothing here takes a lock, and nothing
// but a pattern_cache keeps state between calls: any function may run on any
// thread. Compiling a pattern allocates and may take long, so the store
// compiles before it takes data_mutex; matching allocates nothing but RE2's
// own automaton cache.
#ifndef QUARN_PATTERN_PATTERN_H
#define QUARN_PATTERN_PATTERN_H

#include <stddef.h>
#include <stdint.h>

#include <bitset>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quarn {

// Longer patterns are refused as too_long.
constexpr size_t longest_pattern = 511;

// The longest name a pattern is matched against: the store accepts no longer
// name, so a repeat whose upper bound reaches it can drop the bound without
// changing which names match (see translator::quantifiers in translator.cpp).
constexpr int longest_matched_name = 126;

// The characters that have a meaning of their own in the grammar. Every other
// byte of a pattern stands for itself, so a pattern without any of them
// matches exactly the name it spells.
constexpr std::string_view special_characters = "^$\\.*+?()[]{}|";

// The pattern that matches exactly the name text and nothing else: text with
// a backslash before each of its special characters.
std::string escape_literal(std::string_view text);

// The verdict on a pattern, as every lookup reaches it before taking the
// store's lock: accepted; invalid (not valid ECMAScript, or a construct the
// dialect refuses, or above the matching budget); back_reference (a valid
// back-reference, which no linear-time matcher can run); too_long (more than
// 511 characters). Only an accepted pattern can match a name; a lookup with
// any other answers as for no match.
enum class pattern_verdict { accepted, invalid, back_reference, too_long };

// Judges pattern as the lookups do; pattern is NUL-terminated.
[[nodiscard]] pattern_verdict check_pattern(const char* pattern);

// The checks a name must pass before RE2 runs, which the prefilter derives
// from the top level of a pattern. literal_prefix holds the bytes every
// matching name begins with, and is_literal says that the pattern matches
// exactly the name literal_prefix and nothing else; required_text is a text
// that every matching name holds somewhere after literal_prefix (the longest
// one found; empty when none is known). shape, when not empty, says that the
// pattern is one byte set after another ('key:00[0-9]', 'a.c'), without a
// lookahead: it matches exactly the names of shape.size() bytes whose byte at
// each position is in the set there.
struct name_checks {
  std::string literal_prefix;
  bool is_literal = false;
  std::string required_text;
  std::vector<std::bitset<256>> shape;
};

// The front end's answer for one pattern. A refused pattern carries its
// verdict alone. For an accepted pattern, whole is the RE2 text (Latin-1)
// that a name must match from its first byte to its last; lookahead, when not
// empty, is the RE2 text that some prefix of the name must match
// (lookahead_negated: must not match) and comes from a lookahead opening the
// pattern; checks are what every matching name passes. widened_range marks a
// bracket range from below 0x80 to 0x80 or above, which this dialect reads
// in byte order (std::regex compares signed chars and refuses it).
// automaton_estimate is an upper estimate of the size of the automaton
// std::regex builds for the pattern, which its matching time grows with.
struct translated_pattern {
  pattern_verdict verdict = pattern_verdict::invalid;
  std::string whole;
  std::string lookahead;
  bool lookahead_negated = false;
  name_checks checks;
  bool widened_range = false;
  long automaton_estimate = 0;
};

// Parses pattern as the ECMAScript grammar of std::regex (the C++ library's
// dialect, default options, "C" locale) and renders what it accepts. A
// construct that cannot be rendered with exactly the same meaning is refused
// as invalid rather than approximated; the list is at the top of this file.
translated_pattern translate_pattern(std::string_view pattern);

// How a lookup finds its candidates.
enum class lookup_kind {
  refused,      // the pattern is refused: every lookup answers no match
  exact_name,   // the name literal() and nothing else
  name_prefix,  // names that begin with literal(), then matched
  table_scan,   // every used name, matched in table order
};

// A pattern translated and compiled with RE2, ready to match names; it owns
// its compiled programs. pattern is NUL-terminated; a refused one gets the
// kind refused. Matching is linear in the name's length. A pattern that is
// matched (not an exact name) and needs a text somewhere in every name it
// matches after its literal prefix looks for that text first, a search of
// a few nanoseconds, and runs RE2 only on the names that hold it, so that a
// scan for names holding a text passes over the others quickly. A pattern of
// one byte set after another is matched a byte at a time against its sets,
// without RE2, whose every call costs more than such a match.
class compiled_pattern {
 public:
  explicit compiled_pattern(const char* pattern);
  // A pattern refused as invalid, as one is when memory runs out while it is
  // compiled; allocates nothing.
  compiled_pattern();
  ~compiled_pattern();
  compiled_pattern(const compiled_pattern&) = delete;
  compiled_pattern& operator=(const compiled_pattern&) = delete;

  pattern_verdict verdict() const { return verdict_; }
  // True when the pattern was refused because memory ran out while it was
  // compiled: another compile of the same text may accept it.
  bool ran_out_of_memory() const { return ran_out_of_memory_; }
  lookup_kind kind() const { return kind_; }
  const std::string& literal() const { return literal_; }
  // The text looked for before RE2 runs; empty when there is none.
  const std::string& required_text() const { return required_text_; }
  // True when the whole of name matches. REQUIRES: the verdict is accepted.
  bool matches(std::string_view name) const;
  // False when name cannot match, by the checks matches() makes before RE2
  // runs: the exact name, the byte sets of a shape, the required text. They
  // take no more than a few hundred nanoseconds for any name of up to 127
  // bytes, allocate nothing and leave RE2 alone, so a caller may run them
  // where matching would cost too long. REQUIRES: the verdict is accepted.
  bool may_match(std::string_view name) const;
  // matches(name) for a name that may_match passed, without its checks again.
  bool matches_after_checks(std::string_view name) const;
  // True when may_match answers the match itself (an exact name, a shape).
  bool decided_by_checks() const { return kind_ == lookup_kind::exact_name || !shape_.empty(); }
  // An estimate of the bytes the pattern holds: its texts and its compiled
  // programs. The automaton RE2 builds while it matches is not counted; it
  // grows with the names matched, up to the matching budget of the pattern.
  size_t held_bytes() const;

 private:
  pattern_verdict verdict_ = pattern_verdict::invalid;
  lookup_kind kind_ = lookup_kind::refused;
  std::string literal_;
  std::string required_text_;
  std::vector<std::bitset<256>> shape_;
  std::unique_ptr<re2::RE2> whole_;
  std::unique_ptr<re2::RE2> lookahead_;
  bool lookahead_negated_ = false;
  bool ran_out_of_memory_ = false;
};

// The compiled patterns a thread sent lately, kept by their text, so that a
// pattern sent again is neither parsed nor translated nor compiled again.
// Each connection owns one; nothing is shared, so it takes no lock, and no
// two threads may use one at once. It keeps at most entry_limit patterns and
// byte_limit bytes of them, counting each one's text, its held_bytes() and
// its entry; the one used least lately leaves first. A pattern sent again is
// found by a hash of its text: one pass over the kept hashes and one
// comparison of texts, and the order of use is a counter per entry, so that
// a hit moves nothing.
class pattern_cache {
 public:
  static constexpr size_t default_entry_limit = 16;
  static constexpr size_t default_byte_limit = size_t{128} << 10;

  pattern_cache() : pattern_cache(default_entry_limit, default_byte_limit) {}
  pattern_cache(size_t entry_limit, size_t byte_limit)
      : entry_limit_(entry_limit), byte_limit_(byte_limit) {}
  pattern_cache(const pattern_cache&) = delete;
  pattern_cache& operator=(const pattern_cache&) = delete;

  // The compiled form of pattern, NUL-terminated and read as compiled_pattern
  // reads it: the kept one when the same text was compiled before, else one
  // compiled now and kept, the least used ones leaving as the limits ask. A
  // pattern above byte_limit alone, or refused because memory ran out, is
  // compiled but not kept. It answers as a
  // fresh compiled_pattern(pattern) would; when memory runs out it answers a
  // pattern refused as invalid. The reference stays valid until the next
  // call. Never throws.
  const compiled_pattern& compiled(const char* pattern);

  // Whether a pattern of this text is kept; changes nothing.
  bool holds(const char* pattern) const;
  size_t entry_count() const { return entries_.size(); }
  size_t byte_count() const { return bytes_; }

 private:
  struct entry {
    size_t hash;  // of text
    std::string text;
    std::unique_ptr<compiled_pattern> pattern;
    size_t bytes;
    uint64_t last_used;  // the value of uses_ when it was last answered
  };

  // The index in entries_ of the kept text, whose hash is hash, or a number
  // past the end when it is not kept.
  size_t find(std::string_view text, size_t hash) const;
  // Lets the entry used least lately go.
  void drop_least_used();

  const size_t entry_limit_;
  const size_t byte_limit_;
  std::vector<entry> entries_;  // in no order
  uint64_t uses_ = 0;
  size_t bytes_ = 0;
  std::unique_ptr<compiled_pattern> unkept_;  // the last pattern too large to keep
  const compiled_pattern refused_;
};

}  // namespace quarn

#endif
