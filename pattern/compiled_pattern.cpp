// The compiled form of a pattern: its RE2 programs, built from the
// translator's text, the way a lookup finds its candidates, and the matching
// of names, the prefilter's checks first (prefilter.h). A pattern without a
// special character is a name and needs no translation. Touches only the
// pattern it compiles and RE2, whose objects it owns.
#include <re2/re2.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "pattern/pattern.h"
#include "pattern/prefilter.h"

namespace quarn {

namespace {

// Memory RE2 may use for one compiled pattern, its program and the matching
// automaton it builds lazily as names are matched. This much holds the
// automaton's states for every program accepted below while it walks a name,
// so a table of similar names is matched at a few nanoseconds a byte.
constexpr int64_t pattern_memory_budget = int64_t{8} << 20;

// The largest compiled program accepted: the cost of building one state of
// the automaton, and of matching a byte when RE2 falls back to its slower
// matchers, grows with it. At this size no pattern found holds data_mutex for
// more than about 2 ms on a default table of 200 names of 126 characters
// (bench/store_bench.cpp); ordinary name patterns need well under 300.
constexpr int largest_program = 600;

// Compiles RE2 text with the store's options; null when RE2 refuses it or
// its program is above the budget.
std::unique_ptr<re2::RE2> compile_re2(const std::string& text) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(pattern_memory_budget);
  auto compiled = std::make_unique<re2::RE2>(text, options);
  if (!compiled->ok() || compiled->ProgramSize() > largest_program) return nullptr;
  return compiled;
}

// What a compiled RE2 holds beyond its object: a share that every program
// needs (the parsed expression, the byte map) and a share per instruction of
// the program. Measured around the compile of name patterns, programs of 8 to
// 309 instructions held 0.7 to 12.5 KiB; these give more than was measured.
constexpr size_t re2_fixed_bytes = 2048;
constexpr size_t re2_bytes_per_instruction = 96;

size_t re2_held_bytes(const re2::RE2* compiled) {
  if (compiled == nullptr) return 0;
  return sizeof(re2::RE2) + re2_fixed_bytes + compiled->pattern().size() +
         re2_bytes_per_instruction * static_cast<size_t>(compiled->ProgramSize());
}

re2::StringPiece piece_of(std::string_view text) {
  return re2::StringPiece(text.data(), text.size());
}

}  // namespace

compiled_pattern::compiled_pattern(const char* pattern) {
  try {
    const std::string_view text(pattern, strnlen(pattern, longest_pattern + 1));
    if (text.size() <= longest_pattern &&
        text.find_first_of(special_characters) == std::string_view::npos) {
      verdict_ = pattern_verdict::accepted;
      kind_ = lookup_kind::exact_name;
      literal_ = text;
      return;
    }
    const translated_pattern translated = translate_pattern(text);
    verdict_ = translated.verdict;
    if (verdict_ != pattern_verdict::accepted) return;
    literal_ = translated.checks.literal_prefix;
    if (translated.checks.is_literal) {
      kind_ = lookup_kind::exact_name;
      return;
    }
    whole_ = compile_re2(translated.whole);
    if (!translated.lookahead.empty()) lookahead_ = compile_re2(translated.lookahead);
    lookahead_negated_ = translated.lookahead_negated;
    if (whole_ == nullptr || (!translated.lookahead.empty() && lookahead_ == nullptr)) {
      verdict_ = pattern_verdict::invalid;
      return;
    }
    kind_ = literal_.empty() ? lookup_kind::table_scan : lookup_kind::name_prefix;
    required_text_ = translated.checks.required_text;
    shape_ = translated.checks.shape;
  } catch (const std::bad_alloc&) {
    // Memory running out while compiling refuses the pattern.
    verdict_ = pattern_verdict::invalid;
    kind_ = lookup_kind::refused;
    ran_out_of_memory_ = true;
  }
}

compiled_pattern::compiled_pattern() = default;
compiled_pattern::~compiled_pattern() = default;

bool compiled_pattern::may_match(std::string_view name) const {
  if (kind_ == lookup_kind::exact_name) return name == literal_;
  if (!shape_.empty()) return fits_shape(shape_, name);
  return required_text_.empty() || name.find(required_text_) != std::string_view::npos;
}

bool compiled_pattern::matches(std::string_view name) const {
  return may_match(name) && matches_after_checks(name);
}

bool compiled_pattern::matches_after_checks(std::string_view name) const {
  if (decided_by_checks()) return true;
  if (!re2::RE2::FullMatch(piece_of(name), *whole_)) return false;
  if (lookahead_ == nullptr) return true;
  const bool prefix_matches =
      lookahead_->Match(piece_of(name), 0, name.size(), re2::RE2::ANCHOR_START, nullptr, 0);
  return prefix_matches != lookahead_negated_;
}

size_t compiled_pattern::held_bytes() const {
  return sizeof(*this) + literal_.capacity() + required_text_.capacity() +
         shape_.capacity() * sizeof(shape_.front()) + re2_held_bytes(whole_.get()) +
         re2_held_bytes(lookahead_.get());
}

pattern_verdict check_pattern(const char* pattern) {
  return compiled_pattern(pattern).verdict();
}

}  // namespace quarn
