// The pattern front end: a parser of the ECMAScript grammar as std::regex
// accepts it, which renders each construct as RE2 text of the same meaning.
#include <ctype.h>
#include <string.h>

#include <bitset>

#include "pattern/pattern.h"

namespace quarn {

namespace {

using byte_set = std::bitset<256>;

// RE2 refuses repeat counts above this; so does the front end.
constexpr long largest_repeat_count = 1000;

// An upper estimate of the automaton std::regex builds for a pattern, past
// which the front end refuses it: counted repeats copy their operand once per
// count, and the library refuses automatons of 100000 states. Staying well
// below keeps every accepted pattern one that the library accepts too.
constexpr long largest_automaton = 20000;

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
known_texts empty_text() {
  known_texts known;
  known.exact = true;
  return known;
}

known_texts exact_text(std::string text) {
  if (text.size() > longest_known_text) {
    known_texts known;
    known.prefix = text.substr(0, longest_known_text);
    known.suffix = text.substr(text.size() - longest_known_text);
    known.inner = known.prefix;
    return known;
  }
  known_texts known;
  known.exact = true;
  known.prefix = text;
  known.suffix = text;
  known.inner = std::move(text);
  return known;
}

const std::string& longest_of(std::initializer_list<const std::string*> texts) {
  const std::string* longest = *texts.begin();
  for (const std::string* text : texts) {
    if (text->size() > longest->size()) longest = text;
  }
  return *longest;
}

// What a part first matching first's text and then second's holds.
known_texts concatenated(const known_texts& first, const known_texts& second) {
  if (first.exact && second.exact) return exact_text(first.prefix + second.prefix);
  known_texts known;
  known.prefix =
      first.exact ? (first.prefix + second.prefix).substr(0, longest_known_text) : first.prefix;
  known.suffix = second.exact ? first.suffix + second.suffix : second.suffix;
  if (known.suffix.size() > longest_known_text) {
    known.suffix.erase(0, known.suffix.size() - longest_known_text);
  }
  const std::string across = (first.suffix + second.prefix).substr(0, longest_known_text);
  known.inner = longest_of({&first.inner, &second.inner, &across, &known.prefix, &known.suffix});
  return known;
}

// What a part matching one of two alternatives holds.
known_texts alternated(const known_texts& one, const known_texts& other) {
  if (one.exact && other.exact && one.prefix == other.prefix) return one;
  known_texts known;
  size_t common = 0;
  while (common < one.prefix.size() && common < other.prefix.size() &&
         one.prefix[common] == other.prefix[common]) {
    ++common;
  }
  known.prefix = one.prefix.substr(0, common);
  common = 0;
  while (common < one.suffix.size() && common < other.suffix.size() &&
         one.suffix[one.suffix.size() - 1 - common] ==
             other.suffix[other.suffix.size() - 1 - common]) {
    ++common;
  }
  known.suffix = one.suffix.substr(one.suffix.size() - common);
  known.inner = longest_of({&known.prefix, &known.suffix});
  return known;
}

// What low to high repeats of a part hold (high -1: no upper bound). Of an
// exact part, low copies begin and end each of them.
known_texts repeats_of(const known_texts& part, long low, long high) {
  if (high == 0) return empty_text();
  if (low == 0) return known_texts{};
  if (!part.exact) return part;
  std::string copies;
  for (long copy = 0; copy < low && copies.size() <= longest_known_text; ++copy) {
    copies += part.prefix;
  }
  known_texts known = exact_text(std::move(copies));
  if (high != low) known.exact = false;
  return known;
}

// A rendered part of a pattern.
struct piece {
  std::string text;  // RE2 text that stands alone as one operand
  long states = 1;   // the std::regex estimate above
  bool is_byte = false;
  unsigned char byte = 0;  // the one byte when is_byte: an unrepeated literal
  bool is_set = false;     // one byte of set, unrepeated: a literal or a class
  byte_set set;
  known_texts known;  // what every text it matches holds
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
// nothing matches.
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

// std::bitset's _Find_first (a libstdc++ extension) finds the lowest member
// a word at a time.
piece set_piece(const byte_set& set) {
  piece result;
  result.text = render_set(set);
  result.is_set = true;
  result.set = set;
  if (set.count() == 1) {
    result.is_byte = true;
    result.byte = static_cast<unsigned char>(set._Find_first());
    result.known = exact_text(std::string(1, static_cast<char>(result.byte)));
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
  // Records why the pattern is refused and answers false, for the caller to
  // pass on.
  bool refuse(pattern_verdict why = pattern_verdict::invalid) {
    if (verdict_ == pattern_verdict::accepted) verdict_ = why;
    return false;
  }

  bool disjunction(piece& out, int& alternatives);
  bool alternative(piece& out, std::string* leading_bytes, bool* all_bytes);
  bool term(piece& out, bool& is_assertion);
  bool atom(piece& out);
  bool group(piece& out);
  bool quantifiers(piece& out);
  bool count(long& value);
  bool escape(escaped& out, bool in_bracket);
  bool bracket(piece& out);
  bool bracket_item(byte_set& set, int& last_byte, bool& last_is_class, bool& done);
  bool range(byte_set& set, unsigned char low, unsigned char high);
  bool named_class_set(byte_set& out);

  std::string_view pattern_;
  size_t at_ = 0;
  pattern_verdict verdict_ = pattern_verdict::accepted;
  bool widened_range_ = false;
  // What the terms after the leading bytes of the top alternative hold.
  known_texts after_leading_;
  // The byte sets of the top alternative while it holds nothing else.
  std::vector<byte_set> shape_;
  bool has_shape_ = true;
};

translated_pattern translator::run() {
  translated_pattern result;
  if (pattern_.size() > longest_pattern) {
    result.verdict = pattern_verdict::too_long;
    return result;
  }
  // A lookahead opening the pattern is checked on its own against the start
  // of the name; anywhere else std::regex runs one per position reached,
  // which RE2 cannot express, so it is refused there (as an unknown group).
  if (next_is("(?=") || next_is("(?!")) {
    result.lookahead_negated = next_is("(?!");
    at_ += 3;
    piece body;
    int alternatives = 0;
    if (!disjunction(body, alternatives) || !take(')')) {
      refuse();
      result.verdict = verdict_;
      return result;
    }
    result.lookahead = body.text;
  }
  piece whole;
  int alternatives = 0;
  std::string leading;
  bool all_bytes = true;
  const size_t start = at_;
  bool parsed = alternative(whole, &leading, &all_bytes);
  if (parsed && !at_end() && peek() == '|') {
    // A lookahead opening the first alternative would bind to it alone.
    if (!result.lookahead.empty()) parsed = refuse();
    at_ = start;
    parsed = parsed && disjunction(whole, alternatives);
    leading.clear();
    all_bytes = false;
    has_shape_ = false;
  }
  if (parsed && !at_end()) parsed = refuse();  // an unmatched ')'
  if (parsed && whole.states > largest_automaton) parsed = refuse();
  if (!parsed) {
    result.verdict = verdict_;
    return result;
  }
  result.verdict = pattern_verdict::accepted;
  result.whole = whole.text;
  result.literal_prefix = leading;
  // A text inside the literal prefix tells nothing about a candidate, which
  // begins with it: the required text of a prefixed pattern comes after it.
  result.required_text = leading.empty() ? whole.known.inner : after_leading_.inner;
  result.is_literal = all_bytes && result.lookahead.empty();
  if (has_shape_ && result.lookahead.empty()) result.shape = std::move(shape_);
  result.widened_range = widened_range_;
  result.automaton_estimate = whole.states;
  return result;
}

bool translator::disjunction(piece& out, int& alternatives) {
  out.text = "(?:";
  out.states = 0;
  alternatives = 0;
  do {
    piece branch;
    if (!alternative(branch, nullptr, nullptr)) return false;
    out.known = alternatives == 0 ? branch.known : alternated(out.known, branch.known);
    if (alternatives++ > 0) out.text += '|';
    out.text += branch.text;
    out.states += branch.states + 1;
  } while (take('|'));
  out.text += ')';
  return true;
}

// A sequence of terms up to '|', ')' or the end. leading_bytes collects the
// unrepeated literal bytes it begins with (an opening '^' passed over), and
// then after_leading_ what the terms after them hold and shape_ its byte
// sets; all_bytes tells whether there is nothing else.
bool translator::alternative(piece& out, std::string* leading_bytes, bool* all_bytes) {
  out.text = "(?:";
  out.states = 0;
  out.known = empty_text();
  known_texts rest = empty_text();  // what the terms after the leading bytes hold
  bool leading = leading_bytes != nullptr;
  for (int position = 0; !at_end() && peek() != '|' && peek() != ')'; ++position) {
    piece item;
    bool is_assertion = false;
    if (!term(item, is_assertion)) return false;
    out.text += item.text;
    out.states += item.states;
    out.known = concatenated(out.known, item.known);
    const bool opening_caret = position == 0 && is_assertion && item.text == "\\A";
    if (leading && item.is_byte) {
      *leading_bytes += static_cast<char>(item.byte);
    } else if (!opening_caret) {
      leading = false;
    }
    if (!leading && !opening_caret) rest = concatenated(rest, item.known);
    if (leading_bytes != nullptr && item.is_set) shape_.push_back(item.set);
    if (leading_bytes != nullptr && !item.is_set && !opening_caret) has_shape_ = false;
    if (all_bytes != nullptr && !item.is_byte) *all_bytes = false;
  }
  if (leading_bytes != nullptr) after_leading_ = rest;
  out.text += ')';
  return true;
}

// An assertion, which std::regex never repeats, or an atom with its
// quantifiers.
bool translator::term(piece& out, bool& is_assertion) {
  is_assertion = true;
  if (take('^')) {
    out = assertion_piece("\\A");
    return true;
  }
  if (take('$')) {
    out = assertion_piece("\\z");
    return true;
  }
  if (next_is("\\b") || next_is("\\B")) {
    out = assertion_piece(pattern_[at_ + 1] == 'b' ? "\\b" : "\\B");
    at_ += 2;
    return true;
  }
  is_assertion = false;
  return atom(out) && quantifiers(out);
}

bool translator::atom(piece& out) {
  const char c = peek();
  if (c == '*' || c == '+' || c == '?' || c == '{') return refuse();  // nothing to repeat
  if (c == '(') return group(out);
  if (c == '[') return bracket(out);
  ++at_;
  if (c == '.') {
    out = set_piece(dot_set());
    return true;
  }
  if (c != '\\') {
    out = set_piece(single(static_cast<unsigned char>(c)));
    return true;
  }
  escaped meaning;
  if (!escape(meaning, false)) return false;
  out = set_piece(meaning.is_class ? meaning.set : single(meaning.byte));
  return true;
}

// "(...)" and "(?:...)"; a capture is rendered without capturing, since only
// whether a name matches counts. Any other "(?" is refused, lookaheads too.
bool translator::group(piece& out) {
  ++at_;
  if (take('?') && !take(':')) return refuse();
  int alternatives = 0;
  if (!disjunction(out, alternatives)) return false;
  if (!take(')')) return refuse();
  out.states += 2;
  return true;
}

// Any number of quantifiers, each applying to what the ones before it made
// ("a**" and "a{2}{3}" are valid); a lazy mark is dropped, since laziness
// changes which match is reported, never whether a whole name matches.
bool translator::quantifiers(piece& out) {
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
      if (!count(low)) return false;
      high = low;
      if (take(',')) {
        const bool bounded = !at_end() && isdigit(static_cast<unsigned char>(peek()));
        if (bounded && !count(high)) return false;
        if (!bounded) high = -1;
      }
      if (!take('}') || (high != -1 && high < low)) return refuse();
    } else {
      return true;
    }
    take('?');
    const long copies = high == -1 ? low + 1 : high;
    out.states = copies * (out.states + 2) + 2;
    if (out.states > largest_automaton) return refuse();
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
    out.is_byte = false;
    out.is_set = false;
  }
  return true;
}

// Decimal digits of a repeat count; refused when there are none or the count
// is above what RE2 repeats.
bool translator::count(long& value) {
  if (at_end() || !isdigit(static_cast<unsigned char>(peek()))) return refuse();
  value = 0;
  while (!at_end() && isdigit(static_cast<unsigned char>(peek()))) {
    value = value * 10 + (peek() - '0');
    if (value > largest_repeat_count) return refuse();
    ++at_;
  }
  return true;
}

// The escape after a backslash, as std::regex reads it: the control escapes
// of its table (\b only in brackets), the class escapes, \cX as X itself (the
// library's reading, not a control character), \xHH and \uHHHH as their low
// byte, \1 to \9 as back-references (refused), anything else as itself.
bool translator::escape(escaped& out, bool in_bracket) {
  if (at_end()) return refuse();
  const char c = pattern_[at_++];
  static constexpr char control_letters[] = "0fnrtv";
  static constexpr char control_bytes[] = {'\0', '\f', '\n', '\r', '\t', '\v'};
  if (const char* found = strchr(control_letters, c); found != nullptr && c != '\0') {
    out.byte = static_cast<unsigned char>(control_bytes[found - control_letters]);
    return true;
  }
  if (c == 'b' || c == 'B') {
    if (!in_bracket || c == 'B') return refuse();
    out.byte = '\b';
    return true;
  }
  if (strchr("dDsSwW", c) != nullptr) {
    out.is_class = true;
    const char lower = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    out.set = class_of(lower == 'd' ? isdigit : lower == 's' ? isspace : is_word);
    if (c != lower) out.set = ~out.set;
    return true;
  }
  if (c == 'c') {
    if (at_end()) return refuse();
    out.byte = static_cast<unsigned char>(pattern_[at_++]);
    return true;
  }
  if (c == 'x' || c == 'u') {
    const size_t digits = c == 'x' ? 2 : 4;
    int value = 0;
    for (size_t digit = 0; digit < digits; ++digit) {
      if (at_end() || hex_value(peek()) < 0) return refuse();
      value = value * 16 + hex_value(pattern_[at_++]);
    }
    out.byte = static_cast<unsigned char>(value & 0xff);
    return true;
  }
  if (c >= '1' && c <= '9') {
    return refuse(in_bracket ? pattern_verdict::invalid : pattern_verdict::back_reference);
  }
  out.byte = static_cast<unsigned char>(c);
  return true;
}

// A bracket expression. As in std::regex's ECMAScript grammar a ']' right
// after '[' or "[^" closes it ("[]" matches nothing, "[^]" any byte), a '-'
// first or last stands for itself, and a range needs a byte at each end.
bool translator::bracket(piece& out) {
  ++at_;
  const bool negated = take('^');
  byte_set set;
  int last_byte = -1;  // a byte waiting to see whether a range follows
  bool last_is_class = false;
  bool done = false;
  while (!done) {
    if (!bracket_item(set, last_byte, last_is_class, done)) return false;
  }
  if (last_byte >= 0) set[last_byte] = true;
  out = set_piece(negated ? ~set : set);
  return true;
}

bool translator::bracket_item(byte_set& set, int& last_byte, bool& last_is_class, bool& done) {
  const auto push_byte = [&](unsigned char byte) {
    if (last_byte >= 0) set[last_byte] = true;
    last_byte = byte;
    last_is_class = false;
  };
  const auto push_class = [&](const byte_set& members) {
    if (last_byte >= 0) set[last_byte] = true;
    set |= members;
    last_byte = -1;
    last_is_class = true;
  };
  // The byte an item stands for, or -1 for a class, in the range end position.
  const auto take_byte = [&](int& byte, byte_set& members) {
    if (at_end()) return refuse();
    const char c = pattern_[at_++];
    if (c == '\\') {
      escaped meaning;
      if (!escape(meaning, true)) return false;
      byte = meaning.is_class ? -1 : meaning.byte;
      members = meaning.set;
      return true;
    }
    if (c == '[' && !at_end() && peek() == ':') {
      ++at_;
      byte = -1;
      return named_class_set(members);
    }
    if (c == '[' && !at_end() && (peek() == '.' || peek() == '=')) {
      return refuse();  // collating elements and equivalence classes
    }
    byte = static_cast<unsigned char>(c);
    return true;
  };

  if (at_end()) return refuse();
  if (take(']')) {
    done = true;
    return true;
  }
  if (!take('-')) {
    int byte = 0;
    byte_set members;
    if (!take_byte(byte, members)) return false;
    if (byte < 0) {
      push_class(members);
    } else {
      push_byte(static_cast<unsigned char>(byte));
    }
    return true;
  }
  if (take(']')) {
    push_byte('-');
    done = true;
    return true;
  }
  if (last_is_class) return refuse();
  if (last_byte < 0) {
    push_byte('-');
    return true;
  }
  int high = '-';
  if (!take('-')) {
    byte_set members;
    if (!take_byte(high, members)) return false;
    if (high < 0) return refuse();
  }
  const unsigned char low = static_cast<unsigned char>(last_byte);
  last_byte = -1;
  return range(set, low, static_cast<unsigned char>(high));
}

// std::regex compares the ends of a range as signed chars. Where that agrees
// with byte order (both ends below 0x80, or both at or above) the range is the
// same. A range from below 0x80 to above, which the library refuses, is read
// in byte order ("caf[a-\xff]"); one from above down to below, which the
// library reads as wrapping through the negative chars, is refused.
bool translator::range(byte_set& set, unsigned char low, unsigned char high) {
  if (low > high) return refuse();
  if (low < 0x80 && high >= 0x80) widened_range_ = true;
  for (int byte = low; byte <= high; ++byte) set[byte] = true;
  return true;
}

// "[:name:]" inside a bracket, its name one of named_classes in any case.
bool translator::named_class_set(byte_set& out) {
  const size_t end = pattern_.find(":]", at_);
  if (end == std::string_view::npos) return refuse();
  std::string name(pattern_.substr(at_, end - at_));
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  at_ = end + 2;
  for (const named_class& known : named_classes) {
    if (name == known.name) {
      out = class_of(known.is_member);
      return true;
    }
  }
  return refuse();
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
