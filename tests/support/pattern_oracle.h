// std::regex as the reference for what a pattern means, the comparison of a
// kept pattern with a fresh compile, and a generator of patterns from the
// ECMAScript grammar, shared by the differential tests and the fuzz target.
//
// The reference is std::regex with the ECMAScript grammar and regex_match, run
// by its polynomial executor (the one the store used before it matched with
// RE2), so that hostile generated patterns cannot make the reference itself
// take exponential time. That executor refuses back-references, which the
// store refuses too.
#ifndef QUARN_TESTS_SUPPORT_PATTERN_ORACLE_H
#define QUARN_TESTS_SUPPORT_PATTERN_ORACLE_H

#include <stdio.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pattern/pattern.h"

namespace quarn {

inline std::optional<std::regex> reference_compile(const std::string& pattern) {
  try {
    return std::regex(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

// The pattern or name with every byte outside printable ASCII as \xHH.
inline std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

// The parts one after the other. (Built by appending: g++ 12 warns falsely
// about a literal added to a temporary string.)
inline std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

// Empty when the store and the reference agree on pattern: either the store
// refuses it, or the reference accepts it too and both give every name the
// same answer. Otherwise what differs. A pattern whose bracket range the store
// widens to byte order (which the reference refuses) is only checked to be
// accepted; its meaning is checked by hand-picked cases.
inline std::string disagreement(const std::string& pattern, const std::vector<std::string>& names) {
  const translated_pattern translated = translate_pattern(pattern);
  if (translated.verdict != pattern_verdict::accepted) return "";
  const compiled_pattern compiled(pattern.c_str());
  if (compiled.verdict() != pattern_verdict::accepted) return "";
  const std::optional<std::regex> reference = reference_compile(pattern);
  if (!reference) {
    return translated.widened_range
               ? ""
               : joined({"accepted, std::regex refuses '", printable(pattern), "'"});
  }
  if (translated.widened_range) return "";
  for (const std::string& name : names) {
    const bool expected = std::regex_match(name, *reference);
    if (compiled.matches(name) != expected) {
      return joined({"'", printable(pattern), "' on name '", printable(name), "': std::regex says ",
                     expected ? "match" : "no match", ", RE2 text ", printable(translated.whole),
                     ", required text '", printable(compiled.required_text()), "'"});
    }
  }
  return "";
}

// Empty when a pattern kept by a pattern_cache and a fresh compile of the same
// text give the same verdict, candidates and answer for every name; otherwise
// what differs.
inline std::string kept_difference(const compiled_pattern& kept, const compiled_pattern& fresh,
                                   const std::vector<std::string>& names) {
  if (kept.verdict() != fresh.verdict()) return "verdict";
  if (kept.kind() != fresh.kind()) return "kind";
  if (kept.literal() != fresh.literal()) return "literal";
  if (kept.required_text() != fresh.required_text()) return "required text";
  if (fresh.verdict() != pattern_verdict::accepted) return "";
  for (const std::string& name : names) {
    if (kept.matches(name) != fresh.matches(name)) return joined({"name '", printable(name), "'"});
  }
  return "";
}

// Builds patterns from the ECMAScript grammar with choices drawn from
// choose(n), which answers a number from 0 to n - 1 (a chooser that always
// answers 0 still ends). Counts stay small so that the reference stays fast.
template <typename chooser>
class pattern_generator {
 public:
  explicit pattern_generator(chooser& choose) : choose_(choose) {}

  // A lookahead opens one alternative only: the store refuses it before '|'.
  std::string pattern() {
    if (choose_(6) != 0) return disjunction(3);
    return joined({choose_(2) == 0 ? "(?=" : "(?!", disjunction(2), ")", alternative(3)});
  }

  // A name over the bytes the patterns use, up to max_length bytes.
  std::string name(size_t max_length) {
    static constexpr char bytes[] = "aab-_ Z09\n\r\x80\xe9\xff.\\[]()";
    std::string out;
    const size_t length = static_cast<size_t>(choose_(static_cast<int>(max_length) + 1));
    for (size_t i = 0; i < length; ++i) out += bytes[choose_(sizeof bytes - 1)];
    return out;
  }

 private:
  std::string pick(std::initializer_list<const char*> texts) {
    return *(texts.begin() + choose_(static_cast<int>(texts.size())));
  }

  std::string disjunction(int depth) {
    std::string out = alternative(depth);
    for (int more = 0; more < 3 && choose_(4) == 0; ++more)
      out += joined({"|", alternative(depth)});
    return out;
  }

  std::string alternative(int depth) {
    std::string out;
    const int terms = choose_(5);
    for (int i = 0; i < terms; ++i) out += term(depth);
    return out;
  }

  std::string term(int depth) {
    if (choose_(8) == 0) return pick({"^", "$", "\\b", "\\B"});
    std::string out = atom(depth);
    for (int quantifiers = 0; quantifiers < 3 && choose_(3) == 0; ++quantifiers) {
      out += pick({"*", "+", "?", "{0}", "{1}", "{2}", "{0,1}", "{1,3}", "{2,}", "{0,}"});
      if (choose_(4) == 0) out += '?';
    }
    return out;
  }

  std::string atom(int depth) {
    switch (choose_(depth > 0 ? 6 : 4)) {
      case 0:
        return pick({"a", "b", "-", "_", "Z", "0", "\xe9", "\xff", "\x80", " ", "]", "}", ","});
      case 1:
        return pick({".",   "\\.", "\\d", "\\D",   "\\w",   "\\W",     "\\s",     "\\S",  "\\n",
                     "\\r", "\\t", "\\0", "\\x61", "\\xe9", "\\u0062", "\\u01ff", "\\ca", "\\c-",
                     "\\-", "\\]", "\\(", "\\\\",  "\\q",   "\\/",     "\\f",     "\\v"});
      case 2:
      case 3:
        return bracket();
      case 4:
        return joined({"(", disjunction(depth - 1), ")"});
      default:
        return joined({"(?:", disjunction(depth - 1), ")"});
    }
  }

  std::string bracket() {
    std::string out = choose_(3) == 0 ? "[^" : "[";
    const int items = choose_(5);
    for (int i = 0; i < items; ++i) {
      out += pick({"a",       "b",   "-",   "a-z",       "0-9",         "\\d",
                   "\\w",     "\\s", "\\W", "[:alpha:]", "[:digit:]",   "[:space:]",
                   "[:w:]",   "\\b", "\\-", "\\]",       "\\x80-\\xff", "a-\\xff",
                   "\\n-\\r", "!--", "--a", "\xe9",      "]",           "[",
                   "^",       ".",   "(",   "\\0",       "\\cb",        "\\x61-\\x7a"});
    }
    return joined({out, "]"});
  }

  chooser& choose_;
};

}  // namespace quarn

#endif
