// The prefilter's algebra of the texts a pattern's parts hold, the checks it
// derives from a pattern's top level, and the shape check on a name. Touches
// only its arguments and the values it returns.
#include "pattern/prefilter.h"

#include <initializer_list>
#include <utility>

namespace quarn {

namespace {

const std::string& longest_of(std::initializer_list<const std::string*> texts) {
  const std::string* longest = *texts.begin();
  for (const std::string* text : texts) {
    if (text->size() > longest->size()) longest = text;
  }
  return *longest;
}

}  // namespace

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

// The leading bytes end at the first term that is not a single byte, an
// opening '^' passed over; what follows them is what the required text is
// looked for in, since every candidate begins with the leading bytes and a
// text inside them tells nothing about it.
void top_alternative_checks::add_term(const known_texts& known,
                                      const std::optional<byte_set>& one_byte_of,
                                      bool opening_caret) {
  const bool is_byte = one_byte_of.has_value() && one_byte_of->count() == 1;
  if (in_leading_ && is_byte) {
    // std::bitset's _Find_first (a libstdc++ extension) finds the lowest
    // member a word at a time.
    leading_ += static_cast<char>(one_byte_of->_Find_first());
  } else if (!opening_caret) {
    in_leading_ = false;
  }
  if (!in_leading_ && !opening_caret) after_leading_ = concatenated(after_leading_, known);
  if (one_byte_of.has_value()) shape_.push_back(*one_byte_of);
  if (!one_byte_of.has_value() && !opening_caret) has_shape_ = false;
  if (!is_byte) all_bytes_ = false;
}

name_checks top_alternative_checks::finish(bool after_lookahead) && {
  name_checks checks;
  checks.literal_prefix = std::move(leading_);
  checks.is_literal = all_bytes_ && !after_lookahead;
  checks.required_text = std::move(after_leading_.inner);
  if (has_shape_ && !after_lookahead) checks.shape = std::move(shape_);
  return checks;
}

name_checks alternatives_checks(const known_texts& whole) {
  name_checks checks;
  checks.required_text = whole.inner;
  return checks;
}

bool fits_shape(const std::vector<byte_set>& shape, std::string_view name) {
  if (name.size() != shape.size()) return false;
  for (size_t position = 0; position < name.size(); ++position) {
    if (!shape[position][static_cast<unsigned char>(name[position])]) return false;
  }
  return true;
}

}  // namespace quarn
