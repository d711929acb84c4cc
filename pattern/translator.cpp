// The pattern front end: a parser of the ECMAScript grammar as std::regex
// accepts it, which renders each construct as RE2 text of the same meaning and
// hands what each part holds to the prefilter (prefilter.h). Touches only the
// pattern it is given and the result it returns.
#include <ctype.h>
#include <string.h>

#include <optional>
#include <utility>

#include "pattern/pattern.h"
#include "pattern/prefilter.h"

namespace quarn {

namespace {

// RE2 refuses repeat counts above this; so does the front end.
constexpr long largest_repeat_count = 1000;

// An upper estimate of the automaton std::regex builds for a pattern, past
// which the front end refuses it: counted repeats copy their operand once per
// count, and the library refuses automatons of 100000 states. Staying well
// below keeps every accepted pattern one that the library accepts too.
constexpr long largest_automaton = 20000;

// Each step of the parser answers parsed when its part is well formed, and
// otherwise the verdict that refuses the whole pattern, which every caller
// passes on unchanged: the first refusal met is the pattern's verdict.
constexpr pattern_verdict parsed = pattern_verdict::accepted;

// A rendered part of a pattern.
struct piece {
  std::string text;  // RE2 text that stands alone as one operand
  long states = 1;   // the std::regex estimate above
  // Set when the part matches one byte of this set and nothing else: an
  // unrepeated literal, escape or bracket.
  std::optional<byte_set> one_byte_of;
  known_texts known;           // what every text it matches holds
  bool widened_range = false;  // it holds a bracket range read in byte order
};

// The classes of the "C" locale, as the escapes and bracket names give them.
byte_set class_of(int (*is_member)(int)) {
  byte_set set;
  for (int byte = 1; byte < 256; ++byte) set[byte] = is_member(byte) != 0;
  return set;
}

int is_word(int byte) {
  return isalnum(byte) || byte == '_';
}

byte_set single(unsigned char byte) {
  byte_set set;
  set[byte] = true;
  return set;
}

byte_set dot_set() {
  byte_set set;
  set.set();
  set[static_cast<unsigned char>('\n')] = false;
  set[static_cast<unsigned char>('\r')] = false;
  return set;
}

struct named_class {
  const char* name;
  int (*is_member)(int);
};

// The names std::regex accepts in "[[:name:]]", compared after lowering.
constexpr named_class named_classes[] = {
    {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
    {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
    {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
    {"d", isdigit},     {"w", is_word},     {"s", isspace},
};

void append_byte(std::string& out, int byte) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  const char escaped[] = {'\\', 'x', '{', hex_digits[byte >> 4], hex_digits[byte & 0xf], '}'};
  out.append(escaped, sizeof escaped);
}

// A set as one RE2 class of byte ranges; the empty set as a class that
// nothing matches. std::bitset's _Find_first (a libstdc++ extension) finds
// the lowest member a word at a time.
std::string render_set(const byte_set& set) {
  if (set.none()) return "[^\\x{00}-\\x{ff}]";
  std::string out;
  if (set.count() == 1) {
    append_byte(out, static_cast<int>(set._Find_first()));
    return out;
  }
  out = "[";
  for (int byte = 0; byte < 256;) {
    if (!set[byte]) {
      ++byte;
      continue;
    }
    int last = byte;
    while (last + 1 < 256 && set[last + 1]) ++last;
    append_byte(out, byte);
    if (last > byte) {
      out += '-';
      append_byte(out, last);
    }
    byte = last + 1;
  }
  return out + "]";
}

piece set_piece(const byte_set& set) {
  piece result;
  result.text = render_set(set);
  result.one_byte_of = set;
  if (set.count() == 1) {
    result.known = exact_text(std::string(1, static_cast<char>(set._Find_first())));
  }
  return result;
}

piece assertion_piece(const char* text) {
  piece result;
  result.text = text;
  result.known = empty_text();
  return result;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What an escape stands for: a byte, a class of bytes, or neither (an
// assertion or a back-reference, which the caller handles first).
struct escaped {
  bool is_class = false;
  unsigned char byte = 0;
  byte_set set;
};

// A bracket expression read so far: the bytes it holds, a byte waiting to see
// whether a range follows (-1: none), whether the last item was a class
// (which cannot begin a range), whether the closing ']' was read, and whether
// a range was read in byte order.
struct bracket_state {
  byte_set set;
  int last_byte = -1;
  bool last_is_class = false;
  bool done = false;
  bool widened_range = false;

  void push_byte(unsigned char byte) {
    if (last_byte >= 0) set[last_byte] = true;
    last_byte = byte;
    last_is_class = false;
  }
  void push_class(const byte_set& members) {
    if (last_byte >= 0) set[last_byte] = true;
    set |= members;
    last_byte = -1;
    last_is_class = true;
  }
};

// std::regex compares the ends of a range as signed chars. Where that agrees
// with byte order (both ends below 0x80, or both at or above) the range is the
// same. A range from below 0x80 to above, which the library refuses, is read
// in byte order ("caf[a-\xff]"); one from above down to below, which the
// library reads as wrapping through the negative chars, is refused.
pattern_verdict add_range(bracket_state& state, unsigned char low, unsigned char high) {
  if (low > high) return pattern_verdict::invalid;
  if (low < 0x80 && high >= 0x80) state.widened_range = true;
  for (int byte = low; byte <= high; ++byte) state.set[byte] = true;
  return parsed;
}

// Renders RE2 text from a pattern, read once from its first byte; the only
// state it keeps is where it is in the pattern. Every parsing step returns
// what it read through its own parameters and its status.
class translator {
 public:
  explicit translator(std::string_view pattern) : pattern_(pattern) {}

  translated_pattern run();

 private:
  bool at_end() const { return at_ == pattern_.size(); }
  char peek() const { return pattern_[at_]; }
  bool next_is(std::string_view text) const { return pattern_.substr(at_).starts_with(text); }
  bool take(char c) {
    if (at_end() || peek() != c) return false;
    ++at_;
    return true;
  }

  pattern_verdict disjunction(piece& out);
  pattern_verdict alternative(piece& out, top_alternative_checks* checks);
  pattern_verdict term(piece& out, bool& is_assertion);
  pattern_verdict atom(piece& out);
  pattern_verdict group(piece& out);
  pattern_verdict quantifiers(piece& out);
  pattern_verdict count(long& value);
  pattern_verdict escape(escaped& out, bool in_bracket);
  pattern_verdict bracket(piece& out);
  pattern_verdict bracket_item(bracket_state& state);
  pattern_verdict bracket_byte(int& byte, byte_set& members);
  pattern_verdict named_class_set(byte_set& out);

  std::string_view pattern_;
  size_t at_ = 0;
};

translated_pattern refused(pattern_verdict verdict) {
  translated_pattern result;
  result.verdict = verdict;
  return result;
}

translated_pattern translator::run() {
  if (pattern_.size() > longest_pattern) return refused(pattern_verdict::too_long);
  // A lookahead opening the pattern is checked on its own against the start
  // of the name; anywhere else std::regex runs one per position reached,
  // which RE2 cannot express, so it is refused there (as an unknown group).
  translated_pattern result;
  piece lookahead;
  const bool has_lookahead = next_is("(?=") || next_is("(?!");
  if (has_lookahead) {
    result.lookahead_negated = next_is("(?!");
    at_ += 3;
    pattern_verdict verdict = disjunction(lookahead);
    if (verdict == parsed && !take(')')) verdict = pattern_verdict::invalid;
    if (verdict != parsed) return refused(verdict);
    result.lookahead = lookahead.text;
  }
  piece whole;
  top_alternative_checks top;
  const size_t start = at_;
  pattern_verdict verdict = alternative(whole, &top);
  const bool has_alternatives = verdict == parsed && !at_end() && peek() == '|';
  if (has_alternatives) {
    // A lookahead opening the first alternative would bind to it alone.
    if (has_lookahead) return refused(pattern_verdict::invalid);
    at_ = start;
    verdict = disjunction(whole);
  }
  if (verdict == parsed && !at_end()) verdict = pattern_verdict::invalid;  // an unmatched ')'
  if (verdict == parsed && whole.states > largest_automaton) verdict = pattern_verdict::invalid;
  if (verdict != parsed) return refused(verdict);
  result.verdict = pattern_verdict::accepted;
  result.whole = std::move(whole.text);
  result.checks =
      has_alternatives ? alternatives_checks(whole.known) : std::move(top).finish(has_lookahead);
  result.widened_range = lookahead.widened_range || whole.widened_range;
  result.automaton_estimate = whole.states;
  return result;
}

pattern_verdict translator::disjunction(piece& out) {
  out = piece{};
  out.text = "(?:";
  out.states = 0;
  int alternatives = 0;
  do {
    piece branch;
    if (const pattern_verdict verdict = alternative(branch, nullptr); verdict != parsed) {
      return verdict;
    }
    out.known = alternatives == 0 ? branch.known : alternated(out.known, branch.known);
    if (alternatives++ > 0) out.text += '|';
    out.text += branch.text;
    out.states += branch.states + 1;
    out.widened_range = out.widened_range || branch.widened_range;
  } while (take('|'));
  out.text += ')';
  return parsed;
}

// A sequence of terms up to '|', ')' or the end; checks, when given, is told
// each of its terms.
pattern_verdict translator::alternative(piece& out, top_alternative_checks* checks) {
  out = piece{};
  out.text = "(?:";
  out.states = 0;
  out.known = empty_text();
  for (int position = 0; !at_end() && peek() != '|' && peek() != ')'; ++position) {
    piece item;
    bool is_assertion = false;
    if (const pattern_verdict verdict = term(item, is_assertion); verdict != parsed) {
      return verdict;
    }
    out.text += item.text;
    out.states += item.states;
    out.known = concatenated(out.known, item.known);
    out.widened_range = out.widened_range || item.widened_range;
    if (checks != nullptr) {
      const bool opening_caret = position == 0 && is_assertion && item.text == "\\A";
      checks->add_term(item.known, item.one_byte_of, opening_caret);
    }
  }
  out.text += ')';
  return parsed;
}

// An assertion, which std::regex never repeats, or an atom with its
// quantifiers.
pattern_verdict translator::term(piece& out, bool& is_assertion) {
  is_assertion = true;
  if (take('^')) {
    out = assertion_piece("\\A");
    return parsed;
  }
  if (take('$')) {
    out = assertion_piece("\\z");
    return parsed;
  }
  if (next_is("\\b") || next_is("\\B")) {
    out = assertion_piece(pattern_[at_ + 1] == 'b' ? "\\b" : "\\B");
    at_ += 2;
    return parsed;
  }
  is_assertion = false;
  if (const pattern_verdict verdict = atom(out); verdict != parsed) return verdict;
  return quantifiers(out);
}

pattern_verdict translator::atom(piece& out) {
  const char c = peek();
  if (c == '*' || c == '+' || c == '?' || c == '{') {
    return pattern_verdict::invalid;  // nothing to repeat
  }
  if (c == '(') return group(out);
  if (c == '[') return bracket(out);
  ++at_;
  if (c == '.') {
    out = set_piece(dot_set());
    return parsed;
  }
  if (c != '\\') {
    out = set_piece(single(static_cast<unsigned char>(c)));
    return parsed;
  }
  escaped meaning;
  if (const pattern_verdict verdict = escape(meaning, false); verdict != parsed) return verdict;
  out = set_piece(meaning.is_class ? meaning.set : single(meaning.byte));
  return parsed;
}

// "(...)" and "(?:...)"; a capture is rendered without capturing, since only
// whether a name matches counts. Any other "(?" is refused, lookaheads too.
pattern_verdict translator::group(piece& out) {
  ++at_;
  if (take('?') && !take(':')) return pattern_verdict::invalid;
  if (const pattern_verdict verdict = disjunction(out); verdict != parsed) return verdict;
  if (!take(')')) return pattern_verdict::invalid;
  out.states += 2;
  return parsed;
}

// Any number of quantifiers, each applying to what the ones before it made
// ("a**" and "a{2}{3}" are valid); a lazy mark is dropped, since laziness
// changes which match is reported, never whether a whole name matches.
pattern_verdict translator::quantifiers(piece& out) {
  while (!at_end()) {
    long low = 0;
    long high = -1;  // -1: no upper bound
    const char c = peek();
    if (c == '*' || c == '+' || c == '?') {
      ++at_;
      low = c == '+' ? 1 : 0;
      high = c == '?' ? 1 : -1;
    } else if (c == '{') {
      ++at_;
      if (const pattern_verdict verdict = count(low); verdict != parsed) return verdict;
      high = low;
      if (take(',')) {
        const bool bounded = !at_end() && isdigit(static_cast<unsigned char>(peek()));
        if (bounded) {
          if (const pattern_verdict verdict = count(high); verdict != parsed) return verdict;
        } else {
          high = -1;
        }
      }
      if (!take('}') || (high != -1 && high < low)) return pattern_verdict::invalid;
    } else {
      return parsed;
    }
    take('?');
    const long copies = high == -1 ? low + 1 : high;
    out.states = copies * (out.states + 2) + 2;
    if (out.states > largest_automaton) return pattern_verdict::invalid;
    // On a name of at most longest_matched_name bytes at most that many
    // iterations match something; the others match the empty text and can
    // be dropped down to the lower bound. So an upper bound that reaches both
    // the lower bound and the longest name can go: '.{0,126}' is '.*', whose
    // program is a few instructions instead of hundreds.
    if (high >= low && high >= longest_matched_name) high = -1;
    out.known = repeats_of(out.known, low, high);
    // Built by appending: g++ 12 warns falsely about literals added to
    // temporary strings.
    std::string repeated = "(?:";
    repeated += out.text;
    repeated += "){";
    repeated += std::to_string(low);
    repeated += ',';
    if (high != -1) repeated += std::to_string(high);
    repeated += '}';
    out.text = std::move(repeated);
    out.one_byte_of.reset();
  }
  return parsed;
}

// Decimal digits of a repeat count; refused when there are none or the count
// is above what RE2 repeats.
pattern_verdict translator::count(long& value) {
  if (at_end() || !isdigit(static_cast<unsigned char>(peek()))) return pattern_verdict::invalid;
  value = 0;
  while (!at_end() && isdigit(static_cast<unsigned char>(peek()))) {
    value = value * 10 + (peek() - '0');
    if (value > largest_repeat_count) return pattern_verdict::invalid;
    ++at_;
  }
  return parsed;
}

// The escape after a backslash, as std::regex reads it: the control escapes
// of its table (\b only in brackets), the class escapes, \cX as X itself (the
// library's reading, not a control character), \xHH and \uHHHH as their low
// byte, \1 to \9 as back-references (refused), anything else as itself.
pattern_verdict translator::escape(escaped& out, bool in_bracket) {
  if (at_end()) return pattern_verdict::invalid;
  const char c = pattern_[at_++];
  static constexpr char control_letters[] = "0fnrtv";
  static constexpr char control_bytes[] = {'\0', '\f', '\n', '\r', '\t', '\v'};
  if (const char* found = strchr(control_letters, c); found != nullptr && c != '\0') {
    out.byte = static_cast<unsigned char>(control_bytes[found - control_letters]);
    return parsed;
  }
  if (c == 'b' || c == 'B') {
    if (!in_bracket || c == 'B') return pattern_verdict::invalid;
    out.byte = '\b';
    return parsed;
  }
  if (strchr("dDsSwW", c) != nullptr) {
    out.is_class = true;
    const char lower = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    out.set = class_of(lower == 'd' ? isdigit : lower == 's' ? isspace : is_word);
    if (c != lower) out.set = ~out.set;
    return parsed;
  }
  if (c == 'c') {
    if (at_end()) return pattern_verdict::invalid;
    out.byte = static_cast<unsigned char>(pattern_[at_++]);
    return parsed;
  }
  if (c == 'x' || c == 'u') {
    const size_t digits = c == 'x' ? 2 : 4;
    int value = 0;
    for (size_t digit = 0; digit < digits; ++digit) {
      if (at_end() || hex_value(peek()) < 0) return pattern_verdict::invalid;
      value = value * 16 + hex_value(pattern_[at_++]);
    }
    out.byte = static_cast<unsigned char>(value & 0xff);
    return parsed;
  }
  if (c >= '1' && c <= '9') {
    return in_bracket ? pattern_verdict::invalid : pattern_verdict::back_reference;
  }
  out.byte = static_cast<unsigned char>(c);
  return parsed;
}

// A bracket expression. As in std::regex's ECMAScript grammar a ']' right
// after '[' or "[^" closes it ("[]" matches nothing, "[^]" any byte), a '-'
// first or last stands for itself, and a range needs a byte at each end.
pattern_verdict translator::bracket(piece& out) {
  ++at_;
  const bool negated = take('^');
  bracket_state state;
  while (!state.done) {
    if (const pattern_verdict verdict = bracket_item(state); verdict != parsed) return verdict;
  }
  if (state.last_byte >= 0) state.set[state.last_byte] = true;
  out = set_piece(negated ? ~state.set : state.set);
  out.widened_range = state.widened_range;
  return parsed;
}

pattern_verdict translator::bracket_item(bracket_state& state) {
  if (at_end()) return pattern_verdict::invalid;
  if (take(']')) {
    state.done = true;
    return parsed;
  }
  if (!take('-')) {
    int byte = 0;
    byte_set members;
    if (const pattern_verdict verdict = bracket_byte(byte, members); verdict != parsed) {
      return verdict;
    }
    if (byte < 0) {
      state.push_class(members);
    } else {
      state.push_byte(static_cast<unsigned char>(byte));
    }
    return parsed;
  }
  if (take(']')) {
    state.push_byte('-');
    state.done = true;
    return parsed;
  }
  if (state.last_is_class) return pattern_verdict::invalid;
  if (state.last_byte < 0) {
    state.push_byte('-');
    return parsed;
  }
  int high = '-';
  if (!take('-')) {
    byte_set members;
    if (const pattern_verdict verdict = bracket_byte(high, members); verdict != parsed) {
      return verdict;
    }
    if (high < 0) return pattern_verdict::invalid;
  }
  const unsigned char low = static_cast<unsigned char>(state.last_byte);
  state.last_byte = -1;
  return add_range(state, low, static_cast<unsigned char>(high));
}

// One item inside a bracket: the byte it stands for, or -1 in byte and its
// members in members for a class.
pattern_verdict translator::bracket_byte(int& byte, byte_set& members) {
  if (at_end()) return pattern_verdict::invalid;
  const char c = pattern_[at_++];
  if (c == '\\') {
    escaped meaning;
    if (const pattern_verdict verdict = escape(meaning, true); verdict != parsed) return verdict;
    byte = meaning.is_class ? -1 : meaning.byte;
    members = meaning.set;
    return parsed;
  }
  if (c == '[' && !at_end() && peek() == ':') {
    ++at_;
    byte = -1;
    return named_class_set(members);
  }
  if (c == '[' && !at_end() && (peek() == '.' || peek() == '=')) {
    return pattern_verdict::invalid;  // collating elements and equivalence classes
  }
  byte = static_cast<unsigned char>(c);
  return parsed;
}

// "[:name:]" inside a bracket, its name one of named_classes in any case.
pattern_verdict translator::named_class_set(byte_set& out) {
  const size_t end = pattern_.find(":]", at_);
  if (end == std::string_view::npos) return pattern_verdict::invalid;
  std::string name(pattern_.substr(at_, end - at_));
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  at_ = end + 2;
  for (const named_class& known : named_classes) {
    if (name == known.name) {
      out = class_of(known.is_member);
      return parsed;
    }
  }
  return pattern_verdict::invalid;
}

}  // namespace

translated_pattern translate_pattern(std::string_view pattern) {
  return translator(pattern).run();
}

std::string escape_literal(std::string_view text) {
  std::string pattern;
  for (char c : text) {
    if (special_characters.find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace quarn
